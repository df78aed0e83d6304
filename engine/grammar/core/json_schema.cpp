#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <tuple>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/regex.hpp"
#include "engine/grammar/core/utf8.hpp"
namespace vorn::grammar {

std::string JSONSchemaConverter::ParseLiteral(const std::string& json_text) {
  std::string out;
  dump_literal(parse_schema_json(json_text), out);
  return out;
}

namespace {

// Where a schema object holds schemas: one, an array of them, or a map to them.
constexpr const char* kOneSchema[] = {"items",         "additionalItems",  "contains",
                                      "additionalProperties", "propertyNames", "unevaluatedItems",
                                      "unevaluatedProperties", "not", "if", "then", "else", "contentSchema"};
constexpr const char* kSchemaArrays[] = {"items", "prefixItems", "allOf", "anyOf", "oneOf"};
constexpr const char* kSchemaMaps[] = {"properties", "patternProperties", "$defs", "definitions",
                                       "dependentSchemas", "dependencies"};

// The count keywords of every schema object in the document, also in the sub-schemas that
// the instance's type never reads (`{"type":"string","items":{"minItems":-1}}` is no schema).
// The document's nesting is bounded by the JSON reader, and so is this recursion.
void check_counts_everywhere(const Json& schema) {
  if (!schema.is_object()) return;
  CompileBudget::check_current();
  check_count_keywords(schema);
  for (const char* k : kOneSchema) {
    if (auto it = schema.find(k); it != schema.end()) check_counts_everywhere(*it);
  }
  for (const char* k : kSchemaArrays) {
    auto it = schema.find(k);
    if (it == schema.end() || !it->is_array()) continue;
    for (const auto& s : *it) check_counts_everywhere(s);
  }
  for (const char* k : kSchemaMaps) {
    auto it = schema.find(k);
    if (it == schema.end() || !it->is_object()) continue;
    for (const auto& [name, s] : it->items()) check_counts_everywhere(s);
  }
}

}  // namespace

JSONSchemaConverter::JSONSchemaConverter(Json root, JSONSchemaSettings settings,
                                         GrammarBuilder* shared)
    : builder_(shared != nullptr ? *shared : own_builder_),
      settings_(std::move(settings)),
      root_(std::move(root)) {
  check_counts_everywhere(root_);
}

void JSONSchemaConverter::SetRoot(Json root) {
  root_ = std::move(root);
  check_counts_everywhere(root_);
}

namespace {

// RFC 4291's text forms of an IPv6 address (as RFC 3986 writes them): eight groups of up
// to four hex digits, one run of them written "::", the last two as an IPv4 address.
std::string ipv6_regex() {
  const std::string h16 = "[0-9a-fA-F]{1,4}";
  const std::string octet = R"((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))";
  const std::string ls32 = "(" + h16 + ":" + h16 + "|" + octet + R"((\.)" + octet + "){3})";
  auto groups = [&](int n) { return n == 0 ? std::string() : "(" + h16 + ":){" + std::to_string(n) + "}"; };
  std::string out = "(" + groups(6) + ls32;
  // "::" with up to k groups before it and 5 - k (then ls32), h16 or nothing after it.
  for (int before = 0; before <= 7; ++before) {
    std::string head = before == 0 ? "" : "(" + h16 + ":){0," + std::to_string(before - 1) + "}" + h16;
    if (before >= 1) head = "(" + head + ")?";
    std::string tail;
    if (before <= 5) {
      tail = groups(5 - before) + ls32;
    } else if (before == 6) {
      tail = h16;
    }
    out += "|" + head + "::" + tail;
  }
  return out + ")";
}

// RFC 3986's URI: a scheme, ":", then an authority after "//" (user information, a host
// that is a name, an IPv4 address or an IP literal in brackets, a port of digits) and a
// path, or a path alone (empty, absolute or rootless), then a query after "?" and a
// fragment after "#", each at most once.
std::string uri_regex(const std::string& ipv6) {
  const std::string pct = "%[0-9A-Fa-f]{2}";
  const std::string plain = R"(A-Za-z0-9\-._~!$&'()*+,;=)";  // unreserved and sub-delims
  const std::string pchar = "([" + plain + ":@]|" + pct + ")";
  const std::string user = "([" + plain + ":]|" + pct + ")*@";
  const std::string host = R"((\[()" + ipv6 + R"(|[vV][0-9A-Fa-f]+\.[)" + plain + R"(:]+)\]|([)" + plain + "]|" + pct + ")*)";
  const std::string authority = "(" + user + ")?" + host + "(:[0-9]*)?";
  const std::string segments = "(/" + pchar + "*)*";
  const std::string hier = "(//" + authority + segments + "|/(" + pchar + "+" + segments + ")?|" + pchar + "+" + segments + ")?";
  const std::string tail = "(" + pchar + "|[/?])*";
  return "[a-zA-Z][a-zA-Z0-9+.-]*:" + hier + R"((\?)" + tail + ")?(#" + tail + ")?";
}

// Forms of a URI read with length bounds (see PatternWithLength), each taking only URIs of
// RFC 3986 (no IP literal), fewer the cheaper it is to pair with a count: `whole` costliest
// first; and the pieces of a URI counted apart: the scheme and authority (`heads`, at most
// kUriHeadCharacters), then the rest (`bodies`), with and without an authority; past the
// bounds where a body fits, its path and query (`runs`) and its fragment apart.
struct BoundedUriForms {
  std::vector<std::string> whole;
  std::string heads[2];
  std::string bodies[2];
  std::string runs[2];
  std::string fragment;
};
constexpr std::int64_t kUriHeadCharacters = 256;

const BoundedUriForms& bounded_uri_forms() {
  static const BoundedUriForms kForms = [] {
    const std::string pct = "%[0-9A-Fa-f]{2}";
    const std::string plain = R"(A-Za-z0-9\-._~!$&'()*+,;=)";
    const std::string pchar = "([" + plain + ":@]|" + pct + ")";
    const std::string host = "([" + plain + "]|" + pct + ")*";
    const std::string user = "(([" + plain + ":]|" + pct + ")*@)?";
    // After "//" the path is empty or absolute; without an authority it never opens with "//".
    const std::string after_authority = "(/(" + pchar + "|/)*)?";
    const std::string path = "/(" + pchar + "(" + pchar + "|/)*)?|" + pchar + "(" + pchar + "|/)*";
    const std::string query = "(\\?(" + pchar + "|[/?])*)?";
    const std::string fragment = "(#(" + pchar + "|[/?])*)?";
    const std::string scheme = "[a-zA-Z][a-zA-Z0-9+.-]*:";
    // A path and query read as one run: the first "?" parts them, and a query takes all a path
    // does.
    const std::string run = "(" + pchar + "|[/?])*";
    BoundedUriForms f;
    f.whole = {
        scheme + "(//" + user + host + "(:[0-9]*)?" + after_authority + "|" + path + ")?" + query +
            fragment,
        scheme + "(//" + host + "(:[0-9]*)?" + after_authority + "|" + path + ")?" + query +
            fragment,
        scheme + "(//" + host + after_authority + "|" + path + ")?" + query + fragment,
    };
    f.heads[0] = scheme + "//" + user + host + "(:[0-9]*)?";
    f.runs[0] = "([/?]" + run + ")?";
    f.heads[1] = scheme;
    f.runs[1] = "(/((" + pchar + "|[?])" + run + ")?|(" + pchar + "|[?])" + run + ")?";
    f.fragment = fragment;
    for (int k = 0; k < 2; ++k) f.bodies[k] = f.runs[k] + fragment;
    return f;
  }();
  return kForms;
}

}  // namespace

std::optional<std::string> JSONSchemaConverter::FormatToRegex(const std::string& format) {
  // Calendar dates: month lengths, and 29 February only in leap years.
  // Calendar dates of years 0001 to 9999: month lengths, 29 February only in leap years.
  static constexpr const char* kDate =
      R"((([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-(0[13578]|1[02])-(0[1-9]|[12]\d|3[01])|([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-(0[469]|11)-(0[1-9]|[12]\d|30)|)"
      R"(([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-02-(0[1-9]|1\d|2[0-8])|(\d\d(0[48]|[2468][048]|[13579][26])|([2468][048]|[13579][26]|0[48])00)-02-29))";
  // A leap second only where it falls, at 23:59:60 UTC (written here with a zero offset).
  static constexpr const char* kTime =
      R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d+)?(Z|[+-]([01]\d|2[0-3]):[0-5]\d)|23:59:60(\.\d+)?(Z|[+-]00:00))";
  static const std::string kIpv6 = ipv6_regex();
  // RFC 3339's durations: "P" then dates and a time of day, or weeks.
  static constexpr const char* kTimeOfDuration = R"(T(\d+H(\d+M(\d+S)?)?|\d+M(\d+S)?|\d+S))";
  static const std::map<std::string, std::string> kFormats{
      {"ipv6", kIpv6},
      {"json-pointer", R"((/([^/~]|~[01])*)*)"},
      {"duration", std::string(R"(P((\d+D|\d+M(\d+D)?|\d+Y(\d+M(\d+D)?)?)()") + kTimeOfDuration + ")?|" +
                       kTimeOfDuration + R"(|\d+W))"},
      {"date", kDate},
      {"time", std::string("(") + kTime + ")"},
      {"date-time", std::string(kDate) + "T(" + kTime + ")"},
      {"email", R"([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+)"},
      {"uuid", R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"},
      {"ipv4", R"(((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))"},
      {"uri", uri_regex(kIpv6)},
  };
  auto it = kFormats.find(format);
  if (it == kFormats.end()) return std::nullopt;
  return it->second;
}

std::int32_t JSONSchemaConverter::WhitespaceExpr() {
  auto space = builder_.AddCharClass({{' ', ' '}, {'\n', '\n'}, {'\r', '\r'}, {'\t', '\t'}});
  return builder_.AddRepeat(space, 0, settings_.max_whitespace_cnt ? *settings_.max_whitespace_cnt : -1);
}

std::int32_t JSONSchemaConverter::RegexToExpr(const std::string& regex, const RegexOptions& options) {
  return regex_to_expr(builder_, regex, options);
}

std::int32_t JSONSchemaConverter::PatternWithLength(const std::string& regex, const StringSpec& spec,
                                                    const RegexOptions& options) {
  if (spec.min_length == 0 && spec.max_length == -1) return RegexToExpr(regex, options);
  if (auto bounded = regex_to_expr_with_length(builder_, regex, options, spec.min_length, spec.max_length)) {
    return *bounded;
  }
  // A URI's parts paired with a count of its characters pass the caps at any bound: with
  // length bounds it is read in fewer parts, each a subset of RFC 3986's URIs: first an
  // authority with user information and a port of digits (no IP literal), then one without
  // user information, then no port either. (The text after the scheme was read as any of
  // the URI characters, and took `a://h:12a`, a port of letters.)
  if (spec.format == "uri") {
    const auto& forms = bounded_uri_forms();
    for (const auto& form : forms.whole) {
      if (auto bounded = regex_to_expr_with_length(builder_, form, options, spec.min_length,
                                                   spec.max_length)) {
        return *bounded;
      }
    }
    // Longer bounds: the head and the rest counted apart, the head within kUriHeadCharacters
    // and the rest within what is left (a URI has two characters at least, so a minimum up
    // to two holds by itself); longer still, the fragment apart too, within kUriHeadCharacters.
    for (const bool fragment_apart : {false, true}) {
      const auto rest = spec.max_length - kUriHeadCharacters * (fragment_apart ? 2 : 1);
      if (rest <= 0) break;
      // A minimum past two is held by the head or by the rest alone (a URI whose pieces each
      // fall short of it is not taken).
      const auto least = spec.min_length > 2 ? spec.min_length : 0;
      std::vector<std::int32_t> alts;
      bool whole = true;
      for (int k = 0; k < 2 && whole; ++k) {
        for (const bool in_head : {true, false}) {
          if (least == 0 && !in_head) continue;
          if (least > (in_head ? kUriHeadCharacters : rest)) continue;
          auto head = regex_to_expr_with_length(builder_, forms.heads[k], options,
                                                in_head ? least : 0, kUriHeadCharacters);
          auto body =
              regex_to_expr_with_length(builder_, fragment_apart ? forms.runs[k] : forms.bodies[k],
                                        options, in_head ? 0 : least, rest);
          auto fragment = fragment_apart ? regex_to_expr_with_length(builder_, forms.fragment,
                                                                     options, 0, kUriHeadCharacters)
                                         : std::optional<std::int32_t>(Str(""));
          if (!head || !body || !fragment) {
            whole = false;
            break;
          }
          alts.push_back(Seq({*head, *body, *fragment}));
        }
      }
      if (whole && !alts.empty()) return Choice(std::move(alts));
    }
  }
  const char* keyword = spec.max_length >= 0 ? "maxLength" : "minLength";
  if (settings_.strict_mode) {
    throw CheckError(std::string("grammar: ") + keyword +
                     " beside this pattern or format is too costly to enforce; loosen the bound or the pattern");
  }
  Warn(std::string(keyword) + " beside a pattern or format is not enforced");
  return RegexToExpr(regex, options);
}

void JSONSchemaConverter::Unsupported(const std::string& keyword) {
  if (settings_.strict_mode) throw CheckError("grammar: keyword " + keyword + " is not supported");
  Warn("keyword " + keyword + " is ignored");
}

void JSONSchemaConverter::Unsupported(const std::string& keyword, const std::string& why) {
  if (settings_.strict_mode)
    throw CheckError("grammar: keyword " + keyword + " is not supported: " + why);
  Warn("keyword " + keyword + " is ignored: " + why);
}

std::int32_t JSONSchemaConverter::BasicRule(const std::string& name) {
  auto it = basic_.find(name);
  if (it == basic_.end()) fail("unknown basic rule " + name);
  return it->second;
}

std::string JSONSchemaConverter::indentation(int level) const {
  return std::string(static_cast<std::size_t>(std::max(0, *settings_.indent * level)), ' ');
}

std::int32_t JSONSchemaConverter::item_separator() {
  if (settings_.any_whitespace) return Seq({WhitespaceExpr(), Str(","), WhitespaceExpr()});
  if (settings_.indent) return Str(",\n" + indentation(depth_));
  return Str(settings_.separators ? settings_.separators->first : ", ");
}

std::int32_t JSONSchemaConverter::key_separator() {
  if (settings_.any_whitespace) return Seq({WhitespaceExpr(), Str(":"), WhitespaceExpr()});
  if (settings_.indent) return Str(": ");
  return Str(settings_.separators ? settings_.separators->second : ": ");
}

std::int32_t JSONSchemaConverter::open(const std::string& bracket) {
  if (settings_.any_whitespace) return Seq({Str(bracket), WhitespaceExpr()});
  if (settings_.indent) return Str(bracket + "\n" + indentation(depth_));
  return Str(bracket);
}

std::int32_t JSONSchemaConverter::close(const std::string& bracket) {
  if (settings_.any_whitespace) return Seq({WhitespaceExpr(), Str(bracket)});
  if (settings_.indent) return Str("\n" + indentation(depth_ - 1) + bracket);
  return Str(bracket);
}

void JSONSchemaConverter::AddBasicRules() {
  auto& b = builder_;
  auto reserve = [&](const char* name) { basic_[name] = b.ReserveRule(name); };
  for (const char* n : {"basic_escape", "basic_string_sub", "basic_string", "basic_integer",
                        "basic_number", "basic_boolean", "basic_null", "basic_array",
                        "basic_object", "basic_any"}) {
    reserve(n);
  }
  auto digits = b.AddCharClass({{'0', '9'}});
  auto digit_run = b.AddRepeat(digits, 1, -1);
  // \u escapes of UTF-16 surrogates only as a high and low pair: JSON readers (the engine's
  // among them) refuse a lone surrogate, so a value the grammar allowed would not read back.
  auto hex = [&](std::int32_t n) { return b.AddRepeat(b.AddCharClass({{'0', '9'}, {'a', 'f'}, {'A', 'F'}}), n, n); };
  auto d = [&] { return b.AddCharClass({{'d', 'd'}, {'D', 'D'}}); };
  auto unit = Choice({Seq({b.AddCharClass({{'0', '9'}, {'a', 'c'}, {'A', 'C'}, {'e', 'f'}, {'E', 'F'}}), hex(3)}),
                      Seq({d(), b.AddCharClass({{'0', '7'}}), hex(2)}),
                      Seq({d(), b.AddCharClass({{'8', '9'}, {'a', 'b'}, {'A', 'B'}}), hex(2), Str("\\u"), d(),
                           b.AddCharClass({{'c', 'f'}, {'C', 'F'}}), hex(2)})});
  b.SetRuleBody(basic_["basic_escape"],
                Choice({b.AddCharClass({{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', 'b'}, {'f', 'f'},
                                        {'n', 'n'}, {'r', 'r'}, {'t', 't'}}),
                        Seq({Str("u"), unit})}));
  auto plain = [&] { return b.AddRepeat(b.AddCharClass({{0, 0x1F}, {'"', '"'}, {'\\', '\\'}}, true), 0, -1); };
  b.SetRuleBody(basic_["basic_string_sub"],
                Seq({plain(), b.AddRepeat(Seq({Str("\\"), Ref(basic_["basic_escape"]), plain()}), 0, -1), Str("\"")}));
  b.SetRuleBody(basic_["basic_string"], Seq({Str("\""), Ref(basic_["basic_string_sub"])}));
  auto int_part = [&] {
    return Seq({b.AddRepeat(Str("-"), 0, 1),
                Choice({Str("0"), Seq({b.AddCharClass({{'1', '9'}}), b.AddRepeat(digits, 0, -1)})})});
  };
  b.SetRuleBody(basic_["basic_integer"], int_part());
  b.SetRuleBody(basic_["basic_number"],
                Seq({int_part(), b.AddRepeat(Seq({Str("."), digit_run}), 0, 1),
                     b.AddRepeat(Seq({b.AddCharClass({{'e', 'e'}, {'E', 'E'}}),
                                      b.AddRepeat(b.AddCharClass({{'+', '+'}, {'-', '-'}}), 0, 1), digit_run}),
                                 0, 1)}));
  b.SetRuleBody(basic_["basic_boolean"], Choice({Str("true"), Str("false")}));
  b.SetRuleBody(basic_["basic_null"], Str("null"));
  // Free-form values take any whitespace between tokens whatever the settings.
  auto ws = [&] { return WhitespaceExpr(); };
  auto any = Ref(basic_["basic_any"]);
  auto sep = Seq({ws(), Str(","), ws()});
  b.SetRuleBody(basic_["basic_array"],
                Seq({Str("["), ws(), b.AddRepeat(Seq({any, b.AddRepeat(Seq({sep, any}), 0, -1)}), 0, 1), ws(), Str("]")}));
  auto member = Seq({Ref(basic_["basic_string"]), ws(), Str(":"), ws(), any});
  b.SetRuleBody(basic_["basic_object"],
                Seq({Str("{"), ws(), b.AddRepeat(Seq({member, b.AddRepeat(Seq({sep, member}), 0, -1)}), 0, 1), ws(), Str("}")}));
  b.SetRuleBody(basic_["basic_any"],
                Choice({Ref(basic_["basic_number"]), Ref(basic_["basic_string"]), Ref(basic_["basic_boolean"]),
                        Ref(basic_["basic_null"]), Ref(basic_["basic_array"]), Ref(basic_["basic_object"])}));
}

void JSONSchemaConverter::AddCache(const std::string& key, std::int32_t rule) {
  if (!key.empty()) cache_[key] = rule;
}

std::optional<std::int32_t> JSONSchemaConverter::GetCache(const std::string& key) {
  if (key.empty()) return std::nullopt;
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::int32_t JSONSchemaConverter::CreateRule(const SchemaSpecPtr& schema, const std::string& name_hint) {
  if (auto cached = GetCache(schema->cache_key)) return *cached;
  auto rule = builder_.ReserveRule(name_hint);
  AddCache(schema->cache_key, rule);
  const std::string name = builder_.RuleName(rule);  // copied: the rule table grows
  builder_.SetRuleBody(rule, GenerateFromSpec(schema, name));
  return rule;
}

std::int32_t JSONSchemaConverter::GenerateFromSpec(const SchemaSpecPtr& schema, const std::string& name) {
  return std::visit(
      [&](const auto& s) -> std::int32_t {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, AnySpec>) return GenerateAny(s, name);
        else if constexpr (std::is_same_v<T, IntegerSpec>) return GenerateInteger(s, name);
        else if constexpr (std::is_same_v<T, NumberSpec>) return GenerateNumber(s, name);
        else if constexpr (std::is_same_v<T, StringSpec>) return GenerateString(s, name);
        else if constexpr (std::is_same_v<T, BooleanSpec>) return GenerateBoolean(s, name);
        else if constexpr (std::is_same_v<T, NullSpec>) return GenerateNull(s, name);
        else if constexpr (std::is_same_v<T, ArraySpec>) return GenerateArray(s, name);
        else if constexpr (std::is_same_v<T, ObjectSpec>) return GenerateObject(s, name, true);
        else if constexpr (std::is_same_v<T, ConstSpec>) return GenerateConst(s, name);
        else if constexpr (std::is_same_v<T, EnumSpec>) return GenerateEnum(s, name);
        else if constexpr (std::is_same_v<T, RefSpec>) return GenerateRef(s, name);
        else if constexpr (std::is_same_v<T, AnyOfSpec>) return GenerateAnyOf(s, name);
        else if constexpr (std::is_same_v<T, OneOfSpec>) return GenerateOneOf(s, name);
        else if constexpr (std::is_same_v<T, AllOfSpec>) return GenerateAllOf(s, name);
        else return GenerateTypeArray(s, name);
      },
      schema->spec);
}

std::int32_t JSONSchemaConverter::GenerateString(const StringSpec& spec, const std::string&) {
  std::optional<std::string> regex;
  if (spec.format) regex = FormatToRegex(*spec.format);
  if (regex && spec.pattern) {
    // Both would have to hold; the grammar holds one regular expression per string.
    if (settings_.strict_mode) throw CheckError("grammar: pattern beside format " + *spec.format + " is not supported");
    Warn("pattern beside format " + *spec.format + " is not enforced");
  }
  if (!regex && spec.pattern) regex = spec.pattern;
  if (regex) {
    const RegexOptions options{RegexText::JsonStringContent, {}, RegexClasses::Schema};
    return Seq({Str("\""), PatternWithLength(*regex, spec, options), Str("\"")});
  }
  if (spec.min_length == 0 && spec.max_length == -1) return Ref(BasicRule("basic_string"));
  if (spec.max_length >= 0 && spec.max_length < spec.min_length) return Choice({});
  auto ch = Choice({builder_.AddCharClass({{0, 0x1F}, {'"', '"'}, {'\\', '\\'}}, true),
                    Seq({Str("\\"), Ref(BasicRule("basic_escape"))})});
  return Seq({Str("\""),
              builder_.AddRepeat(ch, static_cast<std::int32_t>(spec.min_length),
                                 static_cast<std::int32_t>(spec.max_length)),
              Str("\"")});
}

std::int32_t JSONSchemaConverter::GenerateBoolean(const BooleanSpec&, const std::string&) {
  return Ref(BasicRule("basic_boolean"));
}

std::int32_t JSONSchemaConverter::GenerateNull(const NullSpec&, const std::string&) {
  return Ref(BasicRule("basic_null"));
}

std::int32_t JSONSchemaConverter::GenerateAny(const AnySpec&, const std::string&) {
  return Ref(BasicRule(GetBasicAnyRuleName()));
}

namespace {

// The texts of a literal: JSON Schema compares numbers by value, so a whole number stands
// for both "1" and "1.0" (other spellings such as "1e0" or "1.00" are not taken).
void literal_texts(const std::string& text, std::vector<std::string>& out) {
  out.push_back(text);
  auto digits_from = [&](std::size_t i, std::size_t end) {
    return i < end && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end),
                                  [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  if (digits_from(sign, text.size())) {
    out.push_back(text + ".0");
  } else if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0 && digits_from(sign, text.size() - 2)) {
    out.push_back(text.substr(0, text.size() - 2));
  }
}

}  // namespace

std::int32_t JSONSchemaConverter::GenerateConst(const ConstSpec& spec, const std::string&) {
  return JSONSchemaConverter::GenerateEnum(EnumSpec{{spec.json_value}}, "");
}

std::int32_t JSONSchemaConverter::GenerateEnum(const EnumSpec& spec, const std::string&) {
  std::vector<std::string> texts;
  for (const auto& v : spec.json_values) literal_texts(ParseLiteral(v), texts);
  std::unordered_set<std::string> seen;
  std::vector<std::int32_t> alts;
  for (auto& t : texts) {
    if (seen.insert(t).second) alts.push_back(Str(t));
  }
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::string JSONSchemaConverter::RefCacheKey(const std::string& ref) { return "ref:" + ref; }

std::int32_t JSONSchemaConverter::GenerateRef(const RefSpec& spec, const std::string& rule_name) {
  auto key = RefCacheKey(spec.uri);
  if (auto cached = GetCache(key)) return Ref(*cached);
  auto rule = builder_.ReserveRule(rule_name + "_ref");
  AddCache(key, rule);
  if (++ref_depth_ > kMaxRefDepth) {
    throw CheckError("grammar: reference chain cap of " + std::to_string(kMaxRefDepth) + " reached");
  }
  const std::string name = builder_.RuleName(rule);  // copied: the rule table grows
  auto resolved = ResolveRef(spec.uri, name);
  builder_.SetRuleBody(rule, GenerateFromSpec(resolved, name));
  --ref_depth_;
  return Ref(rule);
}

SchemaSpecPtr JSONSchemaConverter::ResolveRef(const std::string& uri, const std::string& name_hint) {
  if (uri == "#") return ParseSchema(root_, name_hint);
  if (uri.rfind("#/", 0) != 0) throw CheckError("grammar: unsupported reference " + uri);
  const Json* cur = &root_;
  std::size_t pos = 2;
  while (pos <= uri.size()) {
    auto slash = uri.find('/', pos);
    if (slash == std::string::npos) slash = uri.size();
    auto seg = pointer_segment(uri.substr(pos, slash - pos));
    if (cur->is_object() && cur->contains(seg)) {
      cur = &(*cur)[seg];
    } else if (cur->is_array() && !seg.empty() && seg.size() <= 18 &&
               seg.find_first_not_of("0123456789") == std::string::npos && (seg == "0" || seg[0] != '0') &&
               std::stoull(seg) < cur->size()) {
      cur = &(*cur)[std::stoull(seg)];
    } else {
      throw CheckError("grammar: reference " + uri + " names nothing in the schema");
    }
    pos = slash + 1;
  }
  return ParseSchema(*cur, name_hint);
}

std::int32_t JSONSchemaConverter::GenerateAnyOf(const AnyOfSpec& spec, const std::string& rule_name) {
  std::vector<std::int32_t> alts;
  for (std::size_t i = 0; i < spec.options.size(); ++i) {
    alts.push_back(Ref(CreateRule(spec.options[i], rule_name + "_case_" + std::to_string(i))));
  }
  return Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::GenerateOneOf(const OneOfSpec& spec, const std::string& rule_name) {
  return GenerateAnyOf(AnyOfSpec{spec.options}, rule_name);
}

std::int32_t JSONSchemaConverter::GenerateAllOf(const AllOfSpec& spec, const std::string& rule_name) {
  return GenerateFromSpec(merge_all_of(spec.schemas, rule_name), rule_name);
}

std::int32_t JSONSchemaConverter::GenerateTypeArray(const TypeArraySpec& spec, const std::string& rule_name) {
  return GenerateAnyOf(AnyOfSpec{spec.options}, rule_name);
}

std::int32_t JSONSchemaConverter::ConvertRootRule() {
  auto spec = ParseSchema(root_, "root");
  auto root = builder_.ReserveRule("root");
  builder_.SetRuleBody(root, GenerateFromSpec(spec, "root"));
  return root;
}

Grammar JSONSchemaConverter::Convert() {
  AddBasicRules();
  auto grammar = builder_.Build(ConvertRootRule());
  if (!empty_reasons_.empty()) {
    // The check the compile makes, here where the reason is known.
    try {
      flatten(grammar);
    } catch (const FatalError& e) {
      if (std::string_view(e.what()).find("can match nothing") != std::string_view::npos) {
        throw CheckError("grammar: the grammar accepts no string: " + empty_reasons_.front());
      }
    }
  }
  return grammar;
}

Grammar json_schema_to_grammar(const std::string& schema, bool any_whitespace, std::optional<int> indent,
                               std::optional<std::pair<std::string, std::string>> separators,
                               bool strict_mode, std::optional<int> max_whitespace_cnt, bool any_order) {
  JSONSchemaSettings settings;
  settings.any_whitespace = any_whitespace;
  settings.indent = indent;
  settings.separators = std::move(separators);
  settings.strict_mode = strict_mode;
  settings.max_whitespace_cnt = max_whitespace_cnt;
  settings.any_order = any_order;
  auto converter = std::make_unique<JSONSchemaConverter>(parse_schema_json(schema), settings);
  const FreeOnExit later(converter, schema.size() >= kLargeText);
  return converter->Convert();
}

Grammar Grammar::FromJSONSchema(const std::string& schema, bool any_whitespace, std::optional<int> indent,
                                std::optional<std::pair<std::string, std::string>> separators,
                                bool strict_mode, std::optional<int> max_whitespace_cnt) {
  return json_schema_to_grammar(schema, any_whitespace, indent, std::move(separators), strict_mode,
                                max_whitespace_cnt);
}

}  // namespace vorn::grammar
