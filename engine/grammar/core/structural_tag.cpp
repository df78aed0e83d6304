#include "engine/grammar/core/structural_tag.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "engine/grammar/core/free_later.hpp"

namespace vorn::grammar {
namespace {

constexpr int kMaxFormatDepth = 64;

[[noreturn]] void tag_error(const std::string& message) { throw InvalidStructuralTagError(message); }

std::mutex& styles_mutex() {
  static std::mutex m;
  return m;
}
struct Style {
  JSONSchemaStyleConverter converter;
  JSONSchemaSessionMaker sessions;
};
std::map<JSONFormat, Style>& styles() {
  static std::map<JSONFormat, Style> s;
  return s;
}

// The library's own converter, copied by the sessions of the "json" style.
class PlainConverter : public JSONSchemaConverter {
 public:
  using JSONSchemaConverter::JSONSchemaConverter;
};

JSONSchemaSettings tag_settings(const JSONSchemaFormat& jf) {
  JSONSchemaSettings settings;
  settings.any_whitespace = true;
  settings.strict_mode = true;
  settings.max_whitespace_cnt = jf.max_whitespace_cnt;
  settings.any_order = jf.any_order;
  settings.excludes = jf.excludes;
  return settings;
}

std::vector<std::string> string_array(const Json& format, const char* key, const std::string& message) {
  std::vector<std::string> out;
  if (!format.contains(key)) return out;
  const auto& v = format[key];
  if (!v.is_array()) tag_error(message);
  for (const auto& x : v) {
    if (!x.is_string() || x.get<std::string>().empty()) tag_error(message);
    out.push_back(x.get<std::string>());
  }
  return out;
}

class TagConverter {
 public:
  Grammar convert(const Json& doc) {
    if (!doc.is_object()) tag_error("a structural tag must be a JSON object");
    if (doc.contains("type") && doc["type"] != "structural_tag") {
      tag_error("a structural tag must have the type \"structural_tag\"");
    }
    if (!doc.contains("format")) tag_error("a structural tag must have a format");
    auto root = b_.ReserveRule("root");
    b_.SetRuleBody(root, format(doc["format"], 0));
    // Sessions leave the basic rules no schema reached, and the parts each conversion
    // made and dropped: one pass keeps what the root reaches, as importing each schema did.
    return sessions_.empty() ? b_.Build(root) : b_.BuildReached(root);
  }

 private:
  std::string type_of(const Json& f) {
    if (!f.is_object()) tag_error("a format must be a JSON object");
    if (f.contains("type")) {
      if (!f["type"].is_string()) tag_error("a format's type must be a string");
      return f["type"].get<std::string>();
    }
    if (f.contains("begin")) return "tag";
    if (f.contains("triggers")) return "triggered_tags";
    if (f.contains("json_schema")) return "json_schema";
    if (f.contains("value")) return "const_string";
    if (f.contains("elements")) return "sequence";
    return "any_text";
  }

  std::string text(const Json& f, const char* key) {
    if (!f.contains(key) || !f[key].is_string()) tag_error(std::string("a format needs the string ") + key);
    return f[key].get<std::string>();
  }

  std::int32_t tag(const Json& f, int depth, std::size_t skip_begin) {
    auto begin = text(f, "begin");
    auto end = text(f, "end");
    if (!f.contains("content")) tag_error("a tag needs its content");
    return b_.AddSequence({b_.AddByteString(begin.substr(skip_begin)), format(f["content"], depth + 1),
                           b_.AddByteString(end)});
  }

  std::int32_t json_schema(const Json& f, const std::optional<std::string>& style) {
    auto parsed = ParseJSONSchemaFormat(f, style);
    if (auto* e = std::get_if<InvalidStructuralTagError>(&parsed)) throw *e;
    const auto& jf = std::get<JSONSchemaFormat>(parsed);
    auto it = kNameToFormat().find(jf.style);
    if (it == kNameToFormat().end()) tag_error("Unsupported parsing type: " + jf.style);
    // A schema met again with the same settings (tools with the same parameters) reuses
    // the rule of its first conversion.
    std::string settings_key =
        jf.style + '\n' + std::to_string(jf.any_order) + '\n' +
        (jf.max_whitespace_cnt ? std::to_string(*jf.max_whitespace_cnt) : "-") + '\n';
    for (const auto& x : jf.excludes) settings_key += x + '\0';
    auto [at, fresh] = converted_.try_emplace(settings_key + '\n' + jf.json_schema, -1);
    if (fresh) at->second = convert_schema(f.at("json_schema"), jf, it->second, settings_key);
    return b_.AddRuleRef(at->second);
  }

  // The schema's rule: converted into this grammar by the session of its style and
  // settings (basic rules shared with the other schemas of those), or on its own and
  // imported where the style has no sessions.
  // The document was read as a schema is (parse_schema_json), so its schema node is what
  // reading the schema's text again would give.
  std::int32_t convert_schema(const Json& schema, const JSONSchemaFormat& jf, JSONFormat style,
                              const std::string& settings_key) {
    auto [at, fresh] = sessions_.try_emplace(settings_key);
    if (fresh) at->second = MakeJSONSchemaSession(b_, style, tag_settings(jf));
    if (at->second) return at->second->Convert(schema, jf.json_schema);
    auto g = JSONSchemaToGrammar(jf.json_schema, true, std::nullopt, std::nullopt, true,
                                 jf.max_whitespace_cnt, jf.any_order, style, jf.excludes);
    return b_.ImportGrammar(std::move(g));
  }

  std::int32_t triggered(const Json& f, int depth) {
    auto triggers = string_array(f, "triggers", "triggers must be an array of non-empty strings");
    if (triggers.empty()) tag_error("triggered_tags needs at least one trigger");
    auto excludes = string_array(f, "excludes", "excludes must be an array of non-empty strings");
    if (!f.contains("tags") || !f["tags"].is_array() || f["tags"].empty()) {
      tag_error("triggered_tags needs at least one tag");
    }
    auto flag = [&](const char* key) {
      if (!f.contains(key) || f[key].is_null()) return false;
      if (!f[key].is_boolean()) tag_error(std::string(key) + " must be a boolean");
      return f[key].get<bool>();
    };
    bool at_least_one = flag("at_least_one");
    bool stop_after_first = flag("stop_after_first");
    std::vector<std::vector<std::int32_t>> per_trigger(triggers.size());
    std::vector<std::int32_t> whole;
    for (const auto& t : f["tags"]) {
      if (type_of(t) != "tag") tag_error("triggered_tags holds only tags");
      auto begin = text(t, "begin");
      std::size_t k = 0;
      while (k < triggers.size() && begin.rfind(triggers[k], 0) != 0) ++k;
      if (k == triggers.size()) tag_error("the tag " + begin + " does not begin with any trigger");
      per_trigger[k].push_back(tag(t, depth, triggers[k].size()));
      if (at_least_one) whole.push_back(tag(t, depth, 0));
    }
    std::vector<std::pair<std::string, std::int32_t>> dispatch;
    for (std::size_t k = 0; k < triggers.size(); ++k) {
      if (per_trigger[k].empty()) continue;
      dispatch.emplace_back(triggers[k], b_.AddRule("tag_" + std::to_string(k), b_.AddChoice(per_trigger[k])));
    }
    if (!at_least_one) return b_.AddTagDispatch(dispatch, !stop_after_first, excludes);
    auto first = b_.AddChoice(whole);
    if (stop_after_first) return first;
    return b_.AddSequence({first, b_.AddTagDispatch(dispatch, true, excludes)});
  }

  std::int32_t format(const Json& f, int depth) {
    if (depth > kMaxFormatDepth) tag_error("formats nest deeper than " + std::to_string(kMaxFormatDepth) + " levels");
    auto type = type_of(f);
    if (type == "const_string") return b_.AddByteString(text(f, "value"));
    if (type == "tag") return tag(f, depth, 0);
    if (type == "triggered_tags") return triggered(f, depth);
    if (type == "json_schema") return json_schema(f, std::nullopt);
    if (type == "qwen_xml_parameter") return json_schema(f, "qwen_xml");
    if (type == "any_text") {
      for (const char* key : {"max_tokens", "max_chars"}) {
        if (f.contains(key) && !f[key].is_null()) tag_error(std::string(key) + " limits are not supported");
      }
      auto excludes = string_array(f, "excludes", "excludes must be an array of non-empty strings");
      return b_.AddTagDispatch({}, false, excludes);
    }
    if (type == "sequence" || type == "or") {
      if (!f.contains("elements") || !f["elements"].is_array() || f["elements"].empty()) {
        tag_error(type + " needs its elements");
      }
      std::vector<std::int32_t> items;
      for (const auto& e : f["elements"]) items.push_back(format(e, depth + 1));
      return type == "or" ? b_.AddChoice(items) : b_.AddSequence(items);
    }
    tag_error("unknown format type " + type);
  }

  GrammarBuilder b_;
  std::unordered_map<std::string, std::int32_t> converted_;  // schema format -> its rule
  // Style and settings -> their session (null: the style converts each schema alone).
  std::unordered_map<std::string, std::unique_ptr<JSONSchemaSession>> sessions_;
};

}  // namespace

const std::map<std::string, JSONFormat>& kNameToFormat() {
  static const std::map<std::string, JSONFormat> kTable{
      {"json", JSONFormat::Json},           {"qwen_xml", JSONFormat::QwenXml},
      {"minimax_xml", JSONFormat::MiniMaxXml}, {"deepseek_xml", JSONFormat::DeepSeekXml},
      {"glm_xml", JSONFormat::GlmXml},      {"cohere_xml", JSONFormat::CohereXml},
      {"kimi_k3_xml", JSONFormat::KimiK3Xml}, {"minimax_m3_xml", JSONFormat::MiniMaxM3Xml},
      {"deepseek_v4_1_xml", JSONFormat::DeepSeekV41Xml}};
  return kTable;
}

std::variant<JSONSchemaFormat, InvalidStructuralTagError> ParseJSONSchemaFormat(
    const Json& format, const std::optional<std::string>& style_override) {
  using E = InvalidStructuralTagError;
  if (!format.is_object() || !format.contains("json_schema") ||
      !(format["json_schema"].is_object() || format["json_schema"].is_boolean())) {
    return E("JSON schema format must have a json_schema field with a object or boolean value");
  }
  JSONSchemaFormat out;
  if (style_override) {
    out.style = *style_override;
  } else if (format.contains("style") && format["style"].is_string()) {
    out.style = format["style"].get<std::string>();
    if (kNameToFormat().count(out.style) == 0) {
      return E("style must be \"json\", \"qwen_xml\", \"minimax_xml\", \"minimax_m3_xml\", \"deepseek_xml\", "
               "\"glm_xml\", \"cohere_xml\", \"kimi_k3_xml\", or \"deepseek_v4_1_xml\"");
    }
  } else {
    out.style = "json";
  }
  if (format.contains("any_order")) {
    if (!format["any_order"].is_boolean()) return E("any_order must be a boolean");
    out.any_order = format["any_order"].get<bool>();
  }
  if (format.contains("max_whitespace_cnt") && !format["max_whitespace_cnt"].is_null()) {
    const auto& v = format["max_whitespace_cnt"];
    if (!v.is_number_integer()) return E("max_whitespace_cnt must be an integer or null");
    out.max_whitespace_cnt = static_cast<std::int32_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
  }
  if (format.contains("excludes")) {
    const auto& v = format["excludes"];
    if (!v.is_array()) return E("JSONSchema format's excludes must be an array of non-empty strings");
    for (const auto& x : v) {
      if (!x.is_string() || x.get<std::string>().empty()) {
        return E("JSONSchema format's excludes must be an array of non-empty strings");
      }
      out.excludes.push_back(x.get<std::string>());
    }
    std::sort(out.excludes.begin(), out.excludes.end());
    out.excludes.erase(std::unique(out.excludes.begin(), out.excludes.end()), out.excludes.end());
  }
  out.json_schema = format["json_schema"].dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

void RegisterJSONSchemaStyle(JSONFormat style, JSONSchemaStyleConverter converter,
                             JSONSchemaSessionMaker sessions) {
  if (style == JSONFormat::Json) fail("the json style is built in");
  std::lock_guard lock(styles_mutex());
  styles()[style] = Style{std::move(converter), std::move(sessions)};
}

std::unique_ptr<JSONSchemaSession> MakeJSONSchemaSession(GrammarBuilder& builder, JSONFormat style,
                                                         const JSONSchemaSettings& settings) {
  if (style == JSONFormat::Json) {
    auto plain = settings;
    plain.excludes.clear();  // the JSON style takes no excluded strings
    auto alone = [plain](const std::string& schema) {
      json_schema_to_grammar(schema, plain.any_whitespace, plain.indent, plain.separators,
                             plain.strict_mode, plain.max_whitespace_cnt, plain.any_order);
    };
    return std::make_unique<SharedRulesSession<PlainConverter>>(
        PlainConverter(Json(), plain, &builder),
        [](PlainConverter& c) { return c.ConvertRootRule(); }, alone);
  }
  JSONSchemaSessionMaker sessions;
  {
    std::lock_guard lock(styles_mutex());
    auto it = styles().find(style);
    if (it != styles().end()) sessions = it->second.sessions;
  }
  return sessions ? sessions(builder, settings, style) : nullptr;
}

Grammar JSONSchemaToGrammar(const std::string& schema, bool any_whitespace, std::optional<int> indent,
                            std::optional<std::pair<std::string, std::string>> separators,
                            bool strict_mode, std::optional<int> max_whitespace_cnt, bool any_order,
                            JSONFormat style, const std::vector<std::string>& excludes) {
  if (style == JSONFormat::Json) {
    return json_schema_to_grammar(schema, any_whitespace, indent, std::move(separators), strict_mode,
                                  max_whitespace_cnt, any_order);
  }
  if (static_cast<std::int32_t>(style) < 0 || static_cast<std::int32_t>(style) > 8) {
    throw CheckError("Invalid JSON format: " + std::to_string(static_cast<std::int32_t>(style)));
  }
  JSONSchemaStyleConverter converter;
  {
    std::lock_guard lock(styles_mutex());
    auto it = styles().find(style);
    if (it != styles().end()) converter = it->second.converter;
  }
  if (!converter) {
    throw CheckError("grammar: no converter is registered for JSON format " +
                     std::to_string(static_cast<std::int32_t>(style)));
  }
  JSONSchemaSettings settings;
  settings.any_whitespace = any_whitespace;
  settings.indent = indent;
  settings.separators = std::move(separators);
  settings.strict_mode = strict_mode;
  settings.max_whitespace_cnt = max_whitespace_cnt;
  settings.any_order = any_order;
  settings.excludes = excludes;
  return converter(schema, settings, style);
}

std::variant<Grammar, InvalidStructuralTagError> GrammarFromStructuralTag(const std::string& json_text) {
  // The document and the conversion's state of a long tag (a long tool list) are freed off
  // this thread, also when the time cap stops the conversion.
  const bool large = json_text.size() >= kLargeText;
  Json doc;
  const FreeOnExit later_doc(doc, large);
  try {
    doc = parse_schema_json(json_text);
  } catch (const CheckError& e) {
    return InvalidStructuralTagError(e.what());
  }
  auto converter = std::make_unique<TagConverter>();
  const FreeOnExit later_converter(converter, large);
  try {
    return converter->convert(doc);
  } catch (const InvalidStructuralTagError& e) {
    return e;
  }
}

std::variant<Grammar, InvalidStructuralTagError> Grammar::FromStructuralTag(const std::string& json_text) {
  return GrammarFromStructuralTag(json_text);
}

}  // namespace vorn::grammar
