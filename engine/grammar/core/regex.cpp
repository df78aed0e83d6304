#include "engine/grammar/core/regex.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/regex_tables.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

const std::vector<CharRange> kDigit{{'0', '9'}};
const std::vector<CharRange> kWord{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const std::vector<CharRange> kSpace{{'\t', '\r'}, {' ', ' '}};
// \s of schema patterns: ECMA-262's WhiteSpace and LineTerminator, and the characters
// Python's re takes (str.isspace). They differ in U+001C-001F and U+0085 (Python only) and
// U+FEFF (ECMA-262 only).
const std::vector<CharRange> kEcmaSpace{
    {0x09, 0x0D},     {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
const std::vector<CharRange> kPythonSpace{
    {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
// Blocks around the white space above beyond ASCII, aligned to hex digits (Latin-1's
// controls and signs, U+1000-3FFF, U+F000-FFFF), whose \u escapes a class holding them in
// part leaves out (escapes): with them \S took 83 nodes a move, 47 without (44 before it
// left out the white space beyond ASCII).
const std::vector<CharRange> kSpaceWindows{
    {0x80, 0xBF}, {0x1000, 0x1FFF}, {0x2000, 0x2FFF}, {0x3000, 0x3FFF}, {0xF000, 0xFFFF}};
// What "." leaves out: ECMA-262's line terminators (Python's re leaves out "\n" only).
const std::vector<CharRange> kEcmaLineEnds{{'\n', '\n'}, {'\r', '\r'}, {0x2028, 0x2029}};
// What a JSON string must escape: control characters, the quote and the backslash.
const std::vector<CharRange> kJsonEscaped{{0, 0x1F}, {'"', '"'}, {'\\', '\\'}};
// Caps of a pattern with length bounds (counted_automaton): nodes of its automaton with
// epsilon moves, states of the deterministic form and the work spent making it, and pairs
// of a state with a count, one rule each.
constexpr std::size_t kMaxPatternNodes = 4096;
constexpr std::size_t kMaxPatternStates = 1024;
constexpr std::size_t kMaxPatternWork = std::size_t{1} << 20;
// Every counted pair is a rule of its own with mask cache entries of its own, which cost
// more the more tokens its characters take: the widths of their moves (printable ASCII
// characters, and kNonAsciiWidth for the rest) may sum to kMaxCountedPatternWidth, which
// a compile's precompute covers.
constexpr std::size_t kNonAsciiWidth = 64;
constexpr std::size_t kMaxCountedPatternWidth = std::size_t{1} << 13;
// Most nodes of a counted pattern matched as one automaton: FlattenLimits'
// max_linear_automaton_nodes, past which it would stay rules of all those pairs.
constexpr std::size_t kMaxCountedPatternNodes = FlattenLimits{}.max_linear_automaton_nodes;
// Lengths of one part, and ways the parts' lengths combine, that length_in_one_part splits
// a pattern into.
constexpr std::int32_t kMaxPartLengths = 4;
constexpr std::size_t kMaxLengthWays = 16;

// The code points in both `a` and `b` (both normalised).
std::vector<CharRange> intersect(const std::vector<CharRange>& a, const std::vector<CharRange>& b);

// The code points of `a` that are not in `b` (both normalised).
std::vector<CharRange> subtract(const std::vector<CharRange>& a, const std::vector<CharRange>& b) {
  return intersect(a, normalize_ranges(b, true));
}

std::vector<CharRange> intersect(const std::vector<CharRange>& a, const std::vector<CharRange>& b) {
  std::vector<CharRange> out;
  std::size_t j = 0;
  for (const auto& r : a) {
    while (j < b.size() && b[j].hi < r.lo) ++j;
    for (auto k = j; k < b.size() && b[k].lo <= r.hi; ++k) {
      out.push_back({std::max(r.lo, b[k].lo), std::min(r.hi, b[k].hi)});
    }
  }
  return out;
}

// Which JSON spellings of a pattern's characters its text may take: all (each character
// also as its short and \u escapes, but printable ASCII as itself; see escapes), or the
// plain ones and the escapes JSON requires.
enum class Spellings : std::uint8_t { All, Required };

class RegexReader {
 public:
  RegexReader(GrammarBuilder& b, std::string_view text, const RegexOptions& options,
              Spellings spellings = Spellings::All)
      : b_(b), text_(text), options_(options), spellings_(spellings) {}

  std::int32_t read() {
    if (peek() == '^') ++pos_;
    auto e = read_choice(0);
    if (pos_ < text_.size()) {
      if (peek() == ')') error("unbalanced parenthesis");
      error("unexpected character");
    }
    return e;
  }

  // The whole pattern once (`x{1}`), which the flat form turns into a deterministic
  // automaton where repetitions whose characters overlap make the pattern ambiguous
  // (flat_grammar.hpp); one class, repeated or not, is deterministic already.
  std::int32_t read_whole() {
    auto e = read();
    auto unit = e;
    if (auto it = repeats_.find(e); it != repeats_.end()) unit = std::get<0>(it->second);
    if (unit_chars_.count(unit) != 0) return e;
    return b_.AddRepeat(e, 1, 1);
  }

  // The pattern with its length in characters cut to [min, max] (max -1: none), when the
  // whole pattern is one character class or literal, repeated or not; none otherwise.
  std::optional<std::int32_t> read_with_length(std::int64_t min, std::int64_t max) {
    auto e = read();
    std::int64_t lo = 1, hi = 1;
    std::int32_t unit = e;
    if (auto it = repeats_.find(e); it != repeats_.end()) {
      std::tie(unit, lo, hi) = it->second;
    }
    if (unit_chars_.count(unit) == 0) {
      // The count of one part where it holds the bounds: far cheaper than the automaton's
      // pairs (a URL's tail of any character: 40 times fewer steps to compile).
      if (auto one_part = length_in_one_part(e, min, max)) return one_part;
      if (auto as_rules = counted_automaton(e, min, max, false)) return as_rules;
      return counted_automaton(e, min, max, true);
    }
    lo = std::max(lo, min);
    if (max >= 0) hi = hi < 0 ? max : std::min(hi, max);
    if (hi >= 0 && hi < lo) return b_.AddChoice({});
    return b_.AddRepeat(unit, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
  }

 private:
  // Any other pattern with its length bounds: the pattern's deterministic automaton over
  // decoded characters paired with a count of the characters read (an escape is one), as
  // right-linear rules, one per live pair. Leo's shortcut keeps the chain of rules cheap
  // for the parser. None when the pairs pass kMaxCountedPatternStates, or, as rules, when
  // their characters pass kMaxCountedPatternWidth. `one_automaton` marks the rules to be
  // matched as one automaton (`r{1}`, flat_grammar.hpp), whose mask cache entries the pairs
  // far from the bounds share, so their width does not count; it expands every pair (no
  // counted repetition for a tail loop, whose copies would be a node per count each).
  std::optional<std::int32_t> counted_automaton(std::int32_t e, std::int64_t min, std::int64_t max,
                                                bool one_automaton);

  // Nodes an automaton of `e` takes (a unit's class and escapes; many for anything else).
  std::size_t expr_nodes(std::int32_t e) const;
  // The characters every text of `e` holds, when that is one number (an escape is one
  // character); none when texts of several lengths match.
  std::optional<std::int64_t> fixed_length(std::int32_t e) const;
  // Length bounds of a pattern whose parts all have fixed lengths but one repetition of a
  // fixed-length body (`[^"\\]+\.txt`) are bounds on that repetition's count: the pattern
  // with the count cut, matched as a whole pattern is (read_whole), the same texts as the
  // pattern with the length bounds. Parts of a few lengths (`https?://.+`) make one such
  // pattern per way their lengths combine, at most kMaxLengthWays. Wide classes counted so
  // cost the entries of one counted repetition, where the counted automaton's state and
  // count pairs cost a walk of the vocabulary each. None for other patterns.
  std::optional<std::int32_t> length_in_one_part(std::int32_t e, std::int64_t min, std::int64_t max);
  // A part of a few lengths (`s?`, `(jpe?g|png)`, `\\d{1,3}`): per length, the part's
  // expression of texts of that length; empty for any other part.
  std::vector<std::pair<std::int64_t, std::int32_t>> few_lengths(std::int32_t e);

  // The pattern's automaton with epsilon moves: per node its moves on a decoded character
  // (an index into sets_) and its epsilon moves.
  struct Nfa {
    std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> moves;  // (set, node)
    std::vector<std::vector<std::int32_t>> eps;
    std::int32_t add() {
      moves.emplace_back();
      eps.emplace_back();
      return static_cast<std::int32_t>(moves.size() - 1);
    }
  };
  // Adds `expr` to `nfa` from node `from` and returns the node it ends in; false when the
  // automaton would pass kMaxPatternNodes.
  bool add_to_nfa(Nfa& nfa, std::int32_t expr, std::int32_t from, std::int32_t& to);

  [[noreturn]] void error(const std::string& what) const {
    fail_check("regex at offset " + std::to_string(pos_) + ": " + what);
  }
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  std::int32_t read_choice(int depth) {
    if (depth > 256) error("nesting too deep");
    std::vector<std::int32_t> alts{read_sequence(depth)};
    while (peek() == '|' && !at_end()) {
      ++pos_;
      alts.push_back(read_sequence(depth));
    }
    return alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
  }

  std::int32_t read_sequence(int depth) {
    std::vector<std::int32_t> items;
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (peek() == '$' && pos_ + 1 == text_.size()) {
        ++pos_;
        break;
      }
      auto atom = read_atom(depth);
      auto e = read_quantifiers(atom);
      if (items.empty() || !join_counts(items.back(), e)) items.push_back(e);
    }
    if (items.empty()) return b_.AddEmpty();
    return items.size() == 1 ? items[0] : b_.AddSequence(std::move(items));
  }

  // A character (or a repetition of one) beside a repetition of the same character whose
  // count may vary becomes one repetition of the summed counts, the same texts:
  // `[^"]{0,60}[^"]{0,60}` read each text in every split between the two, and the
  // parser's sets grew with the text. True when `last` is replaced so.
  bool join_counts(std::int32_t& last, std::int32_t next) {
    auto counts = [&](std::int32_t e, std::int32_t& unit, std::int64_t& lo, std::int64_t& hi) {
      unit = e;
      lo = hi = 1;
      if (auto it = repeats_.find(e); it != repeats_.end()) std::tie(unit, lo, hi) = it->second;
      return unit_chars_.count(unit) != 0;
    };
    std::int32_t unit = 0, next_unit = 0;
    std::int64_t lo = 0, hi = 0, next_lo = 0, next_hi = 0;
    if (!counts(last, unit, lo, hi) || !counts(next, next_unit, next_lo, next_hi)) return false;
    // Fixed counts on both sides split a text one way only: kept as written.
    if (lo == hi && next_lo == next_hi) return false;
    const auto& a = unit_chars_.at(unit);
    const auto& b = unit_chars_.at(next_unit);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const CharRange& x, const CharRange& y) { return x.lo == y.lo && x.hi == y.hi; })) {
      return false;
    }
    lo += next_lo;
    hi = hi < 0 || next_hi < 0 ? -1 : hi + next_hi;
    if (lo > kMaxRepeatCount || hi > kMaxRepeatCount) return false;
    last = b_.AddRepeat(unit, static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
    repeats_[last] = {unit, lo, hi};
    return true;
  }

  bool read_count(std::int32_t& v) {
    if (peek() < '0' || peek() > '9') return false;
    std::int64_t n = 0;
    while (peek() >= '0' && peek() <= '9') {
      n = n * 10 + (peek() - '0');
      if (n > kMaxRepeatCount) error("repetition count above " + std::to_string(kMaxRepeatCount));
      ++pos_;
    }
    v = static_cast<std::int32_t>(n);
    return true;
  }

  // "{m}", "{m,}", "{m,n}", and Python's "{,n}" and "{,}" (a minimum of 0) at pos_; false
  // (pos_ unchanged) when the brace is a literal.
  bool read_braces(std::int32_t& lo, std::int32_t& hi) {
    auto save = pos_;
    ++pos_;
    const bool minimum = read_count(lo);
    if (!minimum) {
      if (peek() != ',') {
        pos_ = save;
        return false;
      }
      lo = 0;
    }
    hi = lo;
    if (peek() == ',') {
      ++pos_;
      if (!read_count(hi)) hi = -1;
    }
    if (peek() != '}') {
      pos_ = save;
      return false;
    }
    ++pos_;
    // ECMA-262 refuses a count without its minimum, or reads it as text; Python's re takes
    // it as a count from 0.
    if (!minimum && schema())
      error(
          "a count without its minimum (\"{,n}\") is read differently by validators; write {0,n}");
    return true;
  }

  std::int32_t read_quantifiers(std::int32_t atom) {
    bool quantified = false;
    for (;;) {
      char c = peek();
      std::int32_t lo = 0, hi = -1;
      if (c == '*') {
        ++pos_;
      } else if (c == '+') {
        ++pos_;
        lo = 1;
      } else if (c == '?') {
        ++pos_;
        hi = 1;
      } else if (c == '{') {
        if (!read_braces(lo, hi)) return atom;
        if (hi != -1 && hi < lo) error("repetition maximum below its minimum");
      } else {
        return atom;
      }
      if (quantified) error("multiple repeat");
      quantified = true;
      if (peek() == '?') {
        ++pos_;  // lazy: the same language
      } else if (peek() == '+') {
        error("possessive quantifiers are not supported");
      }
      auto repeat = b_.AddRepeat(atom, lo, hi);
      repeats_[repeat] = {atom, lo, hi};
      atom = repeat;
    }
  }

  std::uint32_t read_hex(int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) error("expected a hexadecimal digit");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    if (v > kMaxCodePoint) error("code point above U+10FFFF");
    return v;
  }

  // The characters of a class escape (\d \D \w \W \s \S) as each reader of the pattern
  // takes them: for a schema pattern ECMA-262's and Python's re (str patterns), whose
  // \d and \w are Unicode-wide and whose \s differs in a few characters; a class then
  // accepts what both accept, so every text matched validates with either. Otherwise
  // re.ASCII's meaning on both sides.
  struct Sides {
    std::vector<CharRange> ecma, python;
  };
  bool schema() const { return options_.classes == RegexClasses::Schema; }
  Sides class_escape(char c) const {
    const bool negated = c >= 'A' && c <= 'Z';
    const char lower = static_cast<char>(c | 0x20);
    const auto& ascii = lower == 'd' ? kDigit : lower == 'w' ? kWord : kSpace;
    if (!schema()) {
      auto set = normalize_ranges(ascii, negated);
      return {set, set};
    }
    const auto& python = lower == 'd' ? kPythonDigit : lower == 'w' ? kPythonWord : kPythonSpace;
    return {normalize_ranges(lower == 's' ? kEcmaSpace : ascii, negated),
            normalize_ranges(python, negated)};
  }

  // An escape after "\": either one code point (set `cp`) or a class (set `sides`).
  bool read_escape(std::uint32_t& cp, Sides& sides, bool in_class) {
    if (at_end()) error("a pattern may not end with a backslash");
    char c = peek();
    ++pos_;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        sides = class_escape(c);
        return false;
      case 'n': cp = '\n'; return true;
      case 't': cp = '\t'; return true;
      case 'r': cp = '\r'; return true;
      case 'f': cp = '\f'; return true;
      case 'v': cp = '\v'; return true;
      case '0':
        // Python reads "\012" as one octal escape, ECMA-262 refuses it.
        if (peek() >= '0' && peek() <= '9') error("octal escapes are not supported");
        cp = 0;
        return true;
      case 'x': cp = read_hex(2); return true;
      case 'u':
        if (schema() && peek() == '{') {
          cp = read_braced_hex();
          return true;
        }
        cp = read_hex(4);
        return true;
      case 'U': cp = read_hex(8); return true;
      case 'b':
        if (in_class) {
          cp = '\b';
          return true;
        }
        error("word boundaries are not supported");
      case 'B': case 'A': case 'Z': case 'z': case 'G':
        error("anchors inside a pattern are not supported");
      case 'k': error("back-references are not supported");
      default:
        if (c >= '1' && c <= '9') error("back-references are not supported");
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
          error(std::string("unknown escape \\") + c);
        }
        --pos_;
        cp = read_char();
        return true;
    }
  }

  // ECMA-262's "\u{...}": one to six hex digits of a code point.
  std::uint32_t read_braced_hex() {
    ++pos_;  // {
    std::uint32_t v = 0;
    int digits = 0;
    while (at_end() || peek() != '}') {
      if (at_end() || ++digits > 6) error("bad \\u{...} escape");
      v = v * 16 + read_hex(1);
    }
    ++pos_;
    if (digits == 0) error("bad \\u{...} escape");
    if (v > kMaxCodePoint) error("code point above U+10FFFF");
    return v;
  }

  std::uint32_t read_char() {
    std::uint32_t cp = 0;
    auto n = decode_utf8(text_.substr(pos_), cp);
    if (n == 0) error("invalid UTF-8");
    pos_ += n;
    return cp;
  }

  // A class of characters as the options write them (see the header).
  std::int32_t chars(std::vector<CharRange> ranges, bool negated) {
    auto set = normalize_ranges(ranges, negated);
    auto unit = char_class(std::move(ranges), negated);
    unit_chars_[unit] = std::move(set);
    return unit;
  }

  std::int32_t char_class(std::vector<CharRange> ranges, bool negated) {
    if (options_.text == RegexText::Raw && options_.forbidden.empty()) return b_.AddCharClass(std::move(ranges), negated);
    auto set = normalize_ranges(std::move(ranges), negated);
    if (!options_.forbidden.empty()) set = subtract(set, normalize_ranges(options_.forbidden, false));
    if (options_.text == RegexText::Raw) return b_.AddCharClass(std::move(set));
    std::vector<std::int32_t> alts;
    auto plain = subtract(set, kJsonEscaped);
    if (!plain.empty()) alts.push_back(b_.AddCharClass(std::move(plain)));
    if (auto e = escapes(set)) alts.push_back(b_.AddSequence({b_.AddByteString("\\"), *e}));
    if (alts.empty()) return b_.AddCharClass({});
    return alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
  }

  // One literal character as the options write it: printable ASCII as itself only, as in
  // a class (DEL, not printable, takes its \u escape too).
  std::int32_t literal(std::uint32_t cp) {
    bool plain = options_.text == RegexText::Raw ||
                 (!class_intersects(kJsonEscaped, cp, cp) && (spellings_ == Spellings::Required || cp < 0x7F));
    if (plain && (options_.forbidden.empty() || !class_intersects(normalize_ranges(options_.forbidden, false), cp, cp))) {
      // A character of several bytes as a class of one: an automaton of the pattern is
      // then over characters alone.
      std::string s;
      append_utf8(s, cp);
      auto unit = cp < 0x80 ? b_.AddByteString(std::move(s)) : b_.AddCharClass({{cp, cp}});
      unit_chars_[unit] = {{cp, cp}};
      return unit;
    }
    return chars({{cp, cp}}, false);
  }

  // What may follow a backslash for the characters of a set (none: no escape), one
  // expression per set: the short escapes as one class, and "u" with four hex digits of
  // either case for each character of the basic plane but the surrogates, a pair of such
  // escapes (high, then low surrogate) for each beyond. Printable ASCII characters other
  // than the quote and the backslash are taken as themselves only (no \/, no \u0041): a
  // class of them with an escape is a choice of the class and its escapes, and the mask
  // cache's readings of a class's runs no longer apply. A run of letters near a count's
  // bound was parsed token by token (300,000 parser steps in one fill where the class
  // alone takes the run without a parse), a base64 class with \/ built 880,000 steps in
  // one fill without the compile's precompute. With Spellings::Required only the escapes
  // JSON requires (control characters, the quote, the backslash). Not a rule: the pattern
  // stays regular, and an automaton of a counted class holds a copy per count.
  std::optional<std::int32_t> escapes(const std::vector<CharRange>& set) {
    auto key = range_key(set);
    if (auto it = escapes_.find(key); it != escapes_.end()) {
      if (it->second < 0) return std::nullopt;
      return it->second;
    }
    const auto want = spellings_ == Spellings::Required
                          ? normalize_ranges(intersect(set, kJsonEscaped), false)
                      : schema() ? without_split_windows(set)
                                 : set;
    static constexpr std::pair<std::uint32_t, char> kShort[] = {{'"', '"'}, {'\\', '\\'}, {8, 'b'}, {12, 'f'},
                                                                {10, 'n'},  {13, 'r'},    {9, 't'}};
    std::vector<std::int32_t> alts;
    std::vector<CharRange> letters;
    for (const auto& [cp, letter] : kShort) {
      if (class_intersects(want, cp, cp)) {
        letters.push_back({static_cast<std::uint32_t>(letter), static_cast<std::uint32_t>(letter)});
      }
    }
    if (!letters.empty()) alts.push_back(b_.AddCharClass(normalize_ranges(std::move(letters), false)));
    std::vector<std::int32_t> hex;
    auto plane = subtract(intersect(want, {{0, 0xFFFF}}), {{0x20, 0x21}, {0x23, 0x5B}, {0x5D, 0x7E}, {0xD800, 0xDFFF}});
    if (!plane.empty()) hex.push_back(hex_digits(plane, 4));
    // Beyond the basic plane: code point 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00),
    // per range the highs whose lows are all of one range of lows, grouped by that range.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<CharRange>> highs_by_lows;
    for (const auto& r : intersect(want, {{0x10000, 0x10FFFF}})) {
      const auto a = r.lo - 0x10000, z = r.hi - 0x10000;
      const auto ha = a >> 10, la = a & 0x3FF, hz = z >> 10, lz = z & 0x3FF;
      if (ha == hz) {
        highs_by_lows[{la, lz}].push_back({ha, ha});
        continue;
      }
      highs_by_lows[{la, 0x3FF}].push_back({ha, ha});
      if (hz > ha + 1) highs_by_lows[{0, 0x3FF}].push_back({ha + 1, hz - 1});
      highs_by_lows[{0, lz}].push_back({hz, hz});
    }
    for (auto& [lows, highs] : highs_by_lows) {
      for (auto& h : highs) h = {h.lo + 0xD800, h.hi + 0xD800};
      hex.push_back(b_.AddSequence({hex_digits(normalize_ranges(std::move(highs), false), 4), b_.AddByteString("\\u"),
                                    hex_digits({{lows.first + 0xDC00, lows.second + 0xDC00}}, 4)}));
    }
    if (!hex.empty()) {
      alts.push_back(b_.AddSequence({b_.AddByteString("u"), hex.size() == 1 ? hex[0] : b_.AddChoice(std::move(hex))}));
    }
    auto e = alts.empty() ? -1 : alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
    escapes_.emplace(std::move(key), e);
    if (e < 0) return std::nullopt;
    return e;
  }

  // The set without its characters in each of kSpaceWindows that it holds in part: the
  // white space of schema classes (\\s, \\S, ".") is scattered through those blocks, and
  // each hole in a set of \\u escapes is a path of hex digits of its own, in every move of
  // an automaton that holds the class (`^\\S+\\s\\S+$` took twice the nodes). Those
  // characters are then taken in their plain spelling only.
  static std::vector<CharRange> without_split_windows(const std::vector<CharRange>& set) {
    auto out = set;
    for (const auto& w : kSpaceWindows) {
      const auto part = intersect(set, {w});
      if (!part.empty() && !(part.size() == 1 && part[0].lo == w.lo && part[0].hi == w.hi))
        out = subtract(out, {w});
    }
    return out;
  }

  // The `digits` hex digits (letters in either case) of the numbers in `set` (within
  // 16^digits): per first digit the numbers the rest may spell, the first digits with the
  // same rest as one class; one expression per set and length.
  std::int32_t hex_digits(const std::vector<CharRange>& set, int digits) {
    auto key = range_key(set);
    key.emplace_back(static_cast<std::uint32_t>(digits), 0);
    if (auto it = hex_digits_.find(key); it != hex_digits_.end()) return it->second;
    const std::uint32_t size = std::uint32_t{1} << (4 * (digits - 1));
    std::vector<std::pair<std::vector<CharRange>, std::vector<CharRange>>> groups;  // (rest, first digits)
    for (std::uint32_t d = 0; d < 16; ++d) {
      std::vector<CharRange> rest;
      for (const auto& r : intersect(set, {{d * size, d * size + size - 1}})) rest.push_back({r.lo - d * size, r.hi - d * size});
      if (rest.empty()) continue;
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return range_key(g.first) == range_key(rest); });
      if (it == groups.end()) it = groups.insert(groups.end(), {std::move(rest), {}});
      const auto digit = static_cast<std::uint32_t>("0123456789abcdef"[d]);
      it->second.push_back({digit, digit});
      if (d >= 10) it->second.push_back({digit - 32, digit - 32});
    }
    std::vector<std::int32_t> alts;
    for (auto& [rest, first] : groups) {
      auto head = b_.AddCharClass(normalize_ranges(std::move(first), false));
      alts.push_back(digits == 1 ? head : b_.AddSequence({head, hex_digits(rest, digits - 1)}));
    }
    auto e = alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
    hex_digits_.emplace(std::move(key), e);
    return e;
  }

  static std::vector<std::pair<std::uint32_t, std::uint32_t>> range_key(const std::vector<CharRange>& set) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
    key.reserve(set.size() + 1);
    for (const auto& r : set) key.emplace_back(r.lo, r.hi);
    return key;
  }

  std::int32_t read_class() {
    ++pos_;  // [
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++pos_;
    }
    // A schema pattern's class as ECMA-262 reads it (`ranges`) and as Python's re does.
    std::vector<CharRange> ranges, python;
    // "]" first is a character to Python's re, and closes an empty class to ECMA-262.
    if (schema() && peek() == ']') error("a class may not begin with ]; write \\]");
    bool first = true;
    for (;;) {
      if (at_end()) error("unterminated character set");
      if (peek() == ']' && !first) break;
      first = false;
      std::uint32_t lo = 0;
      Sides set;
      bool single = true;
      if (peek() == '\\') {
        ++pos_;
        single = read_escape(lo, set, true);
      } else {
        lo = read_char();
      }
      if (!single) {
        ranges.insert(ranges.end(), set.ecma.begin(), set.ecma.end());
        python.insert(python.end(), set.python.begin(), set.python.end());
        continue;
      }
      std::uint32_t hi = lo;
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < text_.size()) {
        ++pos_;
        if (peek() == '\\') {
          ++pos_;
          if (!read_escape(hi, set, true)) error("bad character range");
        } else {
          hi = read_char();
        }
        if (hi < lo) error("bad character range");
      }
      ranges.push_back({lo, hi});
      python.push_back({lo, hi});
    }
    ++pos_;
    if (!schema()) return chars(std::move(ranges), negated);
    return chars(intersect(normalize_ranges(std::move(ranges), negated),
                           normalize_ranges(std::move(python), negated)),
                 false);
  }

  std::int32_t read_group(int depth) {
    ++pos_;  // (
    if (peek() == '?') {
      char k = peek(1);
      if (k == ':') {
        pos_ += 2;
      } else if (k == 'P' && peek(2) == '<') {
        pos_ += 3;
        skip_group_name();
      } else if (k == '<' && peek(2) != '=' && peek(2) != '!') {
        pos_ += 2;
        skip_group_name();
      } else if (k == '=' || k == '!' || k == '<') {
        error("look-ahead and look-behind are not supported");
      } else if (k == 'P' && peek(2) == '=') {
        error("back-references are not supported");
      } else {
        error("inline flags and extensions are not supported");
      }
    }
    auto e = read_choice(depth + 1);
    if (peek() != ')' || at_end()) error("missing ), unterminated subpattern");
    ++pos_;
    return e;
  }

  void skip_group_name() {
    while (!at_end() && peek() != '>') ++pos_;
    if (at_end()) error("unterminated group name");
    ++pos_;
  }

  std::int32_t read_atom(int depth) {
    char c = peek();
    switch (c) {
      case '(': return read_group(depth);
      case '[': return read_class();
      case '.':
        ++pos_;
        if (schema()) return chars(normalize_ranges(kEcmaLineEnds, true), false);
        return chars({{'\n', '\n'}}, true);
      case '*': case '+': case '?': error("nothing to repeat");
      case '^': error("anchors inside a pattern are not supported");
      case '$': error("anchors inside a pattern are not supported");
      case '{': {
        std::int32_t lo = 0, hi = 0;
        auto save = pos_;
        if (read_braces(lo, hi)) {
          pos_ = save;
          error("nothing to repeat");
        }
        ++pos_;
        return literal('{');
      }
      case '\\': {
        ++pos_;
        std::uint32_t cp = 0;
        Sides set;
        if (!read_escape(cp, set, false)) return chars(intersect(set.ecma, set.python), false);
        return literal(cp);
      }
      default: return literal(read_char());
    }
  }

  GrammarBuilder& b_;
  std::string_view text_;
  const RegexOptions& options_;
  std::size_t pos_ = 0;
  Spellings spellings_;
  using RangeKey = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  std::map<RangeKey, std::int32_t> escapes_;
  std::map<RangeKey, std::int32_t> hex_digits_;
  // Expressions that match exactly one character with their characters (normalised), and
  // repetitions with their atom and counts, for read_with_length and join_counts.
  std::map<std::int32_t, std::vector<CharRange>> unit_chars_;
  std::map<std::int32_t, std::tuple<std::int32_t, std::int64_t, std::int64_t>> repeats_;
  // Sets of decoded characters that label the moves of counted_automaton's automata.
  std::vector<std::vector<CharRange>> sets_;
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::int32_t> set_ids_;
  std::int32_t set_id(const std::vector<CharRange>& set);
  // The printable ASCII characters of a set, and kNonAsciiWidth for any beyond ASCII.
  std::size_t set_width(std::int32_t set);
  // Merges the equivalent states of a deterministic automaton (state 0 the entry, and
  // still 0 after): each counted pair of a state is a rule of its own.
  void minimize(std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>>& moves, std::vector<bool>& accepts);
};

void RegexReader::minimize(std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>>& moves,
                           std::vector<bool>& accepts) {
  const auto n = accepts.size();
  // The moves of state d with targets read as blocks, those into one block as one set.
  auto moves_by_block = [&](std::size_t d, const std::vector<std::int32_t>& block) {
    std::map<std::int32_t, std::vector<CharRange>> by;
    for (const auto& [set, to] : moves[d]) {
      auto& r = by[block[static_cast<std::size_t>(to)]];
      const auto& chars = sets_[static_cast<std::size_t>(set)];
      r.insert(r.end(), chars.begin(), chars.end());
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (auto& [b, ranges] : by) out.push_back({set_id(normalize_ranges(std::move(ranges), false)), b});
    return out;
  };
  std::vector<std::int32_t> block(n);
  for (std::size_t d = 0; d < n; ++d) block[d] = accepts[d] ? 1 : 0;
  std::size_t blocks = 0;
  for (;;) {
    std::map<std::pair<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>>, std::int32_t> ids;
    std::vector<std::int32_t> next(n);
    for (std::size_t d = 0; d < n; ++d) {
      auto key = std::make_pair(block[d], moves_by_block(d, block));
      next[d] = ids.emplace(std::move(key), static_cast<std::int32_t>(ids.size())).first->second;
    }
    const bool stable = ids.size() == blocks;
    blocks = ids.size();
    block = std::move(next);
    if (stable) break;
  }
  if (blocks == n) return;
  // Renumbered so that the entry's block is 0.
  std::vector<std::int32_t> order(blocks, -1);
  std::int32_t fresh = 0;
  order[static_cast<std::size_t>(block[0])] = fresh++;
  for (std::size_t d = 0; d < n; ++d) {
    auto& o = order[static_cast<std::size_t>(block[d])];
    if (o < 0) o = fresh++;
  }
  for (auto& b : block) b = order[static_cast<std::size_t>(b)];
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> merged(blocks);
  std::vector<bool> merged_accepts(blocks);
  std::vector<bool> done(blocks);
  for (std::size_t d = 0; d < n; ++d) {
    auto b = static_cast<std::size_t>(block[d]);
    if (done[b]) continue;
    done[b] = true;
    merged[b] = moves_by_block(d, block);
    merged_accepts[b] = accepts[d];
  }
  moves = std::move(merged);
  accepts = std::move(merged_accepts);
}

std::size_t RegexReader::set_width(std::int32_t set) {
  std::size_t n = 0;
  bool wide = false;
  for (const auto& r : sets_[static_cast<std::size_t>(set)]) {
    if (r.hi >= 0x20 && r.lo <= 0x7E) n += std::min<std::uint32_t>(r.hi, 0x7E) - std::max<std::uint32_t>(r.lo, 0x20) + 1;
    wide = wide || r.hi >= 0x80;
  }
  return n + (wide ? kNonAsciiWidth : 0);
}

std::int32_t RegexReader::set_id(const std::vector<CharRange>& set) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
  key.reserve(set.size());
  for (const auto& r : set) key.emplace_back(r.lo, r.hi);
  auto [it, fresh] = set_ids_.emplace(std::move(key), static_cast<std::int32_t>(sets_.size()));
  if (fresh) sets_.push_back(set);
  return it->second;
}

bool RegexReader::add_to_nfa(Nfa& nfa, std::int32_t expr, std::int32_t from, std::int32_t& to) {
  if (nfa.moves.size() > kMaxPatternNodes) return false;
  if (auto it = unit_chars_.find(expr); it != unit_chars_.end()) {
    auto set = set_id(it->second);
    to = nfa.add();
    nfa.moves[static_cast<std::size_t>(from)].push_back({set, to});
    return true;
  }
  const Expr& x = b_.GetExpr(expr);  // expressions never move (BlockVector)
  auto link = [&](std::int32_t a, std::int32_t b) { nfa.eps[static_cast<std::size_t>(a)].push_back(b); };
  switch (x.kind) {
    case ExprKind::Empty: to = from; return true;
    case ExprKind::Sequence: {
      auto cur = from;
      for (auto c : x.children) {
        if (!add_to_nfa(nfa, c, cur, cur)) return false;
      }
      to = cur;
      return true;
    }
    case ExprKind::Choice: {
      // A fresh entry per branch: a branch that loops on its entry must not reach the others.
      to = nfa.add();
      for (auto c : x.children) {
        auto entry = nfa.add();
        link(from, entry);
        std::int32_t end = 0;
        if (!add_to_nfa(nfa, c, entry, end)) return false;
        link(end, to);
      }
      return true;
    }
    case ExprKind::Repeat: {
      auto child = x.children[0];
      auto cur = from;
      for (std::int32_t i = 0; i < x.min; ++i) {
        if (!add_to_nfa(nfa, child, cur, cur)) return false;
      }
      if (x.max < 0) {
        auto loop = nfa.add();
        link(cur, loop);
        std::int32_t end = 0;
        if (!add_to_nfa(nfa, child, loop, end)) return false;
        link(end, loop);
        to = loop;
        return true;
      }
      to = nfa.add();
      for (std::int32_t i = x.min; i < x.max; ++i) {
        link(cur, to);
        if (!add_to_nfa(nfa, child, cur, cur)) return false;
      }
      link(cur, to);
      return true;
    }
    default: return false;
  }
}

std::optional<std::int32_t> RegexReader::counted_automaton(std::int32_t e, std::int64_t min, std::int64_t max,
                                                           bool one_automaton) {
  if (max >= 0 && max < min) return b_.AddChoice({});
  Nfa nfa;
  auto entry = nfa.add();
  std::int32_t exit = 0;
  if (!add_to_nfa(nfa, e, entry, exit)) return std::nullopt;

  // Deterministic form (subset construction): each state's moves on disjoint sets.
  auto closure = [&](std::vector<std::int32_t> nodes) {
    std::vector<bool> seen(nfa.moves.size());
    std::vector<std::int32_t> out;
    while (!nodes.empty()) {
      auto n = nodes.back();
      nodes.pop_back();
      if (seen[static_cast<std::size_t>(n)]) continue;
      seen[static_cast<std::size_t>(n)] = true;
      out.push_back(n);
      for (auto m : nfa.eps[static_cast<std::size_t>(n)]) nodes.push_back(m);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> dfa_moves;  // (set, state)
  std::vector<bool> dfa_accepts;
  std::map<std::vector<std::int32_t>, std::int32_t> dfa_ids;
  std::vector<std::vector<std::int32_t>> pending;
  auto state_of = [&](std::vector<std::int32_t> nodes) {
    auto [it, fresh] = dfa_ids.emplace(nodes, static_cast<std::int32_t>(dfa_accepts.size()));
    if (fresh) {
      dfa_accepts.push_back(std::binary_search(nodes.begin(), nodes.end(), exit));
      dfa_moves.emplace_back();
      pending.push_back(std::move(nodes));
    }
    return it->second;
  };
  state_of(closure({entry}));
  std::size_t work = 0;
  for (std::size_t d = 0; d < pending.size(); ++d) {
    if (pending.size() > kMaxPatternStates) return std::nullopt;
    const auto nodes = pending[d];
    std::vector<std::uint32_t> cuts;
    for (auto n : nodes) {
      for (const auto& [set, next] : nfa.moves[static_cast<std::size_t>(n)]) {
        for (const auto& r : sets_[static_cast<std::size_t>(set)]) {
          cuts.push_back(r.lo);
          cuts.push_back(r.hi + 1);
        }
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    if (cuts.size() < 2) continue;
    // Per piece between two cuts, the nodes its characters lead to.
    std::vector<std::vector<std::int32_t>> targets(cuts.size() - 1);
    for (auto n : nodes) {
      for (const auto& [set, next] : nfa.moves[static_cast<std::size_t>(n)]) {
        for (const auto& r : sets_[static_cast<std::size_t>(set)]) {
          auto first = std::lower_bound(cuts.begin(), cuts.end(), r.lo) - cuts.begin();
          auto last = std::lower_bound(cuts.begin(), cuts.end(), r.hi + 1) - cuts.begin();
          for (auto i = first; i < last; ++i) targets[static_cast<std::size_t>(i)].push_back(next);
          work += static_cast<std::size_t>(last - first);
        }
      }
    }
    if (work > kMaxPatternWork) return std::nullopt;
    std::map<std::int32_t, std::vector<CharRange>> by_state;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      if (targets[i].empty()) continue;
      auto to = state_of(closure(std::move(targets[i])));
      by_state[to].push_back({cuts[i], cuts[i + 1] - 1});
    }
    for (auto& [to, ranges] : by_state) {
      dfa_moves[d].push_back({set_id(normalize_ranges(std::move(ranges), false)), to});
    }
  }

  minimize(dfa_moves, dfa_accepts);

  // Per state of the deterministic form, whether it can still accept, and the fewest and
  // most characters to an accepting state (kUnbounded through a loop).
  constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();
  const auto num_states = dfa_accepts.size();
  std::vector<std::vector<std::int32_t>> callers(num_states);
  for (std::size_t d = 0; d < num_states; ++d) {
    for (const auto& [set, to] : dfa_moves[d]) callers[static_cast<std::size_t>(to)].push_back(static_cast<std::int32_t>(d));
  }
  std::vector<std::int64_t> fewest(num_states, -1);
  std::vector<std::int32_t> queue;
  for (std::size_t d = 0; d < num_states; ++d) {
    if (dfa_accepts[d]) {
      fewest[d] = 0;
      queue.push_back(static_cast<std::int32_t>(d));
    }
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto q = static_cast<std::size_t>(queue[i]);
    for (auto p : callers[q]) {
      if (fewest[static_cast<std::size_t>(p)] < 0) {
        fewest[static_cast<std::size_t>(p)] = fewest[q] + 1;
        queue.push_back(p);
      }
    }
  }
  auto alive = [&](std::int32_t d) { return fewest[static_cast<std::size_t>(d)] >= 0; };
  // Most characters: states are settled once all their live successors are; the rest lie
  // on or before a loop.
  std::vector<std::int64_t> most(num_states, kUnbounded);
  std::vector<std::int32_t> open(num_states, 0);
  queue.clear();
  for (std::size_t d = 0; d < num_states; ++d) {
    for (const auto& [set, to] : dfa_moves[d]) open[d] += alive(to) ? 1 : 0;
    if (alive(static_cast<std::int32_t>(d)) && open[d] == 0) queue.push_back(static_cast<std::int32_t>(d));
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto q = static_cast<std::size_t>(queue[i]);
    std::int64_t m = dfa_accepts[q] ? 0 : -1;
    for (const auto& [set, to] : dfa_moves[q]) {
      if (alive(to)) m = std::max(m, most[static_cast<std::size_t>(to)] + 1);
    }
    most[q] = m;
    for (auto p : callers[q]) {
      if (--open[static_cast<std::size_t>(p)] == 0) queue.push_back(p);
    }
  }
  if (!alive(0)) return b_.AddChoice({});

  // Rules of the automaton without a count, for pairs whose every way on meets the bounds.
  std::vector<std::int32_t> free_rules(num_states, -1);
  // A tail loop: an accepting state whose only move leads back to it.
  auto tail_loop = [&](std::int32_t d) {
    const auto& m = dfa_moves[static_cast<std::size_t>(d)];
    return dfa_accepts[static_cast<std::size_t>(d)] && m.size() == 1 && m[0].second == d;
  };

  // Pairs (state, characters read), the count held at `min` when there is no maximum. A
  // pair whose every way on meets the bounds goes on as the automaton without a count, a
  // pair in a tail loop as a counted repetition of its characters (whose mask cache
  // entries counts far from the bounds share); only the others are expanded.
  enum class Way : std::uint8_t { Counted, Free, Tail };
  struct Pair {
    std::int32_t state;
    std::int64_t count;
    Way way;
  };
  std::vector<Pair> pairs;
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> moves;  // (set, pair)
  std::map<std::pair<std::int32_t, std::int64_t>, std::int32_t> pair_ids;
  std::size_t counted = 0;
  auto pair_of = [&](std::int32_t d, std::int64_t c) {
    const auto ds = static_cast<std::size_t>(d);
    auto way = Way::Counted;
    if (c + fewest[ds] >= min && (max < 0 || (most[ds] != kUnbounded && c + most[ds] <= max))) {
      way = Way::Free;
      c = 0;  // one pair per state
    } else if (!one_automaton && tail_loop(d)) {
      way = Way::Tail;
    }
    auto [it, fresh] = pair_ids.emplace(std::make_pair(way == Way::Free ? -1 - d : d, c), static_cast<std::int32_t>(pairs.size()));
    if (fresh) {
      pairs.push_back({d, c, way});
      moves.emplace_back();
      counted += way == Way::Counted ? 1 : 0;
    }
    return it->second;
  };
  pair_of(0, 0);
  std::size_t width = 0;  // of the counted pairs' moves, summed
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (counted > kMaxCountedPatternStates || (!one_automaton && width > kMaxCountedPatternWidth)) return std::nullopt;
    auto [d, c, way] = pairs[p];
    if (way != Way::Counted || (max >= 0 && c >= max)) continue;
    auto next = max < 0 ? std::min(c + 1, min) : c + 1;
    for (const auto& [set, to] : dfa_moves[static_cast<std::size_t>(d)]) {
      if (!alive(to)) continue;
      width += set_width(set);
      auto q = pair_of(to, next);
      moves[p].push_back({set, q});
    }
  }
  // Live pairs: those from which the text can end within the bounds.
  auto tail_counts = [&](const Pair& p) {
    auto lo = std::max<std::int64_t>(0, min - p.count);
    auto hi = max < 0 ? -1 : max - p.count;
    return std::make_pair(lo, hi);
  };
  std::vector<std::vector<std::int32_t>> from(pairs.size());
  std::vector<std::int32_t> stack;
  std::vector<bool> live(pairs.size());
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    for (const auto& [set, q] : moves[p]) from[static_cast<std::size_t>(q)].push_back(static_cast<std::int32_t>(p));
    const auto& x = pairs[p];
    bool ends = false;
    if (x.way == Way::Free) {
      ends = true;
    } else if (x.way == Way::Tail) {
      auto [lo, hi] = tail_counts(x);
      ends = hi < 0 || lo <= hi;
    } else {
      ends = dfa_accepts[static_cast<std::size_t>(x.state)] && x.count >= min;
    }
    if (ends) {
      live[p] = true;
      stack.push_back(static_cast<std::int32_t>(p));
    }
  }
  while (!stack.empty()) {
    auto q = stack.back();
    stack.pop_back();
    for (auto p : from[static_cast<std::size_t>(q)]) {
      if (!live[static_cast<std::size_t>(p)]) {
        live[static_cast<std::size_t>(p)] = true;
        stack.push_back(p);
      }
    }
  }
  if (!live[0]) return b_.AddChoice({});

  std::map<std::int32_t, std::int32_t> units;  // set -> its expression
  auto unit = [&](std::int32_t set) {
    auto it = units.find(set);
    if (it != units.end()) return it->second;
    const auto& chars = sets_[static_cast<std::size_t>(set)];
    auto x = chars.size() == 1 && chars[0].lo == chars[0].hi ? literal(chars[0].lo) : char_class(chars, false);
    units.emplace(set, x);
    return x;
  };
  // As one automaton, its nodes (flat_grammar.hpp): an entry per rule, and per move a
  // fork and the nodes of its characters (a class, and the bytes of its escapes). The free
  // states are counted all, as if every one were reached.
  if (one_automaton) {
    std::size_t nodes = 0;
    auto moves_nodes = [&](const std::vector<std::pair<std::int32_t, std::int32_t>>& out, auto&& live_to) {
      std::size_t n = 1;
      for (const auto& [set, to] : out) {
        if (live_to(to)) n += 1 + expr_nodes(unit(set));
      }
      return n;
    };
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      if (live[p] && pairs[p].way == Way::Counted) {
        nodes += moves_nodes(moves[p], [&](std::int32_t q) { return live[static_cast<std::size_t>(q)]; });
      }
    }
    for (std::size_t d = 0; d < num_states; ++d) {
      if (alive(static_cast<std::int32_t>(d))) nodes += moves_nodes(dfa_moves[d], alive);
    }
    if (nodes > kMaxCountedPatternNodes) return std::nullopt;
  }
  // The automaton without a count, from state d: a rule per live state reached.
  std::vector<std::int32_t> free_todo;
  auto free_rule = [&](std::int32_t d) {
    auto& r = free_rules[static_cast<std::size_t>(d)];
    if (r < 0) {
      r = b_.ReserveRule("pattern_rest");
      free_todo.push_back(d);
    }
    return r;
  };
  std::vector<std::int32_t> rules(pairs.size(), -1);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (!live[p]) continue;
    if (pairs[p].way == Way::Free) {
      rules[p] = free_rule(pairs[p].state);
    } else {
      rules[p] = b_.ReserveRule("pattern_count");
    }
  }
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (!live[p] || pairs[p].way == Way::Free) continue;
    const auto& x = pairs[p];
    if (x.way == Way::Tail) {
      auto [lo, hi] = tail_counts(x);
      auto set = dfa_moves[static_cast<std::size_t>(x.state)][0].first;
      b_.SetRuleBody(rules[p], b_.AddRepeat(unit(set), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi)));
      continue;
    }
    std::vector<std::int32_t> alts;
    if (dfa_accepts[static_cast<std::size_t>(x.state)] && x.count >= min) alts.push_back(b_.AddEmpty());
    for (const auto& [set, q] : moves[p]) {
      if (!live[static_cast<std::size_t>(q)]) continue;
      alts.push_back(b_.AddSequence({unit(set), b_.AddRuleRef(rules[static_cast<std::size_t>(q)])}));
    }
    b_.SetRuleBody(rules[p], alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts)));
  }
  while (!free_todo.empty()) {
    auto d = free_todo.back();
    free_todo.pop_back();
    const auto ds = static_cast<std::size_t>(d);
    std::vector<std::int32_t> alts;
    if (dfa_accepts[ds]) alts.push_back(b_.AddEmpty());
    for (const auto& [set, to] : dfa_moves[ds]) {
      if (alive(to)) alts.push_back(b_.AddSequence({unit(set), b_.AddRuleRef(free_rule(to))}));
    }
    b_.SetRuleBody(free_rules[ds], alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts)));
  }
  return one_automaton ? b_.AddRepeat(b_.AddRuleRef(rules[0]), 1, 1) : b_.AddRuleRef(rules[0]);
}

std::size_t RegexReader::expr_nodes(std::int32_t e) const {
  const Expr& x = b_.GetExpr(e);
  switch (x.kind) {
    case ExprKind::Empty: return 0;
    case ExprKind::ByteString: return x.bytes.size();
    case ExprKind::CharClass: return 1;
    case ExprKind::Sequence:
    case ExprKind::Choice: {
      std::size_t n = x.kind == ExprKind::Choice && !x.children.empty() ? x.children.size() - 1 : 0;
      for (auto c : x.children) n += expr_nodes(c);
      return n;
    }
    default: return kMaxCountedPatternNodes;  // units hold no repetitions or rules
  }
}

std::optional<std::int64_t> RegexReader::fixed_length(std::int32_t e) const {
  if (unit_chars_.count(e) != 0) return 1;
  const Expr& x = b_.GetExpr(e);
  switch (x.kind) {
    case ExprKind::Empty: return 0;
    case ExprKind::Sequence: {
      std::int64_t n = 0;
      for (auto c : x.children) {
        auto m = fixed_length(c);
        if (!m || *m > kMaxRepeatCount) return std::nullopt;
        n += *m;
      }
      return n;
    }
    case ExprKind::Choice: {
      std::optional<std::int64_t> n;
      for (auto c : x.children) {
        auto m = fixed_length(c);
        if (!m || (n && *n != *m)) return std::nullopt;
        n = m;
      }
      return n;
    }
    case ExprKind::Repeat: {
      if (x.min != x.max) return std::nullopt;
      auto m = fixed_length(x.children[0]);
      if (!m || *m > kMaxRepeatCount) return std::nullopt;
      return *m * x.min;
    }
    default: return std::nullopt;  // raw byte strings are units or parts of escapes
  }
}

std::vector<std::pair<std::int64_t, std::int32_t>> RegexReader::few_lengths(std::int32_t e) {
  if (auto n = fixed_length(e)) return {{*n, e}};
  const Expr& x = b_.GetExpr(e);
  std::map<std::int64_t, std::vector<std::int32_t>> by_length;
  auto add = [&](std::int64_t n, std::int32_t part) {
    by_length[n].push_back(part);
    return by_length.size() <= static_cast<std::size_t>(kMaxPartLengths) && n <= kMaxRepeatCount;
  };
  switch (x.kind) {
    case ExprKind::Choice:
      for (auto c : x.children) {
        auto options = few_lengths(c);
        if (options.empty()) return {};
        for (const auto& [n, part] : options) {
          if (!add(n, part)) return {};
        }
      }
      break;
    case ExprKind::Sequence: {
      std::vector<std::pair<std::int64_t, std::vector<std::int32_t>>> ways{{0, {}}};
      for (auto c : x.children) {
        auto options = few_lengths(c);
        if (options.empty() || ways.size() * options.size() > kMaxLengthWays) return {};
        std::vector<std::pair<std::int64_t, std::vector<std::int32_t>>> next;
        for (const auto& [n, seq] : ways) {
          for (const auto& [m, part] : options) {
            next.push_back({n + m, seq});
            next.back().second.push_back(part);
          }
        }
        ways = std::move(next);
      }
      for (auto& [n, seq] : ways) {
        if (!add(n, b_.AddSequence(std::move(seq)))) return {};
      }
      break;
    }
    case ExprKind::Repeat: {
      if (x.max < 0 || x.max - x.min >= kMaxPartLengths) return {};
      auto body = x.children[0];
      if (auto width = fixed_length(body)) {
        for (auto n = x.min; n <= x.max; ++n) {
          auto copy = b_.AddRepeat(body, n, n);
          repeats_[copy] = {body, n, n};
          if (!add(*width * n, copy)) return {};
        }
        break;
      }
      // An optional part of a few lengths (`(\\+|00)?`).
      if (x.max != 1) return {};
      if (x.min == 0 && !add(0, b_.AddEmpty())) return {};
      for (const auto& [n, part] : few_lengths(body)) {
        if (!add(n, part)) return {};
      }
      if (by_length.empty() || (x.min == 0 && by_length.size() == 1)) return {};
      break;
    }
    default: return {};
  }
  std::vector<std::pair<std::int64_t, std::int32_t>> out;
  for (auto& [n, alts] : by_length) out.push_back({n, alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts))});
  return out;
}

std::optional<std::int32_t> RegexReader::length_in_one_part(std::int32_t e, std::int64_t min, std::int64_t max) {
  const Expr& x = b_.GetExpr(e);
  const std::vector<std::int32_t> parts = x.kind == ExprKind::Sequence ? x.children : std::vector<std::int32_t>{e};
  // Per part the lengths it may take with its expression at each; the counted part has none.
  std::vector<std::vector<std::pair<std::int64_t, std::int32_t>>> lengths(parts.size());
  std::optional<std::size_t> counted;
  std::size_t ways = 1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    lengths[i] = few_lengths(parts[i]);
    if (!lengths[i].empty()) {
      ways *= lengths[i].size();
      if (ways > kMaxLengthWays) return std::nullopt;
      continue;
    }
    if (counted) return std::nullopt;
    counted = i;
  }
  if (!counted) return std::nullopt;  // few lengths: the counted automaton holds them cheaply
  auto it = repeats_.find(parts[*counted]);
  if (it == repeats_.end()) return std::nullopt;
  const auto [body, lo, hi] = it->second;
  auto width = fixed_length(body);
  if (!width || *width <= 0) return std::nullopt;
  // One alternative per way the other parts' lengths combine, `fixed` characters in all:
  // the counted part then takes n rounds with fixed + width * n within [min, max], n from
  // ceil((min - fixed) / width) to floor((max - fixed) / width).
  std::vector<std::int32_t> alts;
  for (std::size_t way = 0; way < ways; ++way) {
    std::vector<std::int32_t> seq(parts.size());
    std::int64_t fixed = 0;
    auto rest = way;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i == *counted) continue;
      const auto& [n, part] = lengths[i][rest % lengths[i].size()];
      rest /= lengths[i].size();
      fixed += n;
      seq[i] = part;
    }
    if (max >= 0 && max < fixed) continue;
    auto below = min - fixed;
    auto n_lo = std::max(lo, below <= 0 ? std::int64_t{0} : (below + *width - 1) / *width);
    auto n_hi = hi;
    if (max >= 0) n_hi = hi < 0 ? (max - fixed) / *width : std::min(hi, (max - fixed) / *width);
    if (n_hi >= 0 && n_hi < n_lo) continue;
    seq[*counted] = b_.AddRepeat(body, static_cast<std::int32_t>(n_lo), static_cast<std::int32_t>(n_hi));
    repeats_[seq[*counted]] = {body, n_lo, n_hi};
    alts.push_back(seq.size() == 1 ? seq[0] : b_.AddSequence(std::move(seq)));
  }
  if (alts.empty()) return b_.AddChoice({});
  // One repeated class is deterministic already; any other pattern is matched once, as
  // read_whole marks it.
  if (alts.size() == 1 && parts.size() == 1 && unit_chars_.count(body) != 0) return alts[0];
  return b_.AddRepeat(alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts)), 1, 1);
}

}  // namespace

std::int32_t regex_to_expr(GrammarBuilder& builder, std::string_view regex, const RegexOptions& options) {
  return RegexReader(builder, regex, options).read_whole();
}

std::optional<std::int32_t> regex_to_expr_with_length(GrammarBuilder& builder, std::string_view regex,
                                                      const RegexOptions& options, std::int64_t min_length,
                                                      std::int64_t max_length) {
  if (auto e = RegexReader(builder, regex, options).read_with_length(min_length, max_length)) return e;
  // Escapes of every character make each move of a counted automaton a few dozen nodes:
  // past its caps, the characters JSON writes plainly are taken in that spelling only.
  if (options.text == RegexText::Raw) return std::nullopt;
  return RegexReader(builder, regex, options, Spellings::Required).read_with_length(min_length, max_length);
}

Grammar Grammar::FromRegex(std::string_view regex) {
  GrammarBuilder b;
  auto root = b.ReserveRule("root");
  b.SetRuleBody(root, regex_to_expr(b, regex));
  return b.Build(root);
}

}  // namespace vorn::grammar
