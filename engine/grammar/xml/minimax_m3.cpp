#include "engine/grammar/xml/minimax_m3.hpp"

#include <algorithm>

namespace vorn::grammar {
namespace {

const std::string kMark = kMiniMaxM3Namespace;

[[noreturn]] void refuse(const std::string& message) { throw CheckError(message); }

bool canonical_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

void MiniMaxM3XMLToolCallingConverter::ValidateElementName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('>') != std::string::npos) {
    refuse("Invalid minimax_m3_xml element name: " + name);
  }
  if (!canonical_utf8(name)) refuse("minimax_m3_xml element names must be valid UTF-8");
  const bool blank = std::all_of(name.begin(), name.end(), [](char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
  });
  if (blank) refuse("minimax_m3_xml element names cannot be blank");
}

std::int32_t MiniMaxM3XMLToolCallingConverter::FormatElement(const std::string& name, std::int32_t value_rule) {
  ValidateElementName(name);
  return Seq({Str(kMark + "<" + name + ">"), Ref(value_rule), Str(kMark + "</" + name + ">")});
}

void MiniMaxM3XMLToolCallingConverter::AddBasicRules() {
  JSONSchemaConverter::AddBasicRules();
  AddCache(R"({"type":"integer"})", BasicRule("basic_integer"));
  AddCache(R"({"type":"number"})", BasicRule("basic_number"));
  string_rule_ = builder_.AddRule("basic_string", builder_.AddTagDispatch({}, false, {kMark}));
  AddCache(R"({"type":"string"})", string_rule_);
  AddCache(R"({"type":"boolean"})", BasicRule("basic_boolean"));
  AddCache(R"({"type":"null"})", BasicRule("basic_null"));
}

std::int32_t MiniMaxM3XMLToolCallingConverter::NextSeparator(bool) { return WhitespaceExpr(); }

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateString(const StringSpec& spec, const std::string&) {
  const bool mapped = spec.format && FormatToRegex(*spec.format);
  if (spec.pattern || mapped || spec.min_length != 0 || spec.max_length != -1) {
    refuse("String pattern, recognized format, and length constraints are not supported by minimax_m3_xml "
           "because they cannot be combined with the namespace-marker exclusion");
  }
  return Ref(string_rule_);
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateAny(const AnySpec&, const std::string&) {
  throw FatalError("minimax_m3_xml does not support unconstrained schemas");
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                                              bool) {
  if (spec.allow_additional_properties || spec.additional_properties_schema || spec.unevaluated_properties_schema ||
      !spec.pattern_properties.empty() || spec.property_names) {
    refuse("minimax_m3_xml requires fixed object property names; additionalProperties, unevaluatedProperties, "
           "patternProperties, and propertyNames are not supported");
  }
  for (const auto& p : spec.properties) {
    if (!p.schema) refuse("minimax_m3_xml property must have a fixed schema: " + p.name);
    ValidateElementName(p.name);
  }
  for (const auto& r : spec.required) {
    const bool declared = std::any_of(spec.properties.begin(), spec.properties.end(),
                                      [&](const ObjectSpec::Property& p) { return p.name == r; });
    if (!declared) refuse("minimax_m3_xml required property has no fixed schema: " + r);
  }
  const bool any_whitespace = settings_.any_whitespace;
  settings_.any_whitespace = false;
  auto out = JSONSchemaConverter::GenerateObject(spec, rule_name, false);
  settings_.any_whitespace = any_whitespace;
  return out;
}

std::int32_t MiniMaxM3XMLToolCallingConverter::FormatProperty(const std::string& key, std::int32_t value_rule,
                                                              const std::string&, std::int64_t, const SchemaSpecPtr&) {
  return FormatElement(key, value_rule);
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateArray(const ArraySpec& spec, const std::string& rule_name) {
  const auto n = static_cast<std::int64_t>(spec.prefix_items.size());
  if (spec.min_items > kMaxRepeatCount || spec.max_items > kMaxRepeatCount || n > kMaxRepeatCount) {
    refuse("minimax_m3_xml array bounds exceed the supported range");
  }
  if (spec.allow_additional_items && !spec.additional_items) refuse("minimax_m3_xml requires a fixed schema for array items");
  auto& b = builder_;
  const auto min = spec.min_items, max = spec.max_items;
  if (max >= 0 && max < min) return Choice({});
  std::vector<std::int32_t> prefix;
  for (std::int64_t i = 0; i < n; ++i) {
    auto rule = CreateRule(spec.prefix_items[static_cast<std::size_t>(i)], rule_name + "_item_" + std::to_string(i));
    prefix.push_back(FormatElement("item", rule));
  }
  std::optional<std::int32_t> additional;
  if (spec.allow_additional_items) additional = FormatElement("item", CreateRule(spec.additional_items, rule_name + "_additional"));
  auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
  if (n == 0) {
    if (!additional || max == 0) return b.AddEmpty();
    auto repeat = b.AddRepeat(Seq({WhitespaceExpr(), *additional}), i32(std::max<std::int64_t>(min, 1) - 1),
                              max < 0 ? -1 : i32(std::max<std::int64_t>(max, 1) - 1));
    auto full = Seq({WhitespaceExpr(), *additional, Ref(b.AddRule(rule_name + "_items", repeat)), WhitespaceExpr()});
    return min == 0 ? Choice({full, b.AddEmpty()}) : full;
  }
  std::int32_t tail = b.AddEmpty();
  if (additional) {
    auto lo = std::max<std::int64_t>(min - n, 0);
    auto hi = max < 0 ? -1 : std::max<std::int64_t>(max - n, 0);
    if (hi >= 0 && hi < lo) hi = lo;
    tail = Ref(b.AddRule(rule_name + "_additional_items", b.AddRepeat(Seq({WhitespaceExpr(), *additional}), i32(lo), i32(hi))));
  }
  for (auto i = n - 1; i >= 1; --i) {
    std::int32_t body;
    if (max != -1 && max <= i) {
      body = b.AddEmpty();
    } else {
      auto item = Seq({WhitespaceExpr(), prefix[static_cast<std::size_t>(i)], tail});
      body = min <= i ? Choice({item, b.AddEmpty()}) : item;
    }
    tail = Ref(b.AddRule(rule_name + "_prefix_tail_" + std::to_string(i - 1), body));
  }
  if (max == 0) return b.AddEmpty();
  auto full = Seq({WhitespaceExpr(), prefix[0], tail, WhitespaceExpr()});
  return min == 0 ? Choice({full, b.AddEmpty()}) : full;
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateLiteral(const Json& value) {
  auto& b = builder_;
  if (value.is_object() || value.is_array()) {
    std::vector<std::int32_t> parts;
    std::size_t i = 0;
    for (const auto& [key, member] : value.items()) {
      const std::string name = value.is_object() ? key : "item";
      const std::string hint = value.is_object() ? "literal_" + key : "literal_item_" + std::to_string(i++);
      ValidateElementName(name);
      auto rule = b.AddRule(hint, GenerateLiteral(member));
      parts.push_back(FormatElement(name, rule));
    }
    if (parts.empty()) return b.AddEmpty();
    return parts.size() == 1 ? parts[0] : Seq(std::move(parts));
  }
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text.find(kMark) != std::string::npos) refuse("A minimax_m3_xml string literal cannot contain the namespace marker");
    return text.empty() ? b.AddEmpty() : Str(text);
  }
  return Str(ParseLiteral(value.dump()));
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateConst(const ConstSpec& spec, const std::string&) {
  Json value;
  try {
    value = parse_schema_json(spec.json_value);
  } catch (const FatalError& e) {
    refuse(std::string("Invalid const JSON value: ") + e.what());
  }
  return GenerateLiteral(value);
}

std::int32_t MiniMaxM3XMLToolCallingConverter::GenerateEnum(const EnumSpec& spec, const std::string&) {
  std::vector<std::int32_t> alts;
  for (const auto& text : spec.json_values) {
    Json value;
    try {
      value = parse_schema_json(text);
    } catch (const FatalError& e) {
      refuse(std::string("Invalid enum JSON value: ") + e.what());
    }
    alts.push_back(GenerateLiteral(value));
  }
  if (alts.empty()) return builder_.AddEmpty();
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

Grammar minimax_m3_xml_grammar(const std::string& schema, const JSONSchemaSettings& settings) {
  MiniMaxM3XMLToolCallingConverter converter(parse_schema_json(schema), settings);
  return converter.Convert();
}

}  // namespace vorn::grammar
