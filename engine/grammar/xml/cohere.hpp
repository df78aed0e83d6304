#pragma once
// The "cohere_xml" style: every value is one element "<cofl:value" [ name="..."] type="T">
// content "</cofl:value>", with the type word "raw" (text taken literally), "json" (a JSON
// number, boolean or null), "dict" (named elements) or "list" (unnamed elements). Objects and
// arrays are element sequences at every depth.
//
// Decisions beyond the style rules:
// - An array whose "maxItems" is below its number of prefix items writes only the first
//   "maxItems" prefix items.
// - An array without an item schema takes items of any type.
// - The library's schema reader drops "unevaluatedProperties"; an object allows undeclared
//   members only through "additionalProperties" (or strict mode off).
//
// Errors: CheckError "Cohere property names cannot contain NUL" and "Cohere property names
// must be valid UTF-8" for a member name; the library's own errors pass through.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/grammar/xml/xml_converter.hpp"

namespace vorn::grammar {

inline constexpr const char* kCohereKey = "cohere_key";
inline constexpr const char* kCohereAnyScalar = "cohere_any_scalar";
inline constexpr const char* kCohereAnyList = "cohere_any_list";

struct CohereKeyTrieNode {
  bool terminal = false;
  std::map<std::int32_t, std::unique_ptr<CohereKeyTrieNode>> children;
};

class CohereXMLToolCallingConverter : public XMLToolCallingConverter {
 public:
  CohereXMLToolCallingConverter(Json root, JSONSchemaSettings settings,
                                GrammarBuilder* shared = nullptr);

  std::int32_t GenerateString(const StringSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateArray(const ArraySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                              bool need_braces = true) override;
  std::int32_t GenerateAny(const AnySpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateConst(const ConstSpec& spec, const std::string& rule_name) override;
  std::int32_t GenerateEnum(const EnumSpec& spec, const std::string& rule_name) override;
  std::string RefCacheKey(const std::string& ref) override;
  std::int32_t FormatProperty(const std::string& key, std::int32_t value_rule, const std::string& rule_name,
                              std::int64_t index, const SchemaSpecPtr& schema) override;
  std::int32_t FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule, const std::string& rule_name,
                                   const std::string& rule_name_suffix, const SchemaSpecPtr& schema) override;
  std::string GetKeyPattern() override;
  std::int32_t GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                      const std::string& rule_name) override;
  void AddBasicRules() override;
  void AddCache(const std::string& key, std::int32_t rule) override;
  std::optional<std::int32_t> GetCache(const std::string& key) override;
  std::int32_t NextSeparator(bool is_end) override;

  std::int32_t CohereParamPrefix(const std::optional<std::string>& name, std::optional<std::int32_t> key);
  std::int32_t FormatCohereSuffixWithType(std::int32_t type, std::int32_t value_rule);
  std::int32_t FormatAnyCohereSuffix();
  std::int32_t FormatCohereParam(const std::optional<std::string>& name, std::optional<std::int32_t> key,
                                 const SchemaSpecPtr& schema, std::int32_t value_rule);
  std::int32_t FormatCohereParamSuffix(const SchemaSpecPtr& schema, std::int32_t value_rule);
  std::int32_t GetCohereTypePattern(const SchemaSpec& schema);
  std::optional<std::vector<SchemaSpecPtr>> GetCohereCompositeOptions(const SchemaSpec& schema) const;
  static std::string CohereTypeForJSONLiteral(const std::string& json_text);
  static std::optional<std::string> CommonCohereTypeForJSONLiterals(const std::vector<std::string>& json_texts);
  std::int32_t BuildCohereKeyExcludingBody(const CohereKeyTrieNode& node, int depth);

 protected:
  std::int32_t XmlAnyBody() override;

 private:
  bool json_context() const { return xml_depth_ >= 2 && objects_.empty() && list_depth_ < 1; }
  bool root_context() const { return xml_depth_ == 0 && objects_.empty() && list_depth_ == 0; }
  std::string type_word(const SchemaSpec& schema) const;

  std::vector<const ObjectSpec*> objects_;
  std::vector<SchemaSpecPtr> others_;
  std::unordered_map<std::string, std::int32_t> ref_suffixes_;
  std::int32_t list_depth_ = 0;
  std::map<std::pair<std::string, int>, std::int32_t> cohere_cache_;
  std::int32_t key_rule_ = -1;
  std::int32_t any_scalar_ = -1;
  std::int32_t any_list_ = -1;
};

Grammar cohere_xml_grammar(const std::string& schema, const JSONSchemaSettings& settings);

}  // namespace vorn::grammar
