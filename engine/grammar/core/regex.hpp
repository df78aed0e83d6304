#pragma once
// Regular expressions as grammar expressions. The whole text must match (as Python's
// re.fullmatch with re.ASCII). Supported: literals, ".", classes with ranges and negation,
// \d \D \w \W \s \S (ASCII meanings), \n \t \r \f \v \0 \xHH \uHHHH \UHHHHHHHH and escaped
// punctuation, groups "( )", "(?: )", "(?P<n> )", "(?<n> )", alternation, "*", "+", "?",
// "{m}", "{m,}", "{m,n}", "{,n}" and "{,}" (from 0, as Python reads them; a lazy "?" after a
// quantifier changes nothing), "^" at the start
// and "$" at the end. "." matches every character but "\n".
//
// Schema patterns (RegexClasses::Schema) are read by validators with ECMA-262's regular
// expressions (with the "u" flag) or with Python's re on str: each class takes only the
// characters both take, so a text matched validates with either. "." leaves out "\n",
// "\r", U+2028 and U+2029 (ECMA-262's line terminators); \d and \w are ASCII (ECMA-262),
// while \D and \W leave out every Unicode digit or word character (Python's); \s is the
// white space both agree on (U+0009-000D, U+0020, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) and \S leaves out what either takes as white space
// (also U+001C-001F, U+0085 and U+FEFF). Negated classes and classes mixing escapes and
// ranges (`[^\s]`, `[\S\d]`) are read on each side, then cut to what both take. "\u{H...}"
// (ECMA-262) is one code point; a class beginning with "]" is refused (a character to
// Python, the end of an empty class to ECMA-262), and so is a count without its minimum,
// "{,n}" (a count from 0 to Python, an error or text to ECMA-262).
//
// Refused with CheckError: back-references, look-ahead and look-behind, possessive
// quantifiers, word boundaries, anchors elsewhere, inline flags, octal escapes ("\01"),
// counts above kMaxRepeatCount, and nesting deeper than 256 groups.
//
// The characters a pattern speaks of can be written in two ways:
// - raw: each character as its UTF-8 bytes;
// - JSON string content: the pattern matches the decoded string, so each class is cut to
//   the characters JSON allows unescaped and the escapes stand for the rest (\" \\ and
//   the short or \u00XX forms of control characters). Every text matched, put between
//   quotes, is a JSON string whose value the pattern matches. Every character but
//   printable ASCII is also taken in the other spellings JSON has for it: \uXXXX with hex
//   letters of either case, a surrogate pair beyond the basic plane (the form an encoder
//   that writes ASCII only gives), and \u0022 and \u005c for the quote and backslash.
//   Printable ASCII is taken as itself only (not as \/ or \u0041), which keeps a class
//   of it one class. Where a pattern with length bounds would pass its caps so, it takes
//   the plain and required spellings only.
// Characters in `forbidden` are taken out of every class and literal (a literal of one
// of them matches nothing), for raw values that must never open their closing text.
//
// The whole pattern is marked to be matched once (`x{1}`) unless it is one class, repeated
// or not: where repetitions whose characters overlap make it ambiguous (a run of letters
// splits between `[a-z]{6,40}[^"]{0,71}` in every way), the flat form matches it as a
// deterministic automaton, one parser state per text, or, after a long counted class at
// its start, a count beside an automaton of the rest (flat_grammar.hpp). The expression
// stays regular for that: escapes are expressions, not rules, and a character of several
// bytes is a class of one.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

enum class RegexText : std::uint8_t { Raw, JsonStringContent };
// Whose meaning classes and "." take: re.ASCII's, or, for a JSON schema's pattern, what
// both ECMA-262 and Python's re take (see above).
enum class RegexClasses : std::uint8_t { Ascii, Schema };

struct RegexOptions {
  RegexText text = RegexText::Raw;
  std::vector<CharRange> forbidden;
  RegexClasses classes = RegexClasses::Ascii;
};

// Adds the expression of `regex` to the builder and returns its id.
std::int32_t regex_to_expr(GrammarBuilder& builder, std::string_view regex, const RegexOptions& options = {});

// Most rules a pattern with length bounds may become: one per pair of a state of the
// pattern's automaton and a count of characters.
inline constexpr std::size_t kMaxCountedPatternStates = std::size_t{1} << 14;

// The same with the text's length in characters cut to [min_length, max_length] (-1: no
// maximum); in JSON string content an escape is one character. A pattern that is one
// character class or literal, repeated or not, is a counted repetition; so is, in effect,
// a pattern whose parts all have fixed lengths (or a few lengths) but one repetition of a
// fixed-length body (`[^"\\]+\.txt`, `https?://.+`): the bounds become that repetition's
// count, the same texts. Any other becomes its deterministic automaton paired with the
// count, one rule per live pair that the bounds still concern (a pair every way on from
// which meets them goes on as the automaton alone, a loop at the end as a counted
// repetition). Where the pairs' characters take so many tokens that their mask cache
// entries, one per pair as rules, would make fills costly (an email address with
// maxLength 254, `\S+\s\S+`), every pair is expanded and the rules are marked to be
// matched as one automaton (flat_grammar.hpp), whose nodes far from the bounds share an
// entry and whose nodes near them are made from their neighbours'. None when that takes
// more than kMaxCountedPatternStates pairs, the automaton more than FlattenLimits'
// max_linear_automaton_nodes nodes, or the pattern's automaton passes its caps.
std::optional<std::int32_t> regex_to_expr_with_length(GrammarBuilder& builder, std::string_view regex,
                                                      const RegexOptions& options, std::int64_t min_length,
                                                      std::int64_t max_length);

}  // namespace vorn::grammar
