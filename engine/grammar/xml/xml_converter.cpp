#include "engine/grammar/xml/xml_converter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "engine/grammar/core/utf8.hpp"
#include "engine/grammar/xml/cohere.hpp"
#include "engine/grammar/xml/minimax_m3.hpp"


namespace vorn::grammar {
namespace converter_ext {

const std::map<JSONFormat, XMLWrapper>& kKeyWrapperMap() {
  static const std::map<JSONFormat, XMLWrapper> kTable{
      {JSONFormat::QwenXml, {"<parameter=", ">", "", "</parameter>"}},
      {JSONFormat::MiniMaxXml, {"<parameter name=\"", "\">", "", "</parameter>"}},
      {JSONFormat::DeepSeekXml,
       {"<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "parameter name=\"", "", "", "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "parameter>"}},
      {JSONFormat::GlmXml, {"<arg_key>", "</arg_key>", "<arg_value>", "</arg_value>"}},
      {JSONFormat::CohereXml, {"<cofl:value", ">", "", "</cofl:value>"}},
      {JSONFormat::KimiK3Xml, {"<|open|>argument key=\"", "", "", "<|close|>argument<|sep|>"}},
      {JSONFormat::DeepSeekV41Xml,
       {"<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" " parameter name=\"", "", "",
        "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" " parameter>"}},
  };
  return kTable;
}

}  // namespace converter_ext

namespace {

constexpr const char* kPlainObject = R"({"type":"object"})";
constexpr const char* kPlainString = R"({"type":"string"})";
constexpr int kMaxStringProbeDepth = 8;

bool formatting_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::optional<std::string> json_type_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return std::nullopt;
  }
}

std::optional<std::string> literal_type(const std::string& json_text) {
  try {
    return json_type_word(parse_schema_json(json_text));
  } catch (const FatalError&) {
    return std::nullopt;
  }
}

SchemaSpecPtr const_schema(const std::string& json_text) {
  return std::make_shared<const SchemaSpec>(SchemaSpec{ConstSpec{json_text}, "", "const"});
}

}  // namespace

XMLToolCallingConverter::XMLToolCallingConverter(Json root, JSONSchemaSettings settings,
                                                 JSONFormat format, GrammarBuilder* shared)
    : JSONSchemaConverter(std::move(root), std::move(settings), shared), format_(format) {
  const auto& table = converter_ext::kKeyWrapperMap();
  auto it = table.find(format);
  if (it == table.end()) throw std::out_of_range("unordered_map::at: key not found");
  wrapper_ = it->second;
  for (const auto& e : settings_.excludes) {
    if (!e.empty() && (formatting_space(e.front()) || formatting_space(e.back()))) {
      throw CheckError("XML JSONSchemaFormat.excludes must not start or end with formatting whitespace");
    }
  }
}

std::int32_t XMLToolCallingConverter::Lit(const std::string& bytes) {
  if (bytes.empty()) {
    if (empty_ < 0) empty_ = builder_.AddEmpty();
    return empty_;
  }
  auto it = interned_.find(bytes);
  if (it != interned_.end()) return it->second;
  auto id = builder_.AddByteString(bytes);
  interned_.emplace(bytes, id);
  return id;
}

std::int32_t XMLToolCallingConverter::Impossible() {
  if (impossible_ < 0) impossible_ = builder_.AddChoice({});
  return impossible_;
}

bool XMLToolCallingConverter::ContainsExcluded(const std::string& text) const {
  return std::any_of(settings_.excludes.begin(), settings_.excludes.end(),
                     [&](const std::string& e) { return text.find(e) != std::string::npos; });
}

bool XMLToolCallingConverter::IsRawRule(std::int32_t rule) const {
  if (rule == xml_string_) return true;
  if (rule < 0) return false;
  auto body = builder_.RuleBody(rule);
  if (body < 0) return false;
  const auto& e = builder_.GetExpr(body);
  return e.kind == ExprKind::RuleRef && e.rule == xml_string_;
}

void XMLToolCallingConverter::AddBasicRules() {
  xml_string_ = builder_.ReserveRule("xml_string");
  xml_any_ = builder_.ReserveRule("xml_any");
  xml_object_ = builder_.ReserveRule("xml_object");
  xml_variable_name_ = builder_.ReserveRule("xml_variable_name");

  xml_depth_ = 2;
  JSONSchemaConverter::AddBasicRules();
  // The plain object schema inside a JSON value, and as a parameter (looked up here from
  // depth 1), is any JSON object: the basic rule, not the strict empty object.
  xml_cache_[{kPlainObject, 2}] = BasicRule("basic_object");

  xml_depth_ = 1;
  auto excludes = settings_.excludes;
  excludes.push_back(wrapper_.value_suffix);
  builder_.SetRuleBody(xml_string_, builder_.AddTagDispatch({}, false, excludes));
  AddCache(kPlainString, xml_string_);
  builder_.SetRuleBody(xml_any_, XmlAnyBody());
  AddCache("{}", xml_any_);

  xml_depth_ = 0;
  builder_.SetRuleBody(xml_variable_name_, VariableNameBody());
  ObjectSpec any_members;
  any_members.allow_additional_properties = true;
  any_members.additional_properties_schema =
      std::make_shared<const SchemaSpec>(SchemaSpec{AnySpec{}, "{}", "any"});
  builder_.SetRuleBody(xml_object_, GenerateObject(any_members, "xml_object"));
  AddCache(kPlainObject, xml_object_);
  xml_depth_ = 0;
}

std::int32_t XMLToolCallingConverter::VariableNameBody() {
  // Only excluded strings made of name characters can occur in a name.
  auto name_char = [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; };
  std::vector<std::string> words;
  for (const auto& e : settings_.excludes) {
    if (std::all_of(e.begin(), e.end(), [&](char c) { return name_char(static_cast<unsigned char>(c)); })) {
      words.push_back(e);
    }
  }
  if (words.empty()) return RegexToExpr("[a-zA-Z_][a-zA-Z0-9_]*");
  // [a-zA-Z_][a-zA-Z0-9_]* without the excluded strings: one rule per state of the
  // Aho-Corasick automaton of the words, leaving out the states that complete one.
  std::string alphabet;
  for (int c = 0; c < 128; ++c) {
    if (name_char(static_cast<unsigned char>(c))) alphabet += static_cast<char>(c);
  }
  std::vector<std::array<std::int32_t, 128>> go(1);
  go[0].fill(-1);
  std::vector<char> dead(1, 0);
  for (const auto& w : words) {
    std::int32_t s = 0;
    for (unsigned char c : w) {
      if (go[static_cast<std::size_t>(s)][c] < 0) {
        go[static_cast<std::size_t>(s)][c] = static_cast<std::int32_t>(go.size());
        go.emplace_back().fill(-1);
        dead.push_back(0);
      }
      s = go[static_cast<std::size_t>(s)][c];
    }
    dead[static_cast<std::size_t>(s)] = 1;
  }
  std::vector<std::int32_t> fail(go.size(), 0), queue;
  for (char ch : alphabet) {
    auto c = static_cast<unsigned char>(ch);
    auto& g = go[0][c];
    if (g < 0) {
      g = 0;
    } else {
      queue.push_back(g);
    }
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto u = static_cast<std::size_t>(queue[i]);
    if (dead[static_cast<std::size_t>(fail[u])] != 0) dead[u] = 1;
    for (char ch : alphabet) {
      auto c = static_cast<unsigned char>(ch);
      auto& g = go[u][c];
      if (g < 0) {
        g = go[static_cast<std::size_t>(fail[u])][c];
      } else {
        fail[static_cast<std::size_t>(g)] = go[static_cast<std::size_t>(fail[u])][c];
        queue.push_back(g);
      }
    }
  }
  std::vector<std::int32_t> rules(go.size(), -1);
  for (std::size_t s = 0; s < go.size(); ++s) {
    if (dead[s] == 0) rules[s] = builder_.ReserveRule("xml_variable_name_rest");
  }
  // From a state: the next characters grouped by the state they lead to.
  auto steps = [&](std::size_t s, bool first) {
    std::map<std::int32_t, std::vector<CharRange>> by_target;
    for (char ch : alphabet) {
      auto c = static_cast<unsigned char>(ch);
      if (first && std::isdigit(c) != 0) continue;
      auto t = go[s][c];
      if (dead[static_cast<std::size_t>(t)] == 0) by_target[t].push_back({c, c});
    }
    std::vector<std::int32_t> alts;
    for (auto& [t, ranges] : by_target) {
      alts.push_back(Seq({builder_.AddCharClass(std::move(ranges)), Ref(rules[static_cast<std::size_t>(t)])}));
    }
    return alts;
  };
  for (std::size_t s = 0; s < go.size(); ++s) {
    if (dead[s] != 0) continue;
    auto alts = steps(s, false);
    alts.push_back(Lit(""));
    builder_.SetRuleBody(rules[s], Choice(std::move(alts)));
  }
  return Choice(steps(0, true));
}

std::int32_t XMLToolCallingConverter::XmlAnyBody() {
  return Choice({Ref(xml_string_), Ref(BasicRule("basic_array")), Ref(BasicRule("basic_object"))});
}

Grammar XMLToolCallingConverter::ConvertXML() {
  AddBasicRules();
  return builder_.Build(ConvertXMLRootRule());
}

std::int32_t XMLToolCallingConverter::ConvertXMLRootRule() {
  auto spec = ParseSchema(root_, "root");
  xml_depth_ = 0;
  auto root = builder_.ReserveRule("root");
  if (auto cached = GetCache(spec->cache_key)) {
    builder_.SetRuleBody(root, Ref(*cached));
  } else {
    builder_.SetRuleBody(root, GenerateFromSpec(spec, "root"));
  }
  return root;
}

void XMLToolCallingConverter::AddCache(const std::string& key, std::int32_t rule) {
  if (key.empty()) return;
  xml_cache_[{key, std::min(xml_depth_, 2)}] = rule;
}

std::optional<std::int32_t> XMLToolCallingConverter::GetCache(const std::string& key) {
  if (key.empty()) return std::nullopt;
  int bucket = std::min(xml_depth_, 2);
  std::string k = key;
  if (bucket == 0 && key == "{}" && (format_ == JSONFormat::QwenXml || DeepSeek())) k = kPlainObject;
  if (bucket == 1 && key == kPlainObject) bucket = 2;
  auto it = xml_cache_.find({k, bucket});
  if (it == xml_cache_.end()) return std::nullopt;
  return it->second;
}

std::string XMLToolCallingConverter::RefCacheKey(const std::string& ref) {
  return std::to_string(std::min(xml_depth_, 2)) + ":" + ref;
}

std::int32_t XMLToolCallingConverter::NextSeparator(bool is_end) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::NextSeparator(is_end);
  return WhitespaceExpr();
}

std::string XMLToolCallingConverter::GetKeyPattern() {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GetKeyPattern();
  return "xml_variable_name";
}

std::int32_t XMLToolCallingConverter::GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                                             const std::string& rule_name) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GetKeyPatternExcluding(declared, rule_name);
  return Ref(xml_variable_name_);
}

std::string XMLToolCallingConverter::GetBasicAnyRuleName() {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GetBasicAnyRuleName();
  return "xml_any";
}

std::int32_t XMLToolCallingConverter::GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                                     bool need_braces) {
  (void)need_braces;
  const bool braces = xml_depth_ > 0;
  ++xml_depth_;
  auto out = JSONSchemaConverter::GenerateObject(spec, rule_name, braces);
  --xml_depth_;
  return out;
}

std::int32_t XMLToolCallingConverter::GenerateArray(const ArraySpec& spec, const std::string& rule_name) {
  ++xml_depth_;
  auto out = JSONSchemaConverter::GenerateArray(spec, rule_name);
  --xml_depth_;
  return out;
}

std::int32_t XMLToolCallingConverter::GenerateString(const StringSpec& spec, const std::string& rule_name) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GenerateString(spec, rule_name);
  std::optional<std::string> regex;
  bool unmapped_format = false;
  if (spec.format) {
    regex = FormatToRegex(*spec.format);
    unmapped_format = !regex;
  }
  if (!regex && spec.pattern) regex = spec.pattern;
  if (regex) return RawPattern(*regex, spec);
  const bool bounded = spec.min_length != 0 || spec.max_length != -1;
  if (bounded || (unmapped_format && settings_.excludes.empty())) return RawCharacters(spec, rule_name);
  return Ref(xml_string_);
}

std::int32_t XMLToolCallingConverter::RawPattern(const std::string& regex, const StringSpec& spec) {
  RegexOptions options;
  options.classes = RegexClasses::Schema;
  auto forbid = [&](const std::string& text) {
    std::uint32_t cp = 0;
    if (!text.empty() && decode_utf8(text, cp) != 0) options.forbidden.push_back({cp, cp});
  };
  forbid(wrapper_.value_suffix);
  for (const auto& x : settings_.excludes) forbid(x);
  return PatternWithLength(regex, spec, options);
}

std::int32_t XMLToolCallingConverter::RawCharacters(const StringSpec& spec, const std::string& rule_name) {
  if (spec.max_length >= 0 && spec.max_length < spec.min_length) return Impossible();
  auto excludes = settings_.excludes;
  excludes.push_back(wrapper_.value_suffix);
  auto text = builder_.AddTagDispatch({}, false, std::move(excludes), static_cast<std::int32_t>(spec.min_length),
                                      static_cast<std::int32_t>(spec.max_length));
  return Ref(builder_.AddRule(rule_name + "_characters", text));
}

std::int32_t XMLToolCallingConverter::GenerateAny(const AnySpec& spec, const std::string& rule_name) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GenerateAny(spec, rule_name);
  return Ref(xml_depth_ == 1 ? xml_any_ : xml_object_);
}

std::string XMLToolCallingConverter::XMLValue(const std::string& json_text) {
  auto v = parse_schema_json(json_text);
  if (v.is_string()) return v.get<std::string>();
  return ParseLiteral(json_text);
}

std::int32_t XMLToolCallingConverter::GenerateConst(const ConstSpec& spec, const std::string& rule_name) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GenerateConst(spec, rule_name);
  if (xml_depth_ == 0) {
    auto value = parse_schema_json(spec.json_value);  // an invalid constant fails here
    if (value.is_object()) {
      ObjectSpec object;
      object.allow_additional_properties = false;
      object.allow_unevaluated_properties = false;
      for (const auto& [name, member] : value.items()) {
        object.properties.push_back({name, const_schema(ParseLiteral(member.dump()))});
        object.required.push_back(name);
      }
      const bool any_order = settings_.any_order;
      settings_.any_order = false;
      auto out = GenerateObject(object, rule_name);
      settings_.any_order = any_order;
      return out;
    }
  }
  try {
    return Lit(XMLValue(spec.json_value));
  } catch (const FatalError&) {
    return Impossible();
  }
}

std::int32_t XMLToolCallingConverter::GenerateEnum(const EnumSpec& spec, const std::string& rule_name) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::GenerateEnum(spec, rule_name);
  std::vector<std::int32_t> alts;
  for (const auto& v : spec.json_values) alts.push_back(GenerateConst(ConstSpec{v}, rule_name));
  if (alts.empty()) return Lit("");
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::string XMLToolCallingConverter::EscapeAttrValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '"') out += "&quot;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

std::optional<std::string> XMLToolCallingConverter::GetRenderedJSONType(const SchemaSpec& schema) {
  switch (schema.kind()) {
    case SchemaKind::Integer:
    case SchemaKind::Number: return "number";
    case SchemaKind::String: return "string";
    case SchemaKind::Boolean: return "boolean";
    case SchemaKind::Null: return "null";
    case SchemaKind::Array: return "array";
    case SchemaKind::Object: return "object";
    case SchemaKind::Const: return literal_type(std::get<ConstSpec>(schema.spec).json_value);
    case SchemaKind::Enum: {
      const auto& values = std::get<EnumSpec>(schema.spec).json_values;
      if (values.empty()) return std::nullopt;
      std::optional<std::string> common;
      for (const auto& v : values) {
        auto t = literal_type(v);
        if (!t || (common && *common != *t)) return std::nullopt;
        common = t;
      }
      return common;
    }
    default: return std::nullopt;
  }
}

std::int32_t XMLToolCallingConverter::XMLKeySuffix(const SchemaSpecPtr& schema) {
  if (format_ != JSONFormat::KimiK3Xml) return Lit(wrapper_.key_suffix);
  std::optional<std::string> type;
  if (schema) type = GetRenderedJSONType(*schema);
  std::int32_t type_expr;
  if (type) {
    type_expr = Lit(*type);
  } else {
    std::vector<std::int32_t> words;
    for (const char* w : {"string", "number", "integer", "boolean", "object", "array", "null"}) words.push_back(Lit(w));
    type_expr = Choice(std::move(words));
  }
  return Seq({Lit("\" type=\""), type_expr, Lit("\"<|sep|>")});
}

namespace {

// Whether a value of the schema may be a string (the Qwen style wraps such values in line
// feeds unless they are raw text).
bool may_be_string(XMLToolCallingConverter& c, const SchemaSpecPtr& schema, int depth) {
  if (!schema || depth > kMaxStringProbeDepth) return false;
  if (auto t = XMLToolCallingConverter::GetRenderedJSONType(*schema)) return *t == "string";
  auto any_of = [&](const std::vector<SchemaSpecPtr>& options) {
    return std::any_of(options.begin(), options.end(),
                       [&](const SchemaSpecPtr& o) { return may_be_string(c, o, depth + 1); });
  };
  switch (schema->kind()) {
    case SchemaKind::AnyOf: return any_of(std::get<AnyOfSpec>(schema->spec).options);
    case SchemaKind::OneOf: return any_of(std::get<OneOfSpec>(schema->spec).options);
    case SchemaKind::AllOf: return any_of(std::get<AllOfSpec>(schema->spec).schemas);
    case SchemaKind::TypeArray: return any_of(std::get<TypeArraySpec>(schema->spec).options);
    case SchemaKind::Enum:
      for (const auto& v : std::get<EnumSpec>(schema->spec).json_values) {
        if (literal_type(v) == std::optional<std::string>("string")) return true;
      }
      return false;
    case SchemaKind::Ref:
      try {
        return may_be_string(c, c.ResolveRef(std::get<RefSpec>(schema->spec).uri, "probe"), depth + 1);
      } catch (const FatalError&) {
        return false;
      }
    default: return false;
  }
}

}  // namespace

std::int32_t XMLToolCallingConverter::ValuePart(std::int32_t value_rule, const SchemaSpecPtr& schema) {
  if (IsRawRule(value_rule)) return Ref(value_rule);
  if (format_ == JSONFormat::QwenXml && may_be_string(*this, schema, 0)) {
    return Seq({Lit("\n"), Ref(value_rule), Lit("\n")});
  }
  return Seq({WhitespaceExpr(), Ref(value_rule), WhitespaceExpr()});
}

std::int32_t XMLToolCallingConverter::FormatPropertyKey(const std::string& key) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::FormatPropertyKey(key);
  return Lit(wrapper_.key_prefix + (format_ == JSONFormat::KimiK3Xml ? EscapeAttrValue(key) : key));
}

std::int32_t XMLToolCallingConverter::FormatProperty(const std::string& key, std::int32_t value_rule,
                                                     const std::string& rule_name, std::int64_t index,
                                                     const SchemaSpecPtr& schema) {
  if (xml_depth_ >= 2) return JSONSchemaConverter::FormatProperty(key, value_rule, rule_name, index, schema);
  if (DeepSeek()) {
    if (ContainsExcluded(key)) return Impossible();
    return Seq({Lit(wrapper_.key_prefix + key), FormatDeepSeekParamSuffix(schema, value_rule, key)});
  }
  const std::string name = format_ == JSONFormat::KimiK3Xml ? EscapeAttrValue(key) : key;
  if (ContainsExcluded(name)) return Impossible();
  // The Qwen call parser takes a parameter's name up to the first '>' and trims blanks:
  // any other name would come back as a different argument.
  if (format_ == JSONFormat::QwenXml &&
      (key.find('>') != std::string::npos || (!key.empty() && (blank(key.front()) || blank(key.back()))))) {
    throw CheckError("qwen_xml parameter name " + Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) +
                     " cannot be read back from a call");
  }
  std::vector<std::int32_t> parts{FormatPropertyKey(key), XMLKeySuffix(schema)};
  if (!wrapper_.value_prefix.empty()) {
    parts.push_back(WhitespaceExpr());
    parts.push_back(Lit(wrapper_.value_prefix));
  }
  parts.push_back(ValuePart(value_rule, schema));
  parts.push_back(Lit(wrapper_.value_suffix));
  return Seq(std::move(parts));
}

std::int32_t XMLToolCallingConverter::FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                                          const std::string& rule_name,
                                                          const std::string& rule_name_suffix,
                                                          const SchemaSpecPtr& schema) {
  if (xml_depth_ >= 2) {
    return JSONSchemaConverter::FormatOtherProperty(key_expr, value_rule, rule_name, rule_name_suffix, schema);
  }
  if (DeepSeek()) {
    return Seq({Lit(wrapper_.key_prefix), key_expr, FormatDeepSeekParamSuffix(schema, value_rule, rule_name)});
  }
  std::vector<std::int32_t> parts{Lit(wrapper_.key_prefix), key_expr, XMLKeySuffix(schema)};
  if (!wrapper_.value_prefix.empty()) {
    parts.push_back(WhitespaceExpr());
    parts.push_back(Lit(wrapper_.value_prefix));
  }
  parts.push_back(ValuePart(value_rule, schema));
  parts.push_back(Lit(wrapper_.value_suffix));
  return Seq(std::move(parts));
}

std::int32_t XMLToolCallingConverter::FormatDeepSeekParamSuffix(const SchemaSpecPtr& schema,
                                                                std::int32_t value_rule,
                                                                const std::string& name) {
  const std::string base = value_rule >= 0 ? std::string(builder_.RuleName(value_rule)) : name;
  auto tail = [&](std::int32_t value, bool raw) {
    if (raw) return Seq({Lit("\" string=\"true\">"), value, Lit(wrapper_.value_suffix)});
    return Seq({Lit("\" string=\"false\">"), WhitespaceExpr(), value, WhitespaceExpr(), Lit(wrapper_.value_suffix)});
  };
  auto default_tail = [&] {
    auto json = Choice({Ref(BasicRule("basic_number")), Ref(BasicRule("basic_boolean")), Ref(BasicRule("basic_null")),
                        Ref(BasicRule("basic_array")), Ref(BasicRule("basic_object"))});
    return Choice({tail(Ref(xml_string_), true), tail(json, false)});
  };
  if (!schema) return default_tail();
  if (schema->kind() == SchemaKind::Ref) {
    const auto& uri = std::get<RefSpec>(schema->spec).uri;
    auto it = dsml_refs_.find(uri);
    if (it != dsml_refs_.end()) return Ref(it->second);
    auto rule = builder_.ReserveRule(base + "_dsml_param");
    dsml_refs_.emplace(uri, rule);
    auto resolved = ResolveRef(uri, base);
    builder_.SetRuleBody(rule, FormatDeepSeekParamSuffix(resolved, value_rule, base));
    return Ref(rule);
  }
  if (auto type = GetRenderedJSONType(*schema)) {
    auto rule = value_rule >= 0 ? value_rule : CreateRule(schema, base);
    return tail(Ref(rule), *type == "string");
  }
  std::vector<SchemaSpecPtr> options;
  switch (schema->kind()) {
    case SchemaKind::AnyOf: options = std::get<AnyOfSpec>(schema->spec).options; break;
    case SchemaKind::OneOf: options = std::get<OneOfSpec>(schema->spec).options; break;
    case SchemaKind::AllOf: {
      const auto& all = std::get<AllOfSpec>(schema->spec).schemas;
      if (all.size() == 1) options = all;
      break;
    }
    case SchemaKind::TypeArray: options = std::get<TypeArraySpec>(schema->spec).options; break;
    case SchemaKind::Enum:
      for (const auto& v : std::get<EnumSpec>(schema->spec).json_values) options.push_back(const_schema(v));
      break;
    default: break;
  }
  if (options.empty()) return default_tail();
  std::vector<std::int32_t> alts;
  for (std::size_t i = 0; i < options.size(); ++i) {
    alts.push_back(FormatDeepSeekParamSuffix(options[i], -1, base + "_dsml_case_" + std::to_string(i)));
  }
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

void register_xml_styles() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto general = [](const std::string& schema, const JSONSchemaSettings& settings, JSONFormat style) {
      XMLToolCallingConverter converter(parse_schema_json(schema), settings, style);
      return converter.ConvertXML();
    };
    // Sessions check what the conversion on its own checks before its converter is made.
    auto general_sessions = [](GrammarBuilder& builder, const JSONSchemaSettings& settings,
                               JSONFormat style) -> std::unique_ptr<JSONSchemaSession> {
      return std::make_unique<SharedRulesSession<XMLToolCallingConverter>>(
          XMLToolCallingConverter(Json(), settings, style, &builder),
          [](XMLToolCallingConverter& c) { return c.ConvertXMLRootRule(); },
          [](const std::string&) {});
    };
    for (auto style : {JSONFormat::QwenXml, JSONFormat::MiniMaxXml, JSONFormat::DeepSeekXml, JSONFormat::GlmXml,
                       JSONFormat::KimiK3Xml, JSONFormat::DeepSeekV41Xml}) {
      RegisterJSONSchemaStyle(style, general, general_sessions);
    }
    auto cohere_check = [](const JSONSchemaSettings& settings) {
      if (!settings.excludes.empty())
        throw CheckError("JSONSchemaFormat.excludes is not supported for cohere_xml");
    };
    RegisterJSONSchemaStyle(
        JSONFormat::CohereXml,
        [cohere_check](const std::string& schema, const JSONSchemaSettings& settings, JSONFormat) {
          cohere_check(settings);
          return cohere_xml_grammar(schema, settings);
        },
        [cohere_check](GrammarBuilder& builder, const JSONSchemaSettings& settings,
                       JSONFormat) -> std::unique_ptr<JSONSchemaSession> {
          cohere_check(settings);
          return std::make_unique<SharedRulesSession<CohereXMLToolCallingConverter>>(
              CohereXMLToolCallingConverter(Json(), settings, &builder),
              [](CohereXMLToolCallingConverter& c) { return c.ConvertXMLRootRule(); },
              [](const std::string&) {});
        });
    auto m3_check = [](const JSONSchemaSettings& settings) {
      if (!settings.excludes.empty()) {
        throw CheckError("JSONSchemaFormat.excludes is not supported for minimax_m3_xml");
      }
    };
    RegisterJSONSchemaStyle(
        JSONFormat::MiniMaxM3Xml,
        [m3_check](const std::string& schema, const JSONSchemaSettings& settings, JSONFormat) {
          m3_check(settings);
          return minimax_m3_xml_grammar(schema, settings);
        },
        [m3_check](GrammarBuilder& builder, const JSONSchemaSettings& settings,
                   JSONFormat) -> std::unique_ptr<JSONSchemaSession> {
          m3_check(settings);
          return std::make_unique<SharedRulesSession<MiniMaxM3XMLToolCallingConverter>>(
              MiniMaxM3XMLToolCallingConverter(Json(), settings, &builder),
              [](MiniMaxM3XMLToolCallingConverter& c) { return c.ConvertRootRule(); },
              [settings](const std::string& schema) { minimax_m3_xml_grammar(schema, settings); });
        });
  });
}

}  // namespace vorn::grammar
