#pragma once
// The mask cache of a compiled grammar. For each scannable parser position (an element
// with its sub-state: string offset, repetition count, automaton state) compilation runs
// the sorted vocabulary through a parser that holds only that position, and splits the
// tokens three ways:
// - accepted: the whole token is taken inside the position's rule, so wherever the
//   position is live the token is allowed;
// - rejected: every reading fails inside the rule;
// - uncertain: the rule can end before the token does, and the byte after that end can
//   follow the rule somewhere in the grammar; whether the token is allowed depends on
//   the rule's callers.
// Accepted tokens are kept as a list of ids, as a bitset, or as the list of the text
// tokens not accepted, whichever is smallest; rejected ones are implied; uncertain ones
// are indices into the sorted vocabulary. A mask fill ORs the accepted sets of the live
// positions and runs only the uncertain tokens through the matcher's parser.
//
// Entries exist for the positions that scan bytes and for those that call rules (a rule
// reference, a counted repetition, a tag dispatch running a tag, a member set), so that a
// fill may cover a parser set either by its items that scan or by the items that did not
// arise in the set itself (every other item of the set is in their closure).
//
// Decisions:
// - Compilation builds the entries of the table's sub-states (precompute_sure, then
//   precompute_ahead), in position order on the compiler's threads, up to an allowance of
//   work (parser steps and tokens read without a parser; a time slice bounds the part past a
//   sure share of it, only on a machine too busy to spend it), so that what the fills find
//   built does not depend on the load: a fill that builds an entry walks the vocabulary,
//   which stalled the first replay of a grammar (p99 of milliseconds). The compile decides
//   on the grammar between the two parts, so the part the slice bounds refuses nothing: a
//   costly entry met there refused a grammar only when the machine had time to reach it. Entries it
//   leaves, and those outside the table, are built when a fill first meets their sub-state, on the
//   filling thread, and shared by every matcher of the grammar. A thread that meets an entry
//   another thread is building waits for it rather than building it too: the compile's threads
//   built the same costly entry (a count near a long string's maximum) once each, side by side. An
//   entry never changes once seen. No wait can close a cycle: an entry waits only for those it is
//   made from, which lie further from a bound than it does.
// - Sub-states below kMaxCachedCounts (string offsets, repetition counts, automaton states
//   and running tags of a tag dispatch) live in a table read without a lock, while the
//   grammar's slots stay within kMaxCacheEntries; the others (counts beyond, member sets,
//   characters split across tokens) in a map under a lock, at most kMaxExtraEntries
//   (limit_extra_entries).
// - Counts share entries: a repetition count (and the character count of a bounded tag
//   dispatch) matters to a token only through how far it stands from the minimum and the
//   maximum, and no token reaches further than its bytes. Counts further than the longest
//   token from both look up one entry (canonical), so a long bounded string or the counts
//   after a \u escape do not walk the vocabulary once per count. Inside a character split
//   across tokens the reach is that of the tokens that open with a continuation byte.
// - Exception: the nodes of a repetition automaton that scan a byte or a character get
//   their entries at compile time, on the compiler's threads (precompute_automata): those
//   made from an earlier node's (below) all, the others up to kMaxPrecomputed per grammar: a text
//   of such a repetition meets most of its nodes at once, and building them on the first fill that
//   gets there stalled that fill for a walk of the vocabulary per node. Nodes that only fork or
//   exit need no entry: the items they lead to are in the same parser set with the same start, so a
//   fill covers them by those. Nodes whose texts agree for as many characters as the longest token
//   has bytes take the same tokens and share one entry (canonical): the copies of a
//   counted group far from its bound (`([a-z]{4}){0,500}`) no longer cost an entry each.
//   Past kMaxPrecomputed, up to kMaxPrecomputedPast more are built after the verdict
//   (precompute_automata_past), by their number alone, those whose walks read most tokens (by
//   the tokens that start with a byte the node takes) first; the fills build those left. One
//   fill of an anyOf of eight long patterns built a dozen, 50 ms of walks counted by no fill
//   cap; in position order a long enum's nodes, a few hundred reads each, took them all and
//   left a pattern's wide class to a fill (a walk of the vocabulary, 9 ms).
// - Entries near a bound are made from a far one: a count within reach of a bound (or an
//   automaton node whose texts part from those of an earlier node some characters on)
//   takes the tokens of at most k bytes as the far count (the earlier node) does, where k
//   is how far the two agree. Its entry copies those and runs only the longer tokens, a
//   few thousand once k passes a dozen bytes, through the parser: the counts before the
//   end of a long bounded string or pattern, and the copies of a counted group near its
//   bound, no longer cost a walk of the vocabulary each. Compilation builds them all,
//   with the far entries they come from (precompute_positions: the counts within reach of
//   a bound beyond the table too, where the nearest, made whole, cost most). An entry in
//   context (below) whose callers count near a bound is made from the chain at the far
//   count the same way, that chain built first when missing and the tokens to refine are many.
//   A count of a repetition of one class made from the far count parses only the tokens
//   whose run of the class reads differently at the two counts (one that reaches the bound),
//   and refuses without a parse those of them whose every way out of the run meets a byte
//   that cannot follow the repetition: near the maximum of a pattern's letters before digits,
//   every token longer than the letters left was parsed (230,000 steps). From the minimum on,
//   where such a token may leave the run and where the rest takes it whole do not depend on
//   the count: each token's run is read so once per position, and the counts share it (each
//   count near a pattern's maximum read 80,000 tokens' runs again, 200 ns a token).
// - A character of a class before a repetition of another class (an identifier, the scheme
//   of a URI) accepts without a parse the tokens the two take whole, and refuses those whose
//   first byte the class refuses; the parser walked every token that starts with a letter.
// - Entries in context: an item whose rule ends within a few bytes, after which almost
//   any byte may come (inside a \u escape, where the string goes on), leaves most tokens
//   uncertain. When its entry leaves more than kContextAbove, a fill classifies the item
//   together with its callers, as long as each is the sole item of its start set that
//   waits for the rule before (the parser holds them), one caller more at a time while that
//   halves the uncertain tokens, through at most kMaxCallers callers; callers whose rule
//   ends right after the call change nothing and are passed. A chain's entry decides again
//   only the tokens the shorter chain (or the item alone) left uncertain, so building it
//   costs about what a fill would parse without it. The entry is keyed on the chain's
//   canonical items; the callers' counts share entries as above, but within the reach of
//   the item's own uncertain tokens (a few bytes after a \u escape) rather than that of
//   the longest token, so the counts of a long bounded string share one. The compile builds the
//   chains the grammar's callers allow from the table's entries, level by level, in the
//   same time slice, up to kMaxPrecomputedContexts distinct ones: those whose callers count
//   far from their bounds first (the near ones are made from them), and among those the
//   items that leave most tokens uncertain, short of most of the vocabulary; counts below a
//   minimum are left to the fills, which make them from count 0 and the minimum.
//   A fill builds entries in context within an allowance of its own (kFillContextSteps) and
//   gives up a chain that would cost more, parsing the tokens the shorter chain leaves
//   uncertain instead: the chains through recursive rules that call each other cost hundreds
//   of thousands of steps each, several at one position (fills of 13-25 ms).
//   What such a build decided before it stopped is kept (a chain classified straight from
//   the shorter one's entry, the common way): the tokens before the one it was reading keep
//   their verdicts, the rest stay uncertain, which is an exact entry still. The fill goes on
//   with it, and the next fill that needs the chain builds on from there within its own
//   allowance, until the entry is whole; the parts together stop at what one entry's build
//   may take (max_build_steps), and a part that decides nothing with a whole allowance (one
//   token past it) ends them, what the parts decided then being the entry. Given up for good
//   by the first fill, an entry of a few million steps was never built, and every fill there
//   parsed the thousands of tokens it would decide, past its step cap.
// - Entries in context whose outermost caller is a bounded count followed by a byte string
//   (the characters of a bounded JSON string before its closing quote) are read off one walk
//   of the item's uncertain tokens with that count free, shared by every count: per token,
//   the rounds it completes, from which its verdict at each count follows while the rounds
//   run one after another and none ends right before the closing byte; the other tokens are
//   parsed at each count. Inside a \u escape of a string whose length bounds lie within a
//   token's reach of each other, every count is near a bound and each walked the escape's
//   tokens through the parser (150,000 steps or more a count).
// - An automaton node's entry is decided by a walk of the sorted vocabulary over the
//   automaton itself, without a parser; only the tokens that may leave the automaton for the
//   rest of the alternative (a byte the rest may take right after an exit) are parsed. The
//   nodes of an email address took most of the vocabulary through the parser, up to 900,000
//   steps a node. The walk passes each run of tokens that share a dead prefix at once (a
//   search for the run's end), so a node that few tokens get past costs a few hundred reads:
//   the nodes of a long enum, met by the dozen where its values part, each read the whole
//   vocabulary, a first fill there took milliseconds. A node whose tokens all stay inside
//   the automaton needs no parser at all.
// - A node of a linear automaton (a pattern's states paired with the count of its
//   characters) near the count's bound is made from the node it stayed alike with longest,
//   its neighbour one count further on: the tokens up to that many bytes keep their class
//   there, and only the longer ones are walked (the shorter are passed unread) and, where
//   they may leave the automaton, parsed. Each count before an email address's maximum
//   walked the whole vocabulary, 780,000 reads, in the fill that met it first.
// - A count within a token's reach of a bounded repetition's maximum, the repetition alone
//   (a bounded string's characters), is read off one walk of the vocabulary with the count
//   free, shared by every count, as the chains above are. Such walks read the characters of
//   the repeated rule's one-class alternative without the parser where the repetition stands
//   between rounds with nothing else under way, and a closing string that no round may begin
//   with: the count of a token's characters and whether it closes decide it at each count.
//   Each count before a long string's maximum once parsed every token longer than the
//   characters left (700,000 steps near maxLength 485); the walks through an escape's tokens
//   took 230,000. Strings with a minimum and no maximum read their escapes the same way.
// - Positions share entries across the grammar: two positions whose elements and the rest
//   of their alternatives read alike (rules compared by their content, so the copies that
//   a schema makes of one string's characters are alike), in rules followed by the same
//   bytes, take the same tokens; a counted repetition does so at counts equally far from
//   its bounds, whatever the bounds. Such positions look up one entry, keyed on their class
//   and the count's distances to the bounds: a schema with hundreds of bounded strings of
//   different lengths builds the entries of one, not a walk of the vocabulary per string
//   and count (which passed kMaxLazyBytes, and the fills walked the vocabulary).
// - Bounded free text alone in its rule (a tag dispatch with a length bound and without
//   triggers closing its alternative: the raw string values of XML tool calls with
//   maxLength or minLength) is classified without a parser, in one pass over the sorted
//   vocabulary that follows its automaton and character count, unless its far entry leaves
//   only a few long tokens to parse (within a dozen characters of its maximum, made from
//   the far entry, tens of thousands of tokens were parsed). In the context of callers that
//   go on with blanks and strings (a raw value between whitespace and its closer) the same
//   pass follows the callers' bytes too: near the bound most tokens with a blank may end the
//   value, and each count was classified again with its callers through the parser. Such
//   an entry is keyed on the item and the bytes its callers go on with, so the values of a
//   tool list, each in rules of its own, share it. The compile builds the entries of such
//   free text, then those in context, before any other (but not at count 0 in later states
//   of its automaton, which hold a character at least): every fill inside a raw value meets
//   them, and a tool list's other positions used up the time slice before. Outside context
//   the pass runs once per automaton state, at compile, and keeps where each token dies;
//   each count reads that with the tokens' first characters (a value past the first bytes
//   of its closer met a new state and count on each fill, a walk of the vocabulary each).
// - Positions of rules no parse from the root reaches (helper rules a schema does not use)
//   get no entry at compile time, nor do calls that open an alternative outside the root: they
//   are predicted in the set they stand in, where fills look up the items begun before it.
// - Lazily built entries stop at kMaxLazyBytes per grammar, and the map at its count of
//   entries (limit_extra_entries). A compile that meets the memory cap refuses the grammar
//   (left_unbuilt): the positions it left would each be walked through a few dozen items.
//   A fill that meets either cap builds the entry it lacks as any first fill does, within
//   its allowance, and keeps it with the most recently used of such entries, up to
//   kMaxOverflowBytes, evicting the least recently used: it once walked the whole
//   vocabulary through its whole parser set instead, on every fill there, past its step
//   cap (so it failed). An evicted entry lives on while a fill holds it (Scratch::held),
//   so no fill reads one freed. A fill at a position whose classification passed the
//   Earley set size cap (remembered) still walks.

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/grammar/core/earley.hpp"
#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/tokenizer_info.hpp"

namespace vorn::grammar {

struct CountFreeToken;
struct PartStop;
struct CountedWalk;
struct ClassRun;

// The tokens of the sorted vocabulary by how a repetition of a class reads them (see
// TokenCache::run_order_of): by key (characters of the run times two, plus one when the run
// stops between characters before the token's end), each key's tokens in the sorted order
// at [start[key], start[key + 1]).
struct RunOrder {
  std::vector<std::int32_t> tokens;
  std::vector<std::int32_t> start;
};

struct TokenSet {
  enum class Form : std::uint8_t {
    Ids,     // accepted: the accepted ids, ascending
    Bitset,  // accepted: mask words
    AllBut,  // accepted: the text tokens that are not accepted, ascending
  };
  Form form = Form::Ids;
  std::vector<std::uint32_t> accepted;
  // Runs [begin, end) of positions in SortedIds(), ascending and disjoint.
  std::vector<std::pair<std::int32_t, std::int32_t>> uncertain;
  std::size_t num_uncertain = 0;  // tokens in those runs
  std::int32_t longest_uncertain = 0;  // bytes of the longest of them
};

// Per rule: the bytes that can come right after the rule ends, anywhere in the grammar.
std::vector<std::bitset<256>> follow_bytes(const FlatGrammar& grammar);
// Per rule: whether a parse from the root can reach it (grammars carry helper rules that
// a schema may not use).
std::vector<char> reachable_rules(const FlatGrammar& grammar);

// Classes of alike positions (see the decisions): per position its class, -1 when it shares
// with no other, and how many positions the refinement read. Its rounds read again only the
// rules whose callees changed class; a pass that would read more than `max_read` positions
// stops there and leaves every position unshared.
struct AlikeClasses {
  std::vector<std::int32_t> of;
  std::size_t read = 0;
};
// Most positions read: a tool list of thousands of tools read in whole rounds passed the
// compile cap.
inline constexpr std::size_t kMaxAlikeRead = std::size_t{1} << 22;
AlikeClasses alike_positions(const FlatGrammar& grammar, const std::vector<std::bitset<256>>& follow,
                             std::size_t max_read = kMaxAlikeRead);

class TokenCache {
 public:
  static constexpr std::int32_t kMaxCachedCounts = 64;
  static constexpr std::size_t kMaxCacheEntries = 1u << 15;
  static constexpr std::size_t kMaxExtraEntries = 1u << 15;
  static constexpr std::size_t kMaxLazyBytes = std::size_t{64} << 20;
  // What the counts near a counted class's bound share of its tokens' runs (run_exits_of):
  // 4 bytes a token per position, apart from kMaxLazyBytes so that no entry is left for it.
  static constexpr std::size_t kMaxRunExitsBytes = std::size_t{16} << 20;
  // Entries that fills keep beyond those caps, least recently used first out (see the
  // decisions).
  static constexpr std::size_t kMaxOverflowBytes = std::size_t{8} << 20;
  static constexpr std::size_t kMaxPrecomputed = 256;
  static constexpr std::size_t kMaxPrecomputedPast = 2048;
  // A fill looks for an item's entry in the context of its callers when the item's own
  // entry leaves more tokens uncertain than this, through at most kMaxCallers callers.
  static constexpr std::size_t kContextAbove = 256;
  static constexpr std::size_t kMaxCallers = 8;
  static constexpr std::size_t kMaxPrecomputedContexts = 128;
  // Work counted per chain of callers the compile makes and keys (build_with_contexts), in
  // parser steps of about the same processor time (2,000 to 5,000 instructions a chain of a
  // tool list), and per kKeyWordsPerWork words of its key; the count is read every
  // kKeyWorkPerLook units.
  static constexpr std::uint64_t kKeyWork = 64;
  static constexpr std::size_t kKeyWordsPerWork = 1;
  static constexpr std::uint64_t kKeyWorkPerLook = std::uint64_t{1} << 16;

  // `known(set, words, work)` ORs into `words` the tokens that items of a parser set are
  // known to take whole, tells whether it set any, and adds to `work` what it spent, in
  // parser steps (the build that asks counts them as its own). It must stay valid as long as
  // the cache.
  using KnownTokens =
      std::function<bool(std::span<const Item>, std::vector<std::uint32_t>&, std::uint64_t&)>;
  // Sets up the tables; entries are built as fills meet them.
  TokenCache(const FlatGrammar& grammar, const TokenizerInfo& info, std::size_t max_set_items, KnownTokens known);
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Marks of the automaton nodes a walk has seen, by generation (automaton_scope in the
  // source).
  struct NodeMarks {
    std::vector<std::uint32_t> seen;
    std::uint32_t mark = 0;
  };
  // What a filling thread brings to build a missing entry: its own parser, words and marks.
  struct Scratch {
    Scratch() = default;
    // A copy starts empty: the parser belongs to one grammar and one thread.
    Scratch(const Scratch& /*other*/) {}
    Scratch& operator=(const Scratch& other) {
      if (this != &other) parser.reset();
      return *this;
    }
    Scratch(Scratch&&) = default;
    Scratch& operator=(Scratch&&) = default;
    ~Scratch() = default;
    std::unique_ptr<EarleyParser> parser;
    std::vector<std::uint32_t> known_words;
    NodeMarks node_marks;
    // A fill's allowance for building entries (CompiledGrammar::fill_build_allowance, with
    // its parser step cap `fill_cap`): the builds it makes stop once this parser's steps pass
    // `build_until` (0: no fill bounds them), and the fill fails with the cap's error.
    std::uint64_t build_until = 0;
    std::uint64_t fill_cap = 0;
    std::uint64_t fill_allowance = 0;  // build_until less the steps before the fill
    // A fill's allowance for building entries in context, apart from build_until: such an
    // entry only spares the fill parsing tokens, so one that would pass what is left is built
    // in part or given up, and the fill goes on with that part or the shorter chain's entry
    // (get_in_context).
    std::uint64_t context_left = 0;
    std::uint64_t context_allowance = 0;  // context_left at the fill's start
    std::uint64_t context_parts = kMostParts;  // CompileLimits::max_fill_context_parts
    bool context_bound = false;           // whether context_left bounds them
    // Whether a fill's build of an entry in context is under way (get_in_context).
    bool optional_build = false;
    // A fill's: entries past the caps are built and kept among the evictable ones (see the
    // decisions); a compile's are left unbuilt instead, for it to refuse the grammar.
    bool may_overflow = false;
    // The compile's building ahead: what it leaves for want of room is built by the fills
    // that meet it, so it is no reason to refuse the grammar.
    bool ahead = false;
    // Its part past the sure share, after the verdict: what it reaches depends on the load,
    // so a build past its step cap there refuses nothing (costly_build).
    bool timed = false;
    // The evictable entries this fill uses, alive until the fill drops them.
    std::vector<std::shared_ptr<const TokenSet>> held;
  };
  // Most parser steps one entry's build may take (0: no cap); call it before the cache is
  // shared. A build past it gives no entry, as the set size cap does, and is remembered
  // (costly_build): a fill there would walk the vocabulary through the same wide sets.
  // The compiler allows kBuildStepsPerFillStep times a fill's step cap, at most what the
  // entries one fill builds may take in all (Scratch::build_until, less when
  // CompileLimits::max_fill_build_steps says so): the entries of ordinary grammars take up
  // to about a million steps each (a walk of a 150,000-token vocabulary through a few
  // items), built by the compile or, past its allowance, once by the first fill that meets
  // them. At the default fill cap that is 2^24 steps.
  // Never less than kMinBuildSteps, about one walk of a large vocabulary through a few
  // items: a tight fill cap (a test's) leaves ordinary entries buildable.
  static constexpr std::uint64_t kBuildStepsPerFillStep = 64;
  // Parser steps the entries in context one fill builds may take in all by default
  // (CompileLimits::max_fill_context_steps, Scratch::context_left). A build step took 12-60 ns
  // of processor time, so these stay within about 2 ms; a chain that costs more (hundreds of
  // thousands of steps in recursive grammars, several a fill) is left to the compile or given
  // up.
  static constexpr std::uint64_t kFillContextSteps = std::uint64_t{1} << 15;
  // How many fills' allowances the parts of one entry in context take at most by default
  // (CompileLimits::max_fill_context_parts): a chain that no fill finishes soon would
  // otherwise take every later fill's allowance for a part that decides little (a grammar's
  // 417 fills built 11 M steps of parts with 64, 2.7 M with 8, 1.3 M with none kept).
  static constexpr std::uint64_t kMostParts = 8;
  static constexpr std::uint64_t kMinBuildSteps = std::uint64_t{1} << 20;
  static std::uint64_t build_allowance(std::uint64_t fill_cap) {
    return fill_cap == 0 ? 0 : std::max(fill_cap * kBuildStepsPerFillStep, kMinBuildSteps);
  }
  void limit_build_steps(std::uint64_t steps) { max_build_steps_ = steps; }
  // Most entries the map of sub-states beyond the table, and that of entries in context,
  // each hold (kMaxExtraEntries unless lowered, as tests do); call it before the cache is
  // shared.
  void limit_extra_entries(std::size_t entries) { max_extra_entries_ = entries; }
  // The same for the bytes of the entries built (kMaxLazyBytes unless lowered).
  void limit_bytes(std::size_t bytes) { max_lazy_bytes_ = bytes; }
  // The same for the bytes of the evictable entries fills keep past those caps
  // (kMaxOverflowBytes unless lowered; the newest entry stays whatever its size).
  void limit_overflow_bytes(std::size_t bytes) { max_overflow_bytes_ = bytes; }
  std::size_t max_bytes() const { return max_lazy_bytes_; }
  // Bytes of the entries built so far, which max_bytes() bounds.
  std::size_t built_bytes() const { return built_bytes_.load(std::memory_order_relaxed); }
  // Entries built past the caps that fills keep now, and all such builds so far.
  std::size_t overflow_entries() const;
  std::size_t overflow_builds() const { return overflow_builds_.load(std::memory_order_relaxed); }
  std::uint64_t max_build_steps() const { return max_build_steps_; }
  // The lowest position whose entry's build passed that cap so far; -1 when none.
  std::int32_t costly_build() const { return costly_build_.load(std::memory_order_relaxed); }
  // The lowest position whose entry the compile did not build because the lazy entries had
  // reached the memory cap (limit_bytes); -1 when none. Fills there build it among the
  // evictable entries, again whenever it has been evicted.
  std::int32_t left_unbuilt() const { return left_unbuilt_.load(std::memory_order_relaxed); }
  // Finds which automaton nodes share entries (see above: canonical, made_from). Its work is
  // a function of the grammar: the compiler runs it under its count of work, so that a
  // grammar of many long automata is refused by that cap with its message rather than after
  // seconds and hundreds of megabytes. precompute_automata runs it when it has not run;
  // call it before the cache is shared.
  void find_alike_nodes();
  // Units of compile work charged per automaton entry precompute_automata will build (about
  // the cache work of such an entry: a walk of a 150,000-token vocabulary over an email
  // address's node took 5,700).
  static constexpr std::uint64_t kWorkPerAutomatonEntry = 4096;
  // Reads, for every class counted by a bounded repetition a parse can reach, how its runs
  // take each token of the vocabulary (class_runs_of, run_order_of), on up to `threads`
  // threads: the counts near the bound are made from them, and the fill that met a class
  // first read the vocabulary for it (28 million instructions). Classes with the same ranges
  // share one reading. Charged to the compile budget of the calling thread at a unit per
  // token and class, as the compiler's other passes over the vocabulary are, so what it
  // builds does not depend on the mask cache's allowance or time slice. Call it before the
  // cache is shared.
  void precompute_class_runs(int threads);
  // Classes whose runs precompute_class_runs reads (distinct ranges), for tests.
  std::size_t classes_read_ahead() const { return classes_read_ahead_; }
  // Builds the entries of the automaton nodes that scan (see above) on up to `threads`
  // threads. Runs under the compile budget of the calling thread; call it before the cache
  // is shared.
  void precompute_automata(int threads);
  // Builds the entries of the automaton nodes past kMaxPrecomputed, up to kMaxPrecomputedPast
  // of them (those whose walks read most first), on up to `threads` threads and within the
  // memory cap: once the grammar is judged, so that verdicts and their counts stay as they
  // were. Fills find them.
  void precompute_automata_past(int threads);
  // Builds the entries of the table's sub-states on up to `threads` threads (see the
  // decisions) until they have cost `sure` units of work(), by counts alone: the allowance is
  // read between chunks of entries (kPrecomputeChunk, or more for at most kMostChunks chunks
  // a pass; under a count, kFirstChunk first, then as many as the work left pays for at what
  // the entries before cost each, at most twice the chunk before), so the entries built are a
  // function of the grammar and the share, whatever the load (a costly build, and the room
  // kept for the fills' entries, still stop them). What the compile refuses is decided on
  // these alone. Same conditions as precompute_automata.
  // Then, within `finish` more units (a count of its own), the same entries again from where
  // the share stopped, and the entries in context the share did not reach, up to
  // kMaxPrecomputedContexts of its own (the share spends its cap on its first level of
  // callers): a fill builds
  // entries within an allowance far below what one may cost (a chain of callers where the
  // item's rule may end before almost any token took millions of steps) and gives up a chain
  // past its own, parsing the tokens the chain would decide instead, past its step cap. That
  // part runs only when the entries the share built cost more than `fill_builds` each on
  // average, or one in kCostlyShare of them more than half of it (two such entries in one
  // fill pass it; 0: whatever they cost): those of a long tool list cost a few thousand steps
  // each, a few dozen of twenty thousand more, and were most of its compile on a busy
  // machine. Returns the part of `finish` it took (0 when that part did not run), which the
  // rest of the allowance leaves out.
  std::uint64_t precompute_sure(int threads, std::uint64_t sure, std::uint64_t finish = 0,
                                std::uint64_t fill_builds = 0);
  static constexpr std::size_t kCostlyShare = 32;
  // Then goes on building the entries left, up to `allowance` more units, while `slice` has
  // not passed (only a machine too busy to spend the allowance reaches it) and half the
  // compile cap is left. What this part reaches depends on the load, so it refuses nothing:
  // an entry whose build passes its step cap here is left without one, as the fills would
  // leave it. Call it once the compile has decided on the grammar.
  void precompute_ahead(int threads, std::uint64_t allowance, std::chrono::milliseconds slice);
  static constexpr std::size_t kPrecomputeChunk = 64;
  static constexpr std::size_t kMostChunks = 16;
  static constexpr std::size_t kFirstChunk = 8;
  // Whether a fill needs no entry for the item: an automaton item at a node that forks or
  // exits, or a counted repetition at its maximum, covered by the items it leads to.
  bool covered_by_closure(const Item& item) const;

  // The entry of an item, built now when it is missing; null when it has none.
  const TokenSet* get(const Item& item, Scratch& scratch) const;
  // The entry of an item in the context of its callers (see the decisions): `chain` holds
  // the item and its callers, innermost first, each the sole item waiting for the rule of
  // the one before in that one's start set. Built now when missing; null when none.
  // `own` is the entry of the chain's item, `base` that of the item or of a shorter chain
  // of its callers: only its uncertain tokens are classified again.
  // In a fill (Scratch::context_bound) the entry is built within Scratch::context_left: one
  // that costs more is built in parts, a part per fill, each returned (held) as an entry of
  // what it decided so far; one built otherwise, or whose first part decides nothing, is given
  // up (null), and with the fill's whole allowance gets none from then on.
  const TokenSet* get_in_context(std::span<const Item> chain, const TokenSet* own, const TokenSet* base,
                                 Scratch& scratch) const;
  // Whether an item that waits for a rule may be a caller in such a chain.
  bool may_call_in_chain(const Item& waiter) const;
  // The reachable positions that call a rule.
  const std::vector<std::int32_t>& callers_of(std::int32_t rule) const {
    return callers_[static_cast<std::size_t>(rule)];
  }
  // Whether a caller in a chain counts rounds of its rule at 0 or at the minimum, where
  // counts far from the bounds share entries (or counts nothing).
  bool far_count(const Item& caller) const;
  // Whether a caller in a chain ends its rule right after the rule it calls: the chain
  // through it takes the same tokens, so a fill goes on to the next caller.
  bool passes_through(const Item& caller) const;
  // The caller as a chain whose item's entry is `own` keys it (its count canonical within
  // the reach of that entry's uncertain tokens, its start kept): callers that wait at one
  // start and read alike so share the chain's entry and every caller beyond.
  Item chain_caller(const Item& caller, const TokenSet& own) const {
    return canonical(caller, own.longest_uncertain + 1);
  }
  // Whether a chain whose entry leaves `uncertain` tokens, where the chain one caller
  // shorter left `before`, is worth extending: callers that barely help (a value inside
  // free-form JSON, whose callers are everywhere) are not followed further.
  static bool worth_a_caller_more(std::size_t uncertain, std::size_t before);
  const TokenizerInfo& info() const { return info_; }
  // Mask words of every text token (for the AllBut form).
  const std::vector<std::uint32_t>& text_words() const { return text_words_; }
  std::size_t memory_bytes() const {
    return fixed_bytes_ + built_bytes_.load(std::memory_order_relaxed) +
           overflow_bytes_.load(std::memory_order_relaxed) +
           part_built_bytes_.load(std::memory_order_relaxed) +
           run_exits_bytes_.load(std::memory_order_relaxed) + class_runs_bytes_;
  }
  // Entries built so far.
  std::size_t num_built() const { return num_built_.load(std::memory_order_relaxed); }
  // Parser steps (earley.hpp) the entries built so far took.
  std::uint64_t build_steps() const { return build_steps_.load(std::memory_order_relaxed); }
  // Passes over the whole vocabulary without a parser (bounded free text) so far.
  std::size_t vocabulary_passes() const { return vocabulary_passes_.load(std::memory_order_relaxed); }
  // Work of what the cache holds: the parser steps of each entry and walk kept, a unit per
  // token of each pass over the vocabulary without a parser, and per token (or run of
  // tokens passed at once) that an automaton node's walk reads. A build that lost the race
  // to publish (another thread's copy was kept) is not counted, so the work of a set of
  // entries does not depend on which thread built what.
  std::uint64_t work() const { return work_.load(std::memory_order_relaxed); }
  // Readings of the rest of an alternative after a counted class that builds made without a
  // parser (the tokens near a count's bound), so far; for benchmarks.
  std::uint64_t rest_readings() const { return rest_readings_.load(std::memory_order_relaxed); }
  // For benchmarks and tests: with false, each count near a counted class's bound reads the
  // boundaries of its tokens' runs again rather than sharing what earlier counts read
  // (run_exits_of); the entries are the same.
  void share_run_exits(bool on) const { share_run_exits_.store(on, std::memory_order_relaxed); }
  // Called when a thread starts building an entry and when one waits for an entry another
  // thread is building (tests count builds with it); called on the building thread.
  enum class BuildEvent : std::uint8_t { Start, Wait };
  void observe_builds(std::function<void(BuildEvent)> observer) { observer_ = std::move(observer); }

 private:
  struct ItemKey {
    std::int32_t pos, sub, sub2, sub3 = 0;
    bool operator==(const ItemKey&) const = default;
  };
  // The slot of an item in the lock-free table, or -1. The slots of positions that share
  // entries with others keep what the map holds for them.
  std::int64_t slot_of(const Item& item) const;
  // The key of a canonical item's entry in the map: its own, or for a position that shares
  // entries its class and, for a count, the distances to the bounds up to `reach` + 1.
  ItemKey key_of(const Item& item, std::int64_t reach) const;
  // The entry of an item when built, without building it.
  const TokenSet* peek(const Item& item) const;
  // What the table (at `slot`, when not -1) or the map holds for a canonical item: null
  // when nothing yet, the marker of a sub-state without entry (set size cap) when so.
  const TokenSet* stored(const Item& item, std::int64_t slot) const;
  // The item whose entry an item shares (see the decisions): counts further than `reach`
  // bytes from the bounds share (-1: the longest token and one).
  Item canonical(const Item& item, std::int64_t reach = -1) const;
  // The item whose entry an item's entry is made from (see the decisions) and how many
  // bytes of a token the two agree on; a count below 2 when there is none.
  std::pair<Item, std::int64_t> made_from(const Item& item) const;
  // Whether an item is a count of a bounded repetition within a token's reach of its
  // maximum whose entry is read off one walk with the count free (see get in the source).
  bool counted_near_max(const Item& item) const;
  // Whether an item is bounded free text alone in its rule, classified without a parser
  // (classify_free_text).
  bool free_text_alone(const Item& item) const;
  // Per token in the sorted order, the byte at which the free text of a tag dispatch dies
  // from `state` (see classify_counted_free_text in the source); built on first use, shared
  // by every count of the state.
  const std::vector<std::uint16_t>& dead_at_of(std::int32_t dispatch, std::int32_t state) const;
  // Per uncertain token of `own`, what one walk of a chain (the item of `own` and its
  // callers) with its outermost caller's count free tells (count_free_walk in the source),
  // sorted for the counts (sort_walk); built on first use, shared by every count of that
  // caller.
  const CountedWalk& count_free_walk_of(std::span<const Item> chain, const TokenSet* own, std::int64_t reach,
                                        Scratch& scratch) const;
  // Classifies an item; null when the set size cap is passed.
  std::unique_ptr<TokenSet> make(const Item& item, EarleyParser& parser, std::vector<std::uint32_t>& known_words) const;
  // With `base`, only its uncertain tokens are classified (see get_in_context).
  std::unique_ptr<TokenSet> make(std::span<const Item> chain, EarleyParser& parser,
                                 std::vector<std::uint32_t>& known_words, const TokenSet* base) const;
  // With `like` (the entry of `from`, an item that agrees on tokens of at most `kept`
  // bytes), only the longer tokens are classified; for a counted class, only those whose
  // run of the class reads differently at the two counts (reads_alike in the source).
  std::unique_ptr<TokenSet> make_like(const Item& item, EarleyParser& parser, std::vector<std::uint32_t>& known_words,
                                      const TokenSet& like, const Item& from, std::int64_t kept) const;
  // Per token in the sorted order, how a repetition of class `cls` reads it; built on first
  // use, shared by every count and position of the class.
  const std::vector<ClassRun>& class_runs_of(std::int32_t cls) const;
  // The tokens by how class_runs_of(cls) reads them (RunOrder); built on first use, shared
  // as those are: a count near a bound looks at the few tokens its runs leave unlike.
  const RunOrder& run_order_of(std::int32_t cls) const;
  // Per token in the sorted order, what the boundaries of its run of the counted class at
  // `pos` tell whatever the count (see make_like in the source); extended by each build that
  // reads further, shared by every count of the position. Null once these tables hold
  // kMaxRunExitsBytes: the counts then read the boundaries each.
  std::vector<std::atomic<std::uint32_t>>* run_exits_of(std::int32_t pos) const;
  // The class whose characters are the rounds of a counted repetition that class_runs_of
  // reads: a counted class, or a repetition of a rule with a single character of a class
  // as one round (-1: none); `rounds_on` gets the first bytes of the rule's other rounds.
  std::int32_t counted_class(const Elem& el, std::bitset<256>& rounds_on) const;
  // The entry of a node of a linear automaton from that of a node that agrees with it on
  // the tokens of at most `kept` bytes: only the longer tokens are walked.
  std::unique_ptr<TokenSet> make_automaton_like(const Item& item, EarleyParser& parser,
                                                std::vector<std::uint32_t>& known_words, const TokenSet& like,
                                                std::int64_t kept, NodeMarks& marks, std::uint64_t& visits) const;
  // The entry of an automaton item: the automaton decides most tokens by itself
  // (automaton_scope in the source), the parser the tokens that leave it. Adds the tokens
  // the automaton's walk read to `visits`.
  std::unique_ptr<TokenSet> make_automaton(const Item& item, EarleyParser& parser, std::vector<std::uint32_t>& known_words,
                                           NodeMarks& marks, std::uint64_t& visits) const;
  // The entry of a count of a bounded repetition alone, read off `walk` (its walk with the
  // count free).
  std::unique_ptr<TokenSet> make_counted(const Item& item, EarleyParser& parser, std::vector<std::uint32_t>& known_words,
                                         const CountedWalk& walk) const;
  std::size_t bytes_of(const TokenSet* set) const;
  // The key of a chain's entry in the map (the chain's canonical items, callers' counts
  // within `reach`), and those items.
  std::vector<std::int32_t> context_key(std::span<const Item> chain, std::int64_t reach,
                                        std::vector<Item>& shared) const;
  void context_key(std::span<const Item> chain, std::int64_t reach, std::vector<Item>& shared,
                   std::vector<std::int32_t>& key) const;
  // The key of a chain's entry: context_key, or for free text alone in its rule whose callers
  // go on with blanks and strings (`free_text`, classified without a parser) the item's key
  // and those bytes, whoever the callers are: the raw values of a tool list, each in rules of
  // its own, share these entries.
  std::vector<std::int32_t> chain_key(std::span<const Item> chain, std::int64_t reach, std::vector<Item>& shared,
                                      bool& free_text) const;
  // The same into `key`, with `spare` for the free text's key (both reused by the caller:
  // the compile keys every chain its callers make, thousands in a tool list).
  void chain_key(std::span<const Item> chain, std::int64_t reach, std::vector<Item>& shared,
                 bool& free_text, std::vector<std::int32_t>& key,
                 std::vector<std::int32_t>& spare) const;
  // Chains whose build fills stopped at their allowance (see the decisions): the entry of
  // what the parts so far decided (exact, the tokens not reached left uncertain), the sorted
  // position the next part starts at and the steps the parts took; by chain key, under
  // extra_mutex_. Fills hold the entries they read (Scratch::held), so a part may replace
  // one another fill reads.
  struct PartBuilt {
    std::shared_ptr<const TokenSet> set;
    std::size_t at = 0;
    std::uint64_t steps = 0;
    std::size_t bytes = 0;
  };
  mutable std::map<std::vector<std::int32_t>, PartBuilt> part_built_;
  // Their bytes, changed under extra_mutex_, within max_overflow_bytes_.
  mutable std::atomic<std::size_t> part_built_bytes_{0};
  // Keeps the part (`made`, stopped as `part` tells, after `steps`) a fill built of the chain
  // of `key` after the parts `before`, and returns the entry the fill goes on with, held for
  // it. Throws ContextGivenUp when nothing is decided yet.
  const TokenSet* keep_part(const std::vector<std::int32_t>& key, std::unique_ptr<TokenSet> made,
                            const PartStop& part, std::shared_ptr<const TokenSet> before,
                            std::uint64_t steps, Scratch& scratch) const;
  // Forgets the parts of a chain whose entry is built.
  void drop_part(const std::vector<std::int32_t>& key) const;
  // get_in_context without a fill's bound on entries in context.
  const TokenSet* build_in_context(std::span<const Item> chain, const TokenSet* own,
                                   const TokenSet* base, Scratch& scratch) const;
  // Records that the chain's entry is not built by fills (failed_marker), unless it is there.
  void give_up_in_context(std::span<const Item> chain, const TokenSet* own) const;
  // The entry of a chain when built, without building it.
  const TokenSet* peek_in_context(std::span<const Item> chain, std::int64_t reach) const;
  // For a chain (canonical items, callers' counts within `reach`) with a caller below its
  // minimum count: the entries of the chain with that caller at count 0 (`low`) and at its
  // minimum (`high`), between which the chain's entry lies (see bounds_around in the
  // source); the one missing is built now. False when no caller is such, neither is built,
  // or either has no entry.
  bool bounds_around(std::span<const Item> chain, const TokenSet* own, const TokenSet* base, std::int64_t reach,
                     Scratch& scratch, const TokenSet*& low, const TokenSet*& high) const;
  // Calls `take` with each longer chain a fill may look up after `chain` (an item and its
  // callers): one caller of the grammar more, at each of its canonical counts within
  // `reach`, and through callers that pass the rule's end straight on.
  void for_each_caller(const std::vector<Item>& chain, std::int64_t reach,
                       const std::function<void(std::vector<Item>)>& take) const;
  // When a precompute goes on: `within` its allowance (read between chunks) and `in_time`
  // (read before each entry); `timed`: the part after the compile's verdict (Scratch::timed).
  struct Pace {
    std::function<bool()> within;
    std::function<bool()> in_time;
    bool timed = false;
    // Units of work() the count behind `within` has left; null when none counts.
    std::function<std::uint64_t()> left = nullptr;
  };
  // The entries of precompute_sure and precompute_ahead not built yet, at `pace`.
  void precompute_positions(int threads, const Pace& pace);
  // Runs `build(j, scratch)` for j < count on up to `threads` threads, a chunk at a
  // time, while `pace.within` before each chunk and `pace.in_time` before each index.
  // A chunk holds at most `widest` indices. Under a count, `weigh` (when given) prices index
  // j before it is built: the steps a parser takes to start at its entry's position, the
  // items the walk of the vocabulary carries (taken on the calling thread and counted as
  // work); a chunk then holds the entries whose weights, at what a unit of weight cost so
  // far, the work left pays for.
  void in_chunks(
      std::size_t count, int threads, const Pace& pace,
      const std::function<void(std::size_t, Scratch&)>& build, std::size_t widest = ~std::size_t{0},
      const std::function<std::uint64_t(std::size_t, EarleyParser&)>& weigh = nullptr) const;
  // The weight of an entry (in_chunks): the steps `parser` takes to start at the chain.
  std::uint64_t start_weight(std::span<const Item> chain, EarleyParser& parser) const;
  // What a unit of weight is priced at before any entry was built: a walk of the vocabulary
  // reads each item of the start set once per first byte.
  static constexpr std::uint64_t kStepsPerWeight = 256;
  // Builds the entries of `items` on up to `threads` threads at `pace`, then the entries in
  // context of their callers (precompute_positions), contexts_built_ counting those built.
  // The entries built before are passed over: chunks sized by what they cost (nothing) passed
  // a count by a chunk of costly ones.
  void build_with_contexts(std::span<const Item> items, int threads, const Pace& pace) const;
  // The hash of a key of words (chain keys).
  struct KeyWordsHash {
    std::size_t operator()(const std::vector<std::int32_t>& key) const;
  };
  // Entries in context the compile's precompute has built, kMaxPrecomputedContexts at most: the
  // share's, then the finish's apart (precompute_sure); the part after the verdict goes on
  // with the count it finds.
  mutable std::size_t contexts_built_ = 0;

  const FlatGrammar& g_;
  const TokenizerInfo& info_;
  std::size_t max_set_items_;
  KnownTokens known_;
  std::vector<std::bitset<256>> rule_first_;  // per rule: its first bytes
  std::vector<std::bitset<256>> follow_;  // per rule
  std::vector<std::int32_t> first_;  // per position: first slot
  std::vector<std::int32_t> count_;  // per position: slots for sub-states 0 .. count - 1
  // Per position: the slot index of running tag 0 of a tag dispatch (its automaton
  // states come first); kNone elsewhere.
  static constexpr std::int32_t kNone = 1 << 30;
  std::vector<std::int32_t> running_base_;
  std::vector<std::vector<std::int32_t>> callers_;  // per rule: the reachable positions that call it
  std::vector<char> reachable_;  // per rule: whether a parse from the root reaches it
  std::vector<std::uint32_t> text_words_;
  // Every text token uncertain: the entry a walk of the whole vocabulary follows
  // (count_free_walk_of for a repetition alone).
  TokenSet whole_;
  std::int64_t longest_token_ = 0;  // bytes
  std::int64_t longest_continuing_ = 0;  // bytes of the longest token that opens with a UTF-8 continuation byte
  std::vector<std::uint8_t> sorted_bytes_;  // bytes of each token in the sorted order, at most 255
  std::size_t text_tokens_ = 0;
  std::size_t fixed_bytes_ = 0;
  // Null: not built yet; failed_marker(): no entry (set size cap).
  std::unique_ptr<std::atomic<const TokenSet*>[]> slots_;
  // Per automaton: per node, the first node of its class (see precompute_automata), whose
  // entry it shares; empty when each node has its own.
  std::vector<std::vector<std::int32_t>> node_rep_;
  // Per automaton: per node that has an entry of its own, an earlier node it agrees with
  // and for how many refinement rounds (see equivalent_nodes); -1 when none.
  struct Agreement {
    std::int32_t node = -1;
    std::int32_t rounds = 0;
  };
  std::vector<std::vector<Agreement>> node_like_;
  bool alike_nodes_found_ = false;
  // The automaton items whose entries precompute_automata builds.
  std::vector<Item> automaton_items(bool past = false) const;
  std::size_t num_slots_ = 0;
  // Per position: its class of alike positions (see the decisions), -1 when alone.
  std::vector<std::int32_t> alike_;
  struct KeyHash {
    std::size_t operator()(const ItemKey& k) const;
  };
  // The entries being built (see the decisions), by key_of(item, -1), by chain key and by
  // the key of a walk with the count free;
  // under build_mutex_, which is taken before extra_mutex_ where both are held.
  struct Claim;
  std::function<void(BuildEvent)> observer_;
  mutable std::mutex build_mutex_;
  mutable std::condition_variable build_done_;
  mutable std::set<std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>> building_items_;
  mutable std::set<std::vector<std::int32_t>> building_chains_;
  mutable std::set<std::vector<std::int32_t>> building_walks_;  // count_free_walk_of
  // Waits while another thread builds the entry of `key` in `building`; false when the entry
  // is there (`ready`, read under the lock), else the key is this thread's to build until
  // release_build.
  template <typename Key>
  bool claim_build(std::set<Key>& building, const Key& key, const std::function<bool()>& ready) const;
  template <typename Key>
  void release_build(std::set<Key>& building, const Key& key) const;
  mutable std::mutex extra_mutex_;
  mutable std::unordered_map<ItemKey, const TokenSet*, KeyHash> extra_;
  // Entries of items in context, by the keys (key_of) of the chain's canonical items.
  mutable std::map<std::vector<std::int32_t>, const TokenSet*> in_context_;
  mutable std::atomic<std::size_t> built_bytes_{0};
  mutable std::atomic<std::size_t> num_built_{0};
  mutable std::atomic<std::uint64_t> build_steps_{0};
  mutable std::atomic<std::uint64_t> work_{0};
  mutable std::atomic<std::uint64_t> rest_readings_{0};
  mutable std::atomic<bool> share_run_exits_{true};
  std::uint64_t max_build_steps_ = 0;
  std::size_t max_extra_entries_ = kMaxExtraEntries;
  std::size_t max_lazy_bytes_ = kMaxLazyBytes;
  std::size_t max_overflow_bytes_ = kMaxOverflowBytes;
  // Entries built past the caps by fills (see the decisions), most recently used first, by
  // an item's key (led by -1) or a chain's (led by -2), under overflow_mutex_.
  struct Overflow {
    std::vector<std::int32_t> key;
    std::shared_ptr<const TokenSet> set;
    std::size_t bytes = 0;
  };
  mutable std::mutex overflow_mutex_;
  mutable std::list<Overflow> overflow_;
  mutable std::map<std::vector<std::int32_t>, std::list<Overflow>::iterator> overflow_at_;
  mutable std::atomic<std::size_t> overflow_bytes_{0};
  mutable std::atomic<std::size_t> overflow_builds_{0};
  // The evictable entry of `key`, held for the fill of `scratch`; null when there is none.
  const TokenSet* held_overflow(const std::vector<std::int32_t>& key, Scratch& scratch) const;
  // Keeps a built entry among the evictable ones (or the copy another thread kept first),
  // held for the fill of `scratch`.
  const TokenSet* keep_overflow(std::vector<std::int32_t> key, std::unique_ptr<TokenSet> made, Scratch& scratch) const;
  mutable std::atomic<std::int32_t> costly_build_{-1};
  mutable std::atomic<std::int32_t> left_unbuilt_{-1};
  // Records that a build for the item at `pos` passed max_build_steps_ (the lowest such
  // position is kept, whichever thread got there first).
  void note_costly_build(std::int32_t pos) const;
  // Records that the entry of an item at `pos` was left for want of room (left_unbuilt).
  void note_left_unbuilt(std::int32_t pos) const;
  void add_work(std::uint64_t units) const { work_.fetch_add(units, std::memory_order_relaxed); }
  // Entries (and entries in context) built past `costly_steps_` steps each, while it is set:
  // precompute_sure reads how many of the share's entries a fill could not build two of.
  std::uint64_t costly_steps_ = 0;
  mutable std::atomic<std::size_t> costly_builds_{0};
  void note_build_steps(std::uint64_t steps) const {
    if (costly_steps_ != 0 && steps > costly_steps_)
      costly_builds_.fetch_add(1, std::memory_order_relaxed);
  }
  // Per tag dispatch and automaton state (under extra_mutex_): dead_at_of.
  mutable std::map<std::pair<std::int32_t, std::int32_t>, std::unique_ptr<const std::vector<std::uint16_t>>> dead_at_;
  // Their bytes (also in built_bytes_): the compile builds them within a quarter of the cap.
  mutable std::atomic<std::size_t> dead_at_bytes_{0};
  mutable std::atomic<std::size_t> vocabulary_passes_{0};
  // Per class: the first class of the same ranges, whose runs it reads (empty: each its own).
  std::vector<std::int32_t> class_rep_;
  std::size_t classes_read_ahead_ = 0;
  std::int32_t rep_class(std::int32_t cls) const {
    return class_rep_.empty() ? cls : class_rep_[static_cast<std::size_t>(cls)];
  }
  // Per class (under extra_mutex_): class_runs_of.
  mutable std::map<std::int32_t, std::unique_ptr<const std::vector<ClassRun>>> class_runs_;
  // Per class (under extra_mutex_): run_order_of.
  mutable std::map<std::int32_t, std::unique_ptr<const RunOrder>> run_orders_;
  // Per position (under extra_mutex_): run_exits_of.
  mutable std::map<std::int32_t, std::unique_ptr<std::vector<std::atomic<std::uint32_t>>>> run_exits_;
  mutable std::atomic<std::size_t> run_exits_bytes_{0};
  // Bytes of the class runs precompute_class_runs read, apart from built_bytes_.
  std::size_t class_runs_bytes_ = 0;
  // Per chain without its outermost count and entry followed (under extra_mutex_):
  // count_free_walk_of.
  mutable std::map<std::vector<std::int32_t>, std::unique_ptr<const CountedWalk>> count_free_;
};

}  // namespace vorn::grammar
