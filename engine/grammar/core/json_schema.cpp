#include "engine/grammar/core/json_schema.hpp"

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
#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/regex.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

// Keywords no grammar here can hold: refused in strict mode, ignored with a warning
// otherwise. ("uniqueItems": false and multipleOf are looked at where they apply.)
constexpr const char* kUnsupportedKeywords[] = {
    "contains", "minContains", "maxContains", "dependentSchemas", "dependentRequired", "if", "then", "else",
    "not", "unevaluatedItems"};

std::string format_double(double v) {
  char buf[64];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    std::snprintf(buf, sizeof buf, "%.f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

// Plain decimal digits of a number text, or empty when it has a fraction that is not zero.
std::string integer_digits(std::string s) {
  long exponent = 0;
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    exponent = std::strtol(s.c_str() + e + 1, nullptr, 10);
    s.resize(e);
  }
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    exponent -= static_cast<long>(s.size() - dot - 1);
    s.erase(dot, 1);
  }
  if (exponent > 400) return {};
  if (exponent >= 0) {
    s.append(static_cast<std::size_t>(exponent), '0');
  } else {
    for (long i = 0; i < -exponent; ++i) {
      if (s.empty() || s.back() != '0') return {};
      s.pop_back();
    }
  }
  auto nz = s.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  s.erase(0, nz);
  return (negative ? "-" : "") + s;
}

// Builds the document with the library's number model and refuses integer literals
// inside "const" or "enum" that the model would change.
class SchemaSax {
 public:
  Json result;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  bool number_float(double v, const std::string& raw) {
    bool integer_text = raw.find_first_of(".eE") == std::string::npos;
    if (integer_text && in_literal() && integer_digits(format_double(v)) != integer_digits(raw)) {
      fail_check_plain("integer literal loses precision in XGrammar: " + raw);
    }
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(v)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw CheckError(std::string("Failed to parse JSON: ") + e.what() + ". The JSON string is:" + *text_);
  }
  const std::string* text_ = nullptr;
  std::size_t placed() const { return placed_; }

 private:
  [[noreturn]] static void fail_check_plain(const std::string& m) { throw CheckError(m); }
  bool in_literal() const {
    for (const auto& k : keys_) {
      if (k == "const" || k == "enum") return true;
    }
    return key_ == "const" || key_ == "enum";
  }
  // An open object or array. Members are gathered apart and moved into the object when it
  // closes: the ordered map's members cannot move when it grows (their keys are const), so
  // growing it in place would copy every member read so far, however large.
  struct Frame {
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    // The object's own key index: the ordered map looks keys up one by one, which is
    // quadratic on objects of many members.
    std::unordered_map<std::string, std::size_t> index;
  };
  void place(Json v) {
    ++placed_;
    if (frames_.empty()) {
      result = std::move(v);
      return;
    }
    CompileBudget::check_current();
    auto& top = frames_.back();
    if (!top.object) {
      top.array.push_back(std::move(v));
      return;
    }
    // A repeated key keeps its place and takes the later value.
    auto [it, fresh] = top.index.emplace(key_, top.members.size());
    if (fresh) {
      top.members.emplace_back(key_, std::move(v));
    } else {
      top.members[it->second].second = std::move(v);
    }
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= 512) throw CheckError("grammar: JSON nesting deeper than 512 levels");
    bool in_object = !frames_.empty() && frames_.back().object;
    keys_.push_back(in_object ? key_ : std::string());
    frames_.emplace_back();
    frames_.back().object = object;
    if (!object) frames_.back().array = Json::array();
    return true;
  }
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
    if (!frame.object) {
      place(std::move(frame.array));
      return true;
    }
    Json object = Json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(*object.get_ptr<Json::object_t*>());
    members.reserve(frame.members.size());
    for (auto& [k, v] : frame.members) members.emplace_back(std::move(k), std::move(v));
    place(std::move(object));
    return true;
  }
  std::vector<Frame> frames_;
  std::size_t placed_ = 0;
  std::vector<std::string> keys_;
  std::string key_;
};

void dump_literal(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        dump_literal(x, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        dump_literal(v[i], out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

// The least 64-bit integer at or above `d` (above when exclusive); none when every
// 64-bit integer lies below it. Bounds past the 64-bit range on the open side clamp.
std::optional<std::int64_t> lowest_integer_from(double d, bool exclusive) {
  constexpr double kTwo63 = 9223372036854775808.0;
  double c = std::ceil(d);
  if (c >= kTwo63) return std::nullopt;
  if (c < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  auto x = static_cast<std::int64_t>(c);
  if (exclusive && c == d) {
    if (x == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    ++x;
  }
  return x;
}

// The greatest 64-bit integer at or below `d` (below when exclusive); none when every
// 64-bit integer lies above it.
std::optional<std::int64_t> highest_integer_to(double d, bool exclusive) {
  constexpr double kTwo63 = 9223372036854775808.0;
  double f = std::floor(d);
  if (f < -kTwo63) return std::nullopt;
  if (f >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  auto x = static_cast<std::int64_t>(f);
  if (exclusive && f == d) {
    if (x == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    --x;
  }
  return x;
}

SchemaSpecPtr make(SchemaSpec spec) { return std::make_shared<const SchemaSpec>(std::move(spec)); }

}  // namespace

std::string pointer_segment(const std::string& s) {
  std::string pct;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      pct += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      pct += s[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pct.size(); ++i) {
    if (pct[i] == '~' && i + 1 < pct.size() && (pct[i + 1] == '0' || pct[i + 1] == '1')) {
      out += pct[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += pct[i];
    }
  }
  return out;
}

Json parse_schema_json(const std::string& text) {
  SchemaSax sax;
  // A large document left half read by an error (the time cap) is freed off this thread.
  FreeOnExit<SchemaSax> later(sax, false);
  sax.text_ = &text;
  try {
    Json::sax_parse(text, &sax);
  } catch (...) {
    later.set_large(sax.placed() >= kLargeStructure);
    throw;
  }
  return std::move(sax.result);
}

std::string JSONSchemaConverter::ParseLiteral(const std::string& json_text) {
  std::string out;
  dump_literal(parse_schema_json(json_text), out);
  return out;
}

JSONSchemaConverter::JSONSchemaConverter(Json root, JSONSchemaSettings settings)
    : settings_(std::move(settings)), root_(std::move(root)) {}

std::optional<std::string> JSONSchemaConverter::FormatToRegex(const std::string& format) {
  // Calendar dates: month lengths, and 29 February only in leap years.
  // Calendar dates of years 0001 to 9999: month lengths, 29 February only in leap years.
  static constexpr const char* kDate =
      R"((([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-(0[13578]|1[02])-(0[1-9]|[12]\d|3[01])|([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-(0[469]|11)-(0[1-9]|[12]\d|30)|)"
      R"(([1-9]\d{3}|0[1-9]\d\d|00[1-9]\d|000[1-9])-02-(0[1-9]|1\d|2[0-8])|(\d\d(0[48]|[2468][048]|[13579][26])|([2468][048]|[13579][26]|0[48])00)-02-29))";
  static const std::map<std::string, std::string> kFormats{
      {"date", kDate},
      {"time", R"(([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?(Z|[+-]([01]\d|2[0-3]):[0-5]\d))"},
      {"date-time",
       std::string(kDate) + R"(T([01]\d|2[0-3]):[0-5]\d:([0-5]\d|60)(\.\d+)?(Z|[+-]([01]\d|2[0-3]):[0-5]\d))"},
      {"email", R"([A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)+)"},
      {"uuid", R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"},
      {"ipv4", R"(((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d))"},
      {"uri", R"([a-zA-Z][a-zA-Z0-9+.-]*:[^\x00-\x20\x7f"\\]+)"},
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
  const char* keyword = spec.max_length >= 0 ? "maxLength" : "minLength";
  if (settings_.strict_mode) {
    throw CheckError(std::string("grammar: ") + keyword + " beside this pattern or format is not supported");
  }
  Warn(std::string(keyword) + " beside a pattern or format is not enforced");
  return RegexToExpr(regex, options);
}

void JSONSchemaConverter::Unsupported(const std::string& keyword) {
  if (settings_.strict_mode) throw CheckError("grammar: keyword " + keyword + " is not supported");
  Warn("keyword " + keyword + " is ignored");
}

std::int64_t JSONSchemaConverter::integer_multiple(const Json& value) {
  if (!value.is_number() || !(value.get<double>() > 0)) throw CheckError("grammar: multipleOf must be a number above 0");
  double d = value.get<double>();
  // Every integer is a multiple of 1/n; other fractions, and divisors beyond the cap, have
  // no grammar here.
  if (d < 1 && std::floor(1 / d) == 1 / d) return 1;
  if (d != std::floor(d) || d > static_cast<double>(kMaxMultipleOf)) {
    Unsupported("multipleOf");
    return 1;
  }
  return static_cast<std::int64_t>(d);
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

std::int32_t JSONSchemaConverter::digits_range(const std::string& sa, const std::string& sz) {
  auto& b = builder_;
  // Same-length digit strings from lo to hi, digit by digit.
  auto same_length = [&](auto&& self, const std::string& a, const std::string& z) -> std::int32_t {
    if (a.empty()) return b.AddEmpty();
    auto rest = a.size() - 1;
    auto any_digits = [&] { return b.AddRepeat(b.AddCharClass({{'0', '9'}}), static_cast<std::int32_t>(rest), static_cast<std::int32_t>(rest)); };
    if (a[0] == z[0]) return Seq({Str(std::string(1, a[0])), self(self, a.substr(1), z.substr(1))});
    if (a.find_first_not_of('0', 1) == std::string::npos && z.find_first_not_of('9', 1) == std::string::npos) {
      return Seq({b.AddCharClass({{static_cast<std::uint32_t>(a[0]), static_cast<std::uint32_t>(z[0])}}), any_digits()});
    }
    std::vector<std::int32_t> alts;
    alts.push_back(Seq({Str(std::string(1, a[0])), self(self, a.substr(1), std::string(rest, '9'))}));
    if (z[0] - a[0] > 1) {
      alts.push_back(Seq({b.AddCharClass({{static_cast<std::uint32_t>(a[0] + 1), static_cast<std::uint32_t>(z[0] - 1)}}), any_digits()}));
    }
    alts.push_back(Seq({Str(std::string(1, z[0])), self(self, std::string(rest, '0'), z.substr(1))}));
    return Choice(std::move(alts));
  };
  std::vector<std::int32_t> alts;
  for (auto len = sa.size(); len <= sz.size(); ++len) {
    std::string from = len == sa.size() ? sa : "1" + std::string(len - 1, '0');
    std::string to = len == sz.size() ? sz : std::string(len, '9');
    alts.push_back(same_length(same_length, from, to));
  }
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::integer_range(std::int64_t lo, std::int64_t hi) {
  if (lo > hi) return Choice({});
  auto positive = [&](std::uint64_t a, std::uint64_t z) { return digits_range(std::to_string(a), std::to_string(z)); };
  std::vector<std::int32_t> parts;
  if (lo < 0) {
    auto top = hi < 0 ? hi : -1;
    auto mag_lo = static_cast<std::uint64_t>(-(top + 1)) + 1;
    auto mag_hi = static_cast<std::uint64_t>(-(lo + 1)) + 1;
    parts.push_back(Seq({Str("-"), positive(mag_lo, mag_hi)}));
  }
  if (hi >= 0) parts.push_back(positive(static_cast<std::uint64_t>(lo < 0 ? 0 : lo), static_cast<std::uint64_t>(hi)));
  return parts.size() == 1 ? parts[0] : Choice(std::move(parts));
}

std::int32_t JSONSchemaConverter::integer_multiples(const IntegerSpec& spec) {
  const std::int64_t k = spec.multiple_of;
  const auto lo = spec.minimum, hi = spec.maximum;
  if (lo && hi) {
    if (*lo > *hi) return Choice({});
    // A range of few multiples: each one written out.
    __int128 q = *lo / k;
    if (q * k < *lo) ++q;
    const __int128 first = q * k;
    const __int128 count = first > *hi ? 0 : (static_cast<__int128>(*hi) - first) / k + 1;
    if (count <= kMaxListedMultiples) {
      std::vector<std::int32_t> alts;
      for (__int128 v = first; v <= *hi; v += k) alts.push_back(Str(std::to_string(static_cast<std::int64_t>(v))));
      return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
    }
  }
  // Otherwise bounds may only pick signs: a lower bound above -k leaves no negative
  // multiple, one above 0 not even 0 (likewise upper bounds).
  if ((lo && (*lo <= -k || *lo > k)) || (hi && (*hi >= k || *hi < -k))) {
    Unsupported("multipleOf");
    return GenerateInteger(IntegerSpec{lo, hi, 1}, "");
  }
  const bool negative = !lo, positive = !hi, zero = (!lo || *lo <= 0) && (!hi || *hi >= 0);
  // The digits as an automaton of remainders: after digits of value v the rule for v mod k.
  auto& b = builder_;
  std::vector<std::int32_t> rest(static_cast<std::size_t>(k));
  for (auto& r : rest) r = b.ReserveRule("multiple_of_" + std::to_string(k));
  auto digits_to = [&](std::int64_t r, int first_digit) {
    std::map<std::int64_t, std::vector<CharRange>> by_target;
    for (int d = first_digit; d <= 9; ++d) {
      auto c = static_cast<std::uint32_t>('0' + d);
      by_target[(10 * r + d) % k].push_back({c, c});
    }
    std::vector<std::int32_t> alts;
    for (auto& [t, ranges] : by_target) {
      alts.push_back(Seq({b.AddCharClass(std::move(ranges)), Ref(rest[static_cast<std::size_t>(t)])}));
    }
    return alts;
  };
  for (std::int64_t r = 0; r < k; ++r) {
    CompileBudget::check_current();
    auto alts = digits_to(r, 0);
    if (r == 0) alts.push_back(b.AddEmpty());
    b.SetRuleBody(rest[static_cast<std::size_t>(r)], Choice(std::move(alts)));
  }
  auto multiples = Choice(digits_to(0, 1));  // positive: no leading zero
  std::vector<std::int32_t> alts;
  if (zero) alts.push_back(Str("0"));
  if (positive) alts.push_back(multiples);
  if (negative) alts.push_back(Seq({Str("-"), multiples}));
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::GenerateInteger(const IntegerSpec& spec, const std::string&) {
  if (spec.multiple_of > 1) return integer_multiples(spec);
  if (!spec.minimum && !spec.maximum) return Ref(BasicRule("basic_integer"));
  return integer_range(spec.minimum.value_or(std::numeric_limits<std::int64_t>::min()),
                       spec.maximum.value_or(std::numeric_limits<std::int64_t>::max()));
}

namespace {

// A non-negative finite double as the digits of its shortest round-trip decimal form:
// the integer part without leading zeros ("0" for none) and the fraction without
// trailing zeros.
struct Decimal {
  std::string whole;
  std::string fraction;
};

Decimal decimal_of(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string text(buf, ec == std::errc() ? end : buf);
  auto e = text.find('e');
  long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // value = 0.digits * 10^(exponent + 1)
  long point = exponent + 1;
  Decimal d;
  if (point <= 0) {
    d.whole = "0";
    d.fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    d.whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    d.whole = digits.substr(0, static_cast<std::size_t>(point));
    d.fraction = digits.substr(static_cast<std::size_t>(point));
  }
  auto nz = d.whole.find_first_not_of('0');
  d.whole = nz == std::string::npos ? "0" : d.whole.substr(nz);
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  return d;
}

// Digit strings without leading zeros as numbers.
int compare_digits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string add_one(std::string s) {
  for (auto i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return s;
    }
    s[i] = '0';
  }
  return "1" + s;
}

std::string sub_one(std::string s) {  // s > 0
  for (auto i = s.size(); i-- > 0;) {
    if (s[i] != '0') {
      --s[i];
      break;
    }
    s[i] = '9';
  }
  auto nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

}  // namespace

std::int32_t JSONSchemaConverter::fraction_range(const std::string& lo, const std::string& hi, bool lo_tight,
                                                 bool hi_tight) {
  auto& b = builder_;
  auto digit = [&](char from, char to) { return b.AddCharClass({{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)}}); };
  // Rules per (digit index, tight to lo, tight to hi): "rest" may end there, "more" takes
  // at least one digit. Past the end of a bound its digits are zeros; lo is met there.
  std::map<std::tuple<std::size_t, bool, bool>, std::pair<std::int32_t, std::int32_t>> rules;
  auto rule_of = [&](auto&& self, std::size_t i, bool lt, bool ht, bool more) -> std::int32_t {
    if (lt && i >= lo.size()) lt = false;
    if (!lt && !ht) return b.AddRepeat(digit('0', '9'), more ? 1 : 0, -1);
    i = std::min(i, std::max(lo.size(), hi.size()));
    auto key = std::make_tuple(i, lt, ht);
    auto found = rules.find(key);
    if (found == rules.end()) {
      auto r_more = builder_.ReserveRule("number_fraction");
      auto r_rest = builder_.ReserveRule("number_fraction");
      found = rules.emplace(key, std::make_pair(r_more, r_rest)).first;
      char la = lt ? lo[i] : '0';
      char hb = ht ? (i < hi.size() ? hi[i] : '0') : '9';
      std::vector<std::int32_t> alts;
      if (la <= hb) {
        if (la == hb) {
          alts.push_back(Seq({Str(std::string(1, la)), self(self, i + 1, lt, ht, false)}));
        } else {
          alts.push_back(Seq({Str(std::string(1, la)), self(self, i + 1, lt, false, false)}));
          if (hb - la > 1) alts.push_back(Seq({digit(static_cast<char>(la + 1), static_cast<char>(hb - 1)), b.AddRepeat(digit('0', '9'), 0, -1)}));
          alts.push_back(Seq({Str(std::string(1, hb)), self(self, i + 1, false, ht, false)}));
        }
      }
      builder_.SetRuleBody(r_more, Choice(alts));
      builder_.SetRuleBody(r_rest, lt ? Choice({Ref(r_more)}) : Choice({b.AddEmpty(), Ref(r_more)}));
    }
    return Ref(more ? found->second.first : found->second.second);
  };
  // The fraction part: none (when lo is met without one) or "." and at least one digit.
  std::vector<std::int32_t> alts;
  if (!lo_tight || lo.empty()) alts.push_back(b.AddEmpty());
  alts.push_back(Seq({Str("."), rule_of(rule_of, 0, lo_tight, hi_tight, true)}));
  return Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::magnitude_range(double lo, std::optional<double> hi) {
  auto& b = builder_;
  auto a = decimal_of(lo);
  auto free_fraction = [&] { return b.AddRepeat(Seq({Str("."), b.AddRepeat(b.AddCharClass({{'0', '9'}}), 1, -1)}), 0, 1); };
  std::vector<std::int32_t> alts;
  if (hi) {
    auto z = decimal_of(*hi);
    if (a.whole == z.whole) return Seq({Str(a.whole), fraction_range(a.fraction, z.fraction, true, true)});
    alts.push_back(Seq({Str(a.whole), fraction_range(a.fraction, "", true, false)}));
    auto from = add_one(a.whole);
    if (compare_digits(from, z.whole) < 0) alts.push_back(Seq({digits_range(from, sub_one(z.whole)), free_fraction()}));
    alts.push_back(Seq({Str(z.whole), fraction_range("", z.fraction, false, true)}));
  } else {
    alts.push_back(Seq({Str(a.whole), fraction_range(a.fraction, "", true, false)}));
    auto from = add_one(a.whole);
    alts.push_back(Seq({digits_range(from, std::string(from.size(), '9')), free_fraction()}));
    alts.push_back(Seq({b.AddCharClass({{'1', '9'}}), b.AddRepeat(b.AddCharClass({{'0', '9'}}), static_cast<std::int32_t>(from.size()), -1),
                        free_fraction()}));
  }
  return Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::GenerateNumber(const NumberSpec& spec, const std::string&) {
  if (spec.multiple_of > 1) Unsupported("multipleOf");
  if (!spec.minimum && !spec.maximum) return Ref(BasicRule("basic_number"));
  // A bound is met by the texts whose exact value is within the shortest decimal that
  // reads back as the bound (or as its neighbour toward the inside, when exclusive): any
  // such text reads back within the bound, since rounding keeps order.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double lo = -kInf, hi = kInf;
  if (spec.minimum) lo = spec.exclusive_minimum ? std::nextafter(*spec.minimum, kInf) : *spec.minimum;
  if (spec.maximum) hi = spec.exclusive_maximum ? std::nextafter(*spec.maximum, -kInf) : *spec.maximum;
  if (std::isnan(lo) || std::isnan(hi) || lo > hi || lo == kInf || hi == -kInf) return Choice({});
  std::vector<std::int32_t> parts;
  // Non-negative texts, then "-" and a magnitude ("-0" is zero).
  if (hi >= 0) parts.push_back(magnitude_range(lo > 0 ? lo : 0.0, hi == kInf ? std::nullopt : std::optional<double>(hi)));
  if (lo <= 0) {
    parts.push_back(Seq({Str("-"), magnitude_range(hi < 0 ? -hi : 0.0, lo == -kInf ? std::nullopt : std::optional<double>(-lo))}));
  }
  return parts.size() == 1 ? parts[0] : Choice(std::move(parts));
}

std::int32_t JSONSchemaConverter::GenerateString(const StringSpec& spec, const std::string&) {
  std::optional<std::string> regex;
  if (spec.format) regex = FormatToRegex(*spec.format);
  if (!regex && spec.pattern) regex = spec.pattern;
  if (regex) return Seq({Str("\""), PatternWithLength(*regex, spec, {RegexText::JsonStringContent, {}}), Str("\"")});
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

std::int32_t JSONSchemaConverter::GenerateConst(const ConstSpec& spec, const std::string&) {
  return Str(ParseLiteral(spec.json_value));
}

std::int32_t JSONSchemaConverter::GenerateEnum(const EnumSpec& spec, const std::string&) {
  std::vector<std::int32_t> alts;
  for (const auto& v : spec.json_values) alts.push_back(Str(ParseLiteral(v)));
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

namespace {

std::string all_of_key(const std::vector<SchemaSpecPtr>& parts) {
  std::string key = "allOf[";
  for (const auto& p : parts) {
    if (p->cache_key.empty()) return "";
    key += p->cache_key + ",";
  }
  return key + "]";
}

SchemaSpecPtr all_of(std::vector<SchemaSpecPtr> parts, const std::string& hint) {
  if (parts.size() == 1) return parts[0];
  SchemaSpec out;
  out.cache_key = all_of_key(parts);
  out.rule_name_hint = hint;
  out.spec = AllOfSpec{std::move(parts)};
  return make(std::move(out));
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Whether a literal (JSON text) satisfies a schema of a plain kind; CheckError where that
// cannot be decided here.
bool literal_fits(const std::string& text, const SchemaSpec& schema) {
  auto v = parse_schema_json(text);
  switch (schema.kind()) {
    case SchemaKind::Integer: {
      if (!v.is_number_integer()) return false;
      const auto& s = std::get<IntegerSpec>(schema.spec);
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return !s.maximum && v.get<std::uint64_t>() % static_cast<std::uint64_t>(s.multiple_of) == 0;
      }
      auto x = v.get<std::int64_t>();
      return (!s.minimum || x >= *s.minimum) && (!s.maximum || x <= *s.maximum) && x % s.multiple_of == 0;
    }
    case SchemaKind::Number: {
      if (!v.is_number()) return false;
      const auto& s = std::get<NumberSpec>(schema.spec);
      auto x = v.get<double>();
      if (s.multiple_of > 1 && std::fmod(x, static_cast<double>(s.multiple_of)) != 0) return false;
      if (s.minimum && (s.exclusive_minimum ? x <= *s.minimum : x < *s.minimum)) return false;
      return !(s.maximum && (s.exclusive_maximum ? x >= *s.maximum : x > *s.maximum));
    }
    case SchemaKind::String: {
      if (!v.is_string()) return false;
      const auto& s = std::get<StringSpec>(schema.spec);
      if (s.pattern || s.format) throw CheckError("grammar: allOf cannot check a literal against a string pattern or format");
      auto n = static_cast<std::int64_t>(code_points(v.get<std::string>()));
      return n >= s.min_length && (s.max_length < 0 || n <= s.max_length);
    }
    case SchemaKind::Boolean: return v.is_boolean();
    case SchemaKind::Null: return v.is_null();
    case SchemaKind::Array:
      if (!v.is_array()) return false;
      throw CheckError("grammar: allOf cannot check an array literal against an array schema");
    case SchemaKind::Object:
      if (!v.is_object()) return false;
      throw CheckError("grammar: allOf cannot check an object literal against an object schema");
    default: return false;
  }
}

}  // namespace

SchemaSpecPtr JSONSchemaConverter::merge_all_of(const std::vector<SchemaSpecPtr>& input, const std::string& hint) {
  // Flatten: references followed, nested allOf expanded, schemas that allow anything dropped.
  std::vector<SchemaSpecPtr> parts;
  int refs = 0;
  auto add = [&](auto&& self, const SchemaSpecPtr& p) -> void {
    switch (p->kind()) {
      case SchemaKind::Any: return;
      case SchemaKind::Ref:
        if (++refs > kMaxRefDepth) {
          throw CheckError("grammar: reference chain cap of " + std::to_string(kMaxRefDepth) + " reached");
        }
        self(self, ResolveRef(std::get<RefSpec>(p->spec).uri, hint));
        return;
      case SchemaKind::AllOf:
        for (const auto& q : std::get<AllOfSpec>(p->spec).schemas) self(self, q);
        return;
      default: parts.push_back(p);
    }
  };
  for (const auto& p : input) add(add, p);
  if (parts.empty()) return make(SchemaSpec{AnySpec{}, "{}", hint});
  if (parts.size() == 1) return parts[0];
  // A union is distributed over the other parts.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::vector<SchemaSpecPtr>* options = nullptr;
    if (const auto* a = std::get_if<AnyOfSpec>(&parts[i]->spec)) options = &a->options;
    if (const auto* o = std::get_if<OneOfSpec>(&parts[i]->spec)) options = &o->options;
    if (const auto* t = std::get_if<TypeArraySpec>(&parts[i]->spec)) options = &t->options;
    if (options == nullptr) continue;
    std::size_t cases = options->size();
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      std::size_t n = 1;
      if (const auto* a = std::get_if<AnyOfSpec>(&parts[j]->spec)) n = a->options.size();
      if (const auto* o = std::get_if<OneOfSpec>(&parts[j]->spec)) n = o->options.size();
      if (const auto* t = std::get_if<TypeArraySpec>(&parts[j]->spec)) n = t->options.size();
      cases *= std::max<std::size_t>(n, 1);
      if (cases > kMaxAllOfCases) break;
    }
    if (cases > kMaxAllOfCases) {
      throw CheckError("grammar: allOf over unions gives more than " + std::to_string(kMaxAllOfCases) + " cases");
    }
    AnyOfSpec out;
    for (const auto& option : *options) {
      auto rest = parts;
      rest[i] = option;
      out.options.push_back(all_of(std::move(rest), hint));
    }
    SchemaSpec merged;
    merged.cache_key = all_of_key(parts);
    merged.rule_name_hint = hint;
    merged.spec = std::move(out);
    return make(std::move(merged));
  }
  // Literals: those that every other part accepts.
  std::optional<std::vector<std::string>> literals;
  std::vector<SchemaSpecPtr> plain;
  for (const auto& p : parts) {
    std::vector<std::string> values;
    if (const auto* c = std::get_if<ConstSpec>(&p->spec)) {
      values.push_back(c->json_value);
    } else if (const auto* e = std::get_if<EnumSpec>(&p->spec)) {
      values = e->json_values;
    } else {
      plain.push_back(p);
      continue;
    }
    if (!literals) {
      literals = std::move(values);
    } else {
      std::vector<std::string> kept;
      for (const auto& v : *literals) {
        auto canonical = ParseLiteral(v);
        if (std::any_of(values.begin(), values.end(), [&](const std::string& w) { return ParseLiteral(w) == canonical; })) {
          kept.push_back(v);
        }
      }
      literals = std::move(kept);
    }
  }
  SchemaSpec out;
  out.cache_key = all_of_key(parts);
  out.rule_name_hint = hint;
  if (literals) {
    EnumSpec e;
    for (const auto& v : *literals) {
      if (std::all_of(plain.begin(), plain.end(), [&](const SchemaSpecPtr& p) { return literal_fits(v, *p); })) {
        e.json_values.push_back(v);
      }
    }
    out.spec = std::move(e);
    return make(std::move(out));
  }
  // Plain kinds: integers and numbers merge into integers; other mixtures match nothing.
  auto kind = plain[0]->kind();
  bool numeric = true;
  for (const auto& p : plain) {
    numeric = numeric && (p->kind() == SchemaKind::Integer || p->kind() == SchemaKind::Number);
    if (p->kind() == SchemaKind::Integer) kind = SchemaKind::Integer;
  }
  for (const auto& p : plain) {
    if (p->kind() != kind && !(numeric && kind == SchemaKind::Integer)) {
      out.spec = AnyOfSpec{};  // no value has two types
      return make(std::move(out));
    }
  }
  switch (kind) {
    case SchemaKind::Integer: {
      IntegerSpec m;
      auto lower = [&](std::int64_t x) { if (!m.minimum || x > *m.minimum) m.minimum = x; };
      auto upper = [&](std::int64_t x) { if (!m.maximum || x < *m.maximum) m.maximum = x; };
      for (const auto& p : plain) {
        if (const auto* i = std::get_if<IntegerSpec>(&p->spec)) {
          if (i->minimum) lower(*i->minimum);
          if (i->maximum) upper(*i->maximum);
          m.multiple_of = std::lcm(m.multiple_of, i->multiple_of);
        } else {
          const auto& n = std::get<NumberSpec>(p->spec);
          m.multiple_of = std::lcm(m.multiple_of, n.multiple_of);
          // No 64-bit integer meets a bound beyond the range: an empty range.
          if (n.minimum) {
            if (auto x = lowest_integer_from(*n.minimum, n.exclusive_minimum)) {
              lower(*x);
            } else {
              lower(1);
              upper(0);
            }
          }
          if (n.maximum) {
            if (auto x = highest_integer_to(*n.maximum, n.exclusive_maximum)) {
              upper(*x);
            } else {
              lower(1);
              upper(0);
            }
          }
        }
      }
      if (m.multiple_of > kMaxMultipleOf) {
        Unsupported("multipleOf");
        m.multiple_of = 1;
      }
      out.spec = m;
      break;
    }
    case SchemaKind::Number: {
      NumberSpec m;
      for (const auto& p : plain) {
        const auto& n = std::get<NumberSpec>(p->spec);
        if (n.minimum && (!m.minimum || *n.minimum > *m.minimum || (*n.minimum == *m.minimum && n.exclusive_minimum))) {
          m.minimum = n.minimum;
          m.exclusive_minimum = n.exclusive_minimum;
        }
        if (n.maximum && (!m.maximum || *n.maximum < *m.maximum || (*n.maximum == *m.maximum && n.exclusive_maximum))) {
          m.maximum = n.maximum;
          m.exclusive_maximum = n.exclusive_maximum;
        }
        m.multiple_of = std::lcm(m.multiple_of, n.multiple_of);
      }
      out.spec = m;
      break;
    }
    case SchemaKind::String: {
      StringSpec m;
      for (const auto& p : plain) {
        const auto& s = std::get<StringSpec>(p->spec);
        if (s.pattern || s.format) {
          if (m.pattern || m.format) throw CheckError("grammar: allOf cannot merge two string patterns or formats");
          m.pattern = s.pattern;
          m.format = s.format;
        }
        m.min_length = std::max(m.min_length, s.min_length);
        if (s.max_length >= 0 && (m.max_length < 0 || s.max_length < m.max_length)) m.max_length = s.max_length;
      }
      if ((m.pattern || m.format) && (m.min_length > 0 || m.max_length >= 0)) {
        throw CheckError("grammar: allOf cannot merge a string pattern or format with length bounds");
      }
      out.spec = m;
      break;
    }
    case SchemaKind::Array: {
      ArraySpec m;
      std::vector<SchemaSpecPtr> additional;
      for (const auto& p : plain) {
        const auto& a = std::get<ArraySpec>(p->spec);
        if (!a.prefix_items.empty()) {
          if (!m.prefix_items.empty() && m.prefix_items.size() != a.prefix_items.size()) {
            throw CheckError("grammar: allOf cannot merge prefixItems of different lengths");
          }
          if (m.prefix_items.empty()) {
            m.prefix_items = a.prefix_items;
          } else {
            for (std::size_t i = 0; i < a.prefix_items.size(); ++i) {
              m.prefix_items[i] = all_of({m.prefix_items[i], a.prefix_items[i]}, hint + "_item_" + std::to_string(i));
            }
          }
        }
        m.allow_additional_items = m.allow_additional_items && a.allow_additional_items;
        if (a.additional_items) additional.push_back(a.additional_items);
        m.min_items = std::max(m.min_items, a.min_items);
        if (a.max_items >= 0 && (m.max_items < 0 || a.max_items < m.max_items)) m.max_items = a.max_items;
      }
      if (!additional.empty()) m.additional_items = all_of(std::move(additional), hint + "_items");
      out.spec = std::move(m);
      break;
    }
    case SchemaKind::Object: {
      ObjectSpec m;
      std::vector<const ObjectSpec*> objects;
      for (const auto& p : plain) objects.push_back(&std::get<ObjectSpec>(p->spec));
      std::vector<std::string> names;
      for (const auto* o : objects) {
        for (const auto& prop : o->properties) {
          if (std::find(names.begin(), names.end(), prop.name) == names.end()) names.push_back(prop.name);
        }
        for (const auto& r : o->required) {
          if (std::find(m.required.begin(), m.required.end(), r) == m.required.end()) m.required.push_back(r);
        }
      }
      // A member is allowed unless a schema that does not declare it forbids other members.
      auto forbids = [&](const ObjectSpec* o) {
        return !o->allow_additional_properties && (o->additional_properties_given || !settings_.strict_mode);
      };
      for (const auto& name : names) {
        std::vector<SchemaSpecPtr> schemas;
        bool forbidden = false;
        for (const auto* o : objects) {
          auto it = std::find_if(o->properties.begin(), o->properties.end(), [&](const auto& q) { return q.name == name; });
          if (it != o->properties.end()) {
            schemas.push_back(it->schema);
          } else if (forbids(o)) {
            forbidden = true;
          } else if (o->additional_properties_schema) {
            schemas.push_back(o->additional_properties_schema);
          }
        }
        if (forbidden) continue;  // a required member left out makes the object impossible
        m.properties.push_back({name, schemas.empty() ? make(SchemaSpec{AnySpec{}, "{}", hint})
                                                      : all_of(std::move(schemas), hint + "_" + name)});
      }
      bool any_forbids = std::any_of(objects.begin(), objects.end(), forbids);
      bool any_allows = std::any_of(objects.begin(), objects.end(), [](const ObjectSpec* o) {
        return o->additional_properties_given && o->allow_additional_properties;
      });
      m.allow_additional_properties = !any_forbids && (any_allows || !settings_.strict_mode);
      for (const auto* o : objects) {
        m.min_properties = std::max(m.min_properties, o->min_properties);
        if (o->max_properties >= 0 && (m.max_properties < 0 || o->max_properties < m.max_properties)) {
          m.max_properties = o->max_properties;
        }
        m.pattern_properties.insert(m.pattern_properties.end(), o->pattern_properties.begin(), o->pattern_properties.end());
        if (o->property_names) m.property_names = o->property_names;
      }
      m.additional_properties_given = true;
      std::vector<SchemaSpecPtr> additional;
      for (const auto* o : objects) {
        if (o->additional_properties_schema) additional.push_back(o->additional_properties_schema);
      }
      if (m.allow_additional_properties && !additional.empty()) {
        m.additional_properties_schema = all_of(std::move(additional), hint + "_addl");
      }
      out.spec = std::move(m);
      break;
    }
    default:
      // Booleans and nulls carry no constraints.
      return plain[0];
  }
  return make(std::move(out));
}

std::int32_t JSONSchemaConverter::GenerateTypeArray(const TypeArraySpec& spec, const std::string& rule_name) {
  return GenerateAnyOf(AnyOfSpec{spec.options}, rule_name);
}

std::int32_t JSONSchemaConverter::FormatPropertyKey(const std::string& key) {
  return Str(Json(key).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::int32_t JSONSchemaConverter::FormatProperty(const std::string& key, std::int32_t value_rule,
                                                 const std::string&, std::int64_t, const SchemaSpecPtr&) {
  return Seq({FormatPropertyKey(key), key_separator(), Ref(value_rule)});
}

std::int32_t JSONSchemaConverter::FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                                      const std::string&, const std::string&, const SchemaSpecPtr&) {
  return Seq({key_expr, key_separator(), Ref(value_rule)});
}

std::string JSONSchemaConverter::GetKeyPattern() { return "basic_string"; }

std::int32_t JSONSchemaConverter::GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                                         const std::string& rule_name) {
  if (declared.empty() || GetKeyPattern() != "basic_string") return Ref(BasicRule(GetKeyPattern()));
  // A trie of the declared names by code point: while the key follows a name it goes from
  // node to node and may not close at a name's end; a character (or simple escape) that
  // leaves the trie goes on as any string. \u escapes are not taken inside the trie.
  struct Node {
    std::map<std::uint32_t, std::size_t> next;
    bool end = false;
  };
  std::vector<Node> nodes(1);
  for (const auto& name : declared) {
    std::size_t cur = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
      std::uint32_t cp = 0;
      auto n = decode_utf8(rest, cp);
      if (n == 0) return Ref(BasicRule(GetKeyPattern()));  // not UTF-8: no such key can be written
      rest.remove_prefix(n);
      auto it = nodes[cur].next.find(cp);
      if (it == nodes[cur].next.end()) {
        nodes.push_back({});
        it = nodes[cur].next.emplace(cp, nodes.size() - 1).first;
      }
      cur = it->second;
    }
    nodes[cur].end = true;
  }
  static constexpr std::pair<char, std::uint32_t> kEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', 8},
                                                                {'f', 12}, {'n', 10}, {'r', 13}, {'t', 9}};
  auto& b = builder_;
  std::vector<std::int32_t> rules;
  for (std::size_t i = 0; i < nodes.size(); ++i) rules.push_back(b.ReserveRule(rule_name + "_other_key"));
  auto rest = BasicRule("basic_string_sub");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    std::vector<std::int32_t> alts;
    if (!node.end) alts.push_back(Str("\""));
    std::vector<CharRange> taken{{0, 0x1F}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& [cp, child] : node.next) {
      if (cp >= 0x20 && cp != '"' && cp != '\\') {
        std::string bytes;
        append_utf8(bytes, cp);
        alts.push_back(Seq({Str(bytes), Ref(rules[child])}));
        taken.push_back({cp, cp});
      }
    }
    alts.push_back(Seq({b.AddCharClass(taken, true), Ref(rest)}));
    for (const auto& [letter, cp] : kEscapes) {
      auto child = node.next.find(cp);
      std::string escape{'\\', letter};
      alts.push_back(Seq({Str(escape), Ref(child != node.next.end() ? rules[child->second] : rest)}));
    }
    b.SetRuleBody(rules[i], Choice(std::move(alts)));
  }
  return Seq({Str("\""), Ref(rules[0])});
}

std::string JSONSchemaConverter::GetBasicAnyRuleName() { return "basic_any"; }

std::int32_t JSONSchemaConverter::NextSeparator(bool) { return item_separator(); }

std::int32_t JSONSchemaConverter::GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                                 bool need_braces) {
  auto& b = builder_;
  if (!spec.pattern_properties.empty()) Unsupported("patternProperties");
  if (spec.property_names) Unsupported("propertyNames");
  if (need_braces) ++depth_;
  auto value_schema = spec.additional_properties_schema ? spec.additional_properties_schema
                                                        : make(SchemaSpec{AnySpec{}, "{}", "any"});
  // Sets of names: objects may declare many thousands of members.
  const std::unordered_set<std::string> required_names(spec.required.begin(), spec.required.end());
  std::unordered_set<std::string> declared_names;
  for (const auto& p : spec.properties) declared_names.insert(p.name);
  // A required member that is not declared is one more declared member with the schema of
  // other members (when other members are allowed; otherwise the object is impossible).
  auto properties = spec.properties;
  bool impossible = false;
  for (const auto& r : spec.required) {
    if (declared_names.count(r) != 0) continue;
    if (!spec.allow_additional_properties) {
      impossible = true;
    } else {
      properties.push_back({r, value_schema});
      declared_names.insert(r);
    }
  }
  auto n = properties.size();
  std::vector<std::int32_t> props;
  std::vector<bool> required;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = properties[i];
    auto value = CreateRule(p.schema, rule_name + "_prop_" + std::to_string(i));
    props.push_back(FormatProperty(p.name, value, rule_name, static_cast<std::int64_t>(i), p.schema));
    required.push_back(required_names.count(p.name) != 0);
  }
  std::optional<std::int32_t> other;
  if (spec.allow_additional_properties) {
    std::vector<std::string> names;
    for (const auto& p : properties) names.push_back(p.name);
    auto value = CreateRule(value_schema, rule_name + "_addl");
    other = FormatOtherProperty(GetKeyPatternExcluding(names, rule_name), value, rule_name, "addl", value_schema);
  }
  const bool counted = spec.min_properties > 0 || spec.max_properties >= 0;
  if (counted && (settings_.any_order || n > kMaxCountedMembers)) {
    Unsupported(spec.max_properties >= 0 ? "maxProperties" : "minProperties");
  } else if (counted && !impossible) {
    auto body = counted_members(props, required, other, spec.min_properties, spec.max_properties, rule_name);
    if (!need_braces) return body;
    auto object = Seq({open("{"), body, close("}")});
    --depth_;
    return object;
  }
  if (settings_.any_order && !impossible) {
    // Members in any order: one member set, the members used so far part of the parser's
    // state.
    if (props.size() > kMaxSetMembers) {
      throw CheckError("grammar: an object in any order takes at most " + std::to_string(kMaxSetMembers) +
                       " declared members");
    }
    auto body = b.AddMemberSet(props, required, NextSeparator(false), other ? *other : -1);
    if (!need_braces) return body;
    auto object = Seq({open("{"), body, close("}")});
    --depth_;
    return object;
  }
  // T[i]: members from i on after at least one member; F[i]: the same before any member.
  auto tail = b.ReserveRule(rule_name + "_tail_" + std::to_string(n));
  auto first = b.ReserveRule(rule_name + "_first_" + std::to_string(n));
  if (other) {
    b.SetRuleBody(tail, b.AddRepeat(Seq({NextSeparator(false), *other}), 0, -1));
    b.SetRuleBody(first, Choice({Seq({*other, Ref(tail)}), b.AddEmpty()}));
  } else {
    b.SetRuleBody(tail, b.AddEmpty());
    b.SetRuleBody(first, b.AddEmpty());
  }
  for (std::size_t k = n; k-- > 0;) {
    auto t = b.ReserveRule(rule_name + "_tail_" + std::to_string(k));
    auto f = b.ReserveRule(rule_name + "_first_" + std::to_string(k));
    std::vector<std::int32_t> ta{Seq({NextSeparator(false), props[k], Ref(tail)})};
    std::vector<std::int32_t> fa{Seq({props[k], Ref(tail)})};
    if (!required[k]) {
      ta.push_back(Ref(tail));
      fa.push_back(Ref(first));
    }
    b.SetRuleBody(t, Choice(std::move(ta)));
    b.SetRuleBody(f, Choice(std::move(fa)));
    tail = t;
    first = f;
  }
  std::int32_t body = impossible ? Choice({}) : Ref(first);
  if (!need_braces) return body;
  auto object = Seq({open("{"), body, close("}")});
  --depth_;
  return object;
}

std::int32_t JSONSchemaConverter::counted_members(const std::vector<std::int32_t>& props, const std::vector<bool>& required,
                                                  std::optional<std::int32_t> other, std::int64_t min, std::int64_t max,
                                                  const std::string& rule_name) {
  auto& b = builder_;
  const auto n = static_cast<std::int64_t>(props.size());
  // Other members once `count` members stand: (separator, member) repeated to the bounds.
  auto others_after = [&](std::int64_t count) {
    auto lo = std::max<std::int64_t>(min - count, 0);
    auto hi = max < 0 ? -1 : max - count;
    if (hi >= 0 && hi < lo) return Choice({});
    if (!other) return lo == 0 ? b.AddEmpty() : Choice({});
    return b.AddRepeat(Seq({NextSeparator(false), *other}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
  };
  // tail[c]: members from k on after c members (c >= 1); first: from k on before any.
  std::vector<std::int32_t> tail(static_cast<std::size_t>(n) + 1);
  for (std::int64_t c = 1; c <= n; ++c) tail[static_cast<std::size_t>(c)] = b.AddRule(rule_name + "_tail", others_after(c));
  std::vector<std::int32_t> others_first;
  if (other && max != 0) others_first.push_back(Seq({*other, others_after(1)}));
  if (min == 0) others_first.push_back(b.AddEmpty());
  auto first = b.AddRule(rule_name + "_first", Choice(std::move(others_first)));
  for (auto k = n; k-- > 0;) {
    CompileBudget::check_current();
    std::vector<std::int32_t> next(static_cast<std::size_t>(n) + 1, -1);
    const auto prop = props[static_cast<std::size_t>(k)];
    const bool optional = !required[static_cast<std::size_t>(k)];
    // After member k the count is c + 1; at most k members stand before it.
    for (std::int64_t c = 1; c <= k; ++c) {
      std::vector<std::int32_t> alts;
      if (max < 0 || c + 1 <= max) alts.push_back(Seq({NextSeparator(false), prop, Ref(tail[static_cast<std::size_t>(c + 1)])}));
      if (optional) alts.push_back(Ref(tail[static_cast<std::size_t>(c)]));
      next[static_cast<std::size_t>(c)] = b.AddRule(rule_name + "_tail", Choice(std::move(alts)));
    }
    std::vector<std::int32_t> alts;
    if (max != 0) alts.push_back(Seq({prop, Ref(tail[1])}));
    if (optional) alts.push_back(Ref(first));
    first = b.AddRule(rule_name + "_first", Choice(std::move(alts)));
    for (std::int64_t c = 1; c <= k; ++c) tail[static_cast<std::size_t>(c)] = next[static_cast<std::size_t>(c)];
  }
  return Ref(first);
}

std::int32_t JSONSchemaConverter::GenerateArray(const ArraySpec& spec, const std::string& rule_name) {
  auto& b = builder_;
  ++depth_;
  auto n = static_cast<std::int64_t>(spec.prefix_items.size());
  std::vector<std::int32_t> prefix;
  for (std::int64_t i = 0; i < n; ++i) {
    prefix.push_back(Ref(CreateRule(spec.prefix_items[static_cast<std::size_t>(i)], rule_name + "_item_" + std::to_string(i))));
  }
  std::optional<std::int32_t> additional;
  if (spec.allow_additional_items) {
    auto schema = spec.additional_items ? spec.additional_items : make(SchemaSpec{AnySpec{}, "{}", "any"});
    additional = Ref(CreateRule(schema, rule_name + "_additional"));
  }
  auto sep = [&] { return NextSeparator(false); };
  auto min = spec.min_items, max = spec.max_items;
  if (max >= 0 && max < min) {
    --depth_;
    return Choice({});
  }
  std::int32_t tail;
  if (additional && (max < 0 || max > n)) {
    auto lo = std::max<std::int64_t>(min - n, 0);
    auto hi = max < 0 ? -1 : max - n;
    tail = b.AddRepeat(Seq({sep(), *additional}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
  } else {
    tail = min > n ? Choice({}) : b.AddEmpty();
  }
  std::int32_t body;
  if (n == 0) {
    if (!additional || max == 0) {
      body = min > 0 ? Choice({}) : b.AddEmpty();
    } else {
      auto lo = std::max<std::int64_t>(min - 1, 0);
      auto hi = max < 0 ? -1 : max - 1;
      auto list = Seq({*additional, b.AddRepeat(Seq({sep(), *additional}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi))});
      body = min == 0 ? Choice({list, b.AddEmpty()}) : list;
    }
  } else {
    for (auto i = n - 1; i >= 1; --i) {
      auto rule = b.ReserveRule(rule_name + "_prefix_tail_" + std::to_string(i - 1));
      std::vector<std::int32_t> alts;
      if (max < 0 || max > i) alts.push_back(Seq({sep(), prefix[static_cast<std::size_t>(i)], tail}));
      if (min <= i) alts.push_back(b.AddEmpty());
      b.SetRuleBody(rule, Choice(std::move(alts)));
      tail = Ref(rule);
    }
    auto full = Seq({prefix[0], tail});
    body = max == 0 ? b.AddEmpty() : (min == 0 ? Choice({full, b.AddEmpty()}) : full);
  }
  auto array = Seq({open("["), body, close("]")});
  --depth_;
  return array;
}

SchemaSpecPtr JSONSchemaConverter::ParseSchema(const Json& schema, const std::string& name_hint, int depth) {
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
    return make(std::move(out));
  }
  if (!schema.is_object()) throw CheckError("grammar: a schema must be an object or a boolean");
  out.cache_key = schema.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto sub = [&](const Json& s, const std::string& hint) { return ParseSchema(s, hint, depth + 1); };
  auto int_of = [&](const char* key, std::int64_t fallback) -> std::int64_t {
    if (!schema.contains(key)) return fallback;
    const auto& v = schema[key];
    if (!v.is_number()) throw CheckError(std::string("grammar: ") + key + " must be a number");
    double d = v.get<double>();
    if (d < 0) throw CheckError(std::string("grammar: ") + key + " must not be negative");
    if (d > kMaxRepeatCount) throw CheckError(std::string("grammar: ") + key + " exceeds the repetition cap of " + std::to_string(kMaxRepeatCount));
    return static_cast<std::int64_t>(d);
  };
  for (const char* k : kUnsupportedKeywords) {
    if (schema.contains(k)) Unsupported(k);
  }
  if (schema.contains("uniqueItems") && schema["uniqueItems"] != Json(false)) Unsupported("uniqueItems");
  if (schema.contains("$ref")) {
    if (!schema["$ref"].is_string()) throw CheckError("grammar: $ref must be a string");
    out.spec = RefSpec{schema["$ref"].get<std::string>()};
    return make(std::move(out));
  }
  if (schema.contains("const")) {
    std::string text;
    dump_literal(schema["const"], text);
    out.spec = ConstSpec{text};
    return make(std::move(out));
  }
  if (schema.contains("enum")) {
    if (!schema["enum"].is_array()) throw CheckError("grammar: enum must be an array");
    EnumSpec e;
    for (const auto& v : schema["enum"]) {
      std::string text;
      dump_literal(v, text);
      e.json_values.push_back(std::move(text));
    }
    out.spec = std::move(e);
    return make(std::move(out));
  }
  for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
    if (!schema.contains(combinator)) continue;
    // Beside other keywords the combinator is one more part of an allOf.
    Json rest = schema;
    rest.erase(combinator);
    for (const char* annotation : {"$schema", "$id", "$defs", "definitions", "title", "description", "$comment",
                                   "default", "examples", "deprecated", "readOnly", "writeOnly"}) {
      rest.erase(annotation);
    }
    if (!rest.empty()) {
      Json alone = Json::object();
      alone[combinator] = schema[combinator];
      out.spec = AllOfSpec{{sub(rest, name_hint), sub(alone, name_hint)}};
      return make(std::move(out));
    }
    if (!schema[combinator].is_array()) throw CheckError(std::string("grammar: ") + combinator + " must be an array");
    std::vector<SchemaSpecPtr> options;
    std::size_t i = 0;
    for (const auto& s : schema[combinator]) options.push_back(sub(s, name_hint + "_" + std::to_string(i++)));
    if (combinator[1] == 'n') out.spec = AnyOfSpec{std::move(options)};
    else if (combinator[0] == 'o') out.spec = OneOfSpec{std::move(options)};
    else out.spec = AllOfSpec{std::move(options)};
    return make(std::move(out));
  }
  std::string type;
  if (schema.contains("type")) {
    const auto& t = schema["type"];
    if (t.is_array()) {
      TypeArraySpec ta;
      for (const auto& one : t) {
        Json copy = schema;
        copy["type"] = one;
        ta.options.push_back(sub(copy, name_hint + "_" + (one.is_string() ? one.get<std::string>() : "type")));
      }
      out.spec = std::move(ta);
      return make(std::move(out));
    }
    if (!t.is_string()) throw CheckError("grammar: type must be a string or an array");
    type = t.get<std::string>();
  } else if (schema.contains("properties") || schema.contains("additionalProperties") || schema.contains("required") ||
             schema.contains("unevaluatedProperties") || schema.contains("patternProperties") ||
             schema.contains("propertyNames") || schema.contains("minProperties") || schema.contains("maxProperties")) {
    type = "object";
  } else if (schema.contains("items") || schema.contains("prefixItems")) {
    type = "array";
  } else if (schema.contains("pattern") || schema.contains("minLength") || schema.contains("maxLength") ||
             schema.contains("format")) {
    type = "string";
  } else if (schema.contains("minimum") || schema.contains("maximum") || schema.contains("exclusiveMinimum") ||
             schema.contains("exclusiveMaximum") || schema.contains("multipleOf")) {
    type = "number";
  }
  if (type.empty()) {
    if (schema.contains("multipleOf")) Unsupported("multipleOf");
    out.spec = AnySpec{};
  } else if (type == "integer") {
    IntegerSpec s;
    bool empty = false;  // a bound that no 64-bit integer meets
    auto bound = [&](const char* key, bool exclusive, bool lower) {
      if (!schema.contains(key) || !schema[key].is_number()) return;
      const auto& v = schema[key];
      std::optional<std::int64_t> x;
      if (v.is_number_unsigned() &&
          v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (!lower) return;  // every 64-bit integer lies below
      } else if (v.is_number_integer()) {
        x = v.get<std::int64_t>();
        if (exclusive && lower) x = *x == std::numeric_limits<std::int64_t>::max() ? std::nullopt : std::optional(*x + 1);
        if (exclusive && !lower) x = *x == std::numeric_limits<std::int64_t>::min() ? std::nullopt : std::optional(*x - 1);
      } else {
        double d = v.get<double>();
        x = lower ? lowest_integer_from(d, exclusive) : highest_integer_to(d, exclusive);
      }
      if (!x) {
        empty = true;
        return;
      }
      auto& slot = lower ? s.minimum : s.maximum;
      if (!slot || (lower ? *x > *slot : *x < *slot)) slot = *x;
    };
    bound("minimum", false, true);
    bound("exclusiveMinimum", true, true);
    bound("maximum", false, false);
    bound("exclusiveMaximum", true, false);
    if (empty) {
      s.minimum = 1;
      s.maximum = 0;
    }
    if (schema.contains("multipleOf")) s.multiple_of = integer_multiple(schema["multipleOf"]);
    out.spec = s;
  } else if (type == "number") {
    NumberSpec s;
    if (schema.contains("multipleOf")) {
      const auto& m = schema["multipleOf"];
      if (m.is_number() && m.get<double>() >= 1 && m.get<double>() == std::floor(m.get<double>())) {
        s.multiple_of = integer_multiple(m);
      } else {
        Unsupported("multipleOf");
      }
    }
    if (schema.contains("minimum") && schema["minimum"].is_number()) s.minimum = schema["minimum"].get<double>();
    if (schema.contains("maximum") && schema["maximum"].is_number()) s.maximum = schema["maximum"].get<double>();
    if (schema.contains("exclusiveMinimum") && schema["exclusiveMinimum"].is_number()) {
      auto x = schema["exclusiveMinimum"].get<double>();
      if (!s.minimum || x >= *s.minimum) {
        s.minimum = x;
        s.exclusive_minimum = true;
      }
    }
    if (schema.contains("exclusiveMaximum") && schema["exclusiveMaximum"].is_number()) {
      auto x = schema["exclusiveMaximum"].get<double>();
      if (!s.maximum || x <= *s.maximum) {
        s.maximum = x;
        s.exclusive_maximum = true;
      }
    }
    out.spec = s;
  } else if (type == "string") {
    StringSpec s;
    if (schema.contains("pattern") && schema["pattern"].is_string()) s.pattern = schema["pattern"].get<std::string>();
    if (schema.contains("format") && schema["format"].is_string()) {
      s.format = schema["format"].get<std::string>();
      if (!FormatToRegex(*s.format)) Warn("format " + *s.format + " is not enforced");
    }
    s.min_length = int_of("minLength", 0);
    s.max_length = int_of("maxLength", -1);
    out.spec = s;
  } else if (type == "boolean") {
    out.spec = BooleanSpec{};
  } else if (type == "null") {
    out.spec = NullSpec{};
  } else if (type == "array") {
    ArraySpec s;
    if (schema.contains("prefixItems")) {
      if (!schema["prefixItems"].is_array()) throw CheckError("grammar: prefixItems must be an array");
      std::size_t i = 0;
      for (const auto& item : schema["prefixItems"]) s.prefix_items.push_back(sub(item, name_hint + "_item_" + std::to_string(i++)));
    }
    if (schema.contains("items")) {
      if (schema["items"].is_boolean() && !schema["items"].get<bool>()) {
        s.allow_additional_items = false;
      } else {
        s.additional_items = sub(schema["items"], name_hint + "_items");
      }
    } else if (settings_.strict_mode && !s.prefix_items.empty()) {
      s.allow_additional_items = false;
    }
    s.min_items = int_of("minItems", 0);
    s.max_items = int_of("maxItems", -1);
    out.spec = std::move(s);
  } else if (type == "object") {
    ObjectSpec s;
    if (schema.contains("properties")) {
      if (!schema["properties"].is_object()) throw CheckError("grammar: properties must be an object");
      for (const auto& [name, value] : schema["properties"].items()) {
        s.properties.push_back({name, sub(value, name_hint + "_" + name)});
      }
    }
    if (schema.contains("required")) {
      if (!schema["required"].is_array()) throw CheckError("grammar: required must be an array");
      for (const auto& r : schema["required"]) {
        if (!r.is_string()) throw CheckError("grammar: required must hold strings");
        s.required.push_back(r.get<std::string>());
      }
    }
    if (schema.contains("additionalProperties")) {
      s.additional_properties_given = true;
      const auto& a = schema["additionalProperties"];
      if (a.is_boolean()) {
        s.allow_additional_properties = a.get<bool>();
      } else {
        s.additional_properties_schema = sub(a, name_hint + "_addl");
      }
    } else if (schema.contains("unevaluatedProperties")) {
      // Without additionalProperties (and without combinators, which are merged before)
      // the members left unevaluated are the other members.
      s.additional_properties_given = true;
      const auto& u = schema["unevaluatedProperties"];
      if (u.is_boolean()) {
        s.allow_additional_properties = s.allow_unevaluated_properties = u.get<bool>();
      } else {
        s.unevaluated_properties_schema = sub(u, name_hint + "_addl");
        s.additional_properties_schema = s.unevaluated_properties_schema;
      }
    } else {
      s.allow_additional_properties = !settings_.strict_mode;
    }
    if (schema.contains("patternProperties")) {
      if (!schema["patternProperties"].is_object()) throw CheckError("grammar: patternProperties must be an object");
      for (const auto& [pattern, value] : schema["patternProperties"].items()) {
        s.pattern_properties.emplace_back(pattern, sub(value, name_hint + "_pattern"));
      }
    }
    if (schema.contains("propertyNames")) s.property_names = sub(schema["propertyNames"], name_hint + "_name");
    s.min_properties = int_of("minProperties", 0);
    s.max_properties = int_of("maxProperties", -1);
    out.spec = std::move(s);
  } else {
    throw CheckError("grammar: unknown type " + type);
  }
  return make(std::move(out));
}

Grammar JSONSchemaConverter::Convert() {
  AddBasicRules();
  auto spec = ParseSchema(root_, "root");
  auto root = builder_.ReserveRule("root");
  builder_.SetRuleBody(root, GenerateFromSpec(spec, "root"));
  return builder_.Build(root);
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
