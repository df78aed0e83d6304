#pragma once
// Structural tags: a JSON description of where structured pieces may appear in free text.
// The document is {"type": "structural_tag", "format": F}; the formats are
//   {"type": "const_string", "value": s}            exactly s
//   {"type": "tag", "begin": b, "content": F, "end": e}
//   {"type": "triggered_tags", "triggers": [t...], "tags": [tag...], "at_least_one": bool,
//    "stop_after_first": bool, "excludes": [s...]}
//   {"type": "any_text", "excludes": [s...], "max_tokens": null, "max_chars": null}
//   {"type": "json_schema", "json_schema": S, "style": word, "any_order": bool,
//    "max_whitespace_cnt": n|null, "excludes": [s...]}
//   {"type": "qwen_xml_parameter", ...}              a json_schema in the "qwen_xml" style
//   {"type": "sequence", "elements": [F...]}, {"type": "or", "elements": [F...]}
// A format without "type" is inferred from its members: "begin" -> tag, "triggers" ->
// triggered_tags, "json_schema" -> json_schema, "value" -> const_string, "elements" ->
// sequence, otherwise any_text.
//
// Decisions:
// - triggered_tags: free text (never containing an excluded string) in which a trigger
//   hands over to the tags that begin with it; after a tag the free text resumes unless
//   stop_after_first. With at_least_one the output begins with a tag. Every tag's begin
//   must start with one of the triggers.
// - any_text accepts any text without the excluded strings; limits on tokens or
//   characters are refused (they are counts of the tokenizer, not of the grammar).
// - json_schema formats use JSONSchemaToGrammar with whitespace allowed freely, strict mode
//   on, no indent and no separators. Style 0 ("json") is this library's converter; the
//   XML styles are converters of the program, registered with RegisterJSONSchemaStyle; a
//   style without one is refused. A schema format met again in one document with the
//   same style, schema and settings (many tools with the same parameters) is converted
//   once and its rule shared. The schemas of one style and settings in one document (a
//   long tool list) are converted into the document's grammar directly, their basic
//   rules made once and shared, where the style's converter offers that
//   (JSONSchemaSession); the language is that of converting each schema on its own.
// - Errors of the document are InvalidStructuralTagError (message alone); errors of a
//   schema pass through as the converter raised them.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/json_schema.hpp"

namespace vorn::grammar {

enum class JSONFormat : std::int32_t {
  Json = 0,
  QwenXml = 1,
  MiniMaxXml = 2,
  DeepSeekXml = 3,
  GlmXml = 4,
  CohereXml = 5,
  KimiK3Xml = 6,
  MiniMaxM3Xml = 7,
  DeepSeekV41Xml = 8,
};

// The nine style words and their numbers.
const std::map<std::string, JSONFormat>& kNameToFormat();

struct JSONSchemaFormat {
  std::string json_schema;  // compact JSON text
  std::string style;
  bool any_order = false;
  std::optional<std::int32_t> max_whitespace_cnt;
  std::vector<std::string> excludes;  // sorted, without duplicates
};

// Reads the JSON-schema members of a format object; `style_override` replaces its style.
std::variant<JSONSchemaFormat, InvalidStructuralTagError> ParseJSONSchemaFormat(
    const Json& format, const std::optional<std::string>& style_override = std::nullopt);

// A converter for one style: schema text and settings in, grammar out.
using JSONSchemaStyleConverter =
    std::function<Grammar(const std::string& schema, const JSONSchemaSettings& settings, JSONFormat style)>;

// Conversions of many schemas of one style and settings into one builder: each schema's
// rules are added there, the basic rules made once for all of them.
class JSONSchemaSession {
 public:
  virtual ~JSONSchemaSession() = default;
  // The schema's root rule in the builder, or the error its conversion on its own raises.
  // `schema` is `text` as parse_schema_json reads it (read once with the document).
  virtual std::int32_t Convert(const Json& schema, const std::string& text) = 0;
};
using JSONSchemaSessionMaker = std::function<std::unique_ptr<JSONSchemaSession>(
    GrammarBuilder& builder, const JSONSchemaSettings& settings, JSONFormat style)>;

// A session whose schemas are converted by copies of one converter `C` made with the
// shared builder once its basic rules are there: each copy starts where a fresh converter
// stands after AddBasicRules, so it adds the rules a conversion of its own would add.
// `root` makes a copy's root rule; `alone` converts a schema on its own, run only for
// a schema that may match nothing, whose error it raises.
template <class C>
class SharedRulesSession : public JSONSchemaSession {
 public:
  using Root = std::function<std::int32_t(C&)>;
  using Alone = std::function<void(const std::string&)>;
  SharedRulesSession(C prototype, Root root, Alone alone)
      : prototype_(std::move(prototype)), root_(std::move(root)), alone_(std::move(alone)) {
    prototype_.AddBasicRules();
  }
  std::int32_t Convert(const Json& schema, const std::string& text) override {
    C converter(prototype_);
    converter.SetRoot(schema);
    auto rule = root_(converter);
    if (converter.MayMatchNothing()) alone_(text);
    return rule;
  }

 private:
  C prototype_;
  Root root_;
  Alone alone_;
};

// Installs the converter of a style (not "json"), and its sessions when it has them; safe
// to call from several threads.
void RegisterJSONSchemaStyle(JSONFormat style, JSONSchemaStyleConverter converter,
                             JSONSchemaSessionMaker sessions = {});
// A session of the style for the settings ("json" included), or none when the style's
// converter has none.
std::unique_ptr<JSONSchemaSession> MakeJSONSchemaSession(GrammarBuilder& builder, JSONFormat style,
                                                         const JSONSchemaSettings& settings);

Grammar JSONSchemaToGrammar(const std::string& schema, bool any_whitespace, std::optional<int> indent,
                            std::optional<std::pair<std::string, std::string>> separators,
                            bool strict_mode, std::optional<int> max_whitespace_cnt, bool any_order,
                            JSONFormat style, const std::vector<std::string>& excludes);

// The grammar of a structural tag document, or the document's error.
std::variant<Grammar, InvalidStructuralTagError> GrammarFromStructuralTag(const std::string& json_text);

}  // namespace vorn::grammar
