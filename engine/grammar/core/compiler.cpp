#include "engine/grammar/core/compiler.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <map>
#include <set>
#include <thread>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/doubled_rules.hpp"
#include "engine/grammar/core/fill_cost.hpp"
#include "engine/grammar/core/fill_probe.hpp"
#include "engine/grammar/core/free_later.hpp"
#include "engine/grammar/core/left_recursion.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The least maximum of a bounded class repetition whose class's tokens are recorded (one
// character at most is read as a class).
constexpr std::int32_t kLongClassRepeat = 2;

// The token sets of character classes: for every class repeated without a maximum (or with
// one of at least kLongClassRepeat), the tokens made wholly of its characters; for every
// rule counted by a repetition with a one-class alternative, per k below kCountedSets, the
// tokens of at most k of that class's characters. Classes with the same ranges share one
// scan of the vocabulary and one set; the scans are shared out among up to `threads` threads.
struct ClassSets {
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> whole;           // per class
  std::vector<std::shared_ptr<const CompiledGrammar::CountedSets>> counted;       // per rule
};

ClassSets class_token_sets(const FlatGrammar& flat, const TokenizerInfo& info, int threads) {
  ClassSets out;
  out.whole.resize(flat.classes.size());
  out.counted.resize(flat.rule_alts.size());
  struct Job {
    std::int32_t cls = -1;
    std::vector<std::int32_t> whole_users;    // classes
    std::vector<std::int32_t> counted_users;  // rules
    std::shared_ptr<const std::vector<std::uint32_t>> whole;
    std::shared_ptr<const CompiledGrammar::CountedSets> counted;
  };
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, Job> distinct;
  auto job_of = [&](std::int32_t cls) -> Job& {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
    for (const auto& r : flat.classes[static_cast<std::size_t>(cls)]) key.emplace_back(r.lo, r.hi);
    auto& job = distinct[key];
    job.cls = cls;
    return job;
  };
  std::vector<char> rule_seen(flat.rule_alts.size(), 0);
  std::vector<char> class_seen(flat.classes.size(), 0);
  for (const auto& el : flat.seq) {
    CompileBudget::check_current();
    if (el.kind == ElemKind::ClassRepeat && (el.max == -1 || el.max >= kLongClassRepeat)) {
      if (class_seen[static_cast<std::size_t>(el.a)] == 0) {
        class_seen[static_cast<std::size_t>(el.a)] = 1;
        job_of(el.a).whole_users.push_back(el.a);
      }
    } else if (el.kind == ElemKind::Repeat && rule_seen[static_cast<std::size_t>(el.a)] == 0) {
      rule_seen[static_cast<std::size_t>(el.a)] = 1;
      for (auto p : flat.rule_alts[static_cast<std::size_t>(el.a)]) {
        const auto& first = flat.seq[static_cast<std::size_t>(p)];
        if (first.kind == ElemKind::Class && flat.seq[static_cast<std::size_t>(p) + 1].kind == ElemKind::End) {
          job_of(first.a).counted_users.push_back(el.a);
          break;
        }
      }
    }
  }
  std::vector<Job*> jobs;
  for (auto& [key, job] : distinct) jobs.push_back(&job);
  const auto& dec = info.GetDecodedVocab();
  auto words = static_cast<std::size_t>(info.GetVocabSize() + 31) / 32;
  // A spent budget stops the others at their next check; its error is thrown once all
  // have joined.
  share_work(jobs.size(), threads, [&](auto next) {
    for (std::size_t j; (j = next()) < jobs.size();) {
      auto& job = *jobs[j];
      const auto& ranges = flat.classes[static_cast<std::size_t>(job.cls)];
      std::array<bool, 128> ascii{};
      for (std::uint32_t c = 0; c < 128; ++c) ascii[c] = class_intersects(ranges, c, c);
      std::shared_ptr<std::vector<std::uint32_t>> whole;
      std::shared_ptr<CompiledGrammar::CountedSets> counted;
      if (!job.whole_users.empty()) whole = std::make_shared<std::vector<std::uint32_t>>(words, 0);
      if (!job.counted_users.empty()) {
        counted = std::make_shared<CompiledGrammar::CountedSets>(CompiledGrammar::kCountedSets,
                                                                 std::vector<std::uint32_t>(words, 0));
      }
      for (auto id : info.SortedIds()) {
        CompileBudget::check_current();
        std::string_view tok = dec[static_cast<std::size_t>(id)];
        std::size_t count = 0;
        bool all = true;
        while (!tok.empty() && all) {
          auto b = static_cast<unsigned char>(tok[0]);
          if (b < 0x80) {
            all = ascii[b];
            tok.remove_prefix(1);
          } else {
            std::uint32_t cp = 0;
            auto n = decode_utf8(tok, cp);
            all = n != 0 && class_intersects(ranges, cp, cp);
            tok.remove_prefix(n == 0 ? tok.size() : n);
          }
          ++count;
        }
        if (!all) continue;
        auto bit = 1u << (id & 31);
        auto w = static_cast<std::size_t>(id) >> 5;
        if (whole) (*whole)[w] |= bit;
        if (counted && count < CompiledGrammar::kCountedSets) (*counted)[count][w] |= bit;
      }
      // Set k holds the tokens of exactly k characters so far: make it "at most k".
      if (counted) {
        for (std::size_t k = 1; k < CompiledGrammar::kCountedSets; ++k) {
          for (std::size_t w = 0; w < words; ++w) (*counted)[k][w] |= (*counted)[k - 1][w];
        }
      }
      job.whole = std::move(whole);
      job.counted = std::move(counted);
    }
  });
  for (const auto* job : jobs) {
    for (auto cls : job->whole_users) out.whole[static_cast<std::size_t>(cls)] = job->whole;
    for (auto rule : job->counted_users) out.counted[static_cast<std::size_t>(rule)] = job->counted;
  }
  return out;
}

// Per tag dispatch: tokens whose bytes, read from the automaton's start state, complete
// neither a trigger nor an excluded string.
std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> dispatch_token_sets(
    const FlatGrammar& flat, const TokenizerInfo& info) {
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> out;
  const auto& dec = info.GetDecodedVocab();
  auto words = static_cast<std::size_t>(info.GetVocabSize() + 31) / 32;
  for (const auto& d : flat.dispatches) {
    auto set = std::make_shared<std::vector<std::uint32_t>>(words, 0);
    for (auto id : info.SortedIds()) {
      CompileBudget::check_current();
      std::int32_t state = 0;
      bool ok = true;
      for (unsigned char c : dec[static_cast<std::size_t>(id)]) {
        state = d.next[static_cast<std::size_t>(state)][c];
        if (d.dead[static_cast<std::size_t>(state)] || d.trigger_at[static_cast<std::size_t>(state)] >= 0) {
          ok = false;
          break;
        }
      }
      if (ok) (*set)[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
    }
    out.push_back(std::move(set));
  }
  return out;
}

// The trie of a tag dispatch's automaton (CompiledGrammar::DispatchTrie). A state's depth,
// the length of its text, is its distance from the start: a byte leads at most one deeper,
// and one deeper only along the trie, so the states a breadth-first walk meets first by a
// byte are the children of the state it came from.
CompiledGrammar::DispatchTrie dispatch_trie(const DispatchTable& d) {
  CompiledGrammar::DispatchTrie t;
  const auto states = d.next.size();
  std::vector<std::int32_t> order{0};
  std::vector<char> seen(states, 0);
  seen[0] = 1;
  std::vector<std::int32_t> parent(states, 0);
  std::vector<std::uint8_t> by(states, 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    CompileBudget::check_current();
    const auto u = order[k];
    for (int c = 0; c < 256; ++c) {
      const auto v = d.next[static_cast<std::size_t>(u)][static_cast<std::size_t>(c)];
      if (seen[static_cast<std::size_t>(v)] != 0) continue;
      seen[static_cast<std::size_t>(v)] = 1;
      parent[static_cast<std::size_t>(v)] = u;
      by[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(c);
      order.push_back(v);
    }
  }
  // Children grouped by parent in byte order (the walk visits each parent's bytes in order).
  t.first_child.assign(states + 1, 0);
  for (std::size_t k = 1; k < order.size(); ++k)
    ++t.first_child[static_cast<std::size_t>(parent[static_cast<std::size_t>(order[k])]) + 1];
  for (std::size_t q = 0; q < states; ++q) t.first_child[q + 1] += t.first_child[q];
  t.children.resize(order.size() - 1);
  auto fill = t.first_child;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const auto v = static_cast<std::size_t>(order[k]);
    t.children[static_cast<std::size_t>(fill[static_cast<std::size_t>(parent[v])]++)] = {by[v],
                                                                                         order[k]};
  }
  // A child's suffix: its parent's suffix followed by its byte (the start's children: none).
  t.suffix.assign(states, 0);
  for (std::size_t k = 1; k < order.size(); ++k) {
    const auto v = static_cast<std::size_t>(order[k]);
    const auto u = static_cast<std::size_t>(parent[v]);
    t.suffix[v] = u == 0 ? 0 : d.next[static_cast<std::size_t>(t.suffix[u])][by[v]];
  }
  return t;
}

// Cheap reads (mask words, token ids) counted as one parser step, as a fill's union of
// entries counts them (GrammarMatcher::kWordsPerStep).
constexpr std::uint64_t kReadsPerStep = 16;
// Tokens taken out of a mask by id (a bit cleared where the sorted order puts it) per step.
constexpr std::uint64_t kClearsPerStep = 4;

// The tokens free text takes whole from automaton state `state` of dispatch `d`, ORed into
// `out`: those it takes from the start state (`from_start`), less those that complete a
// trigger or an excluded string begun before them. Such a string starts in the text of
// `state`, at a suffix of it that the trie holds (the state's chain of suffixes), and its
// rest begins the token: each suffix's subtree is walked beside the sorted vocabulary, only
// as far as some token has the bytes of the path, and where the path completes a string
// every token that starts with it is taken out. Adds its work to `work` (a step per trie
// child tried, kClearsPerStep tokens taken out and halving of a search; a run taken out from a
// longer suffix is not read again). A walk of the whole vocabulary from
// the state took a second for a thousand excluded strings (a state each); the few states
// whose suffixes' subtrees meet more of the vocabulary than that are walked so instead.
void free_text_tokens(const DispatchTable& d, const CompiledGrammar::DispatchTrie& trie,
                      const TokenizerInfo& info, const std::vector<std::uint32_t>& from_start,
                      std::int32_t state, std::vector<std::uint32_t>& out, std::uint64_t& work) {
  const auto& sorted = info.SortedIds();
  const auto n = sorted.size();
  auto stops = [&](std::int32_t q) {
    return d.dead[static_cast<std::size_t>(q)] || d.trigger_at[static_cast<std::size_t>(q)] >= 0;
  };
  std::vector<std::uint32_t> words = from_start;
  std::uint64_t spent = words.size() / kReadsPerStep;
  // The byte at `k` of the token at sorted position i, -1 when it is shorter: ascending over a
  // run of tokens that share their first k bytes.
  auto byte_at = [&](std::size_t i, std::size_t k) {
    const auto tok = info.SortedToken(i);
    return k < tok.size() ? static_cast<int>(static_cast<unsigned char>(tok[k])) : -1;
  };
  auto search = [&](std::size_t lo, std::size_t hi, std::size_t k, int c) {
    while (lo < hi) {
      ++spent;
      const auto mid = lo + (hi - lo) / 2;
      if (byte_at(mid, k) < c) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // The runs of the sorted vocabulary taken out so far, by their start, disjoint. Runs of
  // tokens that share a prefix nest or part, so a new one covers those it meets whole.
  std::map<std::size_t, std::size_t> taken;
  auto covered = [&](std::size_t lo, std::size_t hi) {
    ++spent;
    auto it = taken.upper_bound(lo);
    return it != taken.begin() && std::prev(it)->second >= hi;
  };
  auto take_out = [&](std::size_t lo, std::size_t hi) {
    auto it = taken.lower_bound(lo);
    for (auto i = lo; i < hi;) {
      const auto stop = it != taken.end() && it->first < hi ? it->first : hi;
      spent += 1 + (stop > i ? stop - i : 0) / kClearsPerStep;
      for (; i < stop; ++i) {
        const auto id = sorted[i];
        words[static_cast<std::size_t>(id) >> 5] &= ~(1u << (id & 31));
      }
      if (it != taken.end() && it->first < hi) {
        i = it->second;
        it = taken.erase(it);
      }
    }
    taken.emplace(lo, hi);
  };
  struct Open {
    std::int32_t node;
    std::size_t lo, hi, k;
  };
  std::vector<Open> open;
  bool cheap = true;
  for (auto u = state; u != 0 && cheap; u = trie.suffix[static_cast<std::size_t>(u)]) {
    open.push_back({u, 0, n, 0});
    while (!open.empty() && cheap) {
      const auto at = open.back();
      open.pop_back();
      const auto end = trie.first_child[static_cast<std::size_t>(at.node) + 1];
      auto lo = at.lo;
      for (auto c = trie.first_child[static_cast<std::size_t>(at.node)]; c < end && lo < at.hi;
           ++c) {
        const auto [b, child] = trie.children[static_cast<std::size_t>(c)];
        lo = search(lo, at.hi, at.k, b);
        const auto hi = search(lo, at.hi, at.k, b + 1);
        if (lo == hi) continue;
        if (covered(lo, hi)) {
          // Taken out already from a longer suffix (a run of blanks: each shorter run ends
          // the same excluded string at the next blank).
        } else if (stops(child)) {
          take_out(lo, hi);
        } else {
          open.push_back({child, lo, hi, at.k + 1});
        }
        lo = hi;
      }
      cheap = spent < n;
    }
  }
  if (!cheap) {
    // A walk of the sorted vocabulary keeping the automaton state per depth (the state after
    // each byte of the prefix held, as in a walk of the matcher).
    const auto& lcp = info.SharedPrefix();
    std::fill(words.begin(), words.end(), 0);
    std::vector<std::int32_t> at(256);
    at[0] = state;
    std::size_t valid = 0;
    for (std::size_t i = 0; i < n;) {
      const auto id = sorted[i];
      const auto tok = info.SortedToken(i);
      valid = std::min(valid, static_cast<std::size_t>(lcp[i]));
      bool ok = true;
      if (tok.size() >= at.size()) at.resize(tok.size() + 1);
      ++spent;
      while (valid < tok.size()) {
        ++spent;
        const auto next =
            d.next[static_cast<std::size_t>(at[valid])][static_cast<unsigned char>(tok[valid])];
        if (stops(next)) {
          ok = false;
          break;
        }
        at[++valid] = next;
      }
      if (ok) {
        words[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
        ++i;
      } else {
        i = info.PrefixRunEnd(i, valid + 1);
      }
    }
  }
  for (std::size_t w = 0; w < words.size() && w < out.size(); ++w) out[w] |= words[w];
  work += spent + words.size() / kReadsPerStep;
}

// Token ids by their number of characters (bytes that do not continue a UTF-8 character,
// as a bounded free text counts them), and where each count starts.
CompiledGrammar::TokenChars token_chars(const TokenizerInfo& info) {
  CompiledGrammar::TokenChars out;
  const auto& dec = info.GetDecodedVocab();
  std::vector<std::uint32_t> chars(dec.size(), 0);
  std::uint32_t most = 0;
  for (std::size_t id = 0; id < dec.size(); ++id) {
    for (unsigned char b : dec[id]) chars[id] += (b & 0xC0) != 0x80 ? 1 : 0;
    most = std::max(most, chars[id]);
  }
  out.start.assign(most + 2, 0);
  for (auto c : chars) ++out.start[c + 1];
  for (std::size_t c = 1; c < out.start.size(); ++c) out.start[c] += out.start[c - 1];
  out.ids.resize(dec.size());
  auto fill = out.start;
  for (std::size_t id = 0; id < dec.size(); ++id) out.ids[fill[chars[id]]++] = static_cast<std::uint32_t>(id);
  return out;
}

// ORs into `words` the tokens of `passing` (mask words) that have at most `room`
// characters: those a bounded free text takes whole with room for `room` more.
void or_fitting(const CompiledGrammar::TokenChars& chars, const std::vector<std::uint32_t>& passing,
                std::int64_t room, std::vector<std::uint32_t>& words, std::uint64_t& work) {
  const auto counts = static_cast<std::int64_t>(chars.start.size()) - 1;
  const auto fit = static_cast<std::size_t>(chars.start[static_cast<std::size_t>(std::clamp<std::int64_t>(room + 1, 0, counts))]);
  auto bit = [&](std::uint32_t id) { return (passing[id >> 5] >> (id & 31)) & 1u; };
  work += (std::min(fit, chars.ids.size() - fit) * 2 + words.size()) / kReadsPerStep;
  if (fit * 2 < chars.ids.size()) {
    for (std::size_t k = 0; k < fit; ++k) words[chars.ids[k] >> 5] |= bit(chars.ids[k]) << (chars.ids[k] & 31);
    return;
  }
  // Most tokens fit: all that pass, then the longer ones taken back unless set before.
  std::vector<std::uint32_t> before;
  for (std::size_t k = fit; k < chars.ids.size(); ++k) before.push_back(words[chars.ids[k] >> 5]);
  for (std::size_t w = 0; w < passing.size() && w < words.size(); ++w) words[w] |= passing[w];
  for (std::size_t k = fit; k < chars.ids.size(); ++k) {
    auto id = chars.ids[k];
    words[id >> 5] = (words[id >> 5] & ~(1u << (id & 31))) | (before[k - fit] & (1u << (id & 31)));
  }
}

// See CompiledGrammar::known_tokens; adds the mask words it reads to `work`.
bool known_sets(const CompiledGrammar::Impl& impl, std::span<const Item> set,
                std::vector<std::uint32_t>& words, std::uint64_t& work) {
  bool any = false;
  for (const auto& item : set) {
    const auto& el = impl.flat.seq[static_cast<std::size_t>(item.pos)];
    const std::vector<std::uint32_t>* known = nullptr;
    if (el.kind == ElemKind::ClassRepeat && item.sub2 == 0) {
      known = impl.class_tokens[static_cast<std::size_t>(el.a)].get();
      if (known != nullptr && el.max >= 0) {
        // A bounded repetition takes whole the tokens of its characters that fit in the count left.
        or_fitting(impl.token_chars, *known, static_cast<std::int64_t>(el.max) - item.sub, words,
                   work);
        any = true;
        continue;
      }
    } else if (el.kind == ElemKind::Dispatch && item.sub == 0) {
      known = impl.dispatch_tokens[static_cast<std::size_t>(el.a)].get();
      if (known != nullptr && el.max >= 0) {
        // Bounded free text takes whole the tokens that also fit in the characters left.
        or_fitting(impl.token_chars, *known, static_cast<std::int64_t>(el.max) - item.sub2, words,
                   work);
        any = true;
        continue;
      }
    } else if (el.kind == ElemKind::Repeat && (el.max < 0 || item.sub < el.max)) {
      if (const auto* counted = impl.counted_tokens[static_cast<std::size_t>(el.a)].get()) {
        // Room for `room` more repetitions: tokens of at most that many characters.
        auto room = el.max < 0 ? CompiledGrammar::kCountedSets - 1
                               : std::min<std::size_t>(static_cast<std::size_t>(el.max - item.sub),
                                                       CompiledGrammar::kCountedSets - 1);
        known = &(*counted)[room];
      }
    }
    if (known == nullptr) continue;
    for (std::size_t w = 0; w < known->size() && w < words.size(); ++w) words[w] |= (*known)[w];
    work += known->size() / kReadsPerStep;
    any = true;
  }
  return any;
}

// Refuses a grammar one of whose mask cache entries took more parser steps to build than a
// fill may take (TokenCache::limit_build_steps): its parser sets hold so many items that
// each token of the vocabulary costs hundreds of steps, and every fill that meets the
// position would fail. Optional parts in a row that take the same characters
// (`[a-z]?[b-z]?[c-z]?...`) keep every later part live after each character.
void refuse_costly_builds(const FlatGrammar& flat, const TokenCache& cache, std::uint64_t fill_cost_cap) {
  const auto pos = cache.costly_build();
  if (pos < 0 || fill_cost_cap == 0) return;
  fail("fill cost cap of " + std::to_string(fill_cost_cap) + " reached: rule " +
       rule_shown(flat, flat.pos_rule[static_cast<std::size_t>(pos)]) +
       " makes the mask cache entry of one of its positions cost more than " + std::to_string(cache.max_build_steps()) +
       " parser steps to build, which a fill there would spend; simplify the grammar: fewer optional or repeated "
       "parts in a row that take the same characters");
}

// Refuses a grammar whose compile left mask cache entries unbuilt because the entries
// already built hold the cache's memory cap: fills past it build and keep entries only
// among the evictable ones, which a grammar that needs more than the cap at once would
// rebuild on every fill.
void refuse_unbuilt_entries(const FlatGrammar& flat, const TokenCache& cache) {
  const auto pos = cache.left_unbuilt();
  if (pos < 0) return;
  fail("mask cache memory cap of " + std::to_string(cache.max_bytes() >> 20) +
       " MiB reached: rule " + flat.rule_names[static_cast<std::size_t>(flat.pos_rule[static_cast<std::size_t>(pos)])] +
       " gets no mask cache entry for one of its positions, so a fill there would walk the whole vocabulary; "
       "simplify the grammar: fewer alternatives or fewer optional parts in a row");
}

}  // namespace

bool CompiledGrammar::known_tokens(std::span<const Item> set, std::vector<std::uint32_t>& words) const {
  std::uint64_t work = 0;
  return known_sets(*impl_, set, words, work);
}

GrammarCompiler::GrammarCompiler(TokenizerInfo info, int max_threads, bool cache_enabled,
                                 std::int64_t max_memory_bytes, CompileLimits limits)
    : info_(std::move(info)),
      max_threads_(max_threads < 1 ? 1 : max_threads),
      cache_enabled_(cache_enabled),
      max_memory_(max_memory_bytes),
      limits_(std::move(limits)) {
  if (!limits_.clock) limits_.clock = steady_ms;
}

CompiledGrammar GrammarCompiler::build(const Grammar& grammar) const {
  FlattenLimits fl;
  fl.max_positions = limits_.max_grammar_elements;
  fl.max_depth = limits_.max_nesting_depth;
  auto flat = flatten(rewrite_left_recursion(drop_unreached_rules(grammar)), fl);
  refuse_doubled_rules(flat);
  // What a large compile stopped by its time cap leaves behind is freed off this thread.
  const bool large = flat.seq.size() >= kLargeStructure;
  const FreeOnExit later_flat(flat, large);
  CompileBudget::check_current(true);
  auto impl = std::make_shared<CompiledGrammar::Impl>(CompiledGrammar::Impl{
      grammar, info_, std::move(flat), limits_.max_earley_set_items, 0, {}, {}, {}, {}, {}, {}});
  const FreeOnExit later_impl(impl, large);
  impl->max_fill_steps = limits_.max_fill_steps;
  impl->fill_build_allowance = TokenCache::build_allowance(limits_.max_fill_steps);
  if (limits_.max_fill_build_steps != 0 && limits_.max_fill_steps != 0) {
    impl->fill_build_allowance = std::min(impl->fill_build_allowance, limits_.max_fill_build_steps);
  }
  impl->fill_context_allowance = limits_.max_fill_context_steps;
  impl->fill_context_parts = limits_.max_fill_context_parts;
  impl->max_parser_items = limits_.max_parser_items;
  auto class_sets = class_token_sets(impl->flat, info_, max_threads_);
  impl->class_tokens = std::move(class_sets.whole);
  impl->counted_tokens = std::move(class_sets.counted);
  impl->dispatch_tokens = dispatch_token_sets(impl->flat, info_);
  for (const auto& d : impl->flat.dispatches) impl->dispatch_tries.push_back(dispatch_trie(d));
  impl->token_chars = token_chars(info_);
  const auto* sets = impl.get();
  impl->token_cache = std::make_unique<TokenCache>(
      impl->flat, impl->info, limits_.max_earley_set_items,
      [sets](std::span<const Item> set, std::vector<std::uint32_t>& words, std::uint64_t& work) {
        const auto& flat_ref = sets->flat;
        bool any = known_sets(*sets, set, words, work);
        // Free text of a tag dispatch in a later automaton state: tokens that complete
        // neither a trigger nor an excluded string from there.
        for (const auto& item : set) {
          const auto& el = flat_ref.seq[static_cast<std::size_t>(item.pos)];
          if (el.kind != ElemKind::Dispatch || item.sub <= 0 || !sets->dispatch_tokens[static_cast<std::size_t>(el.a)]) {
            continue;
          }
          // Bounded free text: the tokens that also fit in the characters left (or_fitting).
          std::vector<std::uint32_t> passing;
          auto& out = el.max >= 0 ? passing : words;
          if (el.max >= 0) passing.assign(words.size(), 0);
          const auto d = static_cast<std::size_t>(el.a);
          free_text_tokens(flat_ref.dispatches[d], sets->dispatch_tries[d], sets->info,
                           *sets->dispatch_tokens[d], item.sub, out, work);
          if (el.max >= 0) {
            or_fitting(sets->token_chars, passing, static_cast<std::int64_t>(el.max) - item.sub2,
                       words, work);
          }
          any = true;
        }
        return any;
      });
  // A build gets the allowance a fill has: one that passes it would fail every fill that
  // meets its position, so the grammar is refused at once (refuse_costly_builds).
  impl->token_cache->limit_build_steps(TokenCache::build_allowance(limits_.max_fill_steps));
  impl->token_cache->limit_extra_entries(limits_.mask_cache_entries);
  impl->token_cache->limit_bytes(limits_.mask_cache_bytes);
  impl->token_cache->limit_overflow_bytes(limits_.mask_cache_overflow_bytes);
  // What follows builds mask cache entries: which ones, and which thread builds one first,
  // depend on timing. It is held by counts of its own (the allowance of work, the build,
  // fill cost and probe caps), so it adds nothing to the compile's count of work.
  // Which automaton nodes share entries is a function of the grammar: counted.
  impl->token_cache->find_alike_nodes();
  impl->token_cache->precompute_class_runs(max_threads_);
  std::optional<CompileBudget::Uncounted> uncounted;
  uncounted.emplace(CompileBudget::current());
  impl->token_cache->precompute_automata(max_threads_);
  // The estimate of fill cost first: a grammar it refuses spends no more (a chain of 20,000
  // rules spent half the compile cap on the sure share of a loaded machine before).
  check_fill_cost(impl->flat, *impl->token_cache, limits_.max_earley_set_items,
                  limits_.max_fill_cost, max_threads_, limits_.max_fill_cost_work);
  refuse_costly_builds(impl->flat, *impl->token_cache, limits_.max_fill_cost);
  // The sure share, by counts alone; the checks that follow, and so the verdict, see the
  // same entries built whatever the load. The whole allowance bounds every part: the share,
  // the entries it left (by a count of their own), and the rest in the time slice.
  const auto sure = std::min(limits_.mask_cache_work, limits_.mask_cache_sure_work);
  const auto finish = impl->token_cache->precompute_sure(
      max_threads_, sure,
      sure == 0 ? 0 : std::min(limits_.mask_cache_work - sure, limits_.mask_cache_finish_work),
      impl->fill_build_allowance);
  refuse_unbuilt_entries(impl->flat, *impl->token_cache);
  refuse_costly_builds(impl->flat, *impl->token_cache, limits_.max_fill_cost);
  CompileBudget::check_current(true);
  probe_fills(CompiledGrammar(impl), limits_.max_probe_steps, sure);
  refuse_costly_builds(impl->flat, *impl->token_cache, limits_.max_fill_cost);
  refuse_unbuilt_entries(impl->flat, *impl->token_cache);
  // The automaton nodes past those the count charged, by their number: fills walked the
  // vocabulary for each they met (a dozen in one fill), counted by no cap.
  impl->token_cache->precompute_automata_past(max_threads_);
  // Then the rest of the allowance within the time slice: it only decides what the fills
  // find built.
  impl->token_cache->precompute_ahead(
      max_threads_, limits_.mask_cache_work - sure - finish,
      std::min(limits_.mask_cache_slice, limits_.max_compile_time / 4));
  uncounted.reset();
  impl->memory = impl->flat.memory_bytes() +
                 (impl->token_chars.ids.size() + impl->token_chars.start.size()) * sizeof(std::uint32_t);
  for (const auto& t : impl->dispatch_tries) {
    impl->memory += (t.suffix.size() + t.first_child.size()) * sizeof(std::int32_t) +
                    t.children.size() * sizeof(t.children[0]);
  }
  std::set<const void*> counted;
  for (const auto* sets : {&impl->class_tokens, &impl->dispatch_tokens}) {
    for (const auto& t : *sets) {
      if (t && counted.insert(t.get()).second) impl->memory += t->size() * sizeof(std::uint32_t);
    }
  }
  for (const auto& t : impl->counted_tokens) {
    if (t && counted.insert(t.get()).second) {
      impl->memory += t->size() * (t->empty() ? 0 : (*t)[0].size()) * sizeof(std::uint32_t);
    }
  }
  // The work cap decides on the exact count, once every helper has handed its units in.
  if (const auto* budget = CompileBudget::current()) {
    budget->settle();
    impl->compile_work = budget->work();
  }
  return CompiledGrammar(std::move(impl));
}

CompiledGrammar GrammarCompiler::compile(const std::string& key,
                                         const std::function<Grammar()>& make,
                                         std::string_view advice) {
  if (cache_enabled_) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      return it->second->second;
    }
  }
  // One budget for the whole compile: conversion to a grammar, flattening, token passes.
  std::optional<CompiledGrammar> made;
  {
    CompileBudget budget(limits_.max_compile_time, limits_.clock, limits_.max_compile_work, advice);
    auto grammar = make();
    const FreeOnExit later(grammar, grammar.data().exprs.size() >= kLargeStructure);
    made.emplace(build(grammar));
  }
  auto compiled = std::move(*made);
  if (!cache_enabled_) return compiled;
  std::lock_guard lock(mutex_);
  if (index_.count(key) != 0) return compiled;
  auto size = static_cast<std::int64_t>(compiled.MemorySizeBytes() + key.size());
  if (max_memory_ >= 0 && size > max_memory_) return compiled;
  lru_.emplace_back(key, compiled);
  index_[key] = std::prev(lru_.end());
  // Fills may have grown the mask caches of the grammars kept: count them afresh.
  cached_bytes_ = current_bytes();
  while (max_memory_ >= 0 && cached_bytes_ > max_memory_ && !lru_.empty()) {
    auto& front = lru_.front();
    cached_bytes_ -= static_cast<std::int64_t>(front.second.MemorySizeBytes() + front.first.size());
    index_.erase(front.first);
    lru_.pop_front();
  }
  return compiled;
}

std::int64_t GrammarCompiler::current_bytes() const {
  std::int64_t n = 0;
  for (const auto& [key, compiled] : lru_) n += static_cast<std::int64_t>(compiled.MemorySizeBytes() + key.size());
  return n;
}

CompiledGrammar GrammarCompiler::CompileGrammar(const Grammar& grammar) {
  return compile("ebnf:" + grammar.ToString(), [&] { return grammar; });
}

CompiledGrammar GrammarCompiler::CompileStructuralTag(const std::string& structural_tag_json) {
  // The key of a long tool list's tag is hundreds of megabytes: copied under the budget.
  std::string key = "tag:";
  append_checked(key, structural_tag_json);
  return compile(key, [&] {
    auto g = Grammar::FromStructuralTag(structural_tag_json);
    if (auto* e = std::get_if<InvalidStructuralTagError>(&g)) throw *e;
    return std::get<Grammar>(std::move(g));
  });
}

CompiledGrammar GrammarCompiler::CompileJSONSchema(const std::string& schema, bool any_whitespace,
                                                   std::optional<int> indent, bool strict_mode,
                                                   std::optional<int> max_whitespace_cnt) {
  std::string key = "schema:" + std::to_string(any_whitespace) + ":" +
                    (indent ? std::to_string(*indent) : "-") + ":" + std::to_string(strict_mode) + ":" +
                    (max_whitespace_cnt ? std::to_string(*max_whitespace_cnt) : "-") + ":" + schema;
  return compile(
      key,
      [&] {
        return Grammar::FromJSONSchema(schema, any_whitespace, indent, std::nullopt, strict_mode,
                                       max_whitespace_cnt);
      },
      kSimplifySchema);
}

void GrammarCompiler::ClearCache() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
  cached_bytes_ = 0;
}

std::int64_t GrammarCompiler::GetCacheSizeBytes() const {
  std::lock_guard lock(mutex_);
  return current_bytes();
}

}  // namespace vorn::grammar
