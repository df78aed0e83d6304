#include "engine/backends/metal/platform/compiler.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/jsonl/text.hpp"

namespace vorn::metal::platform {
namespace {

[[noreturn]] void fail(std::int64_t line, const std::string& message) {
  throw std::runtime_error(line > 0 ? "line " + std::to_string(line) + ": " + message : message);
}

std::string strip_comments(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '"') {
      const std::size_t start = i++;
      while (i < s.size() && s[i] != '"' && s[i] != '\n') i += s[i] == '\\' ? 2 : 1;
      i = std::min(i + 1, s.size());
      out.append(s, start, i - start);
    } else if (s.compare(i, 2, "//") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string::npos) fail(0, "unterminated comment");
      for (std::size_t j = i; j < end + 2; ++j) out.push_back(s[j] == '\n' ? '\n' : ' ');
      i = end + 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// A tiny evaluator for the conditions of #if and #elif.
class Condition {
 public:
  Condition(const std::string& text, const std::map<std::string, std::int32_t>& macros,
            std::int64_t line)
      : macros_(macros), line_(line) {
    std::size_t i = 0;
    while (i < text.size()) {
      const char c = text[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        ++i;
      } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
        std::size_t j = i;
        while (j < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[j])) != 0 || text[j] == '_'))
          ++j;
        tokens_.push_back(text.substr(i, j - i));
        i = j;
      } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
        std::size_t j = i;
        while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])) != 0) ++j;
        tokens_.push_back(text.substr(i, j - i));
        i = j;
      } else {
        const std::string two = text.substr(i, 2);
        if (two == "&&" || two == "||" || two == "==" || two == "!=" || two == "<=" ||
            two == ">=") {
          tokens_.push_back(two);
          i += 2;
        } else if (std::string("()!<>").find(c) != std::string::npos) {
          tokens_.emplace_back(1, c);
          ++i;
        } else {
          fail(line_, std::string("unexpected character '") + c + "' in a condition");
        }
      }
    }
  }

  bool value() {
    const std::int64_t v = logical_or();
    if (pos_ != tokens_.size()) fail(line_, "unexpected " + tokens_[pos_] + " in a condition");
    return v != 0;
  }

 private:
  bool accept(const std::string& t) {
    if (pos_ < tokens_.size() && tokens_[pos_] == t) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::int64_t logical_or() {
    std::int64_t v = logical_and();
    while (accept("||")) v = (logical_and() != 0 || v != 0) ? 1 : 0;
    return v;
  }
  std::int64_t logical_and() {
    std::int64_t v = comparison();
    while (accept("&&")) v = (comparison() != 0 && v != 0) ? 1 : 0;
    return v;
  }
  std::int64_t comparison() {
    std::int64_t v = unary();
    for (;;) {
      if (accept("==")) v = v == unary() ? 1 : 0;
      else if (accept("!=")) v = v != unary() ? 1 : 0;
      else if (accept("<=")) v = v <= unary() ? 1 : 0;
      else if (accept(">=")) v = v >= unary() ? 1 : 0;
      else if (accept("<")) v = v < unary() ? 1 : 0;
      else if (accept(">")) v = v > unary() ? 1 : 0;
      else return v;
    }
  }
  std::int64_t unary() {
    // Nesting is bounded so that no condition can exhaust the stack.
    if (++depth_ > 64) fail(line_, "condition nested too deeply");
    std::int64_t v = 0;
    if (accept("!")) {
      v = unary() == 0 ? 1 : 0;
    } else if (accept("(")) {
      v = logical_or();
      if (!accept(")")) fail(line_, "missing ) in a condition");
    } else {
      v = primary();
    }
    --depth_;
    return v;
  }
  std::int64_t primary() {
    if (pos_ >= tokens_.size()) fail(line_, "condition ends early");
    const std::string t = tokens_[pos_++];
    if (t == "defined") {
      const bool paren = accept("(");
      if (pos_ >= tokens_.size()) fail(line_, "defined without a name");
      const std::string name = tokens_[pos_++];
      if (paren && !accept(")")) fail(line_, "missing ) after defined");
      return macros_.count(name) != 0 ? 1 : 0;
    }
    if (std::isdigit(static_cast<unsigned char>(t[0])) != 0) {
      if (t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) {
        fail(line_, "bad number " + t + " in a condition");
      }
      return std::stoll(t);
    }
    if (std::isalpha(static_cast<unsigned char>(t[0])) != 0 || t[0] == '_') {
      const auto it = macros_.find(t);
      return it == macros_.end() ? 0 : it->second;
    }
    fail(line_, "unexpected " + t + " in a condition");
  }

  const std::map<std::string, std::int32_t>& macros_;
  std::int64_t line_;
  std::vector<std::string> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::uint32_t scalar_bytes(const std::string& type) {
  static const std::map<std::string, std::uint32_t> kSizes = {
      {"float", 4},  {"int", 4},     {"uint", 4},    {"half", 2},    {"short", 2},
      {"ushort", 2}, {"char", 1},    {"uchar", 1},   {"bool", 1},    {"float2", 8},
      {"float4", 16}, {"int2", 8},   {"int4", 16},   {"uint2", 8},   {"uint4", 16},
      {"bfloat", 2}, {"ushort2", 4}, {"ushort4", 8}, {"uint8_t", 1}, {"uint32_t", 4},
      {"int32_t", 4}};
  const auto it = kSizes.find(type);
  return it == kSizes.end() ? 0 : it->second;
}

std::int64_t line_of(const std::string& text, std::size_t pos) {
  return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n');
}

// Splits a parameter list at its top-level commas.
std::vector<std::string> split_params(const std::string& list) {
  std::vector<std::string> parts;
  int depth = 0;
  std::string current;
  for (const char c : list) {
    if (c == '(' || c == '[' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!trim(current).empty()) parts.push_back(trim(current));
  return parts;
}

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (const char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_') {
      w.push_back(c);
    } else {
      if (!w.empty()) out.push_back(w);
      w.clear();
      if (c == '*' || c == '&') out.emplace_back(1, c);
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

}  // namespace

std::string preprocess(const std::string& source,
                       const std::map<std::string, std::int32_t>& given) {
  std::map<std::string, std::int32_t> macros = given;
  const std::string text = strip_comments(source);
  struct Frame {
    bool parent;  // the enclosing region is active
    bool taking;  // this branch is active
    bool taken;   // some branch of this #if was active
  };
  std::vector<Frame> stack;
  auto active = [&] { return stack.empty() || (stack.back().parent && stack.back().taking); };
  std::istringstream in(text);
  std::string line;
  std::string out;
  std::int64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = trim(line);
    if (t.empty() || t[0] != '#') {
      out += active() ? line : "";
      out += '\n';
      continue;
    }
    std::string rest = trim(t.substr(1));
    const std::size_t space = rest.find_first_of(" \t(");
    const std::string directive = rest.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : trim(rest.substr(space));
    if (directive == "if" || directive == "ifdef" || directive == "ifndef") {
      bool v = false;
      if (active()) {
        if (directive == "if") v = Condition(arg, macros, number).value();
        else v = (macros.count(arg) != 0) == (directive == "ifdef");
      }
      stack.push_back({active(), v, v});
    } else if (directive == "elif") {
      if (stack.empty()) fail(number, "#elif without #if");
      Frame& f = stack.back();
      const bool v = f.parent && !f.taken && Condition(arg, macros, number).value();
      f.taking = v;
      f.taken = f.taken || v;
    } else if (directive == "else") {
      if (stack.empty()) fail(number, "#else without #if");
      Frame& f = stack.back();
      f.taking = !f.taken;
      f.taken = true;
    } else if (directive == "endif") {
      if (stack.empty()) fail(number, "#endif without #if");
      stack.pop_back();
    } else if (directive == "error") {
      if (active()) fail(number, "#error " + arg);
    } else if (directive == "define") {
      if (active()) {
        const auto parts = words(arg);
        if (parts.empty()) fail(number, "#define without a name");
        std::int32_t value = 1;
        if (parts.size() == 2 && parts[1].find_first_not_of("0123456789") == std::string::npos &&
            parts[1].size() < 10) {
          value = std::stoi(parts[1]);
        }
        macros[parts[0]] = value;
      }
    } else if (directive != "include" && directive != "pragma" && directive != "undef") {
      fail(number, "unknown directive #" + directive);
    }
    out += '\n';
  }
  if (!stack.empty()) fail(number, "#if without #endif");
  return out;
}

namespace {

struct Token {
  std::string text;
  std::size_t pos;
};

bool is_word(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Identifiers and numbers, "[[", "]]" and single punctuation characters, with their offsets.
std::vector<Token> tokens_of(const std::string& text, std::size_t begin, std::size_t end) {
  std::vector<Token> out;
  std::size_t i = begin;
  while (i < end) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      ++i;
    } else if (is_word(c)) {
      std::size_t j = i;
      while (j < end && is_word(text[j])) ++j;
      out.push_back({text.substr(i, j - i), i});
      i = j;
    } else if ((c == '[' || c == ']') && i + 1 < end && text[i + 1] == c) {
      out.push_back({std::string(2, c), i});
      i += 2;
    } else {
      out.push_back({std::string(1, c), i});
      ++i;
    }
  }
  return out;
}

std::optional<shim::Source> builtin_source(const std::string& attribute) {
  static const std::map<std::string, shim::Source> kSources = {
      {"thread_position_in_grid", shim::Source::ThreadPositionInGrid},
      {"thread_position_in_threadgroup", shim::Source::ThreadPositionInThreadgroup},
      {"thread_index_in_threadgroup", shim::Source::ThreadIndexInThreadgroup},
      {"threadgroup_position_in_grid", shim::Source::ThreadgroupPositionInGrid},
      {"threads_per_threadgroup", shim::Source::ThreadsPerThreadgroup},
      {"threadgroups_per_grid", shim::Source::ThreadgroupsPerGrid},
      {"threads_per_grid", shim::Source::ThreadsPerGrid},
      {"thread_index_in_simdgroup", shim::Source::ThreadIndexInSimdgroup},
      {"simdgroup_index_in_threadgroup", shim::Source::SimdgroupIndexInThreadgroup},
      {"simdgroups_per_threadgroup", shim::Source::SimdgroupsPerThreadgroup},
      {"threads_per_simdgroup", shim::Source::ThreadsPerSimdgroup},
  };
  const auto it = kSources.find(attribute);
  if (it == kSources.end()) return std::nullopt;
  return it->second;
}

bool is_number(const std::string& t) {
  return !t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos;
}

// The attribute of a parameter: "[[" name ["(" number ")"] "]]"; name empty when there is none.
std::pair<std::string, std::int32_t> attribute_of(const std::vector<Token>& t, std::size_t& at) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].text != "[[" || i + 2 >= t.size()) continue;
    at = i;
    const std::string name = t[i + 1].text;
    if (t[i + 2].text == "]]") return {name, -1};
    if (i + 5 < t.size() && t[i + 2].text == "(" && is_number(t[i + 3].text) &&
        t[i + 4].text == ")" && t[i + 5].text == "]]") {
      return {name, std::stoi(t[i + 3].text)};
    }
  }
  return {"", -1};
}

}  // namespace

std::vector<Signature> compile(const std::string& source,
                               const std::map<std::string, std::int32_t>& macros) {
  // The source is compiled as UTF-8 text: other bytes are no source at all.
  if (const auto bad = jsonl::check_utf8(source)) {
    fail(0, "the source is not UTF-8 text (" + jsonl::utf8_error_text(*bad) + ")");
  }
  const std::string text = preprocess(source, macros);
  const std::vector<Token> all = tokens_of(text, 0, text.size());
  auto at = [&](std::size_t i) -> const std::string& {
    static const std::string kNone;
    return i < all.size() ? all[i].text : kNone;
  };

  // Structures passed by value, for their sizes: fields of the scalar and vector types.
  std::map<std::string, std::uint32_t> structs;
  // Function constants of the whole file.
  std::vector<std::pair<std::int32_t, std::string>> constants;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (at(i) == "struct" && at(i + 2) == "{") {
      std::uint32_t size = 0;
      std::size_t j = i + 3;
      std::vector<std::string> field;
      for (; j < all.size() && at(j) != "}"; ++j) {
        if (at(j) == ";") {
          const std::uint32_t bytes = field.empty() ? 0 : scalar_bytes(field[0]);
          if (bytes == 0) {
            fail(line_of(text, all[i].pos), "struct " + at(i + 1) + " has a field of unknown size");
          }
          std::uint32_t names = 0;
          for (std::size_t f = 1; f < field.size(); ++f) names += field[f] != "," ? 1 : 0;
          size += bytes * names;
          field.clear();
        } else {
          field.push_back(at(j));
        }
      }
      structs[at(i + 1)] = size;
      i = j;
    } else if (at(i) == "constant" && at(i + 3) == "[[" && at(i + 4) == "function_constant" &&
               at(i + 5) == "(" && is_number(at(i + 6)) && at(i + 7) == ")" &&
               at(i + 8) == "]]") {
      constants.emplace_back(std::stoi(at(i + 6)), at(i + 2));
    }
  }

  std::vector<Signature> kernels;
  for (std::size_t i = 0; i + 3 < all.size(); ++i) {
    if (at(i) != "kernel" || at(i + 1) != "void" || at(i + 3) != "(") continue;
    const std::int64_t line = line_of(text, all[i].pos);
    Signature sig;
    sig.name = at(i + 2);
    const std::size_t open = all[i + 3].pos + 1;
    int depth = 1;
    std::size_t close = open;
    while (close < text.size() && depth > 0) {
      if (text[close] == '(') ++depth;
      if (text[close] == ')') --depth;
      ++close;
    }
    if (depth != 0) fail(line, "kernel " + sig.name + ": unclosed parameter list");
    const std::string list = text.substr(open, close - 1 - open);
    const std::size_t body_open = text.find('{', close);
    if (body_open == std::string::npos) fail(line, "kernel " + sig.name + " has no body");
    depth = 1;
    std::size_t body_close = body_open + 1;
    while (body_close < text.size() && depth > 0) {
      if (text[body_close] == '{') ++depth;
      if (text[body_close] == '}') --depth;
      ++body_close;
    }
    if (depth != 0) fail(line, "kernel " + sig.name + ": unclosed body");
    std::set<std::int32_t> seen;
    for (const std::string& param : split_params(list)) {
      const std::vector<Token> t = tokens_of(param, 0, param.size());
      std::size_t attr_at = 0;
      const auto [attr, number] = attribute_of(t, attr_at);
      if (attr.empty()) {
        fail(line, "kernel " + sig.name + ": parameter '" + param + "' has no attribute");
      }
      if (attr == "threadgroup" && number >= 0) {
        if (number > 30) fail(line, "kernel " + sig.name + ": bad threadgroup index");
        sig.threadgroup.push_back(number);
        sig.arguments.push_back({shim::Source::Threadgroup, number});
        continue;
      }
      if (attr != "buffer") {
        const auto source = builtin_source(attr);
        if (!source || number >= 0) {
          fail(line, "kernel " + sig.name + ": unknown attribute " + attr);
        }
        sig.arguments.push_back({*source, 0});
        continue;
      }
      Param p;
      p.index = number;
      if (p.index < 0 || p.index > 30 || !seen.insert(p.index).second) {
        fail(line, "kernel " + sig.name + ": bad or repeated buffer index " +
                       std::to_string(number));
      }
      bool is_const = false;
      std::vector<std::string> rest;
      for (std::size_t k = 0; k < attr_at; ++k) {
        const std::string& w = t[k].text;
        if (w == "device" || w == "constant") p.space = w;
        else if (w == "const") is_const = true;
        else if (w == "*") p.pointer = true;
        else if (w != "&") rest.push_back(w);
      }
      if (p.space.empty() || rest.size() != 2) {
        fail(line, "kernel " + sig.name + ": cannot read parameter '" + param + "'");
      }
      p.type = rest[0];
      p.writable = p.space == "device" && !is_const;
      p.value_bytes = scalar_bytes(p.type);
      if (p.value_bytes == 0 && structs.count(p.type) != 0) p.value_bytes = structs[p.type];
      if (p.value_bytes == 0) fail(line, "kernel " + sig.name + ": unknown type " + p.type);
      sig.params.push_back(p);
      sig.arguments.push_back({shim::Source::Buffer, p.index});
    }
    std::sort(sig.params.begin(), sig.params.end(),
              [](const Param& a, const Param& b) { return a.index < b.index; });
    std::set<std::string> used;
    for (const Token& t : tokens_of(text, body_open, body_close)) used.insert(t.text);
    for (const auto& [index, name] : constants) {
      if (used.count(name) != 0) sig.constants.emplace_back(index, name);
    }
    if (built_kernel(sig.name) == nullptr) {
      fail(line, "kernel " + sig.name + " was not built into this program");
    }
    kernels.push_back(std::move(sig));
  }
  return kernels;
}

}  // namespace vorn::metal::platform
