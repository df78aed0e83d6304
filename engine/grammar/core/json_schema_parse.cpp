#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"

// A schema document read into SchemaSpec values.

namespace vorn::grammar {

// A schema object as one part of it reads: some members hidden (a combinator read beside
// other keywords splits the object in two) and "type" replaced (one option of a type
// array). Reading a part this way copies nothing: a copy of the part would copy its whole
// subtree, and a schema nested in such parts would be copied once per level.
struct SchemaView {
  const Json* node = nullptr;
  std::vector<std::string_view> hidden;
  std::string_view only;       // when set, every other member is hidden
  const Json* type = nullptr;  // when set, the value of "type"

  bool visible(std::string_view key) const {
    if (!only.empty() && key != only) return false;
    return std::find(hidden.begin(), hidden.end(), key) == hidden.end();
  }
  bool has(std::string_view key) const {
    if (!visible(key)) return false;
    return (key == "type" && type != nullptr) || node->contains(key);
  }
  const Json& at(std::string_view key) const {
    if (key == "type" && type != nullptr) return *type;
    return node->find(key).value();
  }
  bool whole() const { return hidden.empty() && only.empty() && type == nullptr; }
};

namespace {

// Keywords no grammar here can hold: refused in strict mode, ignored with a warning
// otherwise. ("uniqueItems": false and multipleOf are looked at where they apply.)
constexpr const char* kUnsupportedKeywords[] = {
    "contains", "minContains", "maxContains", "dependentSchemas", "dependentRequired", "if", "then", "else",
    "not", "unevaluatedItems"};

// A multipleOf that no number meets: refused whatever the type and mode.
void check_multiple(const Json& value) {
  if (!value.is_number() || !(value.get<double>() > 0))
    throw CheckError("grammar: multipleOf must be a number above 0");
}

// The divisor of an integer multipleOf (1: every integer).
std::int64_t integer_multiple(JSONSchemaConverter& converter, const Json& value) {
  check_multiple(value);
  double d = value.get<double>();
  const auto limit = std::to_string(kMaxMultipleOf);
  // Below about 5.6e-309 (a subnormal, m times 2^-1074) 1/d overflows: k/d = k 2^1074 / m is
  // whole exactly when k is a multiple of m's odd part, the divisor then.
  if (!std::isfinite(1 / d)) {
    auto m = static_cast<std::uint64_t>(std::ldexp(d, 1074));
    while (m % 2 == 0) m /= 2;
    if (m > static_cast<std::uint64_t>(kMaxMultipleOf)) {
      converter.Unsupported(
          "multipleOf", value.dump() + " divides the integers that " + std::to_string(m) +
                            " divides, above " + limit +
                            ", the largest divisor whose remainders an integer's grammar holds");
      return 1;
    }
    return static_cast<std::int64_t>(m);
  }
  // Every integer is a multiple of 1/n; other fractions, and divisors beyond the cap, have
  // no grammar here.
  if (d < 1 && std::floor(1 / d) == 1 / d) return 1;
  if (d != std::floor(d)) {
    converter.Unsupported("multipleOf",
                          value.dump() +
                              " is no whole number; an integer's multiples are held for whole "
                              "divisors up to " +
                              limit + " (and 1/n)");
    return 1;
  }
  if (d > static_cast<double>(kMaxMultipleOf)) {
    converter.Unsupported("multipleOf",
                          value.dump() + " is above " + limit +
                              ", the largest divisor whose remainders an integer's grammar holds");
    return 1;
  }
  return static_cast<std::int64_t>(d);
}

// Keywords whose value is a count: a schema whose count is no whole number of at least 0 is
// no schema, whatever its type reads.
constexpr const char* kCountKeywords[] = {"minLength", "maxLength",     "minItems",      "maxItems",
                                          "minContains", "maxContains", "minProperties", "maxProperties"};

// The value of a count keyword, refused with the keyword's name unless a whole number of at
// least 0 (2.0 is one, as in JSON Schema; 2.5 is not).
double count_value(const char* key, const Json& v) {
  if (!v.is_number()) throw CheckError(std::string("grammar: ") + key + " must be a number");
  double d = v.get<double>();
  if (d < 0) throw CheckError(std::string("grammar: ") + key + " must not be negative");
  if (d != std::floor(d)) throw CheckError(std::string("grammar: ") + key + " must be an integer");
  return d;
}

// One schema object being read: its converter, hint and depth, for the steps below.
struct SchemaRead {
  JSONSchemaConverter& converter;
  const SchemaView& view;
  const std::string& hint;
  int depth;

  bool has(const char* key) const { return view.has(key); }
  const Json& at(const char* key) const { return view.at(key); }
  SchemaSpecPtr sub(const Json& s, const std::string& sub_hint) const {
    return converter.ParseSchema(s, sub_hint, depth + 1);
  }
  // A count keyword (lengths, items, members): a whole number within the repetition cap.
  std::int64_t count(const char* key, std::int64_t fallback) const {
    if (!has(key)) return fallback;
    double d = count_value(key, at(key));
    if (d > kMaxRepeatCount) {
      throw CheckError(std::string("grammar: ") + key + " exceeds the repetition cap of " +
                       std::to_string(kMaxRepeatCount));
    }
    return static_cast<std::int64_t>(d);
  }
};

// "$ref", "const" and "enum", which stand alone; false when the schema has none.
bool read_literal(const SchemaRead& r, SchemaSpec& out) {
  if (r.has("$ref")) {
    if (!r.at("$ref").is_string()) throw CheckError("grammar: $ref must be a string");
    out.spec = RefSpec{r.at("$ref").get<std::string>()};
    return true;
  }
  if (r.has("const")) {
    std::string text;
    dump_literal(r.at("const"), text);
    out.spec = ConstSpec{text};
    return true;
  }
  if (!r.has("enum")) return false;
  if (!r.at("enum").is_array()) throw CheckError("grammar: enum must be an array");
  EnumSpec e;
  for (const auto& v : r.at("enum")) {
    std::string text;
    dump_literal(v, text);
    e.json_values.push_back(std::move(text));
  }
  out.spec = std::move(e);
  return true;
}

// "anyOf", "oneOf" or "allOf"; false when the schema has none.
bool read_combinator(const SchemaRead& r, SchemaSpec& out) {
  for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
    if (!r.has(combinator)) continue;
    // Beside other keywords the combinator is one more part of an allOf: the object
    // without it and the combinator alone.
    SchemaView rest = r.view;
    rest.hidden.push_back(combinator);
    rest.hidden.insert(rest.hidden.end(), {"$schema", "$id", "$defs", "definitions", "title", "description",
                                           "$comment", "default", "examples", "deprecated", "readOnly", "writeOnly"});
    bool others = false;
    for (const auto& member : r.view.node->items()) others = others || rest.has(member.key());
    if (others) {
      SchemaView alone = r.view;
      alone.only = combinator;
      out.spec = AllOfSpec{{r.converter.parse_view(rest, r.hint, r.depth + 1),
                            r.converter.parse_view(alone, r.hint, r.depth + 1)}};
      return true;
    }
    if (!r.at(combinator).is_array()) throw CheckError(std::string("grammar: ") + combinator + " must be an array");
    std::vector<SchemaSpecPtr> options;
    std::size_t i = 0;
    for (const auto& s : r.at(combinator)) options.push_back(r.sub(s, r.hint + "_" + std::to_string(i++)));
    if (combinator[1] == 'n') out.spec = AnyOfSpec{std::move(options)};
    else if (combinator[0] == 'o') out.spec = OneOfSpec{std::move(options)};
    else out.spec = AllOfSpec{std::move(options)};
    return true;
  }
  return false;
}

// The type a schema without "type" implies by its keywords; empty for none.
std::string implied_type(const SchemaRead& r) {
  auto any = [&](std::initializer_list<const char*> keys) {
    return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return r.has(k); });
  };
  if (any({"properties", "additionalProperties", "required", "unevaluatedProperties", "patternProperties",
           "propertyNames", "minProperties", "maxProperties"})) {
    return "object";
  }
  if (any({"items", "prefixItems", "minItems", "maxItems"})) return "array";
  if (any({"pattern", "minLength", "maxLength", "format"})) return "string";
  if (any({"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"})) return "number";
  return "";
}

IntegerSpec read_integer(const SchemaRead& r) {
  IntegerSpec s;
  bool empty = false;  // a bound that no integer meets
  auto bound = [&](const char* key, bool exclusive, bool lower) {
    if (!r.has(key) || !r.at(key).is_number()) return;
    const auto& v = r.at(key);
    std::optional<BigInteger> x;
    if (v.is_number_unsigned()) {
      x = BigInteger::of_unsigned(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
      x = BigInteger::of(v.get<std::int64_t>());
    } else {
      x = integer_bound(v.get<double>(), exclusive, lower, empty);
      exclusive = false;
    }
    if (!x) return;
    if (exclusive) x = lower ? x->plus_one() : x->minus_one();
    auto& slot = lower ? s.minimum : s.maximum;
    if (!slot || (lower ? *x > *slot : *x < *slot)) slot = std::move(x);
  };
  bound("minimum", false, true);
  bound("exclusiveMinimum", true, true);
  bound("maximum", false, false);
  bound("exclusiveMaximum", true, false);
  if (empty) {
    s.minimum = BigInteger::of(1);
    s.maximum = BigInteger::of(0);
  }
  if (r.has("multipleOf")) s.multiple_of = integer_multiple(r.converter, r.at("multipleOf"));
  return s;
}

NumberSpec read_number(const SchemaRead& r) {
  NumberSpec s;
  if (r.has("multipleOf")) {
    const auto& m = r.at("multipleOf");
    check_multiple(m);
    if (m.get<double>() >= 1 && m.get<double>() == std::floor(m.get<double>())) {
      s.multiple_of = integer_multiple(r.converter, m);
    } else {
      r.converter.Unsupported("multipleOf",
                              m.dump() + " of a number: only an integer's multiples are held");
    }
  }
  if (r.has("minimum") && r.at("minimum").is_number()) s.minimum = r.at("minimum").get<double>();
  if (r.has("maximum") && r.at("maximum").is_number()) s.maximum = r.at("maximum").get<double>();
  if (r.has("exclusiveMinimum") && r.at("exclusiveMinimum").is_number()) {
    auto x = r.at("exclusiveMinimum").get<double>();
    if (!s.minimum || x >= *s.minimum) {
      s.minimum = x;
      s.exclusive_minimum = true;
    }
  }
  if (r.has("exclusiveMaximum") && r.at("exclusiveMaximum").is_number()) {
    auto x = r.at("exclusiveMaximum").get<double>();
    if (!s.maximum || x <= *s.maximum) {
      s.maximum = x;
      s.exclusive_maximum = true;
    }
  }
  return s;
}

StringSpec read_string(const SchemaRead& r) {
  StringSpec s;
  if (r.has("pattern") && r.at("pattern").is_string()) s.pattern = r.at("pattern").get<std::string>();
  if (r.has("format") && r.at("format").is_string()) {
    s.format = r.at("format").get<std::string>();
    if (!JSONSchemaConverter::FormatToRegex(*s.format)) {
      // A format JSON Schema defines is an assertion where validators check formats: the
      // strict mode refuses one the grammar cannot hold. Other names (OpenAPI's
      // "password", "byte") are notes for readers that no validator checks.
      static const std::set<std::string> kDefined{"hostname", "idn-hostname", "idn-email", "uri-reference", "iri",
                                                  "iri-reference", "uri-template", "relative-json-pointer", "regex"};
      if (kDefined.count(*s.format) != 0 && r.converter.settings().strict_mode) {
        throw CheckError("grammar: format " + *s.format + " is not supported");
      }
      r.converter.Warn("format " + *s.format + " is not enforced");
    }
  }
  s.min_length = r.count("minLength", 0);
  s.max_length = r.count("maxLength", -1);
  return s;
}

ArraySpec read_array(const SchemaRead& r) {
  ArraySpec s;
  if (r.has("prefixItems")) {
    if (!r.at("prefixItems").is_array()) throw CheckError("grammar: prefixItems must be an array");
    std::size_t i = 0;
    for (const auto& item : r.at("prefixItems")) {
      s.prefix_items.push_back(r.sub(item, r.hint + "_item_" + std::to_string(i++)));
    }
  }
  if (r.has("items")) {
    if (r.at("items").is_boolean() && !r.at("items").get<bool>()) {
      s.allow_additional_items = false;
    } else {
      s.additional_items = r.sub(r.at("items"), r.hint + "_items");
    }
  } else if (r.converter.settings().strict_mode && !s.prefix_items.empty()) {
    s.allow_additional_items = false;
  }
  s.min_items = r.count("minItems", 0);
  s.max_items = r.count("maxItems", -1);
  return s;
}

// "additionalProperties", or without it "unevaluatedProperties", or the strict mode's
// default.
void read_other_members(const SchemaRead& r, ObjectSpec& s) {
  if (r.has("additionalProperties")) {
    s.additional_properties_given = true;
    const auto& a = r.at("additionalProperties");
    if (a.is_boolean()) {
      s.allow_additional_properties = a.get<bool>();
    } else {
      s.additional_properties_schema = r.sub(a, r.hint + "_addl");
    }
  } else if (r.has("unevaluatedProperties")) {
    // Without additionalProperties (and without combinators, which are merged before)
    // the members left unevaluated are the other members.
    s.additional_properties_given = true;
    const auto& u = r.at("unevaluatedProperties");
    if (u.is_boolean()) {
      s.allow_additional_properties = s.allow_unevaluated_properties = u.get<bool>();
    } else {
      s.unevaluated_properties_schema = r.sub(u, r.hint + "_addl");
      s.additional_properties_schema = s.unevaluated_properties_schema;
    }
  } else {
    s.allow_additional_properties = !r.converter.settings().strict_mode;
  }
}

ObjectSpec read_object(const SchemaRead& r) {
  ObjectSpec s;
  if (r.has("properties")) {
    if (!r.at("properties").is_object()) throw CheckError("grammar: properties must be an object");
    for (const auto& [name, value] : r.at("properties").items()) {
      s.properties.push_back({name, r.sub(value, r.hint + "_" + name)});
    }
  }
  if (r.has("required")) {
    if (!r.at("required").is_array()) throw CheckError("grammar: required must be an array");
    for (const auto& req : r.at("required")) {
      if (!req.is_string()) throw CheckError("grammar: required must hold strings");
      s.required.push_back(req.get<std::string>());
    }
  }
  read_other_members(r, s);
  if (r.has("patternProperties")) {
    if (!r.at("patternProperties").is_object()) throw CheckError("grammar: patternProperties must be an object");
    for (const auto& [pattern, value] : r.at("patternProperties").items()) {
      s.pattern_properties.emplace_back(pattern, r.sub(value, r.hint + "_pattern"));
    }
  }
  if (r.has("propertyNames")) s.property_names = r.sub(r.at("propertyNames"), r.hint + "_name");
  s.min_properties = r.count("minProperties", 0);
  s.max_properties = r.count("maxProperties", -1);
  return s;
}

// The schema of a type word.
void read_typed(const SchemaRead& r, const std::string& type, SchemaSpec& out) {
  if (type.empty()) {
    if (r.has("multipleOf")) r.converter.Unsupported("multipleOf");
    out.spec = AnySpec{};
  } else if (type == "integer") {
    out.spec = read_integer(r);
  } else if (type == "number") {
    out.spec = read_number(r);
  } else if (type == "string") {
    out.spec = read_string(r);
  } else if (type == "boolean") {
    out.spec = BooleanSpec{};
  } else if (type == "null") {
    out.spec = NullSpec{};
  } else if (type == "array") {
    out.spec = read_array(r);
  } else if (type == "object") {
    out.spec = read_object(r);
  } else {
    throw CheckError("grammar: unknown type " + type);
  }
}

// A member name or scalar as the compact JSON writes it.
void append_scalar(const Json& v, std::string& out) { out += v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::uint32_t SchemaKeys::id_of(const Json& node, std::vector<const Json*>& added) {
  if (auto it = held_.find(&node); it != held_.end()) return it->second;
  CompileBudget::check_current();
  std::string text;
  auto append_value = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      text += '#';
      text += std::to_string(id_of(v, added));
    } else {
      append_scalar(v, text);
    }
  };
  if (node.is_object()) {
    text += '{';
    for (const auto& [k, v] : node.items()) {
      if (text.size() > 1) text += ',';
      append_scalar(Json(k), text);
      text += ':';
      append_value(v);
    }
    text += '}';
  } else if (node.is_array()) {
    text += '[';
    for (const auto& v : node) {
      if (text.size() > 1) text += ',';
      append_value(v);
    }
    text += ']';
  } else {
    append_scalar(node, text);
  }
  auto [it, made] = ids_.try_emplace(std::move(text), static_cast<std::uint32_t>(texts_.size()));
  if (made) texts_.push_back(&it->first);
  held_.emplace(&node, it->second);
  added.push_back(&node);
  return it->second;
}

void SchemaKeys::forget(const std::vector<const Json*>& added) {
  for (const auto* node : added) held_.erase(node);
}

void check_count_keywords(const SchemaView& schema) {
  for (const char* k : kCountKeywords) {
    if (schema.has(k)) count_value(k, schema.at(k));
  }
}

void check_count_keywords(const Json& schema) { check_count_keywords(SchemaView{&schema, {}, {}, nullptr}); }

namespace {

// The key of a view: what SchemaKeys would make of a copy of the object that holds only
// the members seen, each as the view reads it.
std::string view_key(SchemaKeys& keys, const SchemaView& view, std::vector<const Json*>& added) {
  std::string text = "{";
  for (const auto& member : view.node->items()) {
    if (!view.has(member.key())) continue;
    if (text.size() > 1) text += ',';
    append_scalar(Json(member.key()), text);
    text += ':';
    const Json& v = view.at(member.key());
    if (v.is_object() || v.is_array()) {
      text += '#';
      text += std::to_string(keys.id_of(v, added));
    } else {
      append_scalar(v, text);
    }
  }
  text += '}';
  return text;
}

}  // namespace

SchemaSpecPtr JSONSchemaConverter::ParseSchema(const Json& schema, const std::string& name_hint, int depth) {
  return parse_view(SchemaView{&schema, {}, {}, nullptr}, name_hint, depth);
}

SchemaSpecPtr JSONSchemaConverter::parse_view(const SchemaView& view, const std::string& name_hint, int depth) {
  const Json& schema = *view.node;
  CompileBudget::check_current();
  if (depth > kMaxSchemaDepth) {
    throw CheckError("grammar: schema nesting depth cap of " + std::to_string(kMaxSchemaDepth) + " reached");
  }
  SchemaSpec out;
  out.rule_name_hint = name_hint;
  if (schema.is_boolean()) {
    out.cache_key = schema.dump();
    if (schema.get<bool>()) {
      out.spec = AnySpec{};
    } else {
      out.spec = AnyOfSpec{};
    }
    return make_spec(std::move(out));
  }
  if (!schema.is_object()) throw CheckError("grammar: a schema must be an object or a boolean");
  // The keys of the nodes below are made here once, unless a caller made them, and kept
  // only while this node is read: a node read later may be a new one at the same address.
  struct Forget {
    SchemaKeys& keys;
    std::vector<const Json*> added;
    ~Forget() { keys.forget(added); }
  } forget{keys_, {}};
  out.cache_key = view.whole() ? keys_.text(keys_.id_of(schema, forget.added)) : view_key(keys_, view, forget.added);
  const SchemaRead r{*this, view, name_hint, depth};
  check_count_keywords(view);
  for (const char* k : kUnsupportedKeywords) {
    if (r.has(k)) Unsupported(k);
  }
  if (r.has("uniqueItems") && r.at("uniqueItems") != Json(false)) Unsupported("uniqueItems");
  if (read_literal(r, out) || read_combinator(r, out)) return make_spec(std::move(out));
  std::string type;
  if (r.has("type")) {
    const auto& t = r.at("type");
    if (t.is_array()) {
      TypeArraySpec ta;
      for (const auto& one : t) {
        SchemaView option = view;
        option.type = &one;
        ta.options.push_back(
            parse_view(option, name_hint + "_" + (one.is_string() ? one.get<std::string>() : "type"), depth + 1));
      }
      out.spec = std::move(ta);
      return make_spec(std::move(out));
    }
    if (!t.is_string()) throw CheckError("grammar: type must be a string or an array");
    type = t.get<std::string>();
  } else {
    type = implied_type(r);
  }
  read_typed(r, type, out);
  return make_spec(std::move(out));
}
}  // namespace vorn::grammar
