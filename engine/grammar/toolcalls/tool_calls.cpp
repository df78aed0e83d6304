#include "engine/grammar/toolcalls/tool_calls.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "engine/grammar/toolcalls/values.hpp"

namespace vorn::engine::api {
namespace {

using values::trim;
constexpr std::size_t kNpos = std::string::npos;
constexpr std::string_view kOpen = "<tool_call>";
constexpr std::string_view kClose = "</tool_call>";
constexpr std::string_view kFunction = "<function=";
constexpr std::string_view kFunctionEnd = "</function>";
constexpr std::string_view kParameter = "<parameter=";
constexpr std::string_view kParameterEnd = "</parameter>";
// U+FF5C FULLWIDTH VERTICAL LINE around "DSML".
constexpr std::string_view kDsml = "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";
constexpr std::string_view kDsmlClose = "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C";
constexpr std::size_t kMaxName = 256;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::size_t skip_blanks(std::string_view text, std::size_t p) {
  while (p < text.size() && blank(text[p])) ++p;
  return p;
}

bool at(std::string_view text, std::size_t p, std::string_view word) {
  return p <= text.size() && text.substr(p, word.size()) == word;
}

const Json* tool_function(const Json& tools, std::string_view name) {
  if (!tools.is_array() && !tools.is_object()) return nullptr;
  const Json wanted = std::string(name);
  for (const auto& tool : tools) {
    if (!tool.is_object() || !tool.contains("function") || !tool["function"].is_object()) continue;
    const auto& f = tool["function"];
    if (f.contains("name") && f["name"] == wanted) return &f;
  }
  return nullptr;
}

Json call(const std::string& name, const Json& arguments, const Identifier& identifier) {
  Json function = Json::object();
  function["name"] = name;
  function["arguments"] = dump_json(arguments);
  Json out = Json::object();
  // The random part and the counter's low digits: ids differ per call even where the random
  // part is fixed (the serving tests' fixed identity).
  const std::string digits = identifier("");
  out["id"] = "call_" + digits.substr(0, 16) + digits.substr(digits.size() - 8);
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

struct QwenBlock {
  std::uint64_t end = 0;
  Json calls = Json::array();
  bool closed = false;
};

const Json& properties_of(const Json* fn) {
  static const Json kEmpty = Json::object();
  if (fn == nullptr || !fn->contains("parameters")) return kEmpty;
  const auto& p = (*fn)["parameters"];
  if (!p.is_object() || !p.contains("properties") || !p["properties"].is_object()) return kEmpty;
  return p["properties"];
}

// The end of a parameter's value: the first "</parameter>" followed (after blanks) by the
// end, another parameter or a closing tag; else the first one.
std::size_t value_end(std::string_view text, std::size_t from) {
  std::size_t first = kNpos;
  for (std::size_t c = text.find(kParameterEnd, from); c != kNpos; c = text.find(kParameterEnd, c + 1)) {
    if (first == kNpos) first = c;
    auto after = skip_blanks(text, c + kParameterEnd.size());
    if (after == text.size() || at(text, after, kParameter) || at(text, after, kFunctionEnd) ||
        at(text, after, kClose)) {
      return c;
    }
  }
  return first;
}

QwenBlock qwen_block(std::string_view text, std::size_t p, const Json& tools, const Identifier& identifier) {
  QwenBlock block;
  auto unclosed = [&] {
    block.end = text.size();
    block.closed = false;
    return block;
  };
  p = skip_blanks(text, p);
  while (text.size() - p >= kFunction.size() && at(text, p, kFunction)) {
    auto gt = text.find('>', p + kFunction.size());
    if (gt == kNpos) return unclosed();
    const std::string name = trim(std::string(text.substr(p + kFunction.size(), gt - p - kFunction.size())));
    const Json* fn = tool_function(tools, name);
    const Json& props = properties_of(fn);
    Json arguments = Json::object();
    auto q = skip_blanks(text, gt + 1);
    for (;;) {
      if (at(text, q, kParameter)) {
        auto pgt = text.find('>', q + kParameter.size());
        if (pgt == kNpos || text.size() - (pgt + 1) < kParameterEnd.size()) return unclosed();
        const std::string pname = trim(std::string(text.substr(q + kParameter.size(), pgt - q - kParameter.size())));
        auto end = value_end(text, pgt + 1);
        if (end == kNpos) return unclosed();
        std::string value(text.substr(pgt + 1, end - pgt - 1));
        if (!value.empty() && value.front() == '\n') value.erase(0, 1);
        if (!value.empty() && value.back() == '\n') value.pop_back();
        arguments[pname] = values::qwen_value(value, pname, props);
        q = skip_blanks(text, end + kParameterEnd.size());
      } else if (at(text, q, kFunctionEnd)) {
        q = skip_blanks(text, q + kFunctionEnd.size());
        break;
      } else if (text.size() - q > kClose.size() - 1 && at(text, q, kClose)) {
        break;
      } else {
        std::size_t next = kNpos;
        for (auto word : {kParameter, kFunctionEnd, kClose}) next = std::min(next, text.find(word, q + 1));
        if (next == kNpos) return unclosed();
        q = skip_blanks(text, next);
      }
    }
    if (fn != nullptr) block.calls.push_back(call(name, arguments, identifier));
    p = q;
  }
  if (text.size() - p > kClose.size() - 1 && at(text, p, kClose)) {
    block.end = p + kClose.size();
  } else {
    auto c = text.find(kClose, p);
    block.end = c == kNpos ? text.size() : c + kClose.size();
  }
  block.closed = true;
  return block;
}

ToolCalls qwen_calls(const std::string& text, const Json& tools, const Identifier& identifier) {
  ToolCalls out;
  std::size_t copied = 0, from = 0;
  bool odd = false;
  for (;;) {
    auto o = text.find(kOpen, from);
    if (o == kNpos) {
      out.content += text.substr(copied);
      return out;
    }
    if (fence_runs(std::string_view(text).substr(from, o - from)) % 2 == 1) odd = !odd;
    if (odd) {
      from = o + kOpen.size();
      continue;
    }
    const int r = qwen_call_opens(text, o, tools);
    if (r == 0) {
      from = o + kOpen.size();
      continue;
    }
    out.content += text.substr(copied, o - copied);
    if (r == -1) {
      out.incomplete = true;
      return out;
    }
    auto block = qwen_block(text, o + kOpen.size(), tools, identifier);
    for (auto& c : block.calls) out.calls.push_back(std::move(c));
    if (!block.closed) {
      out.incomplete = true;
      return out;
    }
    copied = from = block.end;
    odd = false;
  }
}

struct Found {
  std::string name;
  Json arguments;
};

// Keeps the calls of offered functions; with none the whole text stays visible.
ToolCalls finish(const std::string& text, std::size_t first_opener, const std::vector<Found>& found,
                 const Json& tools, const Identifier& identifier) {
  ToolCalls out;
  for (const auto& f : found) {
    if (tool_function(tools, f.name) != nullptr) out.calls.push_back(call(f.name, f.arguments, identifier));
  }
  out.content = out.calls.empty() ? text : text.substr(0, first_opener);
  return out;
}

ToolCalls glm_calls(const std::string& text, const Json& tools, const Identifier& identifier) {
  const std::string_view t = text;
  const auto o1 = t.find(kOpen);
  if (o1 == kNpos) return ToolCalls{text, Json::array(), false};
  std::vector<Found> found;
  for (std::size_t pos = o1;;) {
    auto o = t.find(kOpen, pos);
    if (o == kNpos) break;
    auto c = t.find(kClose, o + kOpen.size());
    if (c == kNpos) break;
    const std::string_view body = t.substr(o + kOpen.size(), c - o - kOpen.size());
    pos = c + kClose.size();
    const std::string name = trim(std::string(body.substr(0, body.find("<arg_key>"))));
    if (name.empty()) continue;
    Json types = Json::object();
    if (const Json* fn = tool_function(tools, name)) {
      for (const auto& [key, schema] : properties_of(fn).items()) {
        if (schema.is_object()) types[key] = schema.contains("type") ? schema["type"] : Json();
      }
    }
    Json arguments = Json::object();
    for (std::size_t k = 0;;) {
      auto a = body.find("<arg_key>", k);
      if (a == kNpos) break;
      std::size_t kend = kNpos;
      for (auto e = body.find("</arg_key>", a + 9); e != kNpos; e = body.find("</arg_key>", e + 1)) {
        if (at(body, skip_blanks(body, e + 10), "<arg_value>")) {
          kend = e;
          break;
        }
      }
      if (kend == kNpos) {
        k = a + 1;
        continue;
      }
      const std::string key = trim(std::string(body.substr(a + 9, kend - a - 9)));
      const auto vs = skip_blanks(body, kend + 10) + 11;
      const auto ve = body.find("</arg_value>", vs);
      if (ve == kNpos) break;
      arguments[key] = values::glm_value(std::string(body.substr(vs, ve - vs)), types.contains(key) ? types[key] : Json());
      k = ve + 12;
    }
    found.push_back({name, std::move(arguments)});
  }
  return finish(text, o1, found, tools, identifier);
}

std::string attribute(std::string_view tag, std::string_view key) {
  auto p = tag.find(std::string(key) + "=\"");
  if (p == kNpos) return "";
  p += key.size() + 2;
  auto e = tag.find('"', p);
  if (e == kNpos) return "";
  return std::string(tag.substr(p, e - p));
}

std::size_t closing(std::string_view text, const std::string& name, std::size_t from) {
  if (from > text.size()) return kNpos;
  for (;;) {
    auto c = text.find(kDsmlClose, from);
    if (c == kNpos) return kNpos;
    auto gt = text.find('>', c + kDsmlClose.size());
    if (gt == kNpos) return kNpos;
    if (trim(std::string(text.substr(c + kDsmlClose.size(), gt - c - kDsmlClose.size()))) == name) return c;
    from = gt + 1;
  }
}

ToolCalls dsml_calls(const std::string& text, const Json& tools, const Identifier& identifier) {
  const std::string_view t = text;
  const auto o1 = t.find(kDsml);
  if (o1 == kNpos) return ToolCalls{text, Json::array(), false};
  std::vector<Found> found;
  try {
    for (std::size_t pos = o1;;) {
      auto o = t.find(kDsml, pos);
      if (o == kNpos) break;
      auto gt = t.find('>', o + kDsml.size());
      if (gt == kNpos) break;
      const std::string tag = trim(std::string(t.substr(o + kDsml.size(), gt - o - kDsml.size())));
      const std::string name = tag.rfind("invoke", 0) == 0 ? attribute(tag, "name") : "";
      if (name.empty()) {
        pos = o + 1;
        continue;
      }
      const auto ic = closing(t, "invoke", gt + 1);
      if (ic == kNpos) break;
      Json arguments = Json::object();
      for (std::size_t q = gt + 1;;) {
        auto po = t.find(kDsml, q);
        if (po == kNpos || po >= ic) break;
        auto pg = t.find('>', po + kDsml.size());
        if (pg == kNpos || pg >= ic) break;
        const std::string ptag = trim(std::string(t.substr(po + kDsml.size(), pg - po - kDsml.size())));
        if (ptag.rfind("parameter", 0) != 0) {
          q = pg + 1;
          continue;
        }
        const auto pc = closing(t, "parameter", pg + 1);
        if (pc == kNpos || pc > ic) break;
        arguments[attribute(ptag, "name")] =
            values::dsml_value(std::string(t.substr(pg + 1, pc - pg - 1)), attribute(ptag, "string"));
        q = pc + 1;
      }
      found.push_back({name, std::move(arguments)});
      pos = ic + 1;
    }
  } catch (const std::exception&) {
    return ToolCalls{text, Json::array(), false};
  }
  return finish(text, o1, found, tools, identifier);
}

}  // namespace

std::uint64_t fence_runs(std::string_view text) {
  std::uint64_t count = 0;
  for (std::size_t p = 0;;) {
    auto f = text.find("```", p);
    if (f == kNpos) return count;
    ++count;
    p = text.find_first_not_of('`', f + 3);
    if (p == kNpos) return count;
  }
}

int qwen_call_opens(std::string_view text, std::uint64_t at_opener, const Json& tools) {
  auto r = text.substr(at_opener + kOpen.size());
  r = r.substr(skip_blanks(r, 0));
  if (r.size() < kFunction.size()) return kFunction.substr(0, r.size()) == r ? -1 : 0;
  if (!at(r, 0, kFunction)) return 0;
  const auto gt = r.find('>', kFunction.size());
  const auto region = r.substr(kFunction.size(), gt == kNpos ? kNpos : gt - kFunction.size());
  if (region.empty() && gt == kNpos) return -1;
  if (region.find_first_of("\n<") != kNpos) return 0;
  if (gt == kNpos) return region.size() <= kMaxName ? -1 : 0;
  if (region.size() > kMaxName) return 0;
  return tool_function(tools, trim(std::string(region))) != nullptr ? 1 : 0;
}

ToolCalls tool_calls(const std::string& text, const Json& tools, const std::string& parser,
                     const Identifier& identifier) {
  if (parser == "glm47") return glm_calls(text, tools, identifier);
  if (parser == "deepseek_v4") return dsml_calls(text, tools, identifier);
  return qwen_calls(text, tools, identifier);
}

}  // namespace vorn::engine::api
