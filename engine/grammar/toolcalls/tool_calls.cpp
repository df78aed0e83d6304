#include "engine/grammar/toolcalls/tool_calls.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "engine/grammar/toolcalls/values.hpp"
#include "engine/text/utf8/utf8.hpp"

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

// The next occurrence of a word at or after a position, for scans that move forward: an
// occurrence found once answers every later query up to it, so a whole scan reads the text
// about once however often it asks (hostile tails made the plain searches quadratic).
class Finder {
 public:
  Finder(std::string_view text, std::string_view word) : text_(text), word_(word) {}
  std::size_t operator()(std::size_t from) {
    if (from < from_ || (found_ != kNpos && from > found_)) {
      from_ = from;
      found_ = text_.find(word_, from);
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view word_;
  std::size_t from_ = kNpos;
  std::size_t found_ = kNpos;
};

// The first closing word at or after a position that `fits` (a test of the closer's
// position alone), or else the first closing word there; kNpos when there is none. Which
// closers fit does not depend on where the search starts, so the answer is kept for later
// searches as in Finder.
class CloserFinder {
 public:
  CloserFinder(std::string_view text, std::string_view word, std::function<bool(std::size_t)> fits)
      : closer_(text, word), fits_(std::move(fits)) {}
  std::size_t operator()(std::size_t from) {
    if (from < from_ || (fitting_ != kNpos && from > fitting_)) {
      from_ = from;
      fitting_ = kNpos;
      for (auto c = closer_(from); c != kNpos; c = closer_(c + 1)) {
        if (fits_(c)) {
          fitting_ = c;
          break;
        }
      }
    }
    return fitting_ != kNpos ? fitting_ : closer_(from);
  }

 private:
  Finder closer_;
  std::function<bool(std::size_t)> fits_;
  std::size_t from_ = kNpos;
  std::size_t fitting_ = kNpos;
};

// The value with every string and member name that is not UTF-8 repaired (U+FFFD for each
// invalid part): the JSON writer refuses such text, and generated text may hold any bytes.
Json repaired(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return text::utf8::is_valid(s) ? value : Json(text::utf8::repair(s));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(repaired(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[text::utf8::is_valid(k) ? k : text::utf8::repair(k)] = repaired(v);
    return out;
  }
  return value;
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
  function["arguments"] = dump_json(repaired(arguments));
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

// The searches of one Qwen3-Coder parse, shared by its blocks (they move forward).
struct QwenScan {
  explicit QwenScan(std::string_view text)
      : parameter(text, kParameter),
        function_end(text, kFunctionEnd),
        close(text, kClose),
        // The end of a parameter's value: the first "</parameter>" followed (after blanks)
        // by the end, another parameter or a closing tag; else the first one.
        value_end(text, kParameterEnd, [text](std::size_t c) {
          auto after = skip_blanks(text, c + kParameterEnd.size());
          return after == text.size() || at(text, after, kParameter) || at(text, after, kFunctionEnd) ||
                 at(text, after, kClose);
        }) {}
  Finder parameter;
  Finder function_end;
  Finder close;
  CloserFinder value_end;
};

QwenBlock qwen_block(std::string_view text, std::size_t p, const Json& tools, const Identifier& identifier,
                     QwenScan& scan) {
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
        auto end = scan.value_end(pgt + 1);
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
        auto next = std::min({scan.parameter(q + 1), scan.function_end(q + 1), scan.close(q + 1)});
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
    auto c = scan.close(p);
    block.end = c == kNpos ? text.size() : c + kClose.size();
  }
  block.closed = true;
  return block;
}

ToolCalls qwen_calls(const std::string& text, const Json& tools, const Identifier& identifier) {
  ToolCalls out;
  QwenScan scan(text);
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
    auto block = qwen_block(text, o + kOpen.size(), tools, identifier, scan);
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
    // A key ends at the first "</arg_key>" followed (after blanks) by "<arg_value>".
    CloserFinder key_end(body, "</arg_key>", [body](std::size_t e) { return at(body, skip_blanks(body, e + 10), "<arg_value>"); });
    Finder key_start(body, "<arg_key>");
    for (std::size_t k = 0;;) {
      auto a = key_start(k);
      if (a == kNpos) break;
      auto kend = key_end(a + 9);
      if (kend != kNpos && !at(body, skip_blanks(body, kend + 10), "<arg_value>")) kend = kNpos;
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

// The searches of one DSML parse: they move forward, so each reads the text about once.
struct DsmlScan {
  explicit DsmlScan(std::string_view t)
      : text(t), open(t, kDsml), close(t, kDsmlClose), gt(t, ">"), name(t, "name=\""), string(t, "string=\""),
        quote(t, "\"") {}
  std::string_view text;
  Finder open;
  Finder close;
  Finder gt;
  Finder name;
  Finder string;
  Finder quote;

  // The tag text from `begin` to `end` without its leading blanks. Its trailing blanks
  // stay: no word looked for in a tag holds a blank, so they change no answer, and trimming
  // them would read the blanks before a far '>' once per opener.
  std::pair<std::size_t, std::size_t> trimmed(std::size_t begin, std::size_t end) const {
    return {std::min(skip_blanks(text, begin), end), end};
  }

  // The value of an attribute in the tag text [begin, end): from the first `key="` to the
  // next double quote; empty when either is missing.
  std::string attribute(Finder& key, std::size_t key_size, std::size_t begin, std::size_t end) {
    auto p = key(begin);
    if (p == kNpos || p + key_size > end) return "";
    auto e = quote(p + key_size);
    if (e == kNpos || e >= end) return "";
    return std::string(text.substr(p + key_size, e - p - key_size));
  }

  // The first closing tag of that name at or after `from`, or kNpos.
  std::size_t closing(std::string_view wanted, std::size_t from) {
    if (from > text.size()) return kNpos;
    for (;;) {
      auto c = close(from);
      if (c == kNpos) return kNpos;
      auto g = gt(c + kDsmlClose.size());
      if (g == kNpos) return kNpos;
      auto b = skip_blanks(text, c + kDsmlClose.size());
      if (b + wanted.size() <= g && text.substr(b, wanted.size()) == wanted &&
          skip_blanks(text, b + wanted.size()) >= g) {
        return c;
      }
      from = g + 1;
    }
  }
};

ToolCalls dsml_calls(const std::string& text, const Json& tools, const Identifier& identifier) {
  const std::string_view t = text;
  const auto o1 = t.find(kDsml);
  if (o1 == kNpos) return ToolCalls{text, Json::array(), false};
  std::vector<Found> found;
  DsmlScan scan(t);
  auto begins = [&](std::pair<std::size_t, std::size_t> tag, std::string_view word) {
    return tag.second - tag.first >= word.size() && t.substr(tag.first, word.size()) == word;
  };
  try {
    for (std::size_t pos = o1;;) {
      auto o = scan.open(pos);
      if (o == kNpos) break;
      auto gt = scan.gt(o + kDsml.size());
      if (gt == kNpos) break;
      const auto tag = scan.trimmed(o + kDsml.size(), gt);
      const std::string name = begins(tag, "invoke") ? scan.attribute(scan.name, 6, tag.first, tag.second) : "";
      if (name.empty()) {
        pos = o + 1;
        continue;
      }
      const auto ic = scan.closing("invoke", gt + 1);
      if (ic == kNpos) break;
      Json arguments = Json::object();
      for (std::size_t q = gt + 1;;) {
        auto po = scan.open(q);
        if (po == kNpos || po >= ic) break;
        auto pg = scan.gt(po + kDsml.size());
        if (pg == kNpos || pg >= ic) break;
        const auto ptag = scan.trimmed(po + kDsml.size(), pg);
        if (!begins(ptag, "parameter")) {
          q = pg + 1;
          continue;
        }
        const auto pc = scan.closing("parameter", pg + 1);
        if (pc == kNpos || pc > ic) break;
        arguments[scan.attribute(scan.name, 6, ptag.first, ptag.second)] = values::dsml_value(
            std::string(t.substr(pg + 1, pc - pg - 1)), scan.attribute(scan.string, 8, ptag.first, ptag.second));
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
  // Only the first kMaxName + 1 bytes of the name region can decide: a longer region is
  // refused, and so is a line feed or a '<' before the '>'. (Reading on to a far '>' made
  // every opener of a hostile tail read the rest of the text.)
  const auto region = r.substr(kFunction.size(), kMaxName + 1);
  const auto stop = region.find_first_of(">\n<");
  if (stop == kNpos) return region.size() <= kMaxName ? -1 : 0;
  if (region[stop] != '>') return 0;
  return tool_function(tools, trim(std::string(region.substr(0, stop)))) != nullptr ? 1 : 0;
}

ToolCalls tool_calls(const std::string& text, const Json& tools, const std::string& parser,
                     const Identifier& identifier) {
  if (parser == "glm47") return glm_calls(text, tools, identifier);
  if (parser == "deepseek_v4") return dsml_calls(text, tools, identifier);
  return qwen_calls(text, tools, identifier);
}

}  // namespace vorn::engine::api
