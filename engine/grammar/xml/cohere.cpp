#include "engine/grammar/xml/cohere.hpp"

#include <algorithm>

#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

constexpr const char* kOpen = "<cofl:value";
constexpr const char* kClose = "</cofl:value>";

struct Entity {
  std::int32_t code_point;
  const char* text;
};
constexpr Entity kCohereKeyEntities[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};

SchemaSpecPtr any_schema() { return std::make_shared<const SchemaSpec>(SchemaSpec{AnySpec{}, "", "any"}); }

SchemaSpecPtr const_schema(const std::string& json_text) {
  return std::make_shared<const SchemaSpec>(SchemaSpec{ConstSpec{json_text}, "", "const"});
}

// The code points of a member name; NUL and text that is not UTF-8 are refused.
std::vector<std::int32_t> ParseCohereKeyCodepoints(const std::string& name) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b == 0) throw CheckError("Cohere property names cannot contain NUL");
    int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
    if (extra < 0 || static_cast<std::size_t>(extra) >= name.size() - i) {
      throw CheckError("Cohere property names must be valid UTF-8");
    }
    std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(name[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) throw CheckError("Cohere property names must be valid UTF-8");
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw CheckError("Cohere property names must be valid UTF-8");
    }
    out.push_back(static_cast<std::int32_t>(cp));
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// A code point as it stands in a name attribute.
std::string key_text(std::int32_t cp) {
  for (const auto& e : kCohereKeyEntities) {
    if (e.code_point == cp) return e.text;
  }
  std::string text;
  append_utf8(text, static_cast<std::uint32_t>(cp));
  return text;
}

}  // namespace

CohereXMLToolCallingConverter::CohereXMLToolCallingConverter(Json root, JSONSchemaSettings settings,
                                                             GrammarBuilder* shared)
    : XMLToolCallingConverter(std::move(root), std::move(settings), JSONFormat::CohereXml, shared) {
}

std::int32_t CohereXMLToolCallingConverter::XmlAnyBody() {
  return Choice({Ref(xml_string_), Ref(any_scalar_), Ref(xml_object_), Ref(any_list_)});
}

void CohereXMLToolCallingConverter::AddBasicRules() {
  key_rule_ = builder_.ReserveRule(kCohereKey);
  any_scalar_ = builder_.ReserveRule(kCohereAnyScalar);
  any_list_ = builder_.ReserveRule(kCohereAnyList);
  XMLToolCallingConverter::AddBasicRules();
  builder_.SetRuleBody(key_rule_, RegexToExpr("([^\\x00\"&<>]|&amp;|&lt;|&gt;|&quot;)+"));
  builder_.SetRuleBody(any_scalar_, Choice({Ref(BasicRule("basic_number")), Ref(BasicRule("basic_boolean")),
                                            Ref(BasicRule("basic_null"))}));
  auto item = builder_.AddRule("cohere_any_list_items", Seq({Lit(kOpen), FormatAnyCohereSuffix()}));
  builder_.SetRuleBody(any_list_, builder_.AddRepeat(Ref(item), 0, -1));
}

void CohereXMLToolCallingConverter::AddCache(const std::string& key, std::int32_t rule) {
  if (key.empty()) return;
  cohere_cache_[{key, json_context() ? 1 : 0}] = rule;
}

std::optional<std::int32_t> CohereXMLToolCallingConverter::GetCache(const std::string& key) {
  if (key.empty()) return std::nullopt;
  if (root_context() && (key == "{}" || key == "true")) return xml_object_;
  auto it = cohere_cache_.find({key, json_context() ? 1 : 0});
  if (it == cohere_cache_.end()) return std::nullopt;
  return it->second;
}

std::string CohereXMLToolCallingConverter::RefCacheKey(const std::string& ref) {
  const char* bucket = root_context() ? "0" : (xml_depth_ >= 2 && objects_.empty() && list_depth_ < 1) ? "2" : "1";
  return std::string(bucket) + ":" + ref;
}

std::int32_t CohereXMLToolCallingConverter::NextSeparator(bool is_end) {
  if (json_context()) return JSONSchemaConverter::NextSeparator(is_end);
  return WhitespaceExpr();
}

std::string CohereXMLToolCallingConverter::GetKeyPattern() {
  if (json_context()) return "basic_string";
  return kCohereKey;
}

std::int32_t CohereXMLToolCallingConverter::CohereParamPrefix(const std::optional<std::string>& name,
                                                              std::optional<std::int32_t> key) {
  if (name) {
    std::string escaped;
    for (auto cp : ParseCohereKeyCodepoints(*name)) escaped += key_text(cp);
    return Lit(std::string(kOpen) + " name=\"" + escaped + "\"");
  }
  if (key) return Seq({Lit(std::string(kOpen) + " name=\""), *key, Lit("\"")});
  return Lit(kOpen);
}

std::int32_t CohereXMLToolCallingConverter::FormatCohereSuffixWithType(std::int32_t type, std::int32_t value_rule) {
  std::int32_t content = IsRawRule(value_rule) ? Ref(value_rule)
                                               : Seq({WhitespaceExpr(), Ref(value_rule), WhitespaceExpr()});
  std::vector<std::int32_t> parts{Lit(" type=\""), type, Lit("\">")};
  if (!wrapper_.value_prefix.empty()) parts.push_back(Lit(wrapper_.value_prefix));
  parts.push_back(content);
  parts.push_back(Lit(kClose));
  return Seq(std::move(parts));
}

std::int32_t CohereXMLToolCallingConverter::FormatAnyCohereSuffix() {
  return Choice({FormatCohereSuffixWithType(Lit("raw"), xml_string_),
                 FormatCohereSuffixWithType(Lit("json"), any_scalar_),
                 FormatCohereSuffixWithType(Lit("dict"), xml_object_),
                 FormatCohereSuffixWithType(Lit("list"), any_list_)});
}

std::string CohereXMLToolCallingConverter::CohereTypeForJSONLiteral(const std::string& json_text) {
  try {
    return parse_schema_json(json_text).is_string() ? "raw" : "json";
  } catch (const FatalError&) {
    return "json";
  }
}

std::optional<std::string> CohereXMLToolCallingConverter::CommonCohereTypeForJSONLiterals(
    const std::vector<std::string>& json_texts) {
  std::optional<std::string> common;
  for (const auto& t : json_texts) {
    auto word = CohereTypeForJSONLiteral(t);
    if (common && *common != word) return std::nullopt;
    common = word;
  }
  return common;
}

std::string CohereXMLToolCallingConverter::type_word(const SchemaSpec& schema) const {
  switch (schema.kind()) {
    case SchemaKind::String: return "raw";
    case SchemaKind::Array: return "list";
    case SchemaKind::Object: return "dict";
    case SchemaKind::Const: return CohereTypeForJSONLiteral(std::get<ConstSpec>(schema.spec).json_value);
    case SchemaKind::Enum:
      return CommonCohereTypeForJSONLiterals(std::get<EnumSpec>(schema.spec).json_values).value_or("json");
    default: return "json";
  }
}

std::int32_t CohereXMLToolCallingConverter::GetCohereTypePattern(const SchemaSpec& schema) {
  return Lit(type_word(schema));
}

std::optional<std::vector<SchemaSpecPtr>> CohereXMLToolCallingConverter::GetCohereCompositeOptions(
    const SchemaSpec& schema) const {
  switch (schema.kind()) {
    case SchemaKind::AnyOf: return std::get<AnyOfSpec>(schema.spec).options;
    case SchemaKind::OneOf: return std::get<OneOfSpec>(schema.spec).options;
    case SchemaKind::AllOf: {
      const auto& all = std::get<AllOfSpec>(schema.spec).schemas;
      if (all.size() == 1) return all;
      return std::nullopt;
    }
    case SchemaKind::TypeArray: return std::get<TypeArraySpec>(schema.spec).options;
    case SchemaKind::Enum: {
      const auto& values = std::get<EnumSpec>(schema.spec).json_values;
      if (!values.empty() && CommonCohereTypeForJSONLiterals(values)) return std::nullopt;
      std::vector<SchemaSpecPtr> out;
      for (const auto& v : values) out.push_back(const_schema(v));
      return out;
    }
    default: return std::nullopt;
  }
}

std::int32_t CohereXMLToolCallingConverter::FormatCohereParamSuffix(const SchemaSpecPtr& schema,
                                                                    std::int32_t value_rule) {
  const std::string base = builder_.RuleName(value_rule);
  if (schema->kind() == SchemaKind::Ref) {
    const auto& uri = std::get<RefSpec>(schema->spec).uri;
    auto it = ref_suffixes_.find(uri);
    if (it != ref_suffixes_.end()) return Ref(it->second);
    auto rule = builder_.ReserveRule(base + "_cohere_param");
    ref_suffixes_.emplace(uri, rule);
    auto resolved = ResolveRef(uri, base);
    builder_.SetRuleBody(rule, FormatCohereParamSuffix(resolved, value_rule));
    return Ref(rule);
  }
  if (schema->kind() == SchemaKind::Any ||
      (schema->kind() == SchemaKind::AllOf && std::get<AllOfSpec>(schema->spec).schemas.size() != 1)) {
    return FormatAnyCohereSuffix();
  }
  if (auto options = GetCohereCompositeOptions(*schema)) {
    std::vector<std::int32_t> alts;
    for (std::size_t i = 0; i < options->size(); ++i) {
      auto rule = CreateRule((*options)[i], base + "_cohere_case_" + std::to_string(i));
      alts.push_back(FormatCohereParamSuffix((*options)[i], rule));
    }
    if (alts.empty()) return Lit("");
    return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
  }
  return FormatCohereSuffixWithType(GetCohereTypePattern(*schema), value_rule);
}

std::int32_t CohereXMLToolCallingConverter::FormatCohereParam(const std::optional<std::string>& name,
                                                              std::optional<std::int32_t> key,
                                                              const SchemaSpecPtr& schema, std::int32_t value_rule) {
  return Seq({CohereParamPrefix(name, key), FormatCohereParamSuffix(schema, value_rule)});
}

std::int32_t CohereXMLToolCallingConverter::GenerateString(const StringSpec& spec, const std::string& rule_name) {
  if (json_context()) return JSONSchemaConverter::GenerateString(spec, rule_name);
  std::optional<std::string> mapped;
  if (spec.format) mapped = FormatToRegex(*spec.format);
  if (spec.pattern) return RawPattern(mapped ? *mapped : *spec.pattern, spec);
  if (!spec.format && spec.min_length == 0 && spec.max_length == -1) return Ref(xml_string_);
  if (mapped) return RawPattern(*mapped, spec);
  if (spec.min_length != 0 || spec.max_length != -1) return RawCharacters(spec, rule_name);
  return JSONSchemaConverter::GenerateString(spec, rule_name);
}

std::int32_t CohereXMLToolCallingConverter::GenerateAny(const AnySpec& spec, const std::string& rule_name) {
  if (json_context()) return JSONSchemaConverter::GenerateAny(spec, rule_name);
  if (root_context()) return Ref(xml_object_);
  return XmlAnyBody();
}

std::int32_t CohereXMLToolCallingConverter::GenerateConst(const ConstSpec& spec, const std::string& rule_name) {
  if (json_context()) return JSONSchemaConverter::GenerateConst(spec, rule_name);
  return Lit(XMLValue(spec.json_value));
}

std::int32_t CohereXMLToolCallingConverter::GenerateEnum(const EnumSpec& spec, const std::string& rule_name) {
  if (json_context()) return JSONSchemaConverter::GenerateEnum(spec, rule_name);
  std::vector<std::int32_t> alts;
  for (const auto& v : spec.json_values) alts.push_back(Lit(XMLValue(v)));
  if (alts.empty()) return Lit("");
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t CohereXMLToolCallingConverter::GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                                           bool) {
  const bool json = xml_depth_ > 0 && objects_.empty() && list_depth_ < 1;
  ++xml_depth_;
  std::int32_t out;
  if (json) {
    out = JSONSchemaConverter::GenerateObject(spec, rule_name, true);
  } else {
    SchemaSpecPtr other;
    if (spec.allow_additional_properties) {
      other = spec.additional_properties_schema ? spec.additional_properties_schema
              : spec.unevaluated_properties_schema ? spec.unevaluated_properties_schema
                                                   : any_schema();
    } else if (spec.unevaluated_properties_schema) {
      other = spec.unevaluated_properties_schema;
    }
    objects_.push_back(&spec);
    others_.push_back(other);
    try {
      out = JSONSchemaConverter::GenerateObject(spec, rule_name, false);
    } catch (...) {
      objects_.pop_back();
      others_.pop_back();
      --xml_depth_;
      throw;
    }
    objects_.pop_back();
    others_.pop_back();
  }
  --xml_depth_;
  return out;
}

std::int32_t CohereXMLToolCallingConverter::FormatProperty(const std::string& key, std::int32_t value_rule,
                                                           const std::string& rule_name, std::int64_t index,
                                                           const SchemaSpecPtr& schema) {
  if (index >= 0 && !objects_.empty() && static_cast<std::size_t>(index) < objects_.back()->properties.size()) {
    const auto& member = objects_.back()->properties[static_cast<std::size_t>(index)];
    return FormatCohereParam(member.name, std::nullopt, member.schema, value_rule);
  }
  return XMLToolCallingConverter::FormatProperty(key, value_rule, rule_name, index, schema);
}

std::int32_t CohereXMLToolCallingConverter::FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                                                const std::string& rule_name,
                                                                const std::string& rule_name_suffix,
                                                                const SchemaSpecPtr& schema) {
  SchemaSpecPtr value = schema;
  if (!value && !others_.empty()) value = others_.back();
  if (value) return FormatCohereParam(std::nullopt, key_expr, value, value_rule);
  if (json_context()) {
    return XMLToolCallingConverter::FormatOtherProperty(key_expr, value_rule, rule_name, rule_name_suffix, schema);
  }
  auto any = any_schema();
  CreateRule(any, rule_name + "_" + rule_name_suffix + "_cohere_any");
  return Seq({CohereParamPrefix(std::nullopt, key_expr), FormatAnyCohereSuffix()});
}

std::int32_t CohereXMLToolCallingConverter::GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                                                   const std::string& rule_name) {
  if (json_context()) return JSONSchemaConverter::GetKeyPatternExcluding(declared, rule_name);
  if (declared.empty()) return Ref(key_rule_);
  CohereKeyTrieNode root;
  for (const auto& name : declared) {
    CohereKeyTrieNode* node = &root;
    const auto cps = ParseCohereKeyCodepoints(name);
    for (auto cp : cps) {
      auto& child = node->children[cp];
      if (!child) child = std::make_unique<CohereKeyTrieNode>();
      node = child.get();
    }
    if (!cps.empty()) node->terminal = true;
  }
  return Ref(builder_.AddRule(rule_name + "_cohere_addl_key", BuildCohereKeyExcludingBody(root, 0)));
}

std::int32_t CohereXMLToolCallingConverter::BuildCohereKeyExcludingBody(const CohereKeyTrieNode& node, int depth) {
  auto tail = [&] { return Choice({Lit(""), Ref(key_rule_)}); };
  std::vector<std::int32_t> alts;
  if (depth > 0 && !node.terminal) alts.push_back(Lit(""));
  std::vector<CharRange> excluded{{0, 0}};
  for (const auto& e : kCohereKeyEntities) {
    excluded.push_back({static_cast<std::uint32_t>(e.code_point), static_cast<std::uint32_t>(e.code_point)});
  }
  for (const auto& [cp, child] : node.children) {
    excluded.push_back({static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(cp)});
  }
  alts.push_back(Seq({builder_.AddCharClass(excluded, true), tail()}));
  for (const auto& e : kCohereKeyEntities) {
    if (node.children.count(e.code_point) == 0) alts.push_back(Seq({Lit(e.text), tail()}));
  }
  for (const auto& [cp, child] : node.children) {
    alts.push_back(Seq({Lit(key_text(cp)), BuildCohereKeyExcludingBody(*child, depth + 1)}));
  }
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t CohereXMLToolCallingConverter::GenerateArray(const ArraySpec& spec, const std::string& rule_name) {
  if (json_context()) {
    ++xml_depth_;
    auto out = JSONSchemaConverter::GenerateArray(spec, rule_name);
    --xml_depth_;
    return out;
  }
  ++list_depth_;
  const auto n = static_cast<std::int64_t>(spec.prefix_items.size());
  const auto min = spec.min_items, max = spec.max_items;
  // Only the first max_items prefix items can be written when max_items is below their count.
  const auto written = max >= 0 ? std::min(n, max) : n;
  std::vector<std::int32_t> prefix;
  for (std::int64_t i = 0; i < written; ++i) {
    const auto& item = spec.prefix_items[static_cast<std::size_t>(i)];
    auto rule = CreateRule(item, rule_name + "_item_" + std::to_string(i));
    prefix.push_back(Seq({Lit(kOpen), FormatCohereParamSuffix(item, rule)}));
  }
  std::optional<std::int32_t> additional;
  if (spec.allow_additional_items) {
    auto item = spec.additional_items ? spec.additional_items : any_schema();
    auto rule = CreateRule(item, rule_name + "_additional");
    additional = Seq({Lit(kOpen), FormatCohereParamSuffix(item, rule)});
  }
  --list_depth_;
  auto& b = builder_;
  if (max >= 0 && max < min) return Impossible();
  if (n == 0) {
    if (!additional || max == 0) return min > 0 ? Impossible() : Lit("");
    return Ref(b.AddRule(rule_name + "_items", b.AddRepeat(*additional, static_cast<std::int32_t>(min),
                                                           static_cast<std::int32_t>(max))));
  }
  if (written < n) return min > written ? Impossible() : Seq(std::move(prefix));
  if (additional) {
    auto lo = std::max<std::int64_t>(min - n, 0);
    auto hi = max < 0 ? -1 : max - n;
    prefix.push_back(Ref(b.AddRule(rule_name + "_additional_items",
                                   b.AddRepeat(*additional, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)))));
  } else if (min > n) {
    return Impossible();
  }
  return Seq(std::move(prefix));
}

Grammar cohere_xml_grammar(const std::string& schema, const JSONSchemaSettings& settings) {
  CohereXMLToolCallingConverter converter(parse_schema_json(schema), settings);
  return converter.ConvertXML();
}

}  // namespace vorn::grammar
