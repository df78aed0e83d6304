#pragma once
// GrammarCompiler turns grammars into CompiledGrammar values for one tokenizer: the flat
// grammar the matcher runs, checked and pruned. Compiled grammars are immutable and
// shared (copies share one object), safe to use from many matchers on many threads.
//
// Decisions:
// - The cache is keyed by the grammar's EBNF text (and, for structural tags, by the tag's
//   JSON text); it keeps compiled grammars until their total memory passes the memory cap
//   (bytes, -1 for none), dropping the least recently used first. A grammar larger than
//   the cap is compiled and returned but not kept.
// - Caps (CompileLimits) fail with a FatalError that names the cap: grammar size in
//   elements, expression nesting depth, Earley set size and parser steps per fill or per
//   accepted byte (both checked by every matcher of the grammar), fill cost (below), the
//   compile's units of work (budget.hpp) and compile time, measured with the injectable
//   clock. The time cap is the outer guard, far above what the counts let through: what a
//   grammar may cost is bounded by counts (elements, steps, units of work, the length of a
//   schema's or tag's JSON text, kMaxJsonText), so that the load does not decide it.
// - Compilation runs on the calling thread and up to max_threads helpers; one compiler
//   may be used from several threads at once (the cache takes a lock, never across a
//   compilation). For every character class repeated, compilation records the tokens
//   made wholly of its characters (classes with equal ranges share one set; a repetition
//   with a maximum takes those that fit in the count left), for every rule counted by a
//   repetition of one class the tokens of at most k of its characters, and for every tag
//   dispatch the tokens that its free text takes whole from the start state; the mask fill
//   takes them as allowed without running them through the parser, and so does the
//   classification of the mask cache (token_cache.hpp), whose entries the compilation
//   builds on its threads up to an allowance of work (CompileLimits::mask_cache_work; the
//   part past mask_cache_sure_work and mask_cache_finish_work within mask_cache_slice of
//   time) and the fills build
//   where it stopped. The runs of every bounded class are read then too, charged to the
//   compile's count of work.
// - A grammar's memory grows as fills build mask cache entries; the cache recounts the
//   grammars it keeps each time it adds one, before it drops any.
// - A grammar whose widest parser set would make a fill cost more than
//   CompileLimits::max_fill_cost parser steps (fill_cost.hpp) is refused at compile time,
//   with a message that names the rule; the entries of such sets are built then, within
//   CompileLimits::max_fill_cost_work (past it the grammar is refused too). So is a
//   rule with an alternative that is the rule twice (doubled_rules.hpp), and a grammar
//   whose fills or tokens reach max_fill_steps on texts it generates itself
//   (fill_probe.hpp). So is a grammar one of whose mask cache entries takes more parser
//   steps to build than a fill may spend building entries (TokenCache::limit_build_steps:
//   optional parts in a row that take the same characters keep hundreds of items live for
//   every token of the vocabulary), among the entries built within the sure share, by those
//   checks and by the probe; a fill that meets such an entry left unbuilt fails with the
//   step cap's error instead of running for minutes. These checks run before the part of the
//   precompute that the time slice bounds, so the load never changes what is refused.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/token_cache.hpp"
#include "engine/grammar/core/tokenizer_info.hpp"

namespace vorn::grammar {

struct CompileLimits {
  std::size_t max_grammar_elements = 1u << 22;
  int max_nesting_depth = 512;
  std::size_t max_earley_set_items = 1u << 20;
  // Most units of work (budget.hpp: checks of the compile budget on all its threads,
  // mask cache builds aside) one compilation may spend; past it the grammar is refused.
  // This count decides what is refused, the same on an idle and a loaded machine. 0: no cap.
  // The tool lists of 12,000 tools with a few parameters each count 17-22 million units.
  std::uint64_t max_compile_work = std::uint64_t{1} << 25;
  // The outer guard in time, far above what max_compile_work lets through (those tool lists
  // compile in 5-6 s of an idle machine, all phases together): only a machine too busy to
  // spend it, or work that no check counts, meets it.
  std::chrono::milliseconds max_compile_time{60000};
  // Work a compilation spends building mask cache entries ahead of the fills
  // (TokenCache::work: parser steps, and tokens of the passes over the vocabulary without a
  // parser); 0 leaves them all to the fills. What the fills find built is a function of the
  // grammar and this allowance, not of the machine's load. 2^28 units take about a second
  // of eight idle threads (about 30 million a second each), what a time slice of a second
  // built before on an idle machine.
  std::uint64_t mask_cache_work = std::uint64_t{1} << 28;
  // The outer bound of that work in time (at most a quarter of the compile cap), reached
  // only on a machine too busy to spend the allowance. It bounds only the work past
  // mask_cache_sure_work and mask_cache_finish_work, spent once the grammar is accepted, so it
  // never changes what is refused; 0 leaves the entries past those to the fills.
  std::chrono::milliseconds mask_cache_slice{2500};
  // The first part of that allowance, which the compile spends whatever the time slice
  // (its count is read between chunks of entries sized by the work left; a costly build or
  // the memory cap stop it sooner; the compile's time cap is the outer guard), before it
  // decides on the grammar: what the fills find built, and so their cost,
  // and what is refused do not depend on the machine's load. With
  // no entry built ahead, first fills built entries of 20-60 million instructions (5-18 ms
  // of a busy machine). 2^26 units cover every schema, regex and tool list the hunts draw
  // (about a quarter of a second of eight idle threads at most); 0 leaves it to the slice.
  std::uint64_t mask_cache_sure_work = std::uint64_t{1} << 26;
  // Then, by counts too and before the verdict, at most this much more work on the entries
  // the sure share left and their entries in context (TokenCache::precompute_sure): a fill
  // builds entries within max_fill_build_steps and max_fill_context_steps, far below what one
  // may cost (a chain of callers where an item's rule may end before almost any token costs
  // millions of steps), and a fill that gives one up parses what it would have decided, past
  // the step cap. Spent only when the sure share's entries cost more each, on average, than a
  // fill may build (a tool list's thousands of cheap entries are left as before). The compile
  // of random EBNF grammars builds up to about 120 million units in all. Within
  // mask_cache_work with the share; 0 leaves them to the slice.
  std::uint64_t mask_cache_finish_work = std::uint64_t{1} << 27;
  // Most entries of the mask cache's maps (TokenCache::limit_extra_entries) and most bytes
  // of its entries (TokenCache::limit_bytes); past them fills keep what they build among
  // evictable entries. A compile that meets the memory cap refuses the grammar.
  std::size_t mask_cache_entries = TokenCache::kMaxExtraEntries;
  std::size_t mask_cache_bytes = TokenCache::kMaxLazyBytes;
  // Most bytes of the evictable entries fills keep past those caps
  // (TokenCache::limit_overflow_bytes); tests lower it to make fills evict.
  std::size_t mask_cache_overflow_bytes = TokenCache::kMaxOverflowBytes;
  // Most parser steps one token's mask may cost (fill_cost.hpp); a grammar whose widest
  // parser set would cost more is refused. 0: no cap.
  std::uint64_t max_fill_cost = 1u << 17;
  // Most work (TokenCache::work) the entries that estimate builds to price the wide sets may
  // take in all; past it the grammar is refused, by this count rather than the clock. A run
  // of N optional parts (`x x x ... "e"`, `x ::= "a"?`) makes a wide set at each part, whose
  // entry walks the vocabulary through the parts after it: on a 150,000-token vocabulary
  // N = 5,000 built 5.7 G units there and N = 20,000 met the compile time cap; N = 1,000
  // takes 213 million. The grammars of the schema, regex, union, tool list, tag and EBNF
  // hunts take at most 27 million. 2^28 units, what the compile builds ahead in all
  // (mask_cache_work), take about a second of eight idle threads. 0: no bound.
  std::uint64_t max_fill_cost_work = std::uint64_t{1} << 28;
  // Most parser steps (earley.hpp) one mask fill, one accepted token or one byte of an
  // accepted string may take; past it the matcher raises a FatalError. Ambiguous or
  // recursive rules grow the sets with the text, which no compile-time estimate sees. A
  // fill's steps count its work outside the parser too (matcher.hpp); a step took 2.6-8.4
  // ns of processor time in steady fills of random EBNF grammars and up to about 15 ns in
  // first fills on a loaded machine (step_cost_bench, schema_hunt_bench), so 2^18 steps
  // stop such a call within about 4 ms. The fills of schemas, regexes, tool lists and
  // structural tags take at most about 40,000. The mask cache entries one fill builds are
  // bound apart (max_fill_build_steps). 0: no cap.
  std::uint64_t max_fill_steps = 1u << 18;
  // Most parser steps the mask cache entries one fill builds (those the compile left) may
  // take in all, entries in context aside (TokenCache::kFillContextSteps); past it the fill
  // fails with the step cap's error. The compile's probe of fills builds the entries its fills
  // meet as the compile does (fill_probe.hpp), and refuses a grammar whose fill it saw get
  // there with nothing built ahead. What the compile builds is not bound by it. A build step takes
  // 12-60 ns of processor time (loaded and idle), so 2^16 steps stay within about 4 ms; the
  // entries fills of the schema, regex, union, tool list, tag and EBNF hunts build after the
  // sure share take at most about 36,000. 2^20 (13-25 ms) let a fill build an ordinary entry
  // on a 150,000-token vocabulary; the compile builds those. 0: TokenCache::build_allowance of
  // the step cap.
  std::uint64_t max_fill_build_steps = std::uint64_t{1} << 16;
  // Most parser steps the entries in context one fill builds may take in all
  // (TokenCache::get_in_context); a fill gives up one that would pass it and parses the tokens
  // the shorter chain leaves uncertain. 2^15 steps stay within about 2 ms; those of the
  // schema, regex, union, tool list and tag hunts take at most about 22,000. 0: no bound.
  std::uint64_t max_fill_context_steps = TokenCache::kFillContextSteps;
  // How many fills' allowances the parts of one entry in context may take in all: past it,
  // what they decided is the entry for good (a chain no fill finishes soon would otherwise
  // take every later fill's allowance).
  std::uint64_t max_fill_context_parts = TokenCache::kMostParts;
  // Parser steps the compile-time probe of fills (fill_probe.hpp) may spend before it
  // keeps the grammar; 0: no probe. The probe refuses a grammar whose fills or tokens
  // reach max_fill_steps on texts it generates.
  std::uint64_t max_probe_steps = std::uint64_t{1} << 27;
  // Most items a matcher's parser keeps in all its sets together (each byte's set is kept
  // for rollback); past it the call that adds one raises a FatalError and the matcher
  // stays as it was. Flat grammars keep a few dozen items per byte; ambiguous ones an item
  // per earlier byte in every set, their memory growing with the square of the text. At
  // 16 bytes an item, 2^24 items hold 256 MiB. 0: no cap.
  std::size_t max_parser_items = std::size_t{1} << 24;
  // Monotonic clock in milliseconds; tests jump it.
  std::function<std::int64_t()> clock;
};

class CompiledGrammar {
 public:
  const Grammar& GetGrammar() const { return impl_->grammar; }
  const TokenizerInfo& GetTokenizerInfo() const { return impl_->info; }
  // Memory of the grammar and its mask cache, which grows as fills build entries.
  std::size_t MemorySizeBytes() const { return impl_->memory + impl_->token_cache->memory_bytes(); }

  // Internal: the matcher's view.
  const FlatGrammar& flat() const { return impl_->flat; }
  // For a class that is repeated without a maximum: the mask words of every token made
  // wholly of its characters (such a token is always allowed where that repetition is
  // live); empty for other classes.
  const std::vector<std::uint32_t>* class_tokens(std::int32_t cls) const {
    return impl_->class_tokens[static_cast<std::size_t>(cls)].get();
  }
  // For a rule that a repetition counts and that has an alternative of one character
  // class: mask words per k < kCountedSets of the tokens made of at most k of that class's
  // characters (allowed while k more repetitions fit); null for other rules.
  static constexpr std::size_t kCountedSets = 32;
  using CountedSets = std::vector<std::vector<std::uint32_t>>;
  const CountedSets* counted_tokens(std::int32_t rule) const {
    return impl_->counted_tokens[static_cast<std::size_t>(rule)].get();
  }
  // For a tag dispatch: the mask words of every token that free text at the automaton's
  // start state takes whole without completing a trigger or an excluded string (bounded
  // free text: if it also fits in the characters left).
  const std::vector<std::uint32_t>* dispatch_tokens(std::int32_t dispatch) const {
    return impl_->dispatch_tokens[static_cast<std::size_t>(dispatch)].get();
  }
  // Token ids in order of their number of characters (non-continuation bytes), and per
  // count c where the ids of c characters start (start[c + 1] ends them): the tokens a
  // bounded free text takes whole are those its state lets pass that fit.
  struct TokenChars {
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> start;
  };
  // The trie a tag dispatch's automaton was built from (its triggers and excluded strings),
  // read back from the automaton: per state the state of its text's longest proper suffix
  // that the trie holds (0: none), and its children in the trie by byte, those of state q at
  // [first_child[q], first_child[q + 1]).
  struct DispatchTrie {
    std::vector<std::int32_t> suffix;
    std::vector<std::int32_t> first_child;
    std::vector<std::pair<std::uint8_t, std::int32_t>> children;
  };
  std::size_t max_set_items() const { return impl_->max_set_items; }
  std::uint64_t max_fill_steps() const { return impl_->max_fill_steps; }
  // Parser steps the entries one fill builds may take in all (CompileLimits::max_fill_build_steps).
  std::uint64_t fill_build_allowance() const { return impl_->fill_build_allowance; }
  // Parser steps the entries in context one fill builds may take in all
  // (CompileLimits::max_fill_context_steps; 0: no bound).
  std::uint64_t fill_context_allowance() const { return impl_->fill_context_allowance; }
  // CompileLimits::max_fill_context_parts.
  std::uint64_t fill_context_parts() const { return impl_->fill_context_parts; }
  std::size_t max_parser_items() const { return impl_->max_parser_items; }
  // ORs into `words` the tokens that items of a parser set take whole (the class, tag
  // and counted sets above); tells whether any item had such a set.
  bool known_tokens(std::span<const Item> set, std::vector<std::uint32_t>& words) const;
  // Accepted and uncertain tokens per parser position (token_cache.hpp).
  const TokenCache& token_cache() const { return *impl_->token_cache; }
  // Units of work its compile counted (CompileLimits::max_compile_work).
  std::uint64_t compile_work() const { return impl_->compile_work; }

 private:
  friend class GrammarCompiler;

 public:
  struct Impl {
    Grammar grammar;
    TokenizerInfo info;
    FlatGrammar flat;
    std::size_t max_set_items = 0;
    std::size_t memory = 0;
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> class_tokens;
    std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> dispatch_tokens;
    std::vector<std::shared_ptr<const std::vector<std::vector<std::uint32_t>>>> counted_tokens;
    TokenChars token_chars;
    std::vector<DispatchTrie> dispatch_tries;  // per tag dispatch
    std::unique_ptr<TokenCache> token_cache;
    std::uint64_t max_fill_steps = 0;
    std::uint64_t fill_build_allowance = 0;
    std::uint64_t fill_context_allowance = 0;
    std::uint64_t fill_context_parts = 0;
    std::size_t max_parser_items = 0;
    std::uint64_t compile_work = 0;
  };

 private:
  explicit CompiledGrammar(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class GrammarCompiler {
 public:
  GrammarCompiler(TokenizerInfo info, int max_threads = 8, bool cache_enabled = true,
                  std::int64_t max_memory_bytes = -1, CompileLimits limits = {});

  CompiledGrammar CompileGrammar(const Grammar& grammar);
  // A structural tag document (structural_tag.hpp); its error is thrown as
  // InvalidStructuralTagError.
  CompiledGrammar CompileStructuralTag(const std::string& structural_tag_json);
  // A JSON schema with the settings of Grammar::FromJSONSchema.
  CompiledGrammar CompileJSONSchema(const std::string& schema, bool any_whitespace = true,
                                    std::optional<int> indent = std::nullopt,
                                    bool strict_mode = true,
                                    std::optional<int> max_whitespace_cnt = std::nullopt);

  void ClearCache();
  std::int64_t GetCacheSizeBytes() const;

 private:
  CompiledGrammar compile(const std::string& key, const std::function<Grammar()>& make,
                          std::string_view advice = {});
  CompiledGrammar build(const Grammar& grammar) const;
  // The memory of the grammars kept, as it is now (under the lock).
  std::int64_t current_bytes() const;

  TokenizerInfo info_;
  int max_threads_;
  bool cache_enabled_;
  std::int64_t max_memory_;
  CompileLimits limits_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, CompiledGrammar>> lru_;  // most recent at the back
  std::unordered_map<std::string, std::list<std::pair<std::string, CompiledGrammar>>::iterator>
      index_;
  std::int64_t cached_bytes_ = 0;
};

}  // namespace vorn::grammar
