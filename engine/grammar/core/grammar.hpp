#pragma once
// Grammars for constrained decoding: a set of named rules whose bodies are expressions
// over bytes (byte strings, Unicode character classes, sequences, choices, counted
// repetitions, rule references and tag dispatch). Grammars are built with GrammarBuilder,
// read from EBNF (ebnf.hpp), a regular expression (regex.hpp), a JSON schema
// (json_schema.hpp) or a structural tag (structural_tag.hpp), and are immutable values
// that share their data.
//
// Errors: every refusal of this library is a vorn::grammar::FatalError (a
// std::runtime_error); malformed input that a check refuses is its subclass CheckError. The
// text is the message alone, lower-case with the "grammar: " prefix for the library's own
// messages; messages fixed by the converters are used as given.
//
// Decisions of this library:
// - Rule names are unique; a hinted name that is taken gets "_1", "_2", ... appended.
// - Repetition counts run from 0 to kMaxRepeatCount; -1 as maximum means no maximum.
// - A grammar is checked when it is compiled (compiler.hpp): alternatives that can match
//   nothing are pruned, and a grammar whose root can match nothing is refused. Long
//   choices whose alternatives start with text are left-factored on the way
//   (flat_grammar.hpp); the language stays the same. Before that, rules the root never
//   reaches are dropped and left recursion becomes repetition (left_recursion.hpp).
// - A member set (members in any order) is matched with the set of members used so far
//   as part of the parser's state; it takes at most kMaxSetMembers members.
// - Character classes are over Unicode code points U+0000..U+10FFFF written as UTF-8;
//   surrogates and overlong forms never match.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::grammar {

// The library's fatal error; its text is the message alone.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A refused input (schema, grammar text, setting) detected by a check.
class CheckError : public FatalError {
 public:
  using FatalError::FatalError;
};
// A structural tag document that cannot be read (structural_tag.hpp).
class InvalidStructuralTagError : public FatalError {
 public:
  using FatalError::FatalError;
};
// Builds the library's own errors with the "grammar: " prefix.
[[noreturn]] void fail(const std::string& message);
[[noreturn]] void fail_check(const std::string& message);

inline constexpr std::int32_t kMaxRepeatCount = 2147483647;
inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
inline constexpr std::size_t kMaxSetMembers = 31;

struct CharRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;  // inclusive
};

enum class ExprKind : std::uint8_t {
  Empty,
  ByteString,
  CharClass,
  Sequence,
  Choice,
  Repeat,
  RuleRef,
  TagDispatch,
  MemberSet,
};

// A value held on the heap, made at its first write; reading one never written reads a
// default T. Copies are deep.
template <class T>
class Apart {
 public:
  Apart() = default;
  Apart(const Apart& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Apart& operator=(const Apart& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Apart(Apart&&) noexcept = default;
  Apart& operator=(Apart&&) noexcept = default;
  ~Apart() = default;
  const T& operator*() const {
    static const T kNone{};
    return value_ ? *value_ : kNone;
  }
  const T* operator->() const { return &**this; }
  T& operator*() {
    if (!value_) value_ = std::make_unique<T>();
    return *value_;
  }
  T* operator->() { return &**this; }

 private:
  std::unique_ptr<T> value_;
};

// The fields of the two rare kinds of expression.
struct ExprRare {
  // TagDispatch: free text in which the first complete trigger hands over to its rule;
  // after the rule the free text resumes when `loop` is set, else the dispatch ends. The
  // free text never contains an excluded string and may end anywhere outside a rule.
  std::vector<std::pair<std::string, std::int32_t>> triggers;
  bool loop = false;
  std::vector<std::string> excludes;
  // MemberSet: members in any order, each at most once, with a separator between two;
  // `required` flags the members that must appear. children = the members, then the
  // separator, then (with `has_other`) a further member that may repeat.
  std::vector<bool> required;
  bool has_other = false;
};

// One expression node; which fields count depends on the kind. A long tool list holds
// millions of them: the fields of tag dispatches and member sets are kept apart (`rare`),
// so that the others take half the memory.
struct Expr {
  ExprKind kind = ExprKind::Empty;
  bool negated = false;              // CharClass
  std::int32_t min = 0;              // Repeat; TagDispatch: fewest characters of free text
  std::int32_t max = -1;             // Repeat (-1: none); TagDispatch: most characters
  std::int32_t rule = -1;            // RuleRef
  std::string bytes;                 // ByteString
  std::vector<CharRange> ranges;     // CharClass: sorted, merged
  std::vector<std::int32_t> children;  // Sequence, Choice; Repeat: one child
  Apart<ExprRare> rare;              // TagDispatch, MemberSet
};

struct Rule {
  std::string name;
  std::int32_t body = -1;  // expression id; -1 while only reserved
};

// A vector whose elements never move: they sit in blocks of fixed capacity. A plain vector
// of millions of expressions (a long tool list) moves them all at once when it grows, for
// seconds that no time cap can stop.
template <class T>
class BlockVector {
 public:
  std::size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + blocks_.back().size(); }
  T& operator[](std::size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  // Drops the elements from `n` on (n <= size()).
  void truncate(std::size_t n) {
    while (size() > n) {
      auto& last = blocks_.back();
      const auto drop =
          static_cast<std::ptrdiff_t>(size() - n < last.size() ? size() - n : last.size());
      last.erase(last.end() - drop, last.end());
      if (last.empty()) blocks_.pop_back();
    }
  }
  void push_back(T value) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(std::move(value));
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::vector<std::vector<T>> blocks_;
};

struct GrammarData {
  std::vector<Rule> rules;
  BlockVector<Expr> exprs;
  std::int32_t root = -1;
};

class GrammarBuilder;

class Grammar {
 public:
  // EBNF with "::=" rules (ebnf.hpp describes the syntax); `root_rule` names the start.
  static Grammar FromEBNF(std::string_view text, std::string_view root_rule = "root");
  // A regular expression matched against the whole output (regex.hpp).
  static Grammar FromRegex(std::string_view regex);
  // A JSON schema as plain JSON text (json_schema.hpp has the decisions and options).
  static Grammar FromJSONSchema(const std::string& schema, bool any_whitespace = true,
                                std::optional<int> indent = std::nullopt,
                                std::optional<std::pair<std::string, std::string>> separators =
                                    std::nullopt,
                                bool strict_mode = true,
                                std::optional<int> max_whitespace_cnt = std::nullopt);
  // A structural tag document (structural_tag.hpp), or the document's error.
  static std::variant<Grammar, InvalidStructuralTagError> FromStructuralTag(const std::string& json_text);
  // Either grammar: the root is the choice of the two roots; rules are renamed apart.
  static Grammar Union(const std::vector<Grammar>& grammars);
  // EBNF text of the grammar, readable back by FromEBNF.
  std::string ToString() const;

  const GrammarData& data() const { return *data_; }
  std::int32_t root() const { return data_->root; }

 private:
  friend class GrammarBuilder;
  explicit Grammar(std::shared_ptr<const GrammarData> data) : data_(std::move(data)) {}
  std::shared_ptr<const GrammarData> data_;
};

class GrammarBuilder {
 public:
  std::int32_t AddEmpty();
  std::int32_t AddByteString(std::string bytes);
  // Ranges in any order; they are sorted and merged. `negated` takes the complement
  // within U+0000..U+10FFFF.
  std::int32_t AddCharClass(std::vector<CharRange> ranges, bool negated = false);
  std::int32_t AddSequence(std::vector<std::int32_t> items);
  std::int32_t AddChoice(std::vector<std::int32_t> alternatives);
  // min in 0..kMaxRepeatCount, max in min..kMaxRepeatCount or -1 for none.
  std::int32_t AddRepeat(std::int32_t expr, std::int32_t min, std::int32_t max);
  std::int32_t AddRuleRef(std::int32_t rule);
  // Without triggers the free text may be held to [min_chars, max_chars] characters
  // (max -1: no maximum), counted by UTF-8 lead bytes.
  std::int32_t AddTagDispatch(std::vector<std::pair<std::string, std::int32_t>> triggers,
                              bool loop, std::vector<std::string> excludes, std::int32_t min_chars = 0,
                              std::int32_t max_chars = -1);
  // Members in any order (at most kMaxSetMembers), each at most once, `separator` between
  // two of them; `other` (-1: none) may appear any number of times among them.
  std::int32_t AddMemberSet(std::vector<std::int32_t> members, std::vector<bool> required,
                            std::int32_t separator, std::int32_t other = -1);

  // A new rule named after the hint (made unique), body given later with SetRuleBody.
  std::int32_t ReserveRule(std::string_view name_hint);
  void SetRuleBody(std::int32_t rule, std::int32_t expr);
  std::int32_t AddRule(std::string_view name_hint, std::int32_t expr);
  // The rule id of `name`, or -1.
  std::int32_t FindRule(std::string_view name) const;
  const std::string& RuleName(std::int32_t rule) const;
  std::int32_t RuleBody(std::int32_t rule) const;
  const Expr& GetExpr(std::int32_t expr) const;
  std::size_t NumRules() const { return data_.rules.size(); }
  std::size_t NumExprs() const { return data_.exprs.size(); }

  // Copies the rules of `grammar` that its root reaches in (renamed apart) and returns the
  // id of its root here.
  std::int32_t ImportGrammar(const Grammar& grammar);
  // The same; the expressions of a grammar held nowhere else are moved, not copied.
  std::int32_t ImportGrammar(Grammar&& grammar);

  // Ends the build; every rule must have a body. The builder is left empty.
  Grammar Build(std::int32_t root_rule);
  // The same with only the rules and expressions the root reaches, in their order, as
  // importing the grammar would keep them; done in place.
  Grammar BuildReached(std::int32_t root_rule);

 private:
  friend Grammar drop_unreached_rules(const Grammar& grammar);
  std::int32_t add(Expr expr);
  // ImportGrammar: from `owned` (the same data as `src`, held by no one else) expressions
  // are moved.
  std::int32_t import(const GrammarData& src, GrammarData* owned);
  // Marks the rules and expressions that `root` reaches in `src` (1: reached), counting a
  // unit of compile work every `stride` expressions.
  static void mark_reached(const GrammarData& src, std::int32_t root, std::vector<char>& rules,
                           std::vector<char>& exprs, std::uint32_t stride = 1);
  void check_expr(std::int32_t expr) const;
  void check_rule(std::int32_t rule) const;
  GrammarData data_;
  std::unordered_map<std::string, std::int32_t> names_;
  // Per name hint, the suffix number to try next (all below it are taken), so that many
  // rules of one hint do not search from 1 each time.
  std::unordered_map<std::string, int> next_suffix_;
};

// The grammar without the rules its root never reaches, or the same grammar when it has
// none: an unused rule still got mask cache entries built for it at compile.
Grammar drop_unreached_rules(const Grammar& grammar);

// Normalises code-point ranges: sorted, merged, clipped to U+10FFFF, complemented when
// `negated`.
std::vector<CharRange> normalize_ranges(std::vector<CharRange> ranges, bool negated);

}  // namespace vorn::grammar
