#include "engine/grammar/toolcalls/values.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace vorn::engine::api::values {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool string_like(const std::string& t) {
  return t == "str" || t == "text" || t == "char" || t == "enum" || t == "string" || t == "varchar";
}

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The declared type of a Qwen3-Coder parameter schema, before its first element is taken.
Json declared_type(const Json& schema) {
  if (!schema.is_object()) return "string";
  if (schema.contains("type")) return schema["type"];
  for (const char* combinator : {"anyOf", "oneOf"}) {
    if (!schema.contains(combinator) || !schema[combinator].is_array()) continue;
    Json types = Json::array();
    for (const auto& alternative : schema[combinator]) {
      if (!alternative.is_object() || !alternative.contains("type")) continue;
      const auto& t = alternative["type"];
      if (t.is_array()) {
        for (const auto& one : t) types.push_back(one);
      } else {
        types.push_back(t);
      }
    }
    if (!types.empty()) return types;
  }
  return "string";
}

Json number_value(const std::string& raw) {
  const std::string s = trim(raw);
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(x)) return Json(raw);
  if (x == std::floor(x) && raw.find('.') == std::string::npos && lower(raw).find('e') == std::string::npos) {
    return integer_literal(raw);
  }
  return Json(x);
}

}  // namespace

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

Json integer_literal(std::string s) {
  s = trim(std::move(s));
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '_' && !digits.empty() && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9' &&
               s[i - 1] != '_') {
      continue;
    } else {
      throw std::invalid_argument("not an integer literal");
    }
  }
  if (digits.empty()) throw std::invalid_argument("not an integer literal");
  const auto nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return Json(0);
  return parse_json((negative ? "-" : "") + digits.substr(nz));
}

Json python_literal(const std::string& s) {
  // A letter right after a digit or a '.' belongs to a number (the exponent of 1e3) and is
  // left to the JSON reader.
  auto in_number = [](const std::string& written) {
    return !written.empty() && (std::isdigit(static_cast<unsigned char>(written.back())) || written.back() == '.');
  };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      out += '"';
      ++i;
      for (;;) {
        if (i >= s.size()) throw std::invalid_argument("unterminated literal");
        const char d = s[i];
        if (d == c) {
          out += '"';
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= s.size()) throw std::invalid_argument("unterminated literal");
          if (s[i + 1] == '\'') {
            out += '\'';
          } else {
            out += d;
            out += s[i + 1];
          }
          i += 2;
          continue;
        }
        if (d == '"') {
          out += "\\\"";
        } else {
          out += d;
        }
        ++i;
      }
    } else if (std::isalpha(static_cast<unsigned char>(c)) && !in_number(out)) {
      std::size_t e = i;
      while (e < s.size() && std::isalpha(static_cast<unsigned char>(s[e]))) ++e;
      const std::string word = s.substr(i, e - i);
      if (word == "True") out += "true";
      else if (word == "False") out += "false";
      else if (word == "None") out += "null";
      else throw std::invalid_argument("unsupported literal");
      i = e;
    } else {
      out += c == '(' ? '[' : c == ')' ? ']' : c;
      ++i;
    }
  }
  return parse_json(out);
}

Json qwen_value(const std::string& raw, const std::string& name, const Json& properties) {
  if (lower(trim(raw)) == "null") return nullptr;
  if (!properties.is_object() || !properties.contains(name)) return Json(raw);
  Json t = declared_type(properties[name]);
  if (t.is_array()) t = t.empty() ? Json("string") : Json(t[0]);
  if (!t.is_string()) t = "string";
  const std::string type = lower(trim(t.get<std::string>()));
  if (type.empty() || string_like(type)) return Json(raw);
  try {
    if (starts(type, "int") || starts(type, "uint") || starts(type, "long") || starts(type, "short") ||
        starts(type, "unsigned")) {
      return integer_literal(raw);
    }
    if (starts(type, "num") || starts(type, "float")) return number_value(raw);
    if (type == "boolean" || type == "bool" || type == "binary") return Json(lower(trim(raw)) == "true");
    try {
      return parse_json(raw);
    } catch (const std::exception&) {
      return python_literal(raw);
    }
  } catch (const std::exception&) {
    return Json(raw);
  }
}

Json glm_value(const std::string& raw, const Json& type) {
  const Json list = type.is_array() ? type : Json::array({type});
  for (const auto& t : list) {
    if (t.is_string() && string_like(lower(t.get<std::string>()))) return Json(raw);
  }
  try {
    return parse_json(raw);
  } catch (const std::exception&) {
    try {
      return python_literal(raw);
    } catch (const std::exception&) {
      return Json(raw);
    }
  }
}

Json dsml_value(const std::string& raw, const std::string& string_attribute) {
  if (string_attribute == "true") return Json(raw);
  return parse_json(raw);
}

}  // namespace vorn::engine::api::values
