#pragma once
// JSON schemas as grammars. A schema is parsed into SchemaSpec values, then walked by a
// JSONSchemaConverter whose virtual hooks produce the grammar expressions of each
// construct; converters for other output styles override hooks and reuse the services.
//
// Decisions of this library:
// - JSON text: without indent the separators are ", " and ": " unless given; with indent
//   N, items and members stand on their own lines indented N spaces per level and the
//   separators are "," and ": ". With any_whitespace, whitespace ([ \n\r\t]*, or at most
//   max_whitespace_cnt of those characters) may stand around every token instead.
// - With any_order the members of an object may come in any order (each declared member
//   at most once, a member set of at most kMaxSetMembers members); otherwise in the order
//   of "properties", other members after them.
// - Other members (where the schema allows them) never take a declared member's name; such
//   a key cannot use a \u escape where it spells the start of a declared name.
// - Strict mode: an object without "additionalProperties" (or "unevaluatedProperties",
//   which stands for it when alone) allows no other members and an array without "items"
//   no further items; otherwise both default to any value.
// - Numbers: integers within 64 bits are exact; other numbers are doubles and are written
//   back with %.17g (with %.f when whole and below 2^53 in size). An integer literal in a
//   "const" or "enum" that this changes is refused with "integer literal loses precision
//   in XGrammar: " and the literal.
// - Integer bounds become digit-wise ranges (no enumeration of values) of integers of any
//   size: a bound is the exact value the schema reader gives it (an integer literal beyond
//   64 bits, or one written as a float like 1e20, is the double's exact value), and a side
//   without a bound has no length limit. Numbers with bounds are written as plain decimals (no exponent,
//   which every value in range can do without) whose digits are checked against the
//   bounds' shortest decimal forms the same way; a text within those forms reads back as
//   a double within the bounds.
// - An integer "multipleOf" is held by an automaton of remainders (divisors up to
//   kMaxMultipleOf); with both bounds a range of at most kMaxListedMultiples multiples is
//   written out, and other bounds are checked digit by digit beside the remainder (up to
//   kMaxMultipleRules rules). A divisor of 1/n holds every integer; a subnormal one (m times
//   2^-1074, whose 1/n overflows) the multiples of m's odd part. A multipleOf of 0 or below is
//   refused whatever the type and mode, and one nearer 0 than any double (1e-400) by its
//   text, not as the 0 it reads as. A required member that is
//   not declared is declared with the schema of other members. "minProperties" and
//   "maxProperties" count members in order (objects of at most kMaxCountedMembers declared
//   members, not in any order).
// - Keywords no grammar here holds (multipleOf of numbers or beyond the cases above,
//   "uniqueItems": true, contains, dependent schemas, "if"/"then"/"else", "not",
//   unevaluatedItems, patternProperties, propertyNames, member counts beyond the cases
//   above) are refused in strict mode with a CheckError naming the keyword ("grammar:
//   keyword uniqueItems is not supported"; for multipleOf, with the value and the limit it
//   passes: "...: 7919 is above 1000, ...") and ignored with a warning otherwise.
//   patternProperties and propertyNames are read into the object's spec and refused when
//   the object is converted, so converters that refuse them first keep their own message.
// - A string "pattern" or mapped "format" constrains the decoded characters of the string:
//   characters JSON must escape are written as escapes (regex.hpp), so every accepted text
//   is a JSON string that the pattern matches. Length bounds beside it are enforced for
//   every pattern, an escape counting as one character (the pattern's automaton paired
//   with a count, regex.hpp, or the count of a pattern's one repetition where its other
//   parts have fixed lengths); bounds that would take too many counted states of wide
//   classes otherwise are refused in strict mode ("grammar: maxLength beside this pattern
//   or format is too costly to enforce; ..."). A pattern beside a mapped format is refused in strict
//   mode. The formats held are date, time, date-time, email, uuid, ipv4, ipv6, uri,
//   duration and json-pointer; another format JSON Schema defines (hostname, regex, ...)
//   is refused in strict mode ("grammar: format hostname is not supported"), and names it
//   does not define ("password") are ignored with a warning.
// - "const" and "enum" numbers are compared by value: a whole number is taken both as
//   "1" and as "1.0" (not as "1e0" or "1.00"). Member counts no object can meet refuse
//   the grammar naming the bound when nothing else matches.
// - "$ref" takes JSON pointers into the schema itself ("#", "#/a/b" with ~0, ~1 and
//   percent escapes decoded, RFC 6901) and "#/$defs/..." style names; other documents are
//   refused. Reference chains longer than kMaxRefDepth are refused.
// - "allOf" merges its schemas (references followed, nested allOf flattened, true
//   dropped): a union among them is distributed over the others (at most kMaxAllOfCases
//   cases); integer and number bounds, string lengths, array bounds and items, and object
//   members are merged (a member declared by several schemas gets all their schemas; a
//   member that one schema forbids by "additionalProperties": false is left out; other
//   members are allowed only when no schema forbids them and, in strict mode, one allows
//   them); "const" and "enum" values are kept when they satisfy the other schemas. Two
//   string patterns or formats, prefixItems of
//   different lengths, and literals checked
//   against patterns, arrays or objects are refused with a CheckError; schemas of
//   different types leave nothing to match and fail like any empty language.
// - A schema with "anyOf", "oneOf" or "allOf" beside other keywords is the allOf of both
//   parts.
// - Errors: CheckError for a schema refused, with the message alone.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/regex.hpp"

namespace vorn::grammar {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxSchemaDepth = 128;
// Longest JSON text (a schema, a structural tag) read for a grammar. Reading and
// converting cost about a second per 64 MiB on an idle machine; a longer text would make
// whether it compiles within the time cap depend on the machine's load, so its length
// decides it instead.
inline constexpr std::size_t kMaxJsonText = std::size_t{64} << 20;
inline constexpr int kMaxRefDepth = 64;
inline constexpr std::size_t kMaxAllOfCases = 64;
// Largest integer multipleOf (one rule per remainder), the most multiples a bounded range
// lists one by one, and the most declared members an object with minProperties or
// maxProperties may have (a rule per member and count).
inline constexpr std::int64_t kMaxMultipleOf = 1000;
inline constexpr std::int64_t kMaxListedMultiples = 1024;
// Most rules an integer multipleOf with other bounds may take (about two per digit of the
// longer bound and remainder).
inline constexpr std::int64_t kMaxMultipleRules = std::int64_t{1} << 14;
inline constexpr std::size_t kMaxCountedMembers = 64;

struct SchemaSpec;
struct SchemaView;
using SchemaSpecPtr = std::shared_ptr<const SchemaSpec>;

struct AnySpec {};
// An integer of any size, for bounds beyond 64 bits: its sign and decimal digits without
// leading zeros ("0" for zero, which is never negative).
struct BigInteger {
  bool negative = false;
  std::string digits = "0";

  static BigInteger of(std::int64_t v);
  static BigInteger of_unsigned(std::uint64_t v);
  // The least integer at or above a finite `d` (above it when `exclusive`); `floor_of` the
  // greatest at or below it (below it).
  static BigInteger ceil_of(double d, bool exclusive);
  static BigInteger floor_of(double d, bool exclusive);
  BigInteger plus_one() const;
  BigInteger minus_one() const;
  // The value when it fits in 64 bits.
  std::optional<std::int64_t> to_int64() const;
  // The remainder of division by k > 0, in [0, k).
  std::int64_t mod(std::int64_t k) const;
  std::string text() const { return negative ? "-" + digits : digits; }
  friend std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b);
  friend bool operator==(const BigInteger& a, const BigInteger& b) = default;
};
struct IntegerSpec {
  std::optional<BigInteger> minimum;  // inclusive, exclusive bounds folded in
  std::optional<BigInteger> maximum;
  std::int64_t multiple_of = 1;
};
struct NumberSpec {
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool exclusive_minimum = false;
  bool exclusive_maximum = false;
  // An integral multipleOf: held only where the value is an integer (an allOf with an
  // integer schema); refused for numbers.
  std::int64_t multiple_of = 1;
};
struct StringSpec {
  std::optional<std::string> pattern;
  std::optional<std::string> format;
  std::int64_t min_length = 0;
  std::int64_t max_length = -1;
};
struct BooleanSpec {};
struct NullSpec {};
struct ArraySpec {
  std::vector<SchemaSpecPtr> prefix_items;
  bool allow_additional_items = true;
  SchemaSpecPtr additional_items;  // null: any value
  std::int64_t min_items = 0;
  std::int64_t max_items = -1;
};
struct ObjectSpec {
  struct Property {
    std::string name;
    SchemaSpecPtr schema;
  };
  std::vector<Property> properties;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, SchemaSpecPtr>> pattern_properties;
  bool allow_additional_properties = true;
  // Whether the schema states additionalProperties (else strict mode decides).
  bool additional_properties_given = false;
  SchemaSpecPtr additional_properties_schema;
  bool allow_unevaluated_properties = true;
  SchemaSpecPtr unevaluated_properties_schema;
  SchemaSpecPtr property_names;
  std::int64_t min_properties = 0;
  std::int64_t max_properties = -1;
};
struct ConstSpec {
  std::string json_value;  // compact JSON text
};
struct EnumSpec {
  std::vector<std::string> json_values;
};
struct RefSpec {
  std::string uri;
};
struct AnyOfSpec {
  std::vector<SchemaSpecPtr> options;
};
struct OneOfSpec {
  std::vector<SchemaSpecPtr> options;
};
struct AllOfSpec {
  std::vector<SchemaSpecPtr> schemas;
};
struct TypeArraySpec {
  std::vector<SchemaSpecPtr> options;
};

enum class SchemaKind {
  Any, Integer, Number, String, Boolean, Null, Array, Object, Const, Enum, Ref, AnyOf, OneOf,
  AllOf, TypeArray,
};

struct SchemaSpec {
  std::variant<AnySpec, IntegerSpec, NumberSpec, StringSpec, BooleanSpec, NullSpec, ArraySpec,
               ObjectSpec, ConstSpec, EnumSpec, RefSpec, AnyOfSpec, OneOfSpec, AllOfSpec,
               TypeArraySpec>
      spec;
  std::string cache_key;       // the node's key (SchemaKeys); empty: never cached
  std::string rule_name_hint;  // suggested rule name
  SchemaKind kind() const { return static_cast<SchemaKind>(spec.index()); }
};

struct JSONSchemaSettings {
  std::optional<int> indent;
  std::optional<std::pair<std::string, std::string>> separators;  // item, key
  bool any_whitespace = true;
  std::optional<int> max_whitespace_cnt;
  bool strict_mode = true;
  bool any_order = false;
  std::vector<std::string> excludes;
};

// The cache keys of schema nodes. A node's key is its compact JSON with each object or
// array inside it written as "#" and the number of that one's key (a node without those is
// its compact JSON): equal nodes get equal keys, and a key costs the node's own size, not
// its subtree's, so a schema nested a hundred deep is not written out a hundred times.
// The numbers of the nodes below one being read are kept by address while it is read.
class SchemaKeys {
 public:
  // The key number of `node`, from those kept or made now; the nodes made now are added to
  // `added` and kept until forget(added).
  std::uint32_t id_of(const Json& node, std::vector<const Json*>& added);
  const std::string& text(std::uint32_t id) const { return *texts_[id]; }
  void forget(const std::vector<const Json*>& added);

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> texts_;
  std::unordered_map<const Json*, std::uint32_t> held_;
};

class JSONSchemaConverter {
 public:
  // `root` is the whole schema, against which references resolve. With `shared` the rules
  // go to that builder (which must outlive the converter) instead of one of its own.
  JSONSchemaConverter(Json root, JSONSchemaSettings settings, GrammarBuilder* shared = nullptr);
  virtual ~JSONSchemaConverter() = default;

  // Converts the root schema into a grammar whose root rule is "root".
  Grammar Convert();

  // For conversions into a shared builder (SharedRulesSession, structural_tag.hpp): the
  // schema to convert next, its rule "root" made after the basic rules, and whether a part
  // of it matches nothing (Convert's check of the whole grammar then decides).
  void SetRoot(Json root);
  std::int32_t ConvertRootRule();
  bool MayMatchNothing() const { return !empty_reasons_.empty(); }

  // Hooks, in their fixed order.
  virtual std::int32_t GenerateInteger(const IntegerSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateNumber(const NumberSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateString(const StringSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateBoolean(const BooleanSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateNull(const NullSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateArray(const ArraySpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                      bool need_braces = true);
  virtual std::int32_t GenerateAny(const AnySpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateConst(const ConstSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateEnum(const EnumSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateRef(const RefSpec& spec, const std::string& rule_name);
  virtual std::string RefCacheKey(const std::string& ref);
  virtual std::int32_t GenerateAnyOf(const AnyOfSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateOneOf(const OneOfSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateAllOf(const AllOfSpec& spec, const std::string& rule_name);
  virtual std::int32_t GenerateTypeArray(const TypeArraySpec& spec, const std::string& rule_name);
  virtual std::int32_t FormatPropertyKey(const std::string& key);
  virtual std::int32_t FormatProperty(const std::string& key, std::int32_t value_rule,
                                      const std::string& rule_name, std::int64_t index,
                                      const SchemaSpecPtr& schema);
  virtual std::int32_t FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                           const std::string& rule_name,
                                           const std::string& rule_name_suffix,
                                           const SchemaSpecPtr& schema);
  virtual std::string GetKeyPattern();
  virtual std::int32_t GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                              const std::string& rule_name);
  virtual std::string GetBasicAnyRuleName();
  virtual void AddBasicRules();
  virtual void AddCache(const std::string& key, std::int32_t rule);
  virtual std::optional<std::int32_t> GetCache(const std::string& key);
  virtual std::int32_t NextSeparator(bool is_end);

  // Services for the hooks and for derived converters.
  GrammarBuilder& builder() { return builder_; }
  const JSONSchemaSettings& settings() const { return settings_; }
  JSONSchemaSettings& mutable_settings() { return settings_; }
  // A rule for `schema` (from the cache when its key is known), named after the hint.
  std::int32_t CreateRule(const SchemaSpecPtr& schema, const std::string& name_hint);
  // The grammar expression of a schema's value (dispatches to the Generate hooks).
  std::int32_t GenerateFromSpec(const SchemaSpecPtr& schema, const std::string& rule_name);
  std::int32_t WhitespaceExpr();
  std::int32_t RegexToExpr(const std::string& regex, const RegexOptions& options = {});
  // A pattern or mapped format with the string's length bounds: the bounds are applied
  // where the pattern can take them (regex.hpp); otherwise refused in strict mode and
  // dropped with a warning when not.
  std::int32_t PatternWithLength(const std::string& regex, const StringSpec& spec, const RegexOptions& options);
  // The regular expression of a known string format, or none.
  static std::optional<std::string> FormatToRegex(const std::string& format);
  // The JSON text of a literal value as it must appear (parsed with the library's number
  // model); CheckError for text that is not JSON.
  static std::string ParseLiteral(const std::string& json_text);
  SchemaSpecPtr ResolveRef(const std::string& uri, const std::string& name_hint);
  SchemaSpecPtr ParseSchema(const Json& schema, const std::string& name_hint, int depth = 0);
  // ParseSchema of a part of a schema object, read in place (json_schema_parse.cpp).
  SchemaSpecPtr parse_view(const SchemaView& view, const std::string& name_hint, int depth);
  void Warn(const std::string& message) { warnings_.push_back(message); }
  // A keyword this library cannot hold: CheckError naming it in strict mode, else a warning.
  void Unsupported(const std::string& keyword);
  // The same, saying why (the value and the limit it passes): "keyword K is not supported: why".
  void Unsupported(const std::string& keyword, const std::string& why);
  const std::vector<std::string>& warnings() const { return warnings_; }
  std::int32_t BasicRule(const std::string& name);
  std::int32_t Str(const std::string& bytes) { return builder_.AddByteString(bytes); }
  std::int32_t Seq(std::vector<std::int32_t> items) { return builder_.AddSequence(std::move(items)); }
  std::int32_t Choice(std::vector<std::int32_t> items) { return builder_.AddChoice(std::move(items)); }
  std::int32_t Ref(std::int32_t rule) { return builder_.AddRuleRef(rule); }
  int depth() const { return depth_; }

 protected:
  // A copy converts into the builder of the original: only copies of a converter made with
  // a shared builder are meaningful (they start where the original stands).
  JSONSchemaConverter(const JSONSchemaConverter&) = default;
  JSONSchemaConverter& operator=(const JSONSchemaConverter&) = delete;

  GrammarBuilder own_builder_;
  GrammarBuilder& builder_;
  JSONSchemaSettings settings_;
  Json root_;
  int depth_ = 0;  // level of the object or array being converted (1 = outermost)

 private:
  std::string indentation(int level) const;
  std::int32_t item_separator();
  std::int32_t key_separator();
  std::int32_t open(const std::string& bracket);
  std::int32_t close(const std::string& bracket);
  // Integers from `lo` to `hi` (none: unbounded on that side).
  std::int32_t integer_range(const std::optional<BigInteger>& lo, const std::optional<BigInteger>& hi);
  // Digit strings without leading zeros from `lo` up (no upper bound).
  std::int32_t digits_from(const std::string& lo);
  // Integers that are multiples of k, within the bounds (see the decisions).
  std::int32_t integer_multiples(const IntegerSpec& spec);
  // Digit strings without leading zeros from `from` to `to` (none: without end) whose value
  // is a multiple of k, or -1 when there is none; `rest` is the automaton of remainders
  // (after digits of remainder r, any digits that end at remainder 0).
  std::int32_t bounded_multiples(std::int64_t k, const std::string& from,
                                 const std::optional<std::string>& to,
                                 const std::vector<std::int32_t>& rest);
  // Declared members in order (then other members) with the member count in [min, max].
  std::int32_t counted_members(const std::vector<std::int32_t>& props, const std::vector<bool>& required,
                               std::optional<std::int32_t> other, std::int64_t min, std::int64_t max,
                               const std::string& rule_name);
  // Digit strings without leading zeros from `lo` to `hi` (both such strings).
  std::int32_t digits_range(const std::string& lo, const std::string& hi);
  // Plain decimal texts (no sign, no exponent) from `lo` to `hi` (none: unbounded).
  std::int32_t magnitude_range(double lo, std::optional<double> hi);
  // The fraction part after an integer part: digits from `lo` to `hi` (fraction digits,
  // compared as decimals), each side only while `*_tight`.
  std::int32_t fraction_range(const std::string& lo, const std::string& hi, bool lo_tight, bool hi_tight);
  // The single schema that an allOf of `parts` stands for (see the decisions above).
  SchemaSpecPtr merge_all_of(const std::vector<SchemaSpecPtr>& parts, const std::string& name_hint);
  std::unordered_map<std::string, std::int32_t> cache_;
  SchemaKeys keys_;
  std::unordered_map<std::string, std::int32_t> basic_;
  std::vector<std::string> warnings_;
  // Why a part of the schema matches nothing (member counts no object can meet), for the
  // message when the whole grammar then matches nothing.
  std::vector<std::string> empty_reasons_;
  int ref_depth_ = 0;
};

// Parses JSON with the library's number model (nesting limited to 512); integer literals
// inside "const" or "enum" that lose precision are refused.
Json parse_schema_json(const std::string& text);

// One "$ref" pointer segment as references are followed: percent escapes first, then "~1"
// and "~0".
std::string pointer_segment(const std::string& segment);

// The style-0 (plain JSON) conversion of Grammar::FromJSONSchema.
Grammar json_schema_to_grammar(const std::string& schema, bool any_whitespace,
                               std::optional<int> indent,
                               std::optional<std::pair<std::string, std::string>> separators,
                               bool strict_mode, std::optional<int> max_whitespace_cnt,
                               bool any_order = false);

}  // namespace vorn::grammar
