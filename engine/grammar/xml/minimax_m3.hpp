#pragma once
// The "minimax_m3_xml" style: every value is an element whose tags are each preceded by the
// namespace marker "]<]minimax[>[". An object is the sequence of its members' elements, an
// array a sequence of "item" elements, a string raw text without the marker; numbers,
// integers, booleans and null are JSON. Only schemas whose every value has a fixed shape are
// accepted; the rest is refused with the CheckError messages below (a free-form value with
// a plain FatalError).
//
// Decisions: the library's schema reader drops "patternProperties", "propertyNames" and
// "unevaluatedProperties" (it never allows members through them), so the object check looks
// at declared and additional members only.

#include <string>

#include "engine/grammar/core/json_schema.hpp"

namespace vorn::grammar {

inline constexpr const char* kMiniMaxM3Namespace = "]<]minimax[>[";

class MiniMaxM3XMLToolCallingConverter : public JSONSchemaConverter {
 public:
  using JSONSchemaConverter::JSONSchemaConverter;

  std::int32_t GenerateString(const StringSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateArray(const ArraySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                              bool need_braces = true) override;
  std::int32_t GenerateAny(const AnySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateConst(const ConstSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateEnum(const EnumSpec& spec, const std::string& rule_name) override;
  std::int32_t FormatProperty(const std::string& key, std::int32_t value_rule, const std::string& rule_name,
                              std::int64_t index, const SchemaSpecPtr& schema) override;
  void AddBasicRules() override;
  std::int32_t NextSeparator(bool is_end) override;

  std::int32_t FormatElement(const std::string& name, std::int32_t value_rule);
  static void ValidateElementName(const std::string& name);
  std::int32_t GenerateLiteral(const Json& value);

 private:
  std::int32_t string_rule_ = -1;
};

Grammar minimax_m3_xml_grammar(const std::string& schema, const JSONSchemaSettings& settings);

}  // namespace vorn::grammar
