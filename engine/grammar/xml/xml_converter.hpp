#pragma once
// JSON schemas of tool-call arguments as the XML parameter lists of several model families.
// The schema's root object becomes a list of parameter elements (no braces); a parameter
// whose schema is a plain string takes the raw text between the element's opening and
// closing parts; every other value, and everything nested inside one, is JSON.
//
// XMLToolCallingConverter extends the library's JSONSchemaConverter and decides only the XML
// forms; integers, numbers, booleans, null, references and combinators keep their JSON
// grammar. Its depth selects the form: 0 at the root, 1 inside the root's parameter list,
// 2 or more inside a JSON value.
//
// Decisions beyond the style tables:
// - A value rule that only refers to the raw-text rule (a string schema with a description,
//   say) counts as the raw-text rule, so such a parameter is raw text too.
// - In the "qwen_xml" style a string value that is not raw text (an enumeration, a constant,
//   a pattern, a format, a length bound) stands between a line feed and a line feed, the
//   exact wrapping the call parser strips, instead of free whitespace: the value read back
//   is the value the grammar allowed.
// - A parameter, or a member inside a JSON value, whose schema is just {"type":"object"} is
//   any JSON object (the basic object rule), never only the empty object.
// - In the "qwen_xml" style a declared parameter name holding '>' or starting or ending with
//   a blank is refused (CheckError naming it): the call parser would read another name.
// - Raw string values with a pattern, a format or length bounds exclude the closing text
//   and the excluded strings as xml_string does (RawPattern, RawCharacters), and keep
//   their length bounds beside excluded strings; a pattern with length bounds follows the
//   JSON converter (json_schema.hpp).
// - With excluded strings, xml_variable_name is the plain name expression: a name of
//   letters, digits and '_' can only hold an excluded string made of those characters, and
//   the "<think>" markers of the tool-call tag hold '<'.
//
// Errors: the library's CheckError with the messages fixed here, or passed through from the
// library's own conversion.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/grammar/core/json_schema.hpp"
#include "engine/grammar/core/structural_tag.hpp"

namespace vorn::grammar {
namespace converter_ext {

// The strings of one style's parameter element.
struct XMLWrapper {
  std::string key_prefix;
  std::string key_suffix;
  std::string value_prefix;
  std::string value_suffix;
};

// The wrapper of each XML style that has one (all but 0 "json" and 7 "minimax_m3_xml").
const std::map<JSONFormat, XMLWrapper>& kKeyWrapperMap();

}  // namespace converter_ext

class XMLToolCallingConverter : public JSONSchemaConverter {
 public:
  // Throws std::out_of_range for a style without a wrapper and CheckError for an excluded
  // string that starts or ends with formatting whitespace.
  // With `shared` the rules go to that builder (JSONSchemaConverter).
  XMLToolCallingConverter(Json root, JSONSchemaSettings settings, JSONFormat format,
                          GrammarBuilder* shared = nullptr);

  // The conversion from the root rule "root"; a root schema found in the rule cache (the
  // plain object schema, and {} in the Qwen and DeepSeek styles) is that cached rule.
  Grammar ConvertXML();
  // The rule "root" of ConvertXML once the basic rules are made.
  std::int32_t ConvertXMLRootRule();

  std::int32_t GenerateString(const StringSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateArray(const ArraySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                              bool need_braces = true) override;
  std::int32_t GenerateAny(const AnySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateConst(const ConstSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateEnum(const EnumSpec& spec, const std::string& rule_name) override;
  std::string RefCacheKey(const std::string& ref) override;
  std::int32_t FormatPropertyKey(const std::string& key) override;
  std::int32_t FormatProperty(const std::string& key, std::int32_t value_rule,
                              const std::string& rule_name, std::int64_t index,
                              const SchemaSpecPtr& schema) override;
  std::int32_t FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                   const std::string& rule_name, const std::string& rule_name_suffix,
                                   const SchemaSpecPtr& schema) override;
  std::string GetKeyPattern() override;
  std::int32_t GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                      const std::string& rule_name) override;
  std::string GetBasicAnyRuleName() override;
  void AddBasicRules() override;
  void AddCache(const std::string& key, std::int32_t rule) override;
  std::optional<std::int32_t> GetCache(const std::string& key) override;
  std::int32_t NextSeparator(bool is_end) override;

  // The text a constant stands for in XML: a string's content, any other value's JSON text.
  static std::string XMLValue(const std::string& json_text);
  // The JSON type word a value of the schema always has, or none.
  static std::optional<std::string> GetRenderedJSONType(const SchemaSpec& schema);
  static std::string EscapeAttrValue(const std::string& value);
  // The DeepSeek element tail after the name: attribute, value and closing text.
  std::int32_t FormatDeepSeekParamSuffix(const SchemaSpecPtr& schema, std::int32_t value_rule,
                                         const std::string& name);

 protected:
  // The Kimi K3 key suffix, or the style's plain key_suffix.
  std::int32_t XMLKeySuffix(const SchemaSpecPtr& schema);
  // Interned byte strings.
  std::int32_t Lit(const std::string& bytes);
  std::int32_t Impossible();
  bool IsRawRule(std::int32_t rule) const;
  // An element's value part: the raw rule alone, else the value between ws (or, in the
  // Qwen style, line feeds for string values).
  std::int32_t ValuePart(std::int32_t value_rule, const SchemaSpecPtr& schema);
  bool ContainsExcluded(const std::string& text) const;
  // Raw string values with a pattern or mapped format, or with length bounds (and their
  // rule name): neither ever holds the value's closing text or an excluded string, or the
  // call parser would end the value early and read other arguments. A pattern's classes
  // lose the first characters of those texts; bounded text excludes them whole.
  std::int32_t RawPattern(const std::string& regex, const StringSpec& spec);
  std::int32_t RawCharacters(const StringSpec& spec, const std::string& rule_name);
  // The body of xml_any, the any-value of a parameter.
  // [a-zA-Z_][a-zA-Z0-9_]* less the names that hold an excluded string.
  std::int32_t VariableNameBody();
  virtual std::int32_t XmlAnyBody();
  bool DeepSeek() const { return format_ == JSONFormat::DeepSeekXml || format_ == JSONFormat::DeepSeekV41Xml; }

  JSONFormat format_;
  int xml_depth_ = 0;
  converter_ext::XMLWrapper wrapper_;
  std::unordered_map<std::string, std::int32_t> interned_;
  std::int32_t empty_ = -1;
  std::int32_t impossible_ = -1;
  std::map<std::pair<std::string, int>, std::int32_t> xml_cache_;
  std::unordered_map<std::string, std::int32_t> dsml_refs_;
  std::int32_t xml_string_ = -1;
  std::int32_t xml_any_ = -1;
  std::int32_t xml_object_ = -1;
  std::int32_t xml_variable_name_ = -1;
};

// Registers the converters of the XML styles with the grammar library (once; later calls do
// nothing). Styles 5 and 7 refuse excluded strings.
void register_xml_styles();

}  // namespace vorn::grammar
