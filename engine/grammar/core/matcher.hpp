#pragma once
// GrammarMatcher: the state of one generation under a compiled grammar. It accepts tokens
// (or raw strings), fills the bitmask of tokens allowed next, rolls tokens back and tells
// when the output is complete. One matcher is used by one thread at a time.
//
// Decisions:
// - A token is accepted when its whole text can extend the output; a stop token when the
//   grammar can end here, which terminates the matcher. Negative, too large, textless and
//   special (non-stop) ids are refused (false), never read.
// - With terminate_without_stop_token the matcher also terminates as soon as the grammar
//   can end and no further byte could be taken.
// - After termination AcceptToken returns false and FillNextTokenBitmask raises a
//   FatalError; Rollback undoes the terminating token.
// - Rollback(n) undoes the last n accepted tokens (or strings); more than
//   max_rollback_tokens (-1: unlimited) or more than were accepted is a FatalError.
// - The fill ORs the accepted tokens that the mask cache (token_cache.hpp) holds for each
//   live position (building the entries no fill has needed before) and runs only their
//   uncertain tokens through the parser, in sorted order, each fed from the prefix it
//   shares with the bytes the parser holds. A position whose rule ends soon after it
//   (inside a \u escape) leaves most tokens uncertain; its entry is then taken together
//   with the callers the parser holds for it, which decide most of those tokens (one
//   chain of callers per item waiting for the rule, where several do). When a
//   live position has no entry the fill walks the whole sorted vocabulary the same way;
//   a dead prefix skips every token that starts with it, and tokens that a live unbounded
//   class repetition or free text at its start state takes whole (compiler.hpp) are set
//   without a parse.
// - One fill, one accepted token (all its bytes together: a long token of an ambiguous
//   grammar must not take a few bytes' worth) and each byte of an accepted string may
//   take at most the grammar's max_fill_steps parser steps (compiler.hpp; a fill's own
//   work around the parser counts too: the items it looks up, the mask cache entries it
//   reads, the tokens it walks to): past that the
//   call raises a FatalError naming the cap and the byte offset, and the matcher stays as
//   it was before the call (the mask is left cleared, never partly filled). A string is
//   capped per byte: its length is the caller's, and its time grows with it.
// - The mask has bit i of 32-bit word i / 32 set for each allowed id; ids beyond the
//   vocabulary size stay 0. A state in which no token at all is allowed raises a
//   FatalError rather than leaving every logit at minus infinity.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <dlpack/dlpack.h>

#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/tail_memo.hpp"

namespace vorn::grammar {

class GrammarMatcher {
 public:
  explicit GrammarMatcher(
      const CompiledGrammar& compiled,
      std::optional<std::vector<std::int32_t>> override_stop_tokens = std::nullopt,
      bool terminate_without_stop_token = false, std::int32_t max_rollback_tokens = -1);

  bool AcceptToken(std::int32_t token_id);
  bool AcceptString(const std::string& input);
  // Fills row `index` of a [rows, words] (or one-dimensional [words]) int32 CPU tensor.
  // Returns true. Throws FatalError for a tensor of the wrong kind or shape.
  bool FillNextTokenBitmask(DLTensor* next_token_bitmask, std::int32_t index = 0);
  // The same fill into plain words (at least ceil(vocabulary size / 32) of them).
  void FillNextTokenBitmask(std::uint32_t* words, std::size_t num_words);
  void Rollback(std::int32_t num_tokens = 1);
  bool IsTerminated() const { return terminated_; }
  // Whether the grammar can end after the output so far.
  bool CanEnd() const { return parser_.can_end(); }
  void Reset();

  std::int32_t GetVocabSize() const { return compiled_.GetTokenizerInfo().GetVocabSize(); }
  // How many tokens the last fill ran through the parser (the cost beyond the mask cache);
  // for tests and benchmarks.
  std::size_t TokensParsedByLastFill() const { return last_parsed_; }
  // Parser steps the last fill took, and the items of the parser's last set; for tests
  // and benchmarks.
  std::uint64_t StepsOfLastFill() const { return last_steps_; }
  // Its steps and the work around the parser it was charged (the sum its step cap bounds).
  std::uint64_t WorkOfLastFill() const { return last_work_; }
  // Parser steps the last fill spent building mask cache entries it met first; for tests
  // and benchmarks.
  std::uint64_t BuildStepsOfLastFill() const { return last_build_steps_; }
  // Tokens of the last fill whose rest a token before them told (tail_memo.hpp), and the
  // sets looked up for that; for tests and benchmarks.
  std::size_t TailsToldByLastFill() const { return tails_.hits(); }
  std::size_t TailLookupsOfLastFill() const { return tails_.lookups(); }
  // Parser steps taken since construction (fills, accepted text and rollbacks alike).
  std::uint64_t StepsTaken() const { return parser_.steps(); }
  // The same with the work charged around the parser (what the step cap bounds).
  std::uint64_t WorkTaken() const { return parser_.work(); }
  std::size_t ParserSetSize() const { return parser_.last_set().size(); }
  // Items of all the parser's sets together: the memory the output so far holds.
  std::size_t ParserItems() const { return parser_.num_items(); }
  // For benchmarks and tests: with false, fills push every byte of each token they parse
  // and tell nothing from earlier tokens (push_from), as they once did; the masks are the
  // same.
  void UseFillShortcuts(bool on) { shortcuts_ = on; }
  // Internal: the parser, for the compile-time probe (fill_probe.hpp).
  const EarleyParser& parser() const { return parser_; }
  // Internal, for the compile-time probe: its fills build entries within `steps` (the
  // compile's allowance) instead of a request's; what they build stays for the requests.
  // 0: the grammar's own (CompiledGrammar::fill_build_allowance).
  void BuildWithin(std::uint64_t steps) { build_within_ = steps; }

 private:
  // Chains one in_context may fork into, all forks together: the strings of an anyOf,
  // a type array or an enum beside a string share the escape rule a few times over.
  static constexpr std::size_t kMaxContextPaths = 16;
  // What a fill's work outside the parser counts on its step cap, in parser steps of about
  // the same processor time: each token it parses (the walk from the last one, the tail
  // memo's key), and the union of its mask cache entries (a step per kWordsPerStep mask
  // words or list entries).
  static constexpr std::uint64_t kTokenSteps = 16;
  static constexpr std::size_t kWordsPerStep = 16;
  // And each token it passes over in a run to parse, because an entry allows it already: a
  // step per kSkipsPerStep tokens (a bit read each, where a step is an item's work).
  static constexpr std::size_t kSkipsPerStep = 16;
  // Accepts the bytes, under one step allowance for them all or one per byte.
  bool feed(std::string_view bytes, bool one_allowance);
  // The fill from the mask cache; false when a live position has no entry.
  bool fill_cached(std::uint32_t* words, std::size_t num_words);
  // The fill by a walk of the whole sorted vocabulary.
  void fill_walk(std::uint32_t* words, std::size_t num_words);
  // Feeds tok's bytes from `depth` on (the parser holds sets from `base` for the bytes
  // before), all but the last, which is only tried, and stops where a set met earlier in the
  // fill tells the rest (tail_memo.hpp). `depth` ends at the bytes pushed. Returns kTaken
  // when all of tok was taken, else the offset of its first refused byte.
  static constexpr std::size_t kTaken = ~std::size_t{0};
  std::size_t push_from(std::string_view tok, std::size_t& depth, std::size_t base);
  // The entries to cover a live item with when its own entry (`own`) leaves many tokens
  // uncertain, appended to sets_: that of the item with its chain of callers in the
  // parser's sets, one caller more while the entry keeps too many uncertain. Where
  // several items wait for the rule of the chain's outermost one (an escape shared by the
  // strings of an anyOf), the chain forks: one per waiting item, each followed on the same
  // way. A path through the item passes exactly one of them, so the union of their
  // entries is exact: a token taken whole on one path is allowed, one refused on every
  // path is not, the rest is parsed.
  void in_context(const Item& item, const TokenSet* own);
  // in_context for the paths through `chain` (innermost first) whose entry is `best`,
  // its outermost item just added: one caller more when that one only passes the rule's
  // end on, else that chain's entry first. Returns the uncertain tokens of the entries
  // appended; `paths` counts down the chains a fill may still branch into.
  std::size_t cover_from(std::vector<Item>& chain, const TokenSet* own, const TokenSet* best,
                         std::size_t& paths);
  // The same for a chain whose entry `best` is decided: extends it by the waiting items.
  std::size_t cover_above(std::vector<Item>& chain, const TokenSet* own, const TokenSet* best,
                          std::size_t& paths);
  bool is_stop(std::int32_t id) const;

  CompiledGrammar compiled_;
  EarleyParser parser_;
  std::vector<std::int32_t> stop_ids_;
  bool terminate_without_stop_;
  std::int32_t max_rollback_;
  bool terminated_ = false;
  bool shortcuts_ = true;
  std::uint64_t build_within_ = 0;  // BuildWithin
  // Per accepted token or string: the number of parser sets before it, and whether it
  // terminated the matcher.
  struct Step {
    std::size_t sets_before = 0;
    bool terminated = false;
  };
  std::vector<Step> history_;
  std::vector<std::uint32_t> known_;  // scratch of the mask fill
  std::vector<const TokenSet*> sets_;
  TokenCache::Scratch scratch_;  // builds the mask cache entries this matcher meets first
  std::vector<std::pair<std::int32_t, std::int32_t>> runs_;
  std::vector<std::uint32_t> left_out_, merged_;  // tokens all "all but" sets leave out
  std::vector<Item> chain_;                       // an item and its callers, for in_context
  TailMemo tails_;                                // the fill's token tails
  std::vector<std::pair<std::size_t, TailMemo::Key>> pending_;  // scratch of push_from
  std::size_t last_parsed_ = 0;
  std::uint64_t last_steps_ = 0;
  std::uint64_t last_work_ = 0;
  std::uint64_t last_build_steps_ = 0;
};

}  // namespace vorn::grammar
