#include "engine/text/template/methods.hpp"

#include <cstdio>

#include "engine/text/template/arguments.hpp"
#include "engine/text/template/python_text.hpp"

namespace vorn::text::templates {
namespace {

using CodePoints = std::vector<std::uint32_t>;

// Python's start/end arguments over a length, clamped as slices are.
std::pair<std::size_t, std::size_t> span(const Value& start, const Value& end, std::size_t length,
                                         std::string_view callee) {
  auto adjust = [&](const Value& v, long long fallback) {
    long long i = integer_argument(v, callee, fallback);
    const auto n = static_cast<long long>(length);
    if (i < 0) i = std::max(0LL, i + n);
    return static_cast<std::size_t>(std::min(i, n));
  };
  return {adjust(start, 0), adjust(end, static_cast<long long>(length))};
}

bool matches_at(const CodePoints& text, const CodePoints& needle, std::size_t at) {
  if (at + needle.size() > text.size()) return false;
  for (std::size_t j = 0; j < needle.size(); ++j) {
    if (text[at + j] != needle[j]) return false;
  }
  return true;
}

std::size_t code_points_before(std::string_view text, std::size_t byte) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < byte; ++i) n += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  return n;
}

long long find(const Value& self, const Arguments& arguments, bool reverse,
               std::string_view callee) {
  const auto bound = bind(arguments, callee, {"sub", "start", "end"});
  if (bound[1].is_undefined() && bound[2].is_undefined()) {
    // Without bounds UTF-8 can be searched as bytes: a match never starts inside a character.
    const std::string& text = self.as_string();
    const std::string& needle = string_argument(required(bound, 0, callee), callee);
    const std::size_t at = reverse ? text.rfind(needle) : text.find(needle);
    return at == std::string::npos ? -1 : static_cast<long long>(code_points_before(text, at));
  }
  const CodePoints text = python::decode(self.as_string());
  const CodePoints needle = python::decode(string_argument(required(bound, 0, callee), callee));
  const auto [begin, end] = span(bound[1], bound[2], text.size(), callee);
  if (begin > end || needle.size() > end - begin) return -1;
  if (!reverse) {
    for (std::size_t i = begin; i + needle.size() <= end; ++i) {
      if (matches_at(text, needle, i)) return static_cast<long long>(i);
    }
    return -1;
  }
  for (std::size_t i = end - needle.size() + 1; i-- > begin;) {
    if (matches_at(text, needle, i)) return static_cast<long long>(i);
  }
  return -1;
}

Value count(const Value& self, const Arguments& arguments) {
  const auto bound = bind(arguments, "count", {"sub", "start", "end"});
  if (bound[1].is_undefined() && bound[2].is_undefined()) {
    const std::string& text = self.as_string();
    const std::string& needle = string_argument(required(bound, 0, "count"), "count");
    if (needle.empty()) return Value(python::decode(text).size() + 1);
    long long n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
      ++n;
    }
    return Value(n);
  }
  const CodePoints text = python::decode(self.as_string());
  const CodePoints needle = python::decode(string_argument(required(bound, 0, "count"), "count"));
  const auto [begin, end] = span(bound[1], bound[2], text.size(), "count");
  if (begin > end) return Value(0);
  if (needle.empty()) return Value(end - begin + 1);
  long long n = 0;
  for (std::size_t i = begin; i + needle.size() <= end;) {
    if (matches_at(text, needle, i)) {
      ++n;
      i += needle.size();
    } else {
      ++i;
    }
  }
  return Value(n);
}

Value affix(const Value& self, const Arguments& arguments, bool suffix) {
  const char* callee = suffix ? "endswith" : "startswith";
  const auto bound = bind(arguments, callee, {"affix", "start", "end"});
  const Value& wanted = required(bound, 0, callee);
  if (bound[1].is_undefined() && bound[2].is_undefined()) {
    const std::string& text = self.as_string();
    const std::vector<Value> choices =
        wanted.is_list() ? wanted.as_list() : std::vector<Value>{wanted};
    for (const Value& choice : choices) {
      const std::string& affix_text = string_argument(choice, callee);
      if (affix_text.size() > text.size()) continue;
      const std::size_t at = suffix ? text.size() - affix_text.size() : 0;
      if (text.compare(at, affix_text.size(), affix_text) == 0) return Value(true);
    }
    return Value(false);
  }
  const CodePoints text = python::decode(self.as_string());
  const auto [begin, end] = span(bound[1], bound[2], text.size(), callee);
  std::vector<Value> options = wanted.is_list() ? wanted.as_list() : std::vector<Value>{wanted};
  for (const Value& option : options) {
    const CodePoints needle = python::decode(string_argument(option, callee));
    if (begin > end || needle.size() > end - begin) continue;
    if (matches_at(text, needle, suffix ? end - needle.size() : begin)) return Value(true);
  }
  return Value(false);
}

std::optional<std::string> optional_string(const Value& v, std::string_view callee) {
  if (v.is_undefined() || v.is_none()) return std::nullopt;
  return string_argument(v, callee);
}

Value strings(const std::vector<std::string>& parts) {
  std::vector<Value> items;
  items.reserve(parts.size());
  for (const auto& part : parts) items.emplace_back(part);
  return Value::list(std::move(items));
}

// ---- str.format ----

std::string pad(std::string text, char align, std::uint32_t fill, std::size_t width) {
  const std::size_t length = python::decode(text).size();
  if (length >= width) return text;
  check_text_size(width * 4);
  const std::size_t missing = width - length;
  const std::string filler = python::encode({fill});
  auto repeat = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += filler;
    return out;
  };
  if (align == '<') return text + repeat(missing);
  if (align == '^') return repeat(missing / 2) + text + repeat(missing - missing / 2);
  return repeat(missing) + text;
}

std::string format_field(const Value& value, std::string_view spec) {
  if (spec.empty()) return value.render();
  const CodePoints cps = python::decode(spec);
  std::size_t i = 0;
  std::uint32_t fill = ' ';
  char align = '\0';
  auto is_align = [](std::uint32_t c) { return c == '<' || c == '>' || c == '^'; };
  if (cps.size() >= 2 && is_align(cps[1])) {
    fill = cps[0];
    align = static_cast<char>(cps[1]);
    i = 2;
  } else if (!cps.empty() && is_align(cps[0])) {
    align = static_cast<char>(cps[0]);
    i = 1;
  }
  std::size_t width = 0;
  while (i < cps.size() && cps[i] >= '0' && cps[i] <= '9') width = width * 10 + (cps[i++] - '0');
  int precision = -1;
  if (i < cps.size() && cps[i] == '.') {
    precision = 0;
    ++i;
    while (i < cps.size() && cps[i] >= '0' && cps[i] <= '9')
      precision = precision * 10 + static_cast<int>(cps[i++] - '0');
  }
  const char type = i < cps.size() ? static_cast<char>(cps[i++]) : '\0';
  if (i != cps.size()) throw Error(ErrorKind::InvalidOperation, "invalid format specifier");
  std::string text;
  const bool number = value.is_number() || value.is_bool();
  if (type == 'f' || type == 'F' || (type == '\0' && precision >= 0 && number)) {
    const auto x = value.as_double();
    if (!x) throw Error(ErrorKind::InvalidOperation, "format code 'f' needs a number");
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", precision < 0 ? 6 : std::min(precision, 100), *x);
    text = buffer;
  } else if (type == 'd') {
    if (!value.is_int() && !value.is_bool())
      throw Error(ErrorKind::InvalidOperation, "format code 'd' needs an integer");
    text = value.render();
  } else if (type == 's' || type == '\0') {
    text = value.render();
    if (precision >= 0) {
      CodePoints cut = python::decode(text);
      if (cut.size() > static_cast<std::size_t>(precision))
        cut.resize(static_cast<std::size_t>(precision));
      text = python::encode(cut);
    }
  } else {
    throw Error(ErrorKind::InvalidOperation, std::string("unsupported format code '") + type + "'");
  }
  if (align == '\0') align = number ? '>' : '<';
  return pad(std::move(text), align, fill, width);
}

Value format(const Value& self, const Arguments& arguments) {
  const std::string& pattern = self.as_string();
  std::string out;
  std::size_t automatic = 0;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out.push_back('{');
      i += 2;
      continue;
    }
    if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out.push_back('}');
      i += 2;
      continue;
    }
    if (c == '}')
      throw Error(ErrorKind::InvalidOperation, "single '}' encountered in format string");
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t close = pattern.find('}', i);
    if (close == std::string::npos)
      throw Error(ErrorKind::InvalidOperation, "single '{' encountered in format string");
    std::string_view field(pattern.data() + i + 1, close - i - 1);
    i = close + 1;
    std::string_view spec;
    if (const auto colon = field.find(':'); colon != std::string_view::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    char conversion = '\0';
    if (const auto bang = field.find('!'); bang != std::string_view::npos) {
      if (bang + 2 != field.size())
        throw Error(ErrorKind::InvalidOperation, "invalid conversion in format string");
      conversion = field[bang + 1];
      field = field.substr(0, bang);
    }
    Value value;
    if (field.empty()) {
      if (automatic >= arguments.positional.size())
        throw Error(ErrorKind::InvalidOperation, "replacement index out of range");
      value = arguments.positional[automatic++];
    } else if (field.find_first_not_of("0123456789") == std::string_view::npos) {
      const std::size_t index = saturating_digits(field);
      if (index >= arguments.positional.size())
        throw Error(ErrorKind::InvalidOperation, "replacement index out of range");
      value = arguments.positional[index];
    } else {
      bool found = false;
      for (const auto& [key, v] : arguments.keywords) {
        if (key == field) {
          value = v;
          found = true;
        }
      }
      if (!found)
        throw Error(ErrorKind::InvalidOperation,
                    "missing format argument '" + std::string(field) + "'");
    }
    if (conversion == 'r')
      value = Value(value.repr());
    else if (conversion == 's')
      value = Value(value.render());
    else if (conversion != '\0')
      throw Error(ErrorKind::InvalidOperation, "unknown conversion in format string");
    out += format_field(value, spec);
    check_text_size(out.size());
  }
  return Value(std::move(out));
}

std::optional<Value> string_method(const Value& self, std::string_view name,
                                   const Arguments& arguments) {
  const std::string& text = self.as_string();
  auto no_arguments = [&] { bind(arguments, name, {}); };
  if (name == "lower") return no_arguments(), Value(python::lower(text));
  if (name == "upper") return no_arguments(), Value(python::upper(text));
  if (name == "title") return no_arguments(), Value(python::title(text));
  if (name == "capitalize") return no_arguments(), Value(python::capitalize(text));
  if (name == "isalnum") return no_arguments(), Value(python::is_alnum(text));
  if (name == "isalpha") return no_arguments(), Value(python::is_alpha(text));
  if (name == "isascii") return no_arguments(), Value(python::is_ascii(text));
  if (name == "isdigit") return no_arguments(), Value(python::is_digit(text));
  if (name == "isnumeric") return no_arguments(), Value(python::is_numeric(text));
  if (name == "isspace") return no_arguments(), Value(python::is_space_text(text));
  if (name == "islower") return no_arguments(), Value(python::is_lower(text));
  if (name == "isupper") return no_arguments(), Value(python::is_upper(text));
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const auto bound = bind(arguments, name, {"chars"});
    return Value(
        python::strip(text, optional_string(bound[0], name), name != "rstrip", name != "lstrip"));
  }
  if (name == "split" || name == "rsplit") {
    const auto bound = bind(arguments, name, {"sep", "maxsplit"});
    const auto separator = optional_string(bound[0], name);
    if (separator && separator->empty())
      throw Error(ErrorKind::InvalidOperation, "empty separator");
    const long long most = integer_argument(bound[1], name, -1);
    return strings(name == "split" ? python::split(text, separator, most)
                                   : python::rsplit(text, separator, most));
  }
  if (name == "splitlines") {
    const auto bound = bind(arguments, name, {"keepends"});
    return strings(python::splitlines(text, bound[0].truthy()));
  }
  if (name == "replace") {
    const auto bound = bind(arguments, name, {"old", "new", "count"});
    return Value(python::replace(text, string_argument(required(bound, 0, name), name),
                                 string_argument(required(bound, 1, name), name),
                                 integer_argument(bound[2], name, -1)));
  }
  if (name == "startswith") return affix(self, arguments, false);
  if (name == "endswith") return affix(self, arguments, true);
  if (name == "find") return Value(find(self, arguments, false, name));
  if (name == "rfind") return Value(find(self, arguments, true, name));
  if (name == "count") return count(self, arguments);
  if (name == "format") return format(self, arguments);
  if (name == "join") {
    const auto bound = bind(arguments, name, {"iterable"});
    const auto items = required(bound, 0, name).iterate();
    if (!items) throw Error(ErrorKind::InvalidOperation, "can only join an iterable");
    std::string out;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out += text;
      if (!(*items)[i].is_string()) {
        throw Error(ErrorKind::InvalidOperation,
                    "sequence item " + std::to_string(i) + ": expected str instance, " +
                        std::string(python_type((*items)[i])) + " found");
      }
      out += (*items)[i].as_string();
      check_text_size(out.size());
    }
    return Value(std::move(out));
  }
  return std::nullopt;
}

std::optional<Value> map_method(const Value& self, std::string_view name,
                                const Arguments& arguments) {
  const Map& map = self.as_map();
  if (name == "get") {
    const auto bound = bind(arguments, name, {"key", "default"});
    const Value* found = map.find(required(bound, 0, name));
    if (found != nullptr) return *found;
    return bound[1].is_undefined() ? Value::none() : bound[1];
  }
  if (name == "items" || name == "keys" || name == "values") {
    bind(arguments, name, {});
    std::vector<Value> out;
    out.reserve(map.size());
    for (const auto& [key, value] : map.entries()) {
      if (name == "items")
        out.push_back(Value::tuple({key, value}));
      else
        out.push_back(name == "keys" ? key : value);
    }
    return Value::list(std::move(out));
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> python_method(State& state, const Value& self, std::string_view name,
                                   const Arguments& arguments) {
  state.consume(1);
  if (self.is_string()) return string_method(self, name, arguments);
  if (self.is_map()) return map_method(self, name, arguments);
  return std::nullopt;
}

}  // namespace vorn::text::templates
