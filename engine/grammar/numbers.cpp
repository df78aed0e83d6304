#include "engine/grammar/numbers.hpp"

#include <cctype>
#include <climits>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/json_schema.hpp"

namespace vorn::engine {
namespace {

constexpr const char* kLostPrecision = "integer literal loses precision in XGrammar: ";

// Plain decimal digits of the library's written number, or nothing when it has a fraction
// or an exponent that does not read as a 32-bit integer.
std::optional<std::string> plain_digits(std::string s) {
  long long exponent = 0;
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    std::string text = s.substr(e + 1);
    if (!text.empty() && text[0] == '+') text.erase(0, 1);
    std::size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(text, &used, 10);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (used != text.size()) return std::nullopt;
    exponent = value;
    s.resize(e);
  }
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    exponent -= static_cast<long long>(s.size() - dot - 1);
    s.erase(dot, 1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  if (exponent > 4096) return std::nullopt;
  if (exponent >= 0) {
    s.append(static_cast<std::size_t>(exponent), '0');
  } else {
    for (long long i = 0; i < -exponent; ++i) {
      if (s.back() != '0') return std::nullopt;
      s.pop_back();
      if (s.empty()) s = "0";
    }
  }
  auto nz = s.find_first_not_of('0');
  if (nz == std::string::npos) return std::string("0");
  s.erase(0, nz);
  return (negative ? "-" : "") + s;
}

bool is_integer(const Json& v) { return v.is_number_integer() || is_big_integer(v); }

void literal(const Json& value) {
  grammar::CompileBudget::check_current();
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) literal(member);
    return;
  }
  if (value.is_array()) {
    for (const auto& item : value) literal(item);
    return;
  }
  if (!is_integer(value)) return;
  const std::string t = dump_json(value);
  std::optional<std::string> digits;
  try {
    digits = plain_digits(grammar::JSONSchemaConverter::ParseLiteral(t));
  } catch (const std::exception&) {
    digits.reset();
  }
  if (!digits || *digits != t) throw GrammarError(kLostPrecision + t);
}

class Schemas {
 public:
  explicit Schemas(const Json& root) : root_(&root) {}

  void check(const Json& node, bool names) {
    grammar::CompileBudget::check_current();
    if (!node.is_object()) return;
    const unsigned mark = names ? 2U : 1U;
    auto& seen = seen_[&node];
    if (seen & mark) return;
    seen |= mark;
    if (node.contains("$ref")) {
      reference(node["$ref"]);
      return;
    }
    if (node.contains("const")) {
      literal(node["const"]);
      return;
    }
    if (node.contains("enum")) {
      literal(node["enum"]);
      return;
    }
    for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
      if (!node.contains(combinator)) continue;
      if (node[combinator].is_array()) {
        for (const auto& s : node[combinator]) check(s, false);
      }
      return;
    }
    Json type = node.contains("type") ? node["type"] : (names ? Json("string") : Json());
    if (type.is_array() && type.empty()) type = nullptr;
    auto is = [&](const char* name) {
      if (type.is_string()) return type.get<std::string>() == name;
      if (type.is_array()) {
        for (const auto& t : type) {
          if (t.is_string() && t.get<std::string>() == name) return true;
        }
      }
      return false;
    };
    bool object = is("object") || (type.is_null() && (node.contains("properties") ||
                                                        node.contains("additionalProperties") ||
                                                        node.contains("unevaluatedProperties")));
    if (object) {
      for (const char* key : {"properties", "patternProperties"}) {
        if (node.contains(key) && node[key].is_object()) {
          for (const auto& [name, s] : node[key].items()) check(s, false);
        }
      }
      if (node.contains("additionalProperties")) check(node["additionalProperties"], false);
      if (node.contains("propertyNames")) check(node["propertyNames"], true);
      if (node.contains("unevaluatedProperties") && !node.contains("additionalProperties")) {
        check(node["unevaluatedProperties"], false);
      }
    }
    if (is("array") || (type.is_null() && !object)) {
      if (node.contains("prefixItems") && node["prefixItems"].is_array()) {
        for (const auto& s : node["prefixItems"]) check(s, false);
      }
      if (node.contains("items")) check(node["items"], false);
      else if (node.contains("unevaluatedItems")) check(node["unevaluatedItems"], false);
    }
  }

 private:
  void reference(const Json& ref) {
    if (!ref.is_string()) return;
    const auto uri = ref.get<std::string>();
    if (uri == "#") {
      check(*root_, false);
      return;
    }
    if (uri.rfind("#/", 0) != 0) return;
    const Json* cur = root_;
    std::size_t pos = 2;
    while (pos <= uri.size()) {
      auto slash = uri.find('/', pos);
      if (slash == std::string::npos) slash = uri.size();
      auto raw = uri.substr(pos, slash - pos);
      pos = slash + 1;
      if (raw.empty()) continue;
      auto seg = grammar::pointer_segment(raw);
      if (cur->is_object() && cur->contains(seg)) {
        cur = &(*cur)[seg];
      } else if (cur->is_array() && seg.find_first_not_of("0123456789") == std::string::npos &&
                 seg.size() < 10 && std::stoul(seg) < cur->size()) {
        cur = &(*cur)[std::stoul(seg)];
      } else {
        return;
      }
    }
    check(*cur, false);
  }

  const Json* root_;
  std::unordered_map<const Json*, unsigned> seen_;
};

}  // namespace

void check_grammar_numbers(const Json& schema) {
  Schemas schemas(schema);
  schemas.check(schema, false);
}

}  // namespace vorn::engine
