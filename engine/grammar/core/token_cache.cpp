#include "engine/grammar/core/token_cache.hpp"
#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace vorn::grammar {
namespace {

using Bytes = std::bitset<256>;
// Which ASCII characters a class holds, by character.
using AsciiSet = std::array<bool, 128>;

// Lead bytes of the UTF-8 forms of the code points in the ranges (a superset is fine:
// follow bytes only prune).
Bytes class_lead_bytes(const std::vector<CharRange>& ranges) {
  Bytes out;
  struct Band {
    std::uint32_t lo, hi, shift, tag;
  };
  static constexpr Band kBands[] = {{0, 0x7F, 0, 0},
                                    {0x80, 0x7FF, 6, 0xC0},
                                    {0x800, 0xFFFF, 12, 0xE0},
                                    {0x10000, 0x10FFFF, 18, 0xF0}};
  for (const auto& r : ranges) {
    for (const auto& band : kBands) {
      auto lo = std::max(r.lo, band.lo), hi = std::min(r.hi, band.hi);
      if (lo > hi) continue;
      for (auto b = (lo >> band.shift) | band.tag; b <= ((hi >> band.shift) | band.tag); ++b)
        out.set(b);
    }
  }
  return out;
}

}  // namespace

namespace {

// First bytes of each rule at its start, and of single elements from them.
struct FirstBytes {
  const FlatGrammar& g;
  const std::vector<Bytes>& first;  // per rule, as settled so far
  Bytes all;

  FirstBytes(const FlatGrammar& grammar, const std::vector<Bytes>& per_rule) : g(grammar), first(per_rule) {
    all.set();
  }

  // First bytes of one element at sub-state 0, and whether it can match nothing.
  bool element(const Elem& el, Bytes& out) const {
    switch (el.kind) {
      case ElemKind::End:
        return true;
      case ElemKind::Str: {
        const auto& s = g.strings[static_cast<std::size_t>(el.a)];
        if (s.empty()) return true;
        out.set(static_cast<unsigned char>(s[0]));
        return false;
      }
      case ElemKind::Class:
        out |= class_lead_bytes(g.classes[static_cast<std::size_t>(el.a)]);
        return false;
      case ElemKind::ClassRepeat:
        if (el.max != 0) out |= class_lead_bytes(g.classes[static_cast<std::size_t>(el.a)]);
        return el.min == 0;
      case ElemKind::Ref:
        out |= first[static_cast<std::size_t>(el.a)];
        return g.nullable[static_cast<std::size_t>(el.a)];
      case ElemKind::Repeat:
        if (el.max != 0) out |= first[static_cast<std::size_t>(el.a)];
        return el.min == 0 || g.nullable[static_cast<std::size_t>(el.a)];
      case ElemKind::Dispatch:
        out |= all;
        return el.min == 0;
      case ElemKind::Automaton: {
        const auto& t = g.automata[static_cast<std::size_t>(el.a)];
        std::vector<char> seen(t.nodes.size(), 0);
        std::vector<std::int32_t> stack{0};
        seen[0] = 1;
        while (!stack.empty()) {
          const auto& n = t.nodes[static_cast<std::size_t>(stack.back())];
          stack.pop_back();
          if (n.kind == AutomatonNode::Kind::Byte) out.set(static_cast<unsigned char>(n.a));
          if (n.kind == AutomatonNode::Kind::Class)
            out |= class_lead_bytes(g.classes[static_cast<std::size_t>(n.a)]);
          if (n.kind != AutomatonNode::Kind::Fork) continue;
          for (auto v : {n.next, n.alt}) {
            if (v >= 0 && seen[static_cast<std::size_t>(v)] == 0) {
              seen[static_cast<std::size_t>(v)] = 1;
              stack.push_back(v);
            }
          }
        }
        return t.nullable;
      }
      case ElemKind::MemberSet: {
        const auto& t = g.member_sets[static_cast<std::size_t>(el.a)];
        for (auto r : t.rules) out |= first[static_cast<std::size_t>(r)];
        if (t.other >= 0) out |= first[static_cast<std::size_t>(t.other)];
        return t.required == 0;
      }
    }
    return true;
  }

  // First bytes of the rest of an alternative from position p; true when it can end.
  bool suffix(std::size_t p, Bytes& out) const {
    for (;; ++p) {
      const auto& el = g.seq[p];
      if (el.kind == ElemKind::End) return true;
      if (!element(el, out)) return false;
    }
  }
};

// Rules whose alternatives reference each rule, to recompute only what a change reaches
// (a pass over the whole grammar per change would be quadratic on long rule chains).
std::vector<std::vector<std::int32_t>> rule_users(const FlatGrammar& g) {
  std::vector<std::vector<std::int32_t>> users(g.rule_alts.size());
  auto uses = [&](std::size_t p, std::int32_t r) {
    users[static_cast<std::size_t>(r)].push_back(g.pos_rule[p]);
  };
  for (std::size_t p = 0; p < g.seq.size(); ++p) {
    CompileBudget::check_current();
    const auto& el = g.seq[p];
    if (el.kind == ElemKind::Ref || el.kind == ElemKind::Repeat) uses(p, el.a);
    if (el.kind == ElemKind::MemberSet) {
      const auto& t = g.member_sets[static_cast<std::size_t>(el.a)];
      for (auto r : t.rules) uses(p, r);
      if (t.other >= 0) uses(p, t.other);
    }
  }
  return users;
}

// The first bytes of every rule, to their fixed point over a work list.
void settle_first(const FirstBytes& fb, std::vector<Bytes>& first) {
  const auto rules = first.size();
  const auto users = rule_users(fb.g);
  std::vector<std::int32_t> work;
  std::vector<char> queued(rules, 1);
  for (std::size_t r = rules; r-- > 0;) work.push_back(static_cast<std::int32_t>(r));
  while (!work.empty()) {
    CompileBudget::check_current();
    auto r = static_cast<std::size_t>(work.back());
    work.pop_back();
    queued[r] = 0;
    Bytes b = first[r];
    for (auto p : fb.g.rule_alts[r]) fb.suffix(static_cast<std::size_t>(p), b);
    if (b == first[r]) continue;
    first[r] = b;
    for (auto u : users[r]) {
      if (queued[static_cast<std::size_t>(u)] == 0) {
        queued[static_cast<std::size_t>(u)] = 1;
        work.push_back(u);
      }
    }
  }
}

// "follow[to] includes follow[from]" edges propagated over a work list.
void settle_follow(std::vector<Bytes>& follow,
                   const std::vector<std::vector<std::int32_t>>& includes) {
  const auto rules = follow.size();
  std::vector<std::int32_t> work;
  std::vector<char> queued(rules, 0);
  for (std::size_t r = rules; r-- > 0;) {
    work.push_back(static_cast<std::int32_t>(r));
    queued[r] = 1;
  }
  while (!work.empty()) {
    CompileBudget::check_current();
    auto r = static_cast<std::size_t>(work.back());
    work.pop_back();
    queued[r] = 0;
    for (auto to : includes[r]) {
      auto& f = follow[static_cast<std::size_t>(to)];
      if ((f | follow[r]) == f) continue;
      f |= follow[r];
      if (queued[static_cast<std::size_t>(to)] == 0) {
        queued[static_cast<std::size_t>(to)] = 1;
        work.push_back(to);
      }
    }
  }
}

}  // namespace

namespace {

// The first bytes of every rule (`first`) and the follow bytes (returned).
std::vector<Bytes> first_and_follow(const FlatGrammar& g, std::vector<Bytes>& first_of_rule) {
  const auto rules = g.rule_alts.size();
  first_of_rule.assign(rules, Bytes{});
  FirstBytes fb(g, first_of_rule);
  settle_first(fb, first_of_rule);
  const std::vector<Bytes>& first = fb.first;
  const Bytes& all = fb.all;
  // Follow bytes: fixed parts gathered in one backward walk of each alternative, then
  // "follow[to] includes follow[from]" edges propagated over a work list.
  std::vector<Bytes> follow(rules);
  std::vector<std::vector<std::int32_t>> includes(rules);  // from -> to
  Bytes rest;             // first bytes of the rest of the alternative after the element
  bool rest_ends = true;  // whether that rest can match nothing
  for (std::size_t p = g.seq.size(); p-- > 0;) {
    CompileBudget::check_current();
    const auto& el = g.seq[p];
    if (el.kind == ElemKind::End) {
      rest.reset();
      rest_ends = true;
      continue;
    }
    auto from = g.pos_rule[p];
    auto after = [&](std::int32_t rule, Bytes b) {
      follow[static_cast<std::size_t>(rule)] |= b | rest;
      if (rest_ends) includes[static_cast<std::size_t>(from)].push_back(rule);
    };
    switch (el.kind) {
      case ElemKind::Ref:
        after(el.a, {});
        break;
      case ElemKind::Repeat:
        after(el.a, first[static_cast<std::size_t>(el.a)]);
        break;
      case ElemKind::Dispatch:
        for (auto r : g.dispatches[static_cast<std::size_t>(el.a)].rules)
          follow[static_cast<std::size_t>(r)] |= all;
        break;
      case ElemKind::MemberSet: {
        // A member is followed by a separator or by what follows the set; a separator by
        // a member.
        const auto& t = g.member_sets[static_cast<std::size_t>(el.a)];
        Bytes members;
        for (auto r : t.rules) members |= first[static_cast<std::size_t>(r)];
        if (t.other >= 0) members |= first[static_cast<std::size_t>(t.other)];
        Bytes after_member = first[static_cast<std::size_t>(t.separator)];
        if (g.nullable[static_cast<std::size_t>(t.separator)]) after_member |= members;
        for (auto r : t.rules) after(r, after_member);
        if (t.other >= 0) after(t.other, after_member);
        follow[static_cast<std::size_t>(t.separator)] |= members;
        break;
      }
      default:
        break;
    }
    Bytes own;
    bool own_ends = fb.element(el, own);
    rest = own_ends ? own | rest : own;
    rest_ends = own_ends && rest_ends;
  }
  settle_follow(follow, includes);
  return follow;
}

}  // namespace

std::vector<Bytes> follow_bytes(const FlatGrammar& g) {
  std::vector<Bytes> first;
  return first_and_follow(g, first);
}

std::vector<char> reachable_rules(const FlatGrammar& g) {
  std::vector<char> seen(g.rule_alts.size(), 0);
  std::vector<std::int32_t> stack{g.root};
  seen[static_cast<std::size_t>(g.root)] = 1;
  auto reach = [&](std::int32_t r) {
    if (r >= 0 && seen[static_cast<std::size_t>(r)] == 0) {
      seen[static_cast<std::size_t>(r)] = 1;
      stack.push_back(r);
    }
  };
  while (!stack.empty()) {
    CompileBudget::check_current();
    auto r = static_cast<std::size_t>(stack.back());
    stack.pop_back();
    for (auto p : g.rule_alts[r]) {
      for (auto q = static_cast<std::size_t>(p); g.seq[q].kind != ElemKind::End; ++q) {
        for_each_called_rule(g, g.seq[q], reach);
      }
    }
  }
  return seen;
}

// Where a classification of a known set's uncertain tokens (see classify) may stop and go
// on: it starts at sorted position `from` (the uncertain tokens before it were decided by
// earlier parts and stay so) and, up to the token at `at`, keeps the tokens it accepted and
// the uncertain runs it found.
struct PartStop {
  std::size_t from = 0;
  std::size_t at = 0;
  std::vector<std::int32_t> accepted;
  TokenSet out;
};

namespace {

// The accepted tokens of a set as mask words.
std::vector<std::uint32_t> accepted_words(const TokenSet& set, const std::vector<std::uint32_t>& text_words) {
  std::vector<std::uint32_t> words(text_words.size(), 0);
  switch (set.form) {
    case TokenSet::Form::Ids:
      for (auto id : set.accepted) words[id >> 5] |= 1u << (id & 31);
      break;
    case TokenSet::Form::Bitset:
      std::copy_n(set.accepted.begin(), std::min(words.size(), set.accepted.size()), words.begin());
      break;
    case TokenSet::Form::AllBut:
      words = text_words;
      for (auto id : set.accepted) words[id >> 5] &= ~(1u << (id & 31));
      break;
  }
  return words;
}

// Keeps the accepted tokens (mask words) in the smallest form (see the header).
void pack_accepted(TokenSet& out, const std::vector<std::uint32_t>& mask,
                   const std::vector<std::uint32_t>& text_words, std::size_t text_tokens) {
  std::size_t accepted = 0;
  for (auto w : mask) accepted += static_cast<std::size_t>(__builtin_popcount(w));
  const auto words = mask.size();
  const auto excluded = text_tokens - accepted;
  auto ids_of = [&](auto word_of) {
    for (std::size_t w = 0; w < words; ++w) {
      for (auto rest = word_of(w); rest != 0; rest &= rest - 1) {
        out.accepted.push_back(static_cast<std::uint32_t>(w * 32 + static_cast<std::size_t>(__builtin_ctz(rest))));
      }
    }
  };
  out.accepted.clear();
  if (excluded < accepted && excluded <= words) {
    out.form = TokenSet::Form::AllBut;
    ids_of([&](std::size_t w) { return text_words[w] & ~mask[w]; });
  } else if (accepted > words) {
    out.form = TokenSet::Form::Bitset;
    out.accepted = mask;
  } else {
    out.form = TokenSet::Form::Ids;
    ids_of([&](std::size_t w) { return mask[w]; });
  }
}

// pack_accepted from the accepted ids in any order, without mask words when they are few:
// a walk that only a few tokens get past spent more on the words than on the walk.
void pack_accepted_ids(TokenSet& out, std::vector<std::uint32_t> ids, const std::vector<std::uint32_t>& text_words,
                       std::size_t text_tokens) {
  if (ids.size() <= text_words.size() && ids.size() * 2 <= text_tokens) {
    // pack_accepted would keep these as ids too.
    std::sort(ids.begin(), ids.end());
    out.form = TokenSet::Form::Ids;
    out.accepted = std::move(ids);
    out.accepted.shrink_to_fit();
    return;
  }
  std::vector<std::uint32_t> mask(text_words.size(), 0);
  for (auto id : ids) mask[id >> 5] |= 1u << (id & 31);
  pack_accepted(out, mask, text_words, text_tokens);
  out.accepted.shrink_to_fit();
}

// Adds the tokens at [begin, end) of the sorted vocabulary to the uncertain runs of `out`.
void add_uncertain_run(TokenSet& out, const TokenizerInfo& info, std::size_t begin, std::size_t end) {
  if (begin >= end) return;
  out.num_uncertain += end - begin;
  for (auto k = begin; k < end; ++k) {
    out.longest_uncertain = std::max(out.longest_uncertain, static_cast<std::int32_t>(info.SortedToken(k).size()));
  }
  if (!out.uncertain.empty() && out.uncertain.back().second == static_cast<std::int32_t>(begin)) {
    out.uncertain.back().second = static_cast<std::int32_t>(end);
  } else {
    out.uncertain.emplace_back(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
  }
}

// Adds runs of tokens known to be uncertain (disjoint from those of `out`) to `out`.
void add_uncertain_runs(TokenSet& out, const TokenizerInfo& info,
                        const std::vector<std::pair<std::int32_t, std::int32_t>>& more) {
  if (more.empty()) return;
  auto runs = std::move(out.uncertain);
  runs.insert(runs.end(), more.begin(), more.end());
  std::sort(runs.begin(), runs.end());
  out.uncertain.clear();
  out.num_uncertain = 0;
  for (const auto& [b, e] : runs) add_uncertain_run(out, info, static_cast<std::size_t>(b), static_cast<std::size_t>(e));
  out.uncertain.shrink_to_fit();
}

// Mask words read in bulk per parser step a build counts for them (as a fill counts its union).
constexpr std::uint64_t kWordsPerStep = 16;

// Bytes of free text read without the parser per step a build counts for them (a read of a
// tag dispatch's table against a parser step's items).
constexpr std::uint64_t kFreeBytesPerStep = 16;

// The rest of a token read as the free text of one item of a tag dispatch, without the
// parser (classify): once a token's first bytes lead into unbounded free text (a tag's begin
// ending in a space before it), the text takes the rest whole unless an excluded string or
// a trigger completes in it. The tokens that start with a space each went through the
// parser into the free text, about 475,000 steps an entry: a fill that met one failed.
// The states are kept along the bytes of the token read last and reused for the next one as
// far as the two agree.
class FreeTextRest {
 public:
  explicit FreeTextRest(const FlatGrammar& g) : g_(g), any_(!g.dispatches.empty()) {}
  // Notes the free text item of the parser's last set, that of `depth` bytes: an item of
  // unbounded free text (a bound counts the characters), the first one found in a set of at
  // most kMostItems (a larger one is left to the parser: a look per push stays cheap).
  void note(const EarleyParser& parser, std::size_t depth) {
    if (at_.size() <= depth) at_.resize(depth + 1, {-1, 0});
    at_[depth] = {-1, 0};
    if (!any_ || depth == 0 || parser.last_set().size() > kMostItems) return;
    for (const auto& item : parser.last_set()) {
      const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
      if (el.kind == ElemKind::Dispatch && item.sub >= 0 && el.max < 0) {
        at_[depth] = {el.a, item.sub};
        return;
      }
    }
  }
  static constexpr std::size_t kMostItems = 64;
  enum class Rest : std::uint8_t { NoFreeText, Taken, Stopped };
  // Whether the free text noted at `depth` takes tok[depth..] whole (Stopped: an excluded
  // string or a trigger completes in it); counts the bytes read against the parser's steps.
  Rest takes(EarleyParser& parser, std::string_view tok, std::size_t depth) {
    if (depth >= at_.size() || at_[depth].first < 0) return Rest::NoFreeText;
    const auto [dispatch, state] = at_[depth];
    if (dispatch != dispatch_ || state != state_ || depth != from_) {
      dispatch_ = dispatch;
      state_ = state;
      from_ = depth;
      states_.assign(depth + 1, 0);
      states_[depth] = state;
      valid_ = depth;
      last_ = {};
    }
    // The states read for the last token hold as far as it agrees with this one.
    auto k = from_;
    const auto agree = std::min({valid_, tok.size(), last_.size()});
    while (k < agree && last_[k] == tok[k]) ++k;
    if (states_.size() <= tok.size()) states_.resize(tok.size() + 1);
    last_ = tok;
    const auto& d = g_.dispatches[static_cast<std::size_t>(dispatch)];
    for (; k < tok.size(); ++k) {
      if (++read_ == kFreeBytesPerStep) {
        parser.count_steps(1);
        read_ = 0;
      }
      const auto next =
          d.next[static_cast<std::size_t>(states_[k])][static_cast<unsigned char>(tok[k])];
      if (d.dead[static_cast<std::size_t>(next)] ||
          d.trigger_at[static_cast<std::size_t>(next)] >= 0) {
        valid_ = k;
        return Rest::Stopped;
      }
      states_[k + 1] = next;
    }
    valid_ = tok.size();
    return Rest::Taken;
  }

 private:
  const FlatGrammar& g_;
  bool any_;
  // Per depth of the parser's stack: the free text item's dispatch (-1: none) and state.
  std::vector<std::pair<std::int32_t, std::int32_t>> at_;
  // The walk of the last token read: from depth `from_` of dispatch `dispatch_` in state
  // `state_`, the state before each byte of `last_` up to `valid_`.
  std::int32_t dispatch_ = -1, state_ = 0;
  std::size_t from_ = 0, valid_ = 0;
  std::vector<std::int32_t> states_;
  std::string_view last_;
  std::uint64_t read_ = 0;
};

// Splits the sorted vocabulary for one position (see the header).
// `chain` is the item alone, or the item and its callers (innermost first); `follow` the
// follow bytes of the outermost one's rule. With `known_set` (the entry of the item, or of
// a shorter chain of its callers) only that set's uncertain tokens are left to decide: a
// token it accepts is taken whole in any context of callers and one it rejects fails
// inside the rule, so they keep their class. With `part` as well, what it decides is kept
// there as it goes, so that a classification the step limit stops (a FatalError) leaves
// what it decided before the token it was reading (part_entry).
TokenSet classify(EarleyParser& parser, const TokenizerInfo& info, std::span<const Item> chain,
                  const Bytes& follow, const TokenCache::KnownTokens& known_tokens,
                  std::vector<std::uint32_t>& known_words,
                  const std::vector<std::uint32_t>& text_words, const TokenSet* known_set,
                  PartStop* part = nullptr) {
  const auto& sorted = info.SortedIds();
  const auto& lcp = info.SharedPrefix();
  parser.reset_to(chain);
  const auto base = parser.num_sets();
  std::fill(known_words.begin(), known_words.end(), 0);
  std::uint64_t known_work = 0;
  const std::vector<std::uint32_t>* known =
      known_tokens(parser.last_set(), known_words, known_work) ? &known_words : nullptr;
  // The walks that find them are the build's work too (a free text state's read the vocabulary).
  parser.count_steps(known_work);
  std::vector<char> end_at{static_cast<char>(parser.can_end())};
  std::vector<std::int32_t> own_accepted;
  TokenSet own_out;
  if (known_set == nullptr) part = nullptr;
  auto& accepted = part != nullptr ? part->accepted : own_accepted;
  auto& out = part != nullptr ? part->out : own_out;
  const std::pair<std::int32_t, std::int32_t> whole{0, static_cast<std::int32_t>(sorted.size())};
  auto runs = known_set != nullptr ? std::span(known_set->uncertain) : std::span(&whole, 1);
  // A part after others starts where they stopped; their uncertain tokens stay so.
  const std::size_t from = part != nullptr ? part->from : 0;
  for (const auto& run : runs) {
    if (static_cast<std::size_t>(run.first) >= from) break;
    add_uncertain_run(out, info, static_cast<std::size_t>(run.first),
                      std::min(static_cast<std::size_t>(run.second), from));
  }
  // Where the known tokens are most of the vocabulary (free text of a tag dispatch knows all
  // but those that complete an excluded string), they are accepted at once and only the
  // others walked: passing each known token in turn cost more than the rest of the entry,
  // unseen by its count.
  std::vector<std::pair<std::int32_t, std::int32_t>> unknown;
  bool known_whole = false;
  if (known != nullptr && known_set == nullptr) {
    std::size_t left = 0;
    for (std::size_t w = 0; w < text_words.size(); ++w) {
      left += static_cast<std::size_t>(std::popcount(text_words[w] & ~(*known)[w]));
    }
    if (left * 4 < sorted.size()) {
      std::vector<std::int32_t> at;
      at.reserve(left);
      const auto& position = info.SortedPosition();
      for (std::size_t w = 0; w < text_words.size(); ++w) {
        for (auto bits = text_words[w] & ~(*known)[w]; bits != 0; bits &= bits - 1) {
          at.push_back(position[w * 32 + static_cast<std::size_t>(std::countr_zero(bits))]);
        }
      }
      std::sort(at.begin(), at.end());
      for (auto p : at) {
        if (!unknown.empty() && unknown.back().second == p) {
          ++unknown.back().second;
        } else {
          unknown.emplace_back(p, p + 1);
        }
      }
      runs = std::span(unknown);
      known_whole = true;
      parser.count_steps(text_words.size() * 2 / kWordsPerStep + left);
    }
  }
  auto is_known = [&](std::int32_t id) {
    return known != nullptr &&
           (((*known)[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0;
  };
  auto add_uncertain = [&](std::size_t begin, std::size_t end) { add_uncertain_run(out, info, begin, end); };
  // Whether the rule ended before byte `j` of a token and that byte can follow it.
  auto ended_before = [&](std::string_view tok, std::size_t upto) {
    for (std::size_t j = 0; j < upto; ++j) {
      if (end_at[j] != 0 && follow.test(static_cast<unsigned char>(tok[j]))) return true;
    }
    return false;
  };
  std::size_t depth = 0;
  std::string_view held;  // the token whose first `depth` bytes the parser holds
  std::size_t i = 0, next = 0;
  FreeTextRest free_rest(parser.grammar());
  for (const auto& run : runs) {
    const auto end = static_cast<std::size_t>(run.second);
    i = std::max({i, static_cast<std::size_t>(run.first), from});
    while (i < end) {
      if (part != nullptr) part->at = i;
      CompileBudget::check_current();  // compile-time builds only; fills run without a budget
      auto id = sorted[i];
      const std::string_view tok = info.SortedToken(i);
      // Next to the token before, the sorted order gives the shared prefix; after a jump
      // between runs it is counted.
      std::size_t shared = 0;
      if (i == next) {
        shared = static_cast<std::size_t>(lcp[i]);
      } else {
        while (shared < depth && shared < tok.size() && held[shared] == tok[shared]) ++shared;
      }
      held = tok;
      if (depth > shared) {
        parser.pop_to(base + shared);
        depth = shared;
      }
      if (is_known(id)) {
        accepted.push_back(id);
        next = ++i;
        continue;
      }
      bool ok = true;
      bool stuck = false;
      // Once the free text stopped in this token, a later byte of it stops at the same one.
      bool free_stopped = false;
      while (depth < tok.size()) {
        if (!free_stopped) {
          const auto rest = free_rest.takes(parser, tok, depth);
          if (rest == FreeTextRest::Rest::Taken) break;
          free_stopped = rest == FreeTextRest::Rest::Stopped;
        }
        if (!parser.push_byte(static_cast<unsigned char>(tok[depth]))) {
          ok = false;
          break;
        }
        ++depth;
        end_at.resize(depth + 1);
        end_at[depth] = static_cast<char>(parser.can_end());
        free_rest.note(parser, depth);
        if (depth < tok.size() && !parser.can_continue()) {
          stuck = true;
          break;
        }
      }
      if (stuck) {
        // Nothing can take another byte: each token with this prefix is decided by its
        // length and the byte after the prefix.
        bool before = ended_before(tok, depth);
        auto run_end = std::min(info.PrefixRunEnd(i, depth), end);
        for (auto k = i; k < run_end; ++k) {
          auto kid = sorted[k];
          std::string_view t = info.SortedToken(k);
          if (t.size() == depth || is_known(kid)) {
            accepted.push_back(kid);
          } else if (before ||
                     (end_at[depth] != 0 && follow.test(static_cast<unsigned char>(t[depth])))) {
            add_uncertain(k, k + 1);
          }
        }
        next = i = run_end;
        continue;
      }
      if (ok) {
        accepted.push_back(id);
        next = ++i;
        continue;
      }
      // Every token that starts with tok[0..depth] fails at the same byte.
      auto run_end = std::min(info.PrefixRunEnd(i, depth + 1), end);
      if (ended_before(tok, depth + 1)) add_uncertain(i, run_end);
      next = i = run_end;
    }
  }
  parser.pop_to(base);
  auto mask = known_set != nullptr ? accepted_words(*known_set, text_words)
                                   : std::vector<std::uint32_t>(text_words.size(), 0);
  if (known_whole) {
    for (std::size_t w = 0; w < mask.size(); ++w) mask[w] |= (*known)[w] & text_words[w];
  }
  for (auto id : accepted) mask[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
  pack_accepted(out, mask, text_words, sorted.size());
  out.accepted.shrink_to_fit();
  out.uncertain.shrink_to_fit();
  return out;
}

// The entry of what a classification of `known_set`'s uncertain tokens that the step limit
// stopped decided (classify with `part`): the tokens before `part.at` keep their verdicts, the
// rest stay uncertain.
TokenSet part_entry(const TokenizerInfo& info, const TokenSet& known_set, PartStop& part,
                    const std::vector<std::uint32_t>& text_words) {
  TokenSet out = std::move(part.out);
  for (const auto& [b, e] : known_set.uncertain) {
    if (static_cast<std::size_t>(e) > part.at) {
      add_uncertain_run(out, info, std::max(static_cast<std::size_t>(b), part.at),
                        static_cast<std::size_t>(e));
    }
  }
  auto mask = accepted_words(known_set, text_words);
  for (auto id : part.accepted) mask[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
  pack_accepted(out, mask, text_words, info.SortedIds().size());
  out.accepted.shrink_to_fit();
  out.uncertain.shrink_to_fit();
  return out;
}

// The entry of a chain whose caller at some count lies between the same chain at two
// other counts, `low` and `high`, in the sense that every text the chain takes at `low`
// it takes here, and every text it takes here it takes at `high` (see bounds_around). A
// token on which the two agree is accepted, uncertain or rejected here as there; only the
// tokens they part on are classified (those that close the caller's rule inside them).
TokenSet classify_between(EarleyParser& parser, const TokenizerInfo& info, std::span<const Item> chain,
                          const Bytes& follow, const TokenCache::KnownTokens& known_tokens,
                          std::vector<std::uint32_t>& known_words, const std::vector<std::uint32_t>& text_words,
                          const TokenSet& low, const TokenSet& high) {
  const auto& sorted = info.SortedIds();
  const auto n = sorted.size();
  const auto low_words = accepted_words(low, text_words);
  const auto high_words = accepted_words(high, text_words);
  std::vector<char> low_unsure(n, 0), high_unsure(n, 0);
  for (const auto& [b, e] : low.uncertain) std::fill(low_unsure.begin() + b, low_unsure.begin() + e, 1);
  for (const auto& [b, e] : high.uncertain) std::fill(high_unsure.begin() + b, high_unsure.begin() + e, 1);
  // 2: accepted, 1: uncertain, 0: rejected.
  auto verdict = [&](const std::vector<std::uint32_t>& words, const std::vector<char>& unsure, std::size_t k) {
    auto id = sorted[k];
    if (((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) != 0) return 2;
    return unsure[k] != 0 ? 1 : 0;
  };
  TokenSet agreed;
  agreed.form = TokenSet::Form::Bitset;
  agreed.accepted.resize(text_words.size());
  for (std::size_t w = 0; w < text_words.size(); ++w) agreed.accepted[w] = low_words[w] & high_words[w];
  std::vector<std::pair<std::int32_t, std::int32_t>> unsure_both;
  auto append = [](std::vector<std::pair<std::int32_t, std::int32_t>>& runs, std::size_t k) {
    auto at = static_cast<std::int32_t>(k);
    if (!runs.empty() && runs.back().second == at) {
      ++runs.back().second;
    } else {
      runs.emplace_back(at, at + 1);
    }
  };
  for (std::size_t k = 0; k < n; ++k) {
    auto v = verdict(low_words, low_unsure, k);
    if (v != verdict(high_words, high_unsure, k)) {
      append(agreed.uncertain, k);
      ++agreed.num_uncertain;
    } else if (v == 1) {
      append(unsure_both, k);
    }
  }
  auto out = classify(parser, info, chain, follow, known_tokens, known_words, text_words, &agreed);
  // The tokens uncertain at both counts are uncertain here.
  add_uncertain_runs(out, info, unsure_both);
  return out;
}

}  // namespace

// How a repetition of one class reads a token from a count without an open character: the
// characters it completes before one falls outside the class (at most kMaxRunChars, or
// kMaxRunChars + 1 for more), whether it takes every byte, and whether it ends inside a
// character. Bytes are read as the parser reads them (a character's first bytes pass while
// some character they may begin is in the class).
struct ClassRun {
  static constexpr std::uint8_t kMaxRunChars = 254;
  std::uint8_t complete = 0;
  bool whole = false;
  bool open = false;
  // The run stopped between characters, at byte `stop` (which may begin another reading of
  // a round: a JSON escape's backslash in a string's characters).
  bool stopped_between = false;
  std::uint8_t stop = 0;
};

// What a walk of an entry's uncertain tokens with the count of the chain's outermost caller
// free (a counted repetition, followed by a byte string) tells of each token (see
// count_free_walk): its verdict whatever the count, or that it must be parsed at each.
struct CountFreeToken {
  // Closes: the token closes the repetition after its rounds with the closing string, and
  // ends inside or right after it (`round_at_end`: a byte that may follow the rule comes
  // after it); taken where the count reached lies within the bounds.
  enum class Verdict : std::uint8_t { Rejected, Accepted, Parse, Closes };
  Verdict verdict = Verdict::Parse;
  std::uint8_t rounds = 0;  // rounds of the repetition the token completes
  bool round_at_end = false;  // whether the last of them completes at its last byte
};

// A walk with the count free (count_free_walk) sorted for the counts that read it, so that
// the entry of a count costs about its mask words, not a reading of every token the walk
// holds: each count near a long string's maximum read all of them again (4.7 M instructions
// a count, the most of a first fill with no entries built at compile).
struct CountedWalk {
  std::size_t tokens = 0;  // tokens the walk read (the uncertain ones of its entry)
  std::size_t parsed = 0;  // those parsed at each count
  // The tokens parsed at each count, as uncertain runs.
  TokenSet parse;
  // The ids of the tokens taken while the count leaves them room, by the rounds left they
  // need (those they complete, one more unless the last ends at their last byte), and per
  // number of rounds left, how many of them need no more (the last entry covers every
  // larger number).
  std::vector<std::uint32_t> by_need;
  std::vector<std::uint32_t> need_at_most;
  // Mask words of the entry's accepted tokens with the first `spacing` * j of by_need, for
  // each j; a count starts from the nearest and sets or clears the ids up to its own.
  std::size_t spacing = 1;
  std::size_t words = 0;
  std::vector<std::uint32_t> marks;
  // The tokens that close the repetition, by the rounds they complete: accepted (by id) or
  // uncertain (by sorted position, a byte that may follow the rule after the closer) where
  // the count they reach lies within the bounds.
  struct Closing {
    std::uint32_t rounds = 0;
    bool uncertain = false;
    std::uint32_t at = 0;
    bool operator<(const Closing& o) const { return rounds < o.rounds || (rounds == o.rounds && at < o.at); }
  };
  std::vector<Closing> closing;
  std::size_t bytes() const {
    return sizeof(*this) + parse.uncertain.capacity() * sizeof(parse.uncertain[0]) +
           (by_need.capacity() + need_at_most.capacity() + marks.capacity()) * sizeof(std::uint32_t) +
           closing.capacity() * sizeof(Closing);
  }
};

namespace {

// Whether a chain's outermost caller counts rounds the way count_free_walk reads: a
// repetition of a rule that takes a byte each round, followed by a byte string (a bounded
// JSON string's characters before its closing quote; with a minimum only, the counts below
// it each walked an escape's tokens through the parser).
bool counted_outer_caller(const FlatGrammar& g, std::span<const Item> chain) {
  if (chain.empty()) return false;
  const auto& outer = chain.back();
  const auto p = static_cast<std::size_t>(outer.pos);
  const auto& el = g.seq[p];
  return el.kind == ElemKind::Repeat && outer.sub2 == 0 && !g.nullable[static_cast<std::size_t>(el.a)] &&
         g.seq[p + 1].kind == ElemKind::Str && !g.strings[static_cast<std::size_t>(g.seq[p + 1].a)].empty();
}

// One walk over the uncertain tokens of `own` (the entry of the chain's item) through the
// chain with its outermost caller's count free (EarleyParser::free_count_at): per token, in
// the order of own's uncertain runs, the rounds it completes and its verdict. A count bounds
// a token only through the rounds it completes: at count c it may go on past a round while
// c + rounds < max, and may close the repetition after one only from the minimum on. Where
// the walk is a single line of rounds (each completes alone, none still open when the next
// does) and no round ends before the closing byte, the verdict at count c follows from the
// rounds alone (classify_counted); other tokens are parsed at each count. The counts of a
// string whose length bounds lie within a token's reach of each other (12..19 after a \u
// escape) each walked all of these tokens through the parser.
// A chain of one item is the repetition itself, counted from its own count.
// Rounds of a single character are read without the parser (`first`: the first bytes of
// each rule): where the repetition stands between rounds with nothing else under way, a
// rest of the token made of characters of its rule's one-class alternative, none of whose
// lead bytes another alternative or the closing string may take, completes a round per
// character. The tokens after a \u escape's last digits, and every plain text token of a
// count near a string's maximum, went through the parser byte by byte.
std::vector<CountFreeToken> count_free_walk(EarleyParser& parser, const FlatGrammar& g, const TokenizerInfo& info,
                                            std::span<const Item> chain, const TokenSet& own,
                                            const std::vector<Bytes>& first, const Bytes& follow,
                                            const std::function<const std::vector<ClassRun>&(std::int32_t)>& runs_of) {
  const auto outer = chain.back().pos;
  const auto& closer = g.strings[static_cast<std::size_t>(g.seq[static_cast<std::size_t>(outer) + 1].a)];
  const auto closing = static_cast<unsigned char>(closer[0]);
  // The one-class alternative of the repeated rule, and the bytes that may open another
  // reading of a round's first byte.
  std::int32_t round_class = -1;
  Bytes others;
  for (auto start : g.rule_alts[static_cast<std::size_t>(g.seq[static_cast<std::size_t>(outer)].a)]) {
    const auto at = static_cast<std::size_t>(start);
    if (round_class < 0 && g.seq[at].kind == ElemKind::Class && g.seq[at + 1].kind == ElemKind::End) {
      round_class = g.seq[at].a;
    } else {
      FirstBytes(g, first).suffix(at, others);
    }
  }
  // A closing string that ends the rule and that no round may begin with is read off too.
  const bool plain_close = round_class >= 0 && g.seq[static_cast<std::size_t>(outer) + 2].kind == ElemKind::End &&
                           !others.test(closing) &&
                           !class_lead_bytes(g.classes[static_cast<std::size_t>(round_class)]).test(closing);
  others.set(closing);
  // The class's ASCII characters, read off a table: most tokens are read so, and a search of
  // the class's ranges per byte cost most of the walk.
  AsciiSet ascii{};
  if (round_class >= 0) {
    for (std::uint32_t c = 0; c < 128; ++c) {
      ascii[c] = class_intersects(g.classes[static_cast<std::size_t>(round_class)], c, c);
    }
  }
  // What the rest of a token tells from a point between rounds with nothing else under
  // way, `done` rounds in: characters of the class, a round each, then perhaps the closing
  // string and a byte after it; none when some byte may be read otherwise.
  auto read_off = [&](std::string_view rest, std::int32_t done) -> std::optional<CountFreeToken> {
    if (round_class < 0) return std::nullopt;
    const auto& ranges = g.classes[static_cast<std::size_t>(round_class)];
    Utf8Partial part;
    std::int32_t rounds = done;
    for (std::size_t j = 0; j < rest.size(); ++j) {
      const auto b = static_cast<unsigned char>(rest[j]);
      if (part.need == 0 && b < 0x80 && !others.test(b)) {
        if (!ascii[b]) return CountFreeToken{CountFreeToken::Verdict::Rejected, 0, false};
        if (++rounds >= 250) return std::nullopt;
        continue;
      }
      if (part.need == 0 && others.test(b)) {
        if (!plain_close || b != closing) return std::nullopt;
        // Only the closing string reads on; after it the rule has ended.
        const auto tail = rest.substr(j);
        const auto shared = std::min(tail.size(), closer.size());
        if (tail.compare(0, shared, closer, 0, shared) != 0) return CountFreeToken{CountFreeToken::Verdict::Rejected, 0, false};
        if (tail.size() <= closer.size()) return CountFreeToken{CountFreeToken::Verdict::Closes, static_cast<std::uint8_t>(rounds), false};
        if (!follow.test(static_cast<unsigned char>(tail[closer.size()]))) {
          return CountFreeToken{CountFreeToken::Verdict::Rejected, 0, false};
        }
        return CountFreeToken{CountFreeToken::Verdict::Closes, static_cast<std::uint8_t>(rounds), true};
      }
      // Only the class reads this byte: where it cannot, every reading dies.
      std::uint32_t lo = 0, hi = 0;
      if (!utf8_step(part, b) || (utf8_bounds(part, lo, hi), !class_intersects(ranges, lo, hi))) {
        return CountFreeToken{CountFreeToken::Verdict::Rejected, 0, false};
      }
      if (part.need == 0 && ++rounds >= 250) return std::nullopt;
    }
    return CountFreeToken{CountFreeToken::Verdict::Accepted, static_cast<std::uint8_t>(rounds), part.need == 0};
  };

  // The repetition alone, from the start of a token: where no byte that begins a character
  // of the class may begin another reading, what the token tells follows from its run of
  // the class (`runs`, shared with the counts near a bound), read once per class: a token
  // the class takes whole completes a round per character, one that stops at a byte no
  // other reading takes dies there; only those that stop at such a byte are read here.
  // Each token read byte by byte cost a first fill 4-6 ms.
  const std::vector<ClassRun>* class_runs_read = nullptr;
  if (round_class >= 0 && chain.size() == 1 &&
      (class_lead_bytes(g.classes[static_cast<std::size_t>(round_class)]) & others).none()) {
    class_runs_read = &runs_of(round_class);
  }
  auto read_run = [&](std::size_t k) -> std::optional<CountFreeToken> {
    const auto& run = (*class_runs_read)[k];
    if (run.complete >= 250) return std::nullopt;  // as read_off: too many rounds to count
    if (run.whole) return CountFreeToken{CountFreeToken::Verdict::Accepted, run.complete, !run.open};
    if (run.stopped_between && others.test(run.stop)) return read_off(info.SortedToken(k), 0);
    return CountFreeToken{CountFreeToken::Verdict::Rejected, 0, false};
  };
  struct Free {
    EarleyParser& parser;
    Free(EarleyParser& p, std::int32_t pos) : parser(p) { parser.free_count_at(pos); }
    ~Free() { parser.free_count_at(-1); }
    Free(const Free&) = delete;
    Free& operator=(const Free&) = delete;
  } free(parser, outer);
  // Items that take nothing more: the end of an alternative, a repetition at its maximum.
  auto done = [&](const Item& it) {
    const auto& el = g.seq[static_cast<std::size_t>(it.pos)];
    return el.kind == ElemKind::End ||
           ((el.kind == ElemKind::ClassRepeat || el.kind == ElemKind::Repeat) && it.sub2 == 0 && el.max >= 0 &&
            it.sub >= el.max);
  };
  std::vector<Item> start(chain.begin(), chain.end());
  start.back().sub = 0;  // rounds are counted from the item's own
  parser.reset_to(start);
  const auto base = parser.num_sets();
  // A round that completes with no byte at all leaves nothing to read off: parse them all.
  // (Alone, the repetition's own item is no completed round: it stands before its first.)
  const bool alone = chain.size() == 1;
  bool at_once = false;
  for (const auto& it : parser.last_set()) at_once = at_once || (!alone && it.start == 0 && it.pos == outer);
  // Per byte of the prefix held: rounds completed, whether one completed at that byte (or,
  // alone, the start: the closing string may come there), whether the prefix needs a parse
  // at each count, whether the outermost rule has ended, whether the repetition stands
  // between rounds with nothing else under way.
  std::vector<std::int32_t> rounds{0};
  std::vector<char> round_here{static_cast<char>(alone)}, parse{static_cast<char>(at_once)},
      ended{static_cast<char>(parser.can_end())}, between{static_cast<char>(alone)};
  std::vector<CountFreeToken> out;
  out.reserve(own.num_uncertain);
  std::size_t depth = 0;
  std::string_view held;
  for (const auto& [b, e] : own.uncertain) {
    const auto end = static_cast<std::size_t>(e);
    for (auto i = static_cast<std::size_t>(b); i < end;) {
      CompileBudget::check_current();  // compile-time builds only; fills run without a budget
      const std::string_view tok = info.SortedToken(i);
      std::size_t shared = 0;
      while (shared < depth && shared < tok.size() && held[shared] == tok[shared]) ++shared;
      held = tok;
      if (depth > shared) {
        parser.pop_to(base + shared);
        depth = shared;
      }
      bool ok = true;
      bool done_here = false;
      while (depth < tok.size()) {
        if (between[depth] != 0 && parse[depth] == 0) {
          const auto told = depth == 0 && class_runs_read != nullptr ? read_run(i)
                                                                      : read_off(tok.substr(depth), rounds[depth]);
          if (told) {
            out.push_back(*told);
            done_here = true;
            break;
          }
        }
        const auto byte = static_cast<unsigned char>(tok[depth]);
        // A round that ends right before the closing byte may close the repetition: the
        // minimum decides, so the token is parsed at each count.
        const bool closes = round_here[depth] != 0 && byte == closing;
        if (!parser.push_byte(byte)) {
          ok = false;
          break;
        }
        const auto set = static_cast<std::int32_t>(parser.num_sets() - 1);
        std::size_t found = 0;
        std::int32_t count = 0;
        bool open = false;
        for (const auto& it : parser.last_set()) {
          if (it.start == 0 && it.pos == outer) {
            ++found;
            count = it.sub;
          } else if (!(it.start == 0 && it.pos == outer + 1 && it.sub == 0) && it.start < set && !done(it)) {
            open = true;  // something begun before this byte is still under way
          }
        }
        const bool line = found == 0 || (found == 1 && !open && count == rounds[depth] + 1 && count < 250);
        rounds.resize(depth + 2);
        round_here.resize(depth + 2);
        parse.resize(depth + 2);
        ended.resize(depth + 2);
        between.resize(depth + 2);
        rounds[depth + 1] = found == 1 ? count : rounds[depth];
        round_here[depth + 1] = static_cast<char>(found != 0);
        parse[depth + 1] = static_cast<char>(parse[depth] != 0 || closes || !line);
        ended[depth + 1] = static_cast<char>(ended[depth] != 0 || parser.can_end());
        between[depth + 1] = static_cast<char>(found == 1 && !open);
        ++depth;
      }
      if (done_here) {
        ++i;
        continue;
      }
      if (ok) {
        out.push_back({parse[depth] != 0 ? CountFreeToken::Verdict::Parse : CountFreeToken::Verdict::Accepted,
                       static_cast<std::uint8_t>(rounds[depth]), round_here[depth] != 0});
        ++i;
        continue;
      }
      // Every token that starts with tok[0..depth] fails at the same byte. Rejected at any
      // count unless the rule could have ended before (the closing byte came).
      const bool closes = round_here[depth] != 0 && static_cast<unsigned char>(tok[depth]) == closing;
      const CountFreeToken rec{parse[depth] != 0 || closes || ended[depth] != 0 ? CountFreeToken::Verdict::Parse
                                                                                 : CountFreeToken::Verdict::Rejected,
                               static_cast<std::uint8_t>(rounds[depth]), false};
      const auto run_end = std::min(info.PrefixRunEnd(i, depth + 1), end);
      out.insert(out.end(), run_end - i, rec);
      i = run_end;
    }
  }
  parser.pop_to(base);
  return out;
}

// Sorts a walk over own's uncertain tokens (count_free_walk) for the counts (CountedWalk).
CountedWalk sort_walk(const TokenizerInfo& info, const std::vector<std::uint32_t>& text_words, const TokenSet& own,
                      const std::vector<CountFreeToken>& walk) {
  const auto& sorted = info.SortedIds();
  CountedWalk out;
  out.tokens = walk.size();
  out.words = text_words.size();
  // Rounds left a token needs: up to 254 rounds and one more.
  constexpr std::size_t kNeeds = 256;
  std::vector<std::uint32_t> per_need(kNeeds + 1, 0);
  auto need_of = [](const CountFreeToken& t) {
    return static_cast<std::size_t>(t.rounds) + (t.round_at_end ? 0 : 1);
  };
  std::size_t at = 0;
  for (const auto& [b, e] : own.uncertain) {
    for (auto k = static_cast<std::size_t>(b); k < static_cast<std::size_t>(e); ++k, ++at) {
      const auto& t = walk[at];
      switch (t.verdict) {
        case CountFreeToken::Verdict::Parse:
          add_uncertain_run(out.parse, info, k, k + 1);
          ++out.parsed;
          break;
        case CountFreeToken::Verdict::Accepted: ++per_need[need_of(t) + 1]; break;
        case CountFreeToken::Verdict::Closes:
          out.closing.push_back({t.rounds, t.round_at_end,
                                 t.round_at_end ? static_cast<std::uint32_t>(k) : static_cast<std::uint32_t>(sorted[k])});
          break;
        case CountFreeToken::Verdict::Rejected: break;
      }
    }
  }
  // Counting sort by need.
  std::size_t last_need = 0;
  for (std::size_t n = 1; n <= kNeeds; ++n) {
    if (per_need[n] != 0) last_need = n - 1;
    per_need[n] += per_need[n - 1];
  }
  out.need_at_most.assign(per_need.begin() + 1, per_need.begin() + static_cast<std::ptrdiff_t>(last_need) + 2);
  out.by_need.resize(per_need[kNeeds]);
  at = 0;
  for (const auto& [b, e] : own.uncertain) {
    for (auto k = static_cast<std::size_t>(b); k < static_cast<std::size_t>(e); ++k, ++at) {
      const auto& t = walk[at];
      if (t.verdict == CountFreeToken::Verdict::Accepted) out.by_need[per_need[need_of(t)]++] = sorted[k];
    }
  }
  std::sort(out.closing.begin(), out.closing.end());
  // A mark every few words' worth of ids: a count then sets or clears at most twice its
  // words' worth, and the marks take about a byte a token.
  out.spacing = std::max<std::size_t>(4 * out.words, 1);
  auto mask = accepted_words(own, text_words);
  for (std::size_t j = 0;; ++j) {
    out.marks.insert(out.marks.end(), mask.begin(), mask.end());
    const auto from = j * out.spacing;
    if (from >= out.by_need.size()) break;
    const auto to = std::min(from + out.spacing, out.by_need.size());
    for (auto i = from; i < to; ++i) mask[out.by_need[i] >> 5] |= 1u << (out.by_need[i] & 31);
  }
  out.parse.uncertain.shrink_to_fit();
  out.closing.shrink_to_fit();
  return out;
}

// The entry of a chain whose outermost caller stands at `count` (see count_free_walk), from
// the walk over own's uncertain tokens (sorted by sort_walk): a token the walk decided is
// accepted when its rounds stay below the maximum (or there is none), or reach it at its
// last byte; past that it fails after the round that reaches the maximum. One that closes
// the repetition does so where the count it reaches lies within the bounds: accepted when
// it ends there, uncertain when a byte that may follow the rule comes after. The others are
// parsed through the chain.
TokenSet classify_counted(EarleyParser& parser, const TokenizerInfo& info, std::span<const Item> chain,
                          const Bytes& follow, const TokenCache::KnownTokens& known_tokens,
                          std::vector<std::uint32_t>& known_words, const std::vector<std::uint32_t>& text_words,
                          const CountedWalk& walk, std::int32_t count, std::int32_t min, std::int32_t max) {
  // The rounds left before the maximum; a token is taken whole while it needs no more.
  const std::int64_t left = max < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(max) - count;
  std::size_t taken = 0;
  if (left >= 0 && !walk.need_at_most.empty()) {
    taken = walk.need_at_most[static_cast<std::size_t>(
        std::min<std::int64_t>(left, static_cast<std::int64_t>(walk.need_at_most.size()) - 1))];
  }
  const auto marks = walk.marks.size() / std::max<std::size_t>(walk.words, 1);
  const auto mark = std::min((taken + walk.spacing / 2) / walk.spacing, marks - 1);
  TokenSet known;
  known.form = TokenSet::Form::Bitset;
  known.accepted.assign(walk.marks.begin() + static_cast<std::ptrdiff_t>(mark * walk.words),
                        walk.marks.begin() + static_cast<std::ptrdiff_t>((mark + 1) * walk.words));
  // The ids the mark holds (the last holds them all).
  const auto held = std::min(mark * walk.spacing, walk.by_need.size());
  for (auto i = held; i < taken; ++i) {
    const auto id = walk.by_need[i];
    known.accepted[id >> 5] |= 1u << (id & 31);
  }
  for (auto i = taken; i < held; ++i) {
    const auto id = walk.by_need[i];
    known.accepted[id >> 5] &= ~(1u << (id & 31));
  }
  // The closers whose rounds bring the count within the bounds.
  std::vector<std::pair<std::int32_t, std::int32_t>> closing;  // uncertain after the closing string
  const auto lowest = std::max<std::int64_t>(static_cast<std::int64_t>(min) - count, 0);
  if (left >= lowest) {
    const auto first = std::lower_bound(walk.closing.begin(), walk.closing.end(), lowest,
                                        [](const CountedWalk::Closing& c, std::int64_t r) { return c.rounds < r; });
    for (auto it = first; it != walk.closing.end() && it->rounds <= left; ++it) {
      if (!it->uncertain) {
        known.accepted[it->at >> 5] |= 1u << (it->at & 31);
      } else {
        closing.emplace_back(static_cast<std::int32_t>(it->at), static_cast<std::int32_t>(it->at + 1));
      }
    }
  }
  known.uncertain = walk.parse.uncertain;
  known.num_uncertain = walk.parse.num_uncertain;
  known.longest_uncertain = walk.parse.longest_uncertain;
  auto out = classify(parser, info, chain, follow, known_tokens, known_words, text_words, &known);
  add_uncertain_runs(out, info, closing);
  return out;
}

// What may follow free text inside the callers of a chain (see the decisions), as steps of a
// small automaton over bytes: a set of bytes taken once, or any number of times. `open`: the
// steps stop before an element they cannot express, so a token that gets there is left
// uncertain; else they run to the end of the outermost caller's rule.
struct FreeTextTail {
  struct Step {
    Bytes bytes;
    bool repeat = false;
  };
  std::vector<Step> steps;
  bool open = false;
  static constexpr std::size_t kMaxSteps = 63;  // states in one 64-bit word, the end among them
  // Per byte: the steps that take it; the steps taken any number of times. Filled by ready().
  std::array<std::uint64_t, 256> takes{};
  std::uint64_t repeats = 0;

  void ready() {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].repeat) repeats |= std::uint64_t{1} << i;
      for (std::size_t b = 0; b < 256; ++b) {
        if (steps[i].bytes.test(b)) takes[b] |= std::uint64_t{1} << i;
      }
    }
  }
  // The states reached without a byte from `states` (a step taken any number of times may
  // be passed).
  std::uint64_t closure(std::uint64_t states) const {
    for (auto more = (states & repeats) << 1; (more & ~states) != 0; more = (states & repeats) << 1) states |= more;
    return states;
  }
  // The states after byte `b` from `states` (closed), the end excluded.
  std::uint64_t after(std::uint64_t states, unsigned char b) const {
    const auto moved = states & takes[b];
    return closure((moved & repeats) | ((moved & ~repeats) << 1));
  }
  std::uint64_t end_bit() const { return std::uint64_t{1} << steps.size(); }
};

// The steps after an item through its callers (innermost first): each caller a rule
// reference whose alternative goes on with strings, single ASCII classes and unbounded
// repetitions of ASCII classes (the whitespace and the closer after a raw value), each
// handed to `take(bytes, repeat)`; `open` as FreeTextTail's. False when a caller is not
// such a reference or the steps are too many.
template <class Take>
bool walk_free_text_tail(const FlatGrammar& g, std::span<const Item> callers, bool& open,
                         Take&& take) {
  auto ascii = [&](std::int32_t cls, Bytes& out) {
    for (const auto& r : g.classes[static_cast<std::size_t>(cls)]) {
      if (r.hi >= 0x80) return false;
      for (auto c = r.lo; c <= r.hi; ++c) out.set(c);
    }
    return true;
  };
  std::size_t steps = 0;
  for (const auto& caller : callers) {
    if (g.seq[static_cast<std::size_t>(caller.pos)].kind != ElemKind::Ref) return false;
    for (auto p = static_cast<std::size_t>(caller.pos) + 1; g.seq[p].kind != ElemKind::End; ++p) {
      const auto& el = g.seq[p];
      Bytes bytes;
      if (el.kind == ElemKind::Str) {
        for (unsigned char c : g.strings[static_cast<std::size_t>(el.a)]) {
          // A long string is cut: a token that reads that far is left uncertain.
          if (steps == FreeTextTail::kMaxSteps) {
            open = true;
            return true;
          }
          Bytes byte;
          byte.set(c);
          take(byte, false);
          ++steps;
        }
      } else if (el.kind == ElemKind::Class && ascii(el.a, bytes)) {
        take(bytes, false);
        ++steps;
      } else if (el.kind == ElemKind::ClassRepeat && el.min == 0 && el.max == -1 &&
                 ascii(el.a, bytes)) {
        take(bytes, true);
        ++steps;
      } else {
        open = true;
        return steps <= FreeTextTail::kMaxSteps;
      }
      if (steps > FreeTextTail::kMaxSteps) return false;
    }
  }
  return true;
}

// walk_free_text_tail into `tail`, ready to read.
bool free_text_tail(const FlatGrammar& g, std::span<const Item> callers, FreeTextTail& tail) {
  const bool ok = walk_free_text_tail(g, callers, tail.open, [&](const Bytes& bytes, bool repeat) {
    tail.steps.push_back({bytes, repeat});
  });
  if (ok) tail.ready();
  return ok;
}

// Appends a byte set to a key as eight words, bit b in word b / 32.
void push_words(const Bytes& bytes, std::vector<std::int32_t>& out) {
  std::array<std::uint32_t, 8> words{};
  for (auto b = bytes._Find_first(); b < bytes.size(); b = bytes._Find_next(b))
    words[b >> 5] |= 1u << (b & 31);
  for (auto w : words) out.push_back(static_cast<std::int32_t>(w));
}

// The end of the run of sorted tokens from i that share more than `valid` bytes with the one
// before each: a read of the shared lengths in order while the run is short, then a search.
// Walks where most tokens die at their first bytes (the nodes of a long enum) read the
// shared length of every token otherwise, a pass over the vocabulary per entry.
constexpr std::size_t kRunReadAtMost = 16;
std::size_t end_of_shared_run(const TokenizerInfo& info, std::size_t i, std::size_t valid) {
  const auto& lcp = info.SharedPrefix();
  auto end = i + 1;
  for (std::size_t read = 0; end < lcp.size() && static_cast<std::size_t>(lcp[end]) > valid; ++end) {
    if (++read == kRunReadAtMost) return info.PrefixRunEnd(i, valid + 1);
  }
  return end;
}

// The entry of an item of free text that stands alone in its rule (a tag dispatch without
// triggers, the last element of its alternative), without a parser: the item takes a token
// whole while no byte completes an excluded string or passes the maximum of characters;
// where it stops, the token is uncertain when the rule could end before one of the bytes
// so far and that byte can follow the rule, else rejected (as classify decides). A bounded
// raw string value near its maximum took a walk of most of the vocabulary through the
// parser per count, tokens that do not fit included.
// With a `tail` (the item in the context of its callers), the text may end before any byte
// and go on through the tail's steps; a token is taken whole by either, and left uncertain
// where the outermost rule could end before a byte that can follow it (`follow` is then
// that rule's), or where the tail is open. Near the bound of a raw value followed by
// whitespace and its closer, the tokens holding a blank were each parsed in context.
TokenSet classify_free_text(const FlatGrammar& g, const Item& item, const TokenizerInfo& info, const Bytes& follow,
                            const std::vector<std::uint32_t>& text_words, const FreeTextTail& tail) {
  const auto& el = g.seq[static_cast<std::size_t>(item.pos)];
  const auto& d = g.dispatches[static_cast<std::size_t>(el.a)];
  const bool counted = el.min != 0 || el.max != -1;
  const auto& sorted = info.SortedIds();
  const auto& lcp = info.SharedPrefix();
  const auto n = sorted.size();
  const auto end_bit = tail.end_bit();
  // Per byte of the prefix held: the automaton state (-1 once the text stopped) and count
  // before it, the tail's states, and whether the outermost rule could end before an
  // earlier byte that can follow it.
  std::vector<std::int32_t> state{item.sub}, count{item.sub2};
  std::vector<std::uint64_t> states{0};
  std::vector<char> hit{0};
  std::vector<std::uint32_t> mask(text_words.size(), 0);
  TokenSet out;
  std::size_t valid = 0;
  for (std::size_t i = 0; i < n;) {
    if ((i & 1023) == 0) CompileBudget::check_current();
    auto id = sorted[i];
    std::string_view tok = info.SortedToken(i);
    valid = std::min(valid, static_cast<std::size_t>(lcp[i]));
    if (state.size() <= tok.size()) {
      state.resize(tok.size() + 1);
      count.resize(tok.size() + 1);
      states.resize(tok.size() + 1);
      hit.resize(tok.size() + 1);
    }
    bool stopped = false;
    while (valid < tok.size()) {
      auto b = static_cast<unsigned char>(tok[valid]);
      auto at = state[valid];
      auto c = count[valid];
      // The text may end here and the tail go on.
      auto here = states[valid];
      if (at >= 0 && c >= el.min) here = tail.closure(here | 1);
      const bool ends = (here & end_bit) != 0 && (tail.open || follow.test(b));
      const char ended = hit[valid] != 0 || ends ? 1 : 0;
      bool takes = false;
      std::int32_t next = -1;
      if (at >= 0) {
        next = d.next[static_cast<std::size_t>(at)][b];
        takes = !d.dead[static_cast<std::size_t>(next)];
        if (takes && counted && (b & 0xC0) != 0x80) {
          if (el.max >= 0 && c >= el.max) {
            takes = false;
          } else if (++c > el.min && el.max < 0) {
            c = el.min;
          }
        }
      }
      const auto later = tail.after(here & ~end_bit, b);
      if (!takes && later == 0) {
        // Every token with this prefix stops at the same byte.
        const auto run_end = end_of_shared_run(info, i, valid);
        if (ended != 0) add_uncertain_run(out, info, i, run_end);
        i = run_end;
        stopped = true;
        break;
      }
      ++valid;
      state[valid] = takes ? next : -1;
      count[valid] = c;
      states[valid] = later;
      hit[valid] = ended;
    }
    if (stopped) continue;
    mask[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
    ++i;
  }
  pack_accepted(out, mask, text_words, n);
  out.accepted.shrink_to_fit();
  out.uncertain.shrink_to_fit();
  return out;
}

// Per token in the sorted order: the byte at which the free text of `d`, from automaton
// state `state`, dies (an excluded string completes there), or the token's length. One
// pass over the vocabulary per state; every count of the state reads it.
std::vector<std::uint16_t> dispatch_dead_at(const DispatchTable& d, std::int32_t state, const TokenizerInfo& info) {
  const auto& lcp = info.SharedPrefix();
  const auto n = info.SortedIds().size();
  std::vector<std::uint16_t> out(n, 0);
  std::vector<std::int32_t> at{state};
  std::size_t valid = 0;
  for (std::size_t i = 0; i < n;) {
    if ((i & 1023) == 0) CompileBudget::check_current();
    std::string_view tok = info.SortedToken(i);
    tok = tok.substr(0, 0xFFFF);
    valid = std::min(valid, static_cast<std::size_t>(lcp[i]));
    if (at.size() <= tok.size()) at.resize(tok.size() + 1);
    bool died = false;
    while (valid < tok.size()) {
      auto next = d.next[static_cast<std::size_t>(at[valid])][static_cast<unsigned char>(tok[valid])];
      if (d.dead[static_cast<std::size_t>(next)]) {
        // Every token that shares this prefix dies at the same byte.
        const auto run_end = end_of_shared_run(info, i, valid);
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(run_end),
                  static_cast<std::uint16_t>(valid));
        i = run_end;
        died = true;
        break;
      }
      at[++valid] = next;
    }
    if (died) continue;
    out[i++] = static_cast<std::uint16_t>(tok.size());
  }
  return out;
}

// classify_free_text without a tail, from the bytes at which the free text dies in the
// item's state (`dead_at`): only the character count differs between the counts of a
// state, so each count costs a read of the tokens' first characters, not an automaton
// walk of the vocabulary. A token stops at the byte where it dies or where a character
// would pass the maximum; stopped, it is uncertain when the rule could end before one of
// the bytes up to there (count at the minimum) and that byte can follow the rule.
TokenSet classify_counted_free_text(const FlatGrammar& g, const Item& item, const TokenizerInfo& info,
                                    const Bytes& follow, const std::vector<std::uint32_t>& text_words,
                                    const std::vector<std::uint16_t>& dead_at) {
  const auto& el = g.seq[static_cast<std::size_t>(item.pos)];
  const auto& sorted = info.SortedIds();
  const auto n = sorted.size();
  const std::int64_t count = item.sub2;
  // Characters the text may still take (-1: no maximum) and those it needs before it may end.
  const std::int64_t room = el.max >= 0 ? std::max<std::int64_t>(el.max - count, 0) : -1;
  const std::int64_t needed = std::max<std::int64_t>(el.min - count, 0);
  std::vector<std::uint32_t> mask(text_words.size(), 0);
  TokenSet out;
  for (std::size_t k = 0; k < n; ++k) {
    std::string_view tok = info.SortedToken(k);
    std::size_t stop = dead_at[k];
    if (tok.size() >= 0xFFFF) {
      // Past what `dead_at` holds: the parser decides.
      add_uncertain_run(out, info, k, k + 1);
      continue;
    }
    if (room >= 0 && static_cast<std::int64_t>(tok.size()) > room) {
      std::int64_t starts = 0;
      for (std::size_t j = 0; j < stop; ++j) {
        if ((static_cast<unsigned char>(tok[j]) & 0xC0) == 0x80) continue;
        if (starts >= room) {
          stop = j;
          break;
        }
        ++starts;
      }
    }
    if (stop >= tok.size()) {
      auto id = sorted[k];
      mask[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
      continue;
    }
    std::int64_t starts = 0;
    for (std::size_t j = 0; j <= stop; ++j) {
      auto b = static_cast<unsigned char>(tok[j]);
      if (starts >= needed && follow.test(b)) {
        add_uncertain_run(out, info, k, k + 1);
        break;
      }
      if ((b & 0xC0) != 0x80) ++starts;
    }
  }
  pack_accepted(out, mask, text_words, n);
  out.accepted.shrink_to_fit();
  out.uncertain.shrink_to_fit();
  return out;
}

// The bytes that may come right after the element before position `p` of an alternative:
// the first bytes of the rest from `p`, and those after the rule when the rest can match
// nothing (a superset is fine: it only sends tokens to the parser).
Bytes bytes_after(const FlatGrammar& g, const std::vector<Bytes>& first, const std::vector<Bytes>& follow,
                  std::size_t p) {
  Bytes out;
  if (FirstBytes(g, first).suffix(p, out)) out |= follow[static_cast<std::size_t>(g.pos_rule[p])];
  return out;
}

// A node of an automaton live before a byte, with the character it holds open (packed as
// the parser keeps it).
struct LiveNode {
  std::int32_t node = 0;
  std::int32_t open = 0;
  bool operator==(const LiveNode&) const = default;
};

// What the automaton of an item decides of each token by itself (see the decisions): a
// walk of the sorted vocabulary over the automaton's nodes, as the parser would step the
// item's nodes, without a parser. A token the automaton takes to its last byte is
// accepted; one on which every node dies, with no exit before a byte that the rest of the
// alternative may take (`after`), is rejected; the others, which leave the automaton into
// the rest, are left uncertain for the parser to decide. An email address's nodes take
// most of the vocabulary, and their walks through the parser cost up to 900,000 steps.
// `visits` counts the tokens the walk read and the runs it skipped, its work: a node that
// only a few tokens get past skips most of the vocabulary a run at a time. `marks` are the
// filling thread's marks of nodes seen (TokenCache::Scratch), kept between walks: an enum's
// automaton has a node per byte of its values, and clearing a mark per node cost more than
// the walk.
// With `bytes` (per token in the sorted order), the tokens of at most `kept` bytes are
// passed unread: another entry decides them (make_automaton_like); their class here means
// nothing.
TokenSet automaton_scope(const FlatGrammar& g, const Item& item, const TokenizerInfo& info, const Bytes& after,
                         const std::vector<std::uint32_t>& text_words, TokenCache::NodeMarks& marks,
                         std::uint64_t& visits, const std::vector<std::uint8_t>* bytes = nullptr,
                         std::int64_t kept = -1) {
  const auto& t = g.automata[static_cast<std::size_t>(g.seq[static_cast<std::size_t>(item.pos)].a)];
  const auto& sorted = info.SortedIds();
  const auto& lcp = info.SharedPrefix();
  const auto n = sorted.size();
  // Per byte of the prefix held: the live nodes before it, and whether the automaton may
  // exit there.
  std::vector<std::vector<LiveNode>> live(1);
  std::vector<char> exits(1, 0);
  if (marks.seen.size() < t.nodes.size()) marks.seen.resize(t.nodes.size(), 0);
  auto& seen = marks.seen;
  auto& mark = marks.mark;
  // A mark no node holds yet: marks only grow, and start over from a cleared table.
  auto fresh_mark = [&] {
    if (mark == ~std::uint32_t{0}) {
      std::fill(seen.begin(), seen.end(), 0);
      mark = 0;
    }
    ++mark;
  };
  std::vector<std::int32_t> stack;
  // The nodes reached from `node` without a byte (forks passed), into `out`.
  auto settle = [&](std::int32_t node, std::vector<LiveNode>& out, char& exit) {
    stack.assign(1, node);
    while (!stack.empty()) {
      const auto v = stack.back();
      stack.pop_back();
      if (v < 0 || seen[static_cast<std::size_t>(v)] == mark) continue;
      seen[static_cast<std::size_t>(v)] = mark;
      const auto& nd = t.nodes[static_cast<std::size_t>(v)];
      switch (nd.kind) {
        case AutomatonNode::Kind::Exit: exit = 1; break;
        case AutomatonNode::Kind::Fork:
          stack.push_back(nd.alt);
          stack.push_back(nd.next);
          break;
        default: out.push_back({v, 0});
      }
    }
  };
  auto step = [&](const std::vector<LiveNode>& from, unsigned char b, std::vector<LiveNode>& to, char& exit) {
    to.clear();
    exit = 0;
    fresh_mark();
    for (const auto& l : from) {
      const auto& nd = t.nodes[static_cast<std::size_t>(l.node)];
      if (nd.kind == AutomatonNode::Kind::Byte) {
        if (static_cast<unsigned char>(nd.a) == b) settle(nd.next, to, exit);
        continue;
      }
      auto part = unpack_partial(l.open);
      if (!utf8_step(part, b)) continue;
      std::uint32_t lo = 0, hi = 0;
      utf8_bounds(part, lo, hi);
      if (!class_intersects(g.classes[static_cast<std::size_t>(nd.a)], lo, hi)) continue;
      if (part.need == 0) {
        settle(nd.next, to, exit);
      } else if (const LiveNode open{l.node, pack_partial(part)}; std::find(to.begin(), to.end(), open) == to.end()) {
        to.push_back(open);
      }
    }
  };
  fresh_mark();
  if (item.sub2 != 0) {
    live[0].push_back({item.sub, item.sub2});
  } else {
    settle(item.sub, live[0], exits[0]);
  }
  std::vector<std::uint32_t> accepted;
  TokenSet out;
  std::size_t valid = 0;
  std::uint64_t unread = 0;  // tokens passed unread: a sixteenth of a read each
  for (std::size_t i = 0; i < n; ++visits) {
    if ((visits & 1023) == 0) CompileBudget::check_current();
    valid = std::min(valid, static_cast<std::size_t>(lcp[i]));
    if (bytes != nullptr && (*bytes)[i] <= kept) {
      ++i;
      ++unread;
      continue;
    }
    const std::string_view tok = info.SortedToken(i);
    if (live.size() <= tok.size()) {
      live.resize(tok.size() + 1);
      exits.resize(tok.size() + 1);
    }
    bool decided = false;
    while (valid < tok.size()) {
      const auto b = static_cast<unsigned char>(tok[valid]);
      // Every token with this prefix leaves the automaton here, or may: the parser decides.
      if (exits[valid] != 0 && after.test(b)) {
        const auto run_end = end_of_shared_run(info, i, valid);
        add_uncertain_run(out, info, i, run_end);
        visits += run_end - i;
        i = run_end;
        decided = true;
        break;
      }
      step(live[valid], b, live[valid + 1], exits[valid + 1]);
      if (live[valid + 1].empty() && exits[valid + 1] == 0) {
        // Every token with this prefix dies at this byte.
        i = end_of_shared_run(info, i, valid);
        decided = true;
        break;
      }
      ++valid;
    }
    if (decided) continue;
    accepted.push_back(static_cast<std::uint32_t>(sorted[i]));
    ++i;
  }
  pack_accepted_ids(out, std::move(accepted), text_words, n);
  visits -= unread - unread / 16;
  return out;
}

// A token of the sorted vocabulary (by its place there) that an entry made from another
// decides anew (classify_like): parsed (kParse), rejected without a parse (kRefused) or
// accepted without one (kTaken).
constexpr char kParse = 1;
constexpr char kRefused = 2;
constexpr char kTaken = 3;
struct Anew {
  std::int32_t k = 0;
  char verdict = kParse;
};

// The tokens of more than `kept` bytes (`bytes` per token in the sorted order, at most
// 255), to be parsed.
std::vector<Anew> longer_than(const std::vector<std::uint8_t>& bytes, std::int64_t kept) {
  kept = std::min<std::int64_t>(kept, 254);  // `bytes` stops at 255
  std::vector<Anew> out;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] > kept) out.push_back({static_cast<std::int32_t>(k), kParse});
  }
  return out;
}

// The entry of an item that agrees with `like` on every token but those of `anew`
// (ascending): those are decided again (see Anew), the others keep their class from `like`
// (see the header). With `known_set` (as in classify) the tokens of `anew` that it decides
// keep their class too. The work goes with the tokens decided anew and the runs of the
// entries, not with the vocabulary: near a long bound only a few tokens part from the far
// entry, and passes over the whole vocabulary (five of them) made most of such a build.
TokenSet classify_like(EarleyParser& parser, const TokenizerInfo& info, std::span<const Item> chain,
                       const Bytes& follow, const TokenCache::KnownTokens& known_tokens,
                       std::vector<std::uint32_t>& known_words, const std::vector<std::uint32_t>& text_words,
                       const TokenSet& like, std::span<const Anew> anew, const TokenSet* known_set) {
  const auto& sorted = info.SortedIds();
  const auto& dec = info.GetDecodedVocab();
  const auto n = sorted.size();
  // Whether `known_set` leaves a token to decide (its uncertain runs, read along `anew`).
  std::size_t open_run = 0;
  auto open = [&](std::int32_t k) {
    if (known_set == nullptr) return true;
    const auto& runs = known_set->uncertain;
    while (open_run < runs.size() && runs[open_run].second <= k) ++open_run;
    return open_run < runs.size() && runs[open_run].first <= k;
  };
  TokenSet scope;  // accepts nothing; its uncertain runs are the tokens to parse
  for (const auto& t : anew) {
    if (t.verdict != kParse || !open(t.k)) continue;
    if (!scope.uncertain.empty() && scope.uncertain.back().second == t.k) {
      ++scope.uncertain.back().second;
    } else {
      scope.uncertain.emplace_back(t.k, t.k + 1);
    }
  }
  auto fresh = classify(parser, info, chain, follow, known_tokens, known_words, text_words, &scope);
  // Accepted: the tokens `like` accepts outside `anew`, those of `anew` accepted now (or by
  // `known_set`, or without a parse).
  auto mask = accepted_words(like, text_words);
  const auto known_mask = known_set != nullptr ? accepted_words(*known_set, text_words) : std::vector<std::uint32_t>{};
  for (const auto& t : anew) {
    const auto id = static_cast<std::size_t>(sorted[static_cast<std::size_t>(t.k)]);
    const auto bit = 1u << (id & 31);
    auto& word = mask[id >> 5];
    word &= ~bit;
    if (known_set != nullptr) word |= known_mask[id >> 5] & bit;
    if (t.verdict == kTaken) word |= bit;
  }
  const auto now = accepted_words(fresh, text_words);
  for (std::size_t w = 0; w < mask.size(); ++w) mask[w] |= now[w];
  // Uncertain: the runs of `like` without the tokens of `anew`, and those left now (a part
  // of `anew`), merged in order.
  std::vector<std::pair<std::int32_t, std::int32_t>> kept_runs;
  {
    std::size_t a = 0;
    for (const auto& [begin, end] : like.uncertain) {
      for (auto k = begin; k < end;) {
        while (a < anew.size() && anew[a].k < k) ++a;
        if (a < anew.size() && anew[a].k == k) {
          ++k;
          continue;
        }
        // Up to the next token of `anew` inside the run.
        const auto stop = a < anew.size() ? std::min(end, anew[a].k) : end;
        kept_runs.emplace_back(k, stop);
        k = stop;
      }
    }
  }
  TokenSet out;
  auto add = [&](std::int32_t begin, std::int32_t end) {
    out.num_uncertain += static_cast<std::size_t>(end - begin);
    for (auto k = begin; k < end; ++k) {
      out.longest_uncertain = std::max(
          out.longest_uncertain,
          static_cast<std::int32_t>(dec[static_cast<std::size_t>(sorted[static_cast<std::size_t>(k)])].size()));
    }
    if (!out.uncertain.empty() && out.uncertain.back().second == begin) {
      out.uncertain.back().second = end;
    } else {
      out.uncertain.emplace_back(begin, end);
    }
  };
  std::size_t x = 0, y = 0;
  while (x < kept_runs.size() || y < fresh.uncertain.size()) {
    const bool first = y == fresh.uncertain.size() ||
                       (x < kept_runs.size() && kept_runs[x].first < fresh.uncertain[y].first);
    const auto [begin, end] = first ? kept_runs[x++] : fresh.uncertain[y++];
    add(begin, end);
  }
  pack_accepted(out, mask, text_words, n);
  out.accepted.shrink_to_fit();
  out.uncertain.shrink_to_fit();
  return out;
}

}  // namespace

namespace {

// With `ascii` (the class's ASCII characters), those are read off it: a read of the runs of
// the whole vocabulary took a search of the class's ranges per byte (10 ms).
ClassRun class_run(const std::vector<CharRange>& cls, std::string_view tok, const AsciiSet* ascii = nullptr) {
  ClassRun run;
  Utf8Partial part;
  for (const auto b : tok) {
    const bool between = part.need == 0;
    if (ascii != nullptr && between && static_cast<unsigned char>(b) < 0x80) {
      if (!(*ascii)[static_cast<unsigned char>(b)]) {
        run.stopped_between = true;
        run.stop = static_cast<std::uint8_t>(b);
        return run;
      }
      if (run.complete > ClassRun::kMaxRunChars) return run;
      ++run.complete;
      continue;
    }
    auto stopped = [&] {
      run.stopped_between = between;
      run.stop = static_cast<std::uint8_t>(b);
      return run;
    };
    if (!utf8_step(part, static_cast<unsigned char>(b))) return stopped();
    std::uint32_t lo = 0, hi = 0;
    utf8_bounds(part, lo, hi);
    if (!class_intersects(cls, lo, hi)) return stopped();
    if (part.need == 0) {
      if (run.complete > ClassRun::kMaxRunChars) return run;
      ++run.complete;
      part = Utf8Partial{};
    }
  }
  run.whole = true;
  run.open = part.need != 0;
  return run;
}

// class_run of every token of the sorted vocabulary, in that order. A token resumes where
// the one before parted from it (their shared prefix; a run that stopped inside it stops at
// the same byte), so the bytes read are those of the vocabulary's trie, a third of its text:
// read token by token, the runs of a string's characters cost a first fill 3-5 ms.
std::vector<ClassRun> class_runs(const std::vector<CharRange>& cls, const TokenizerInfo& info) {
  AsciiSet ascii{};
  for (std::uint32_t c = 0; c < 128; ++c) ascii[c] = class_intersects(cls, c, c);
  const auto n = info.SortedIds().size();
  const auto& lcp = info.SharedPrefix();
  std::vector<ClassRun> out(n);
  // Before each byte of the token before: the characters completed and the one open.
  struct Before {
    std::uint32_t complete = 0;
    Utf8Partial part;
  };
  std::vector<Before> before(1);
  constexpr std::size_t kRead = ~std::size_t{0};
  std::size_t stopped_at = kRead;  // where the token before stopped, kRead when it read every byte
  for (std::size_t k = 0; k < n; ++k) {
    if ((k & 1023) == 0) CompileBudget::check_current();
    const std::string_view tok = info.SortedToken(k);
    const auto from = k == 0 ? std::size_t{0} : std::min(static_cast<std::size_t>(lcp[k]), tok.size());
    if (k > 0 && stopped_at < from) {
      out[k] = out[k - 1];  // it stops at the same byte of the shared prefix
      continue;
    }
    if (before.size() < tok.size() + 1) before.resize(tok.size() + 1);
    ClassRun& run = out[k];
    auto complete = before[from].complete;
    auto part = before[from].part;
    stopped_at = kRead;
    for (std::size_t j = from; j < tok.size(); ++j) {
      before[j] = {complete, part};
      const auto b = static_cast<unsigned char>(tok[j]);
      const bool between = part.need == 0;
      auto stop = [&](bool at_boundary) {
        run.complete = static_cast<std::uint8_t>(complete);
        run.stopped_between = at_boundary;
        run.stop = b;
        stopped_at = j;
      };
      if (between && b < 0x80) {
        if (!ascii[b]) {
          stop(true);
          break;
        }
        if (complete > ClassRun::kMaxRunChars) {
          run.complete = static_cast<std::uint8_t>(complete);
          stopped_at = j;
          break;
        }
        ++complete;
        continue;
      }
      auto step = part;
      std::uint32_t lo = 0, hi = 0;
      if (!utf8_step(step, b) || (utf8_bounds(step, lo, hi), !class_intersects(cls, lo, hi))) {
        stop(between);
        break;
      }
      part = step;
      if (part.need == 0) {
        if (complete > ClassRun::kMaxRunChars) {
          run.complete = static_cast<std::uint8_t>(complete);
          stopped_at = j;
          break;
        }
        ++complete;
        part = Utf8Partial{};
      }
    }
    if (stopped_at != kRead) continue;
    before[tok.size()] = {complete, part};
    run.complete = static_cast<std::uint8_t>(complete);
    run.whole = true;
    run.open = part.need != 0;
  }
  return out;
}

// Whether a counted repetition of a class (`el`) reads a token alike at counts `a` and `b`
// (without an open character): it takes the token's characters while they are of the class
// and the count stays within the maximum, and may leave at each boundary of that run where
// the count is within the bounds. When both counts leave at the same boundaries and both
// take, or both refuse, the whole token, the rest of the alternative meets the same texts
// and the token gets the same class at both. Near a bound only the tokens whose run reaches
// it differ: far fewer than those longer than the distance to it, which were all parsed.
// A run that stops at a byte in `rounds_on` (which begins a round other than a character of
// the class) may go on in the repetition there, for at most `bytes` rounds in all (each
// takes a byte at least): alike only when both counts stand on the same sides of the
// bounds all along.
bool reads_alike(const ClassRun& run, const Elem& el, std::int64_t a, std::int64_t b, const Bytes& rounds_on,
                 std::int64_t bytes) {
  if (run.complete > ClassRun::kMaxRunChars) return false;  // past what the run counts
  const std::int64_t chars = run.complete;
  if (!run.whole && run.stopped_between && rounds_on.test(run.stop)) {
    for (auto k = chars; k <= bytes; ++k) {
      if ((a + k >= el.min) != (b + k >= el.min)) return false;
      if (el.max >= 0 && (a + k < el.max) != (b + k < el.max)) return false;
    }
  }
  auto leaves = [&](std::int64_t count) {
    std::int64_t lo = std::max<std::int64_t>(el.min - count, 0), hi = chars;
    if (el.max >= 0) hi = std::min<std::int64_t>(hi, el.max - count);
    return lo > hi ? std::pair<std::int64_t, std::int64_t>{1, 0} : std::pair{lo, hi};
  };
  auto takes = [&](std::int64_t count) {
    return run.whole && (el.max < 0 || count + chars + (run.open ? 1 : 0) <= el.max);
  };
  return leaves(a) == leaves(b) && takes(a) == takes(b);
}

// Whether a token that a counted class reads differently at `count` than far from its
// bounds may go on past the repetition there: true when the repetition may take the whole
// token or go on after its run through another round (`rounds_on`; the parser decides),
// or when a byte at a boundary where the repetition may end can follow it (`after`) and
// what follows may read the rest of the token from there (`rest_reads`, false only when
// every reading dies); else every reading dies inside the run or right after it.
template <typename RestReads>
bool leaves_only_before(const ClassRun& run, const Elem& el, std::int64_t count, std::string_view tok,
                        const Bytes& after, const Bytes& rounds_on, const RestReads& rest_reads) {
  if (run.complete > ClassRun::kMaxRunChars) return true;
  // Cut: the maximum comes inside the run. Else the run ends the repetition's reading.
  const bool cut = el.max >= 0 && count + run.complete > el.max;
  if (!cut) {
    if (run.whole) return true;
    const bool goes_on = run.stopped_between && rounds_on.test(run.stop);
    if (goes_on && (el.max < 0 || count + run.complete < el.max)) return true;
  }
  const std::int64_t lo = std::max<std::int64_t>(el.min - count, 0), hi = cut ? el.max - count : run.complete;
  std::int64_t chars = 0;
  for (std::size_t j = 0; j < tok.size() && chars <= hi; ++j) {
    const auto b = static_cast<unsigned char>(tok[j]);
    if ((b & 0xC0) == 0x80) continue;  // inside a character
    if (chars >= lo && after.test(b) && rest_reads(tok.substr(j))) return true;
    ++chars;
  }
  return false;
}

// One byte read by the automaton nodes `live` (each with the character it has open): forks
// open into their branches, the nodes that read `ch` go to `next`, and `exited` is set when
// the exit was live (a reading may leave the automaton before `ch`). False when more than
// `most_live` nodes are live at once (the caller then gives up telling).
bool automaton_byte(const FlatGrammar& g, const std::vector<AutomatonNode>& nodes, char ch,
                    std::size_t most_live, std::vector<std::pair<std::int32_t, Utf8Partial>>& live,
                    std::vector<std::pair<std::int32_t, Utf8Partial>>& next, std::vector<std::int32_t>& seen,
                    bool& exited) {
  for (std::size_t k = 0; k < live.size(); ++k) {
    if (live.size() > most_live) return false;
    const auto [node, part] = live[k];
    if (node < 0) continue;
    if (part.need == 0) {
      if (std::find(seen.begin(), seen.end(), node) != seen.end()) continue;
      seen.push_back(node);
    }
    const auto& n = nodes[static_cast<std::size_t>(node)];
    switch (n.kind) {
      case AutomatonNode::Kind::Exit: exited = true; break;
      case AutomatonNode::Kind::Fork:
        live.emplace_back(n.next, Utf8Partial{});
        live.emplace_back(n.alt, Utf8Partial{});
        break;
      case AutomatonNode::Kind::Byte:
        if (static_cast<unsigned char>(ch) == static_cast<unsigned char>(n.a)) next.emplace_back(n.next, Utf8Partial{});
        break;
      case AutomatonNode::Kind::Class: {
        auto step = part;
        std::uint32_t lo = 0, hi = 0;
        if (!utf8_step(step, static_cast<unsigned char>(ch))) break;
        utf8_bounds(step, lo, hi);
        if (!class_intersects(g.classes[static_cast<std::size_t>(n.a)], lo, hi)) break;
        next.emplace_back(step.need == 0 ? n.next : node, step);
        break;
      }
    }
  }
  return true;
}

// Whether the elements from `at` on may read `rest` (the bytes of a token after a
// repetition ends before them): false only when every reading dies. Read here: byte
// strings and characters of a class in turn, a counted class with a minimum (its run must
// reach the minimum or the token's end), the first round of a rule (each alternative in
// turn, a few levels deep), a small automaton (a walk of its nodes that reaches neither the
// exit nor the token's end); anything else may read on. Near the maximum of a string's
// characters before a pattern's hex digits, most words leave at a hex letter and die a
// few bytes on; each was parsed.
bool elements_may_read(const FlatGrammar& g, std::size_t at, std::string_view rest, int depth = 0) {
  constexpr int kDeepest = 4;
  for (;; ++at) {
    if (rest.empty()) return true;
    const auto& el = g.seq[at];
    switch (el.kind) {
      case ElemKind::Str: {
        const auto& s = g.strings[static_cast<std::size_t>(el.a)];
        const auto n = std::min(s.size(), rest.size());
        if (rest.compare(0, n, s, 0, n) != 0) return false;
        rest.remove_prefix(n);
        continue;
      }
      case ElemKind::Class: {
        const auto run = class_run(g.classes[static_cast<std::size_t>(el.a)], rest);
        if (run.complete == 0) return run.whole;  // the token ends inside the character, or it dies
        std::size_t len = 1;
        while (len < rest.size() && (static_cast<unsigned char>(rest[len]) & 0xC0) == 0x80) ++len;
        rest.remove_prefix(len);
        continue;
      }
      case ElemKind::ClassRepeat: {
        if (el.min <= 0) return true;
        const auto run = class_run(g.classes[static_cast<std::size_t>(el.a)], rest);
        return run.whole || run.complete > ClassRun::kMaxRunChars || run.complete >= el.min;
      }
      case ElemKind::Ref:
      case ElemKind::Repeat: {
        if (depth >= kDeepest || (el.kind == ElemKind::Repeat && el.min <= 0)) return true;
        for (auto start : g.rule_alts[static_cast<std::size_t>(el.a)]) {
          if (elements_may_read(g, static_cast<std::size_t>(start), rest, depth + 1)) return true;
        }
        return false;
      }
      case ElemKind::Automaton: {
        constexpr std::size_t kMostLive = 64;
        const auto& nodes = g.automata[static_cast<std::size_t>(el.a)].nodes;
        // Nodes live before the next byte, each with the character it has open.
        std::vector<std::pair<std::int32_t, Utf8Partial>> live{{0, Utf8Partial{}}}, next;
        std::vector<std::int32_t> seen;
        for (const auto ch : rest) {
          next.clear();
          seen.clear();
          // Forks open into their branches; the exit may read on past the automaton.
          bool exited = false;
          if (!automaton_byte(g, nodes, ch, kMostLive, live, next, seen, exited) || exited) return true;
          std::swap(live, next);
          if (live.empty()) return false;
        }
        return true;
      }
      default: return true;
    }
  }
}

// The readings of one automaton's nodes by the bytes of rests (elements_reading), shared by
// the readings of one build: each set of live nodes met and where each byte takes it, so a
// rest is read a table look-up per byte. A count near a pattern's bound read tens of
// thousands of token ends through the automaton's nodes, a set of live nodes stepped anew
// per byte (8 ms in one fill). The step is automaton_byte's, so each reading is the same.
class AutomatonReads {
 public:
  using Live = std::vector<std::pair<std::int32_t, Utf8Partial>>;
  // Past this many sets of live nodes in one automaton, readings step the nodes as before.
  static constexpr std::size_t kMostSets = std::size_t{1} << 12;
  static constexpr std::int32_t kUnknown = -1;
  static constexpr std::int32_t kGaveUp = -2;  // more nodes live than a reading follows
  // The set reached from set `from` by `ch`, as (set << 1 | exited), kGaveUp, or kUnknown
  // when no room is left for a new set.
  std::int32_t step(const FlatGrammar& g, const std::vector<AutomatonNode>& nodes, std::size_t most_live,
                    std::int32_t from, char ch) {
    auto& to = next_[static_cast<std::size_t>(from) * 256 + static_cast<unsigned char>(ch)];
    if (to != kUnknown) return to;
    live_.clear();
    for (const auto& [node, packed] : sets_[static_cast<std::size_t>(from)]) live_.emplace_back(node, unpack_partial(packed));
    stepped_.clear();
    seen_.clear();
    bool exited = false;
    if (!automaton_byte(g, nodes, ch, most_live, live_, stepped_, seen_, exited)) return to = kGaveUp;
    key_.clear();
    for (const auto& [node, part] : stepped_) key_.emplace_back(node, pack_partial(part));
    const auto id = id_of(key_);
    if (id < 0) return kUnknown;
    // id_of may have grown the table: look the slot up again.
    return next_[static_cast<std::size_t>(from) * 256 + static_cast<unsigned char>(ch)] = id << 1 | (exited ? 1 : 0);
  }
  // The set before the first byte: the automaton's entry.
  std::int32_t start() {
    if (sets_.empty()) id_of({{0, 0}});
    return 0;
  }
  bool empty(std::int32_t set) const { return sets_[static_cast<std::size_t>(set)].empty(); }

 private:
  using Key = std::vector<std::pair<std::int32_t, std::int32_t>>;  // nodes with their open character packed
  std::int32_t id_of(const Key& key) {
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    if (sets_.size() >= kMostSets) return -1;
    const auto id = static_cast<std::int32_t>(sets_.size());
    ids_.emplace(key, id);
    sets_.push_back(key);
    next_.resize(next_.size() + 256, kUnknown);
    return id;
  }
  std::map<Key, std::int32_t> ids_;
  std::vector<Key> sets_;
  std::vector<std::int32_t> next_;  // per set and byte
  Live live_, stepped_;
  std::vector<std::int32_t> seen_;
  Key key_;
};
// Per automaton of a grammar, its AutomatonReads.
using ReadMemo = std::map<std::int32_t, AutomatonReads>;

// How the elements from `at` read `rest` (the bytes of a token after a repetition ends
// before them): Dead when every reading dies (as elements_may_read tells), Whole when
// surely some reading takes all of it still under way inside the alternative, so that the
// token is taken whole, else May (the parser decides). Whole is told of byte strings and
// characters of a class in turn, then a counted class that takes the rest within its
// maximum, or an automaton with a node that read the last byte. Near the maximum of a
// string's characters before a run of letters every word was parsed at each count, a
// reading per place the characters may stop (3 million steps for one count).
enum class RestReading : std::uint8_t { Dead, May, Whole };
RestReading elements_reading(const FlatGrammar& g, std::size_t at, std::string_view rest, ReadMemo* memo = nullptr,
                             int depth = 0) {
  constexpr int kDeepest = 4;
  for (;; ++at) {
    if (rest.empty()) return RestReading::Whole;
    const auto& el = g.seq[at];
    switch (el.kind) {
      case ElemKind::Str: {
        const auto& s = g.strings[static_cast<std::size_t>(el.a)];
        const auto n = std::min(s.size(), rest.size());
        if (rest.compare(0, n, s, 0, n) != 0) return RestReading::Dead;
        rest.remove_prefix(n);
        continue;
      }
      case ElemKind::Class: {
        const auto run = class_run(g.classes[static_cast<std::size_t>(el.a)], rest);
        // The token ends inside the character, or it dies.
        if (run.complete == 0) return run.whole ? RestReading::Whole : RestReading::Dead;
        std::size_t len = 1;
        while (len < rest.size() && (static_cast<unsigned char>(rest[len]) & 0xC0) == 0x80) ++len;
        rest.remove_prefix(len);
        continue;
      }
      case ElemKind::ClassRepeat: {
        const auto run = class_run(g.classes[static_cast<std::size_t>(el.a)], rest);
        const bool beyond = run.complete > ClassRun::kMaxRunChars;
        if (run.whole && !beyond && (el.max < 0 || run.complete + (run.open ? 1 : 0) <= el.max)) {
          return RestReading::Whole;
        }
        return el.min <= 0 || run.whole || beyond || run.complete >= el.min ? RestReading::May : RestReading::Dead;
      }
      case ElemKind::Automaton: {
        constexpr std::size_t kMostLive = 64;
        const auto& nodes = g.automata[static_cast<std::size_t>(el.a)].nodes;
        if (memo != nullptr) {
          auto& reads = (*memo)[el.a];
          bool left = false;
          auto set = reads.start();
          std::size_t j = 0;
          for (; j < rest.size(); ++j) {
            const auto to = reads.step(g, nodes, kMostLive, set, rest[j]);
            if (to == AutomatonReads::kUnknown) break;  // no room: the rest is stepped below
            if (to == AutomatonReads::kGaveUp) return RestReading::May;
            left = left || (to & 1) != 0;
            set = to >> 1;
            if (reads.empty(set)) return left ? RestReading::May : RestReading::Dead;
          }
          if (j == rest.size()) return RestReading::Whole;  // a node read the last byte
        }
        // Nodes that may read the next byte, each with the character it has open; kept per
        // thread, since a count near a bound reads tens of thousands of tokens so.
        thread_local std::vector<std::pair<std::int32_t, Utf8Partial>> live, next;
        thread_local std::vector<std::int32_t> seen;
        live.assign(1, {0, Utf8Partial{}});
        bool left = false;  // some reading left the automaton: the rest may read on
        for (const auto ch : rest) {
          next.clear();
          seen.clear();
          if (!automaton_byte(g, nodes, ch, kMostLive, live, next, seen, left)) return RestReading::May;
          std::swap(live, next);
          if (live.empty()) return left ? RestReading::May : RestReading::Dead;
        }
        return RestReading::Whole;  // a node read the last byte
      }
      case ElemKind::Ref:
      case ElemKind::Repeat: {
        // A round of the rule that takes the rest whole (its characters, where one of its
        // alternatives is a single character of a class, as many rounds as fit).
        if (depth < kDeepest) {
          for (auto start : g.rule_alts[static_cast<std::size_t>(el.a)]) {
            const auto s0 = static_cast<std::size_t>(start);
            if (el.kind == ElemKind::Repeat && g.seq[s0].kind == ElemKind::Class && g.seq[s0 + 1].kind == ElemKind::End) {
              const auto run = class_run(g.classes[static_cast<std::size_t>(g.seq[s0].a)], rest);
              if (run.whole && run.complete <= ClassRun::kMaxRunChars &&
                  (el.max < 0 || run.complete + (run.open ? 1 : 0) <= el.max)) {
                return RestReading::Whole;
              }
            }
            if (elements_reading(g, s0, rest, memo, depth + 1) == RestReading::Whole) return RestReading::Whole;
          }
        }
        return elements_may_read(g, at, rest, depth) ? RestReading::May : RestReading::Dead;
      }
      default: return elements_may_read(g, at, rest, depth) ? RestReading::May : RestReading::Dead;
    }
  }
}

// Whether a counted repetition at `count` (`el`, without an open character) takes a token
// whole by one reading: it reads some of the token's run of its class (`run`) as rounds,
// within its bounds, and the elements after it (from `next`) take the rest whole
// (elements_reading). Tried from the earliest place it may stop.
bool taken_after_run(const FlatGrammar& g, const ClassRun& run, const Elem& el, std::int64_t count,
                     std::string_view tok, std::size_t next, std::uint64_t& readings, ReadMemo* memo = nullptr) {
  if (run.complete > ClassRun::kMaxRunChars) return false;
  // The repetition itself reads every byte.
  if (run.whole && (el.max < 0 || count + run.complete + (run.open ? 1 : 0) <= el.max)) return true;
  const std::int64_t lo = std::max<std::int64_t>(el.min - count, 0);
  const std::int64_t hi = el.max >= 0 ? std::min<std::int64_t>(run.complete, el.max - count) : run.complete;
  std::int64_t chars = 0;
  for (std::size_t j = 0; j <= tok.size() && chars <= hi; ++j) {
    if (j < tok.size() && (static_cast<unsigned char>(tok[j]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars >= lo && (++readings, elements_reading(g, next, tok.substr(j), memo) == RestReading::Whole)) return true;
    ++chars;
  }
  return false;
}

// What the boundaries of a token's run of a counted class tell whatever the count, from a
// count at or past the minimum (where the repetition may stop at any boundary the maximum
// allows): the first boundary at which a byte that may follow the repetition begins a
// reading of the rest (the loop of leaves_only_before), and the first from which the
// elements after it take the rest whole (that of taken_after_run). A count at distance d
// from the maximum asks about the boundaries up to d; the nearer counts ask about fewer,
// so the boundaries of a token are read once for every count of the position, where each
// count near a pattern's maximum read them again (200 ns a token, 80,000 tokens a count).
// Packed in one word, so that builds of two counts on two threads may extend it at once.
struct RunExits {
  static constexpr std::uint32_t kNone = 255;
  std::uint32_t read = 0;  // boundaries read: those before this one
  std::uint32_t leave = kNone;
  std::uint32_t whole = kNone;
  static RunExits unpack(std::uint32_t w) { return {w & 255u, (w >> 8) & 255u, (w >> 16) & 255u}; }
  std::uint32_t pack() const { return read | leave << 8 | whole << 16; }
  // Whether the boundaries up to `hi` are told.
  bool tells(std::int64_t hi) const { return static_cast<std::int64_t>(read) > hi || (leave != kNone && whole != kNone); }
};

// Reads the boundaries of `tok` up to `hi` into `ex` (the elements after the repetition from
// `next`, the bytes that may follow it `after`), adding the readings of the rest it made to
// `readings`. A rest whose first byte is not in `after` is read by none of the elements
// after the repetition, so it is neither taken whole nor a way out: only the boundaries
// before such a byte are read (a quote, where a string's characters end).
void read_run_exits(const FlatGrammar& g, std::string_view tok, std::size_t next, const Bytes& after, std::int64_t hi,
                    RunExits& ex, std::uint64_t& readings, ReadMemo* memo = nullptr) {
  std::int64_t chars = 0;
  for (std::size_t j = 0; j <= tok.size() && chars <= hi; ++j) {
    if (j < tok.size() && (static_cast<unsigned char>(tok[j]) & 0xC0) == 0x80) continue;  // inside a character
    if (ex.leave != RunExits::kNone && ex.whole != RunExits::kNone) return;
    if (chars >= static_cast<std::int64_t>(ex.read)) {
      const bool may_follow = j == tok.size() || after.test(static_cast<unsigned char>(tok[j]));
      if (may_follow) {
        readings += j < tok.size() ? 1 : 0;
        const auto reading = j == tok.size() ? RestReading::Whole : elements_reading(g, next, tok.substr(j), memo);
        const bool may_leave = ex.leave == RunExits::kNone && j < tok.size();
        if (may_leave && reading != RestReading::Dead) ex.leave = static_cast<std::uint32_t>(chars);
        if (ex.whole == RunExits::kNone && reading == RestReading::Whole) ex.whole = static_cast<std::uint32_t>(chars);
      }
      ex.read = static_cast<std::uint32_t>(chars + 1);
    }
    ++chars;
  }
}

// What a character of a class followed by a repetition of a class (an identifier, the
// scheme of a URI) decides of each token without a parser: a token whose first character
// is of the first class and whose other bytes the repetition takes whole, within its
// maximum, is accepted; one whose first byte cannot begin a character of the first class is
// rejected; the others are left uncertain for the parser. From such a position the parser
// walked every token that starts with a letter, 230,000 steps.
TokenSet class_then_run_scope(const FlatGrammar& g, const Item& item, const TokenizerInfo& info,
                              const std::vector<std::uint32_t>& text_words) {
  const auto& first = g.classes[static_cast<std::size_t>(g.seq[static_cast<std::size_t>(item.pos)].a)];
  const auto& repeat = g.seq[static_cast<std::size_t>(item.pos) + 1];
  const auto& then = g.classes[static_cast<std::size_t>(repeat.a)];
  const auto n = info.SortedIds().size();
  std::vector<std::uint32_t> accepted;
  TokenSet out;
  for (std::size_t i = 0; i < n;) {
    if ((i & 1023) == 0) CompileBudget::check_current();
    const std::string_view tok = info.SortedToken(i);
    // The first character.
    Utf8Partial part;
    std::size_t j = 0;
    bool fits = true;
    for (; j < tok.size(); ++j) {
      std::uint32_t lo = 0, hi = 0;
      fits = utf8_step(part, static_cast<unsigned char>(tok[j]));
      if (fits) utf8_bounds(part, lo, hi);
      fits = fits && class_intersects(first, lo, hi);
      if (!fits || part.need == 0) break;
    }
    if (!fits && j == 0) {
      // Every token with this first byte fails at it.
      i = end_of_shared_run(info, i, 0);
      continue;
    }
    bool whole = false;
    if (fits && j < tok.size()) {
      const auto run = class_run(then, tok.substr(j + 1));
      whole = run.whole && run.complete <= ClassRun::kMaxRunChars &&
              (repeat.max < 0 || run.complete + (run.open ? 1 : 0) <= repeat.max);
    }
    if (whole) {
      accepted.push_back(static_cast<std::uint32_t>(info.SortedIds()[i]));
    } else {
      add_uncertain_run(out, info, i, i + 1);
    }
    ++i;
  }
  pack_accepted_ids(out, std::move(accepted), text_words, n);
  return out;
}

// Tokens an entry accepts or leaves uncertain: those a walk follows past their first
// bytes. Making an entry from another costs a few passes over the vocabulary, more than a
// walk where most tokens fail at once.
std::size_t taken_far(const TokenSet& set, std::size_t text_tokens) {
  std::size_t accepted = set.accepted.size();
  if (set.form == TokenSet::Form::Bitset) {
    accepted = 0;
    for (auto w : set.accepted) accepted += static_cast<std::size_t>(__builtin_popcount(w));
  } else if (set.form == TokenSet::Form::AllBut) {
    accepted = text_tokens - set.accepted.size();
  }
  return accepted + set.num_uncertain;
}
constexpr std::size_t kWalkWorthSharing = 8192;
// Tokens left uncertain by the entry a chain refines from which its far chain is worth
// building and sharing: parsed through the chain they cost more than the passes over the
// vocabulary that making one entry from another takes.
constexpr std::size_t kChainWorthSharing = 1024;
// Free text alone in its rule is made from its far entry only when it leaves fewer tokens
// than this to parse (those longer than the bytes the two agree on); else a pass over the
// vocabulary without a parser costs less (made from the far entry seven characters from
// the maximum, it parsed 58,000 tokens).
constexpr std::size_t kFreeTextParsedAtMost = 2048;

// How many tokens of the sorted vocabulary have more than `kept` bytes.
std::size_t tokens_longer_than(const std::vector<std::uint8_t>& bytes, std::int64_t kept) {
  return static_cast<std::size_t>(
      std::count_if(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return static_cast<std::int64_t>(b) > kept; }));
}

const TokenSet* failed_marker() {
  static const TokenSet kFailed;
  return &kFailed;
}

// Thrown past a fill's allowance for entries in context (Scratch::context_left), caught where
// the fill asked for the entry: no FatalError, so that the builds' own handlers let it by.
struct ContextGivenUp {};

// One build's allowance of parser steps: the cache's cap on a build (`own`, 0: none),
// within what the fill that builds it has left (Scratch::build_until). A build past its own
// cap gives no entry, as the set size cap does; one stopped by what the fill had left fails
// the fill with the cap's error instead, so that no entry is refused for what other builds
// of the same fill spent.
class BuildAllowance {
 public:
  BuildAllowance(EarleyParser& parser, std::uint64_t own, const TokenCache::Scratch& scratch) : parser_(parser) {
    const auto steps = parser.steps();
    auto more = own == 0 ? kNoLimit : own;
    if (scratch.build_until != 0) {
      const auto left = scratch.build_until > steps ? scratch.build_until - steps : 0;
      if (left < more) {
        more = left;
        fill_cap_ = scratch.fill_cap;
        fill_allowance_ = scratch.fill_allowance;
        optional_ = scratch.optional_build;
      }
    }
    if (more != kNoLimit) {
      limit_ = steps + more;
      parser.limit_steps(more, fill_cap_ != 0 ? fill_cap_ : own);
    }
  }
  ~BuildAllowance() { parser_.no_step_limit(); }
  BuildAllowance(const BuildAllowance&) = delete;
  BuildAllowance& operator=(const BuildAllowance&) = delete;

  // Whether the fill's allowance for entries in context bounds the build, and the parser's
  // steps past which it stops.
  bool optional() const { return optional_; }
  std::uint64_t limit() const { return limit_; }
  // After the build: whether it passed its own cap; throws when it passed the fill's.
  bool passed() const {
    if (parser_.steps() <= limit_) return false;
    if (optional_) throw ContextGivenUp{};
    if (fill_cap_ != 0) {
      fail("parser step cap of " + std::to_string(fill_cap_) +
           " reached by a fill building mask cache entries (" + std::to_string(fill_allowance_) +
           " steps)");
    }
    return true;
  }

 private:
  static constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
  EarleyParser& parser_;
  std::uint64_t limit_ = kNoLimit;
  std::uint64_t fill_cap_ = 0;
  std::uint64_t fill_allowance_ = 0;
  bool optional_ = false;
};

// Classes of alike positions (see the header): per position the class of the positions
// whose items take the same tokens, -1 for a position alike to no other. Two positions are
// alike when their elements (a count's bounds aside) and the rest of their alternatives read
// alike, in rules followed by the same bytes. Rules are compared by content through
// partition refinement: all start in one class and are told apart by the elements of their
// alternatives, reading the rules they call through their classes, until no class splits
// (so the copies of a recursive rule are alike too). Strings, classes, automata and tag
// dispatches (their tables, their tags' rules by class) compare by content; member sets by
// their index. A count's bounds are those of a repetition and of a tag dispatch's
// characters. Past kMaxAlikeRounds rounds or the positions it may read, or in a grammar
// with fewer than kMinBoundedCounts bounded counts, no position shares.
constexpr int kMaxAlikeRounds = 64;
constexpr std::size_t kMinBoundedCounts = 16;
constexpr std::size_t kMaxAlikeTableWork = std::size_t{1} << 26;

struct KeyVectorHash {
  template <class T>
  std::size_t operator()(const std::vector<T>& key) const {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (auto v : key) h = (h ^ static_cast<std::uint64_t>(v)) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// Ids of keys in the order they are first met, in one open-addressed table: a node-based
// map made an allocation per new key and missed the cache on every lookup, over the
// millions of positions of a long tool list's rounds.
template <class Key, class Hash>
class DenseIds {
 public:
  void reserve(std::size_t keys) {
    keys_.reserve(keys);
    if (keys * 2 > slots_.size()) grow(keys * 2);
  }
  std::size_t size() const { return keys_.size(); }
  std::int32_t id(const Key& key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow(slots_.size() * 2);
    const auto mask = slots_.size() - 1;
    for (auto i = spread(Hash{}(key)) & mask;; i = (i + 1) & mask) {
      const auto at = slots_[i];
      if (at < 0) {
        slots_[i] = static_cast<std::int32_t>(keys_.size());
        keys_.push_back(key);
        return slots_[i];
      }
      if (keys_[static_cast<std::size_t>(at)] == key) return at;
    }
  }

 private:
  // The multiply carries every bit of the hash into the bits the index is taken from.
  static std::size_t spread(std::size_t h) { return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> 17); }
  void grow(std::size_t least) {
    std::size_t n = 64;
    while (n < least) n *= 2;
    slots_.assign(n, -1);
    const auto mask = n - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      auto i = spread(Hash{}(keys_[k])) & mask;
      while (slots_[i] >= 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::int32_t>(k);
    }
  }
  std::vector<Key> keys_;
  std::vector<std::int32_t> slots_;
};
using KeyIds = DenseIds<std::vector<std::int64_t>, KeyVectorHash>;

std::int32_t id_of(KeyIds& ids, std::vector<std::int64_t>& key) { return ids.id(key); }

}  // namespace

AlikeClasses alike_positions(const FlatGrammar& g, const std::vector<std::bitset<256>>& follow,
                             std::size_t max_read) {
  const auto positions = g.seq.size();
  AlikeClasses result{std::vector<std::int32_t>(positions, -1), 0};
  // Sharing pays where entries multiply: bounded counts (a set per count near a bound) in
  // many places. Without them the classes are not worth their passes over a large grammar
  // (the JSON basics alone hold a dozen; a 10 MB anyOf spent a second here).
  std::size_t bounded = 0;
  for (const auto& el : g.seq) {
    bool counted = el.kind == ElemKind::ClassRepeat || el.kind == ElemKind::Repeat || el.kind == ElemKind::Dispatch;
    if (counted && (el.min != 0 || el.max != -1)) ++bounded;
  }
  // The dispatch tables are read whole, twice (256 next states each).
  std::size_t table_work = 0;
  for (const auto& d : g.dispatches) table_work += d.next.size() * 256;
  if (bounded < kMinBoundedCounts || table_work > kMaxAlikeTableWork) return result;
  std::vector<std::int64_t> key;
  // Content ids of strings, classes and automata.
  std::vector<std::int32_t> string_id(g.strings.size()), class_id(g.classes.size()), automaton_id(g.automata.size());
  {
    std::unordered_map<std::string_view, std::int32_t> ids;
    for (std::size_t i = 0; i < g.strings.size(); ++i)
      string_id[i] = ids.try_emplace(g.strings[i], static_cast<std::int32_t>(ids.size())).first->second;
  }
  {
    KeyIds ids;
    for (std::size_t i = 0; i < g.classes.size(); ++i) {
      CompileBudget::check_current();
      key.clear();
      for (const auto& r : g.classes[i]) key.insert(key.end(), {r.lo, r.hi});
      class_id[i] = id_of(ids, key);
    }
  }
  {
    KeyIds ids;
    for (std::size_t i = 0; i < g.automata.size(); ++i) {
      CompileBudget::check_current();
      const auto& t = g.automata[i];
      key.assign({t.nullable, t.productive, t.minimal});
      for (const auto& n : t.nodes) {
        auto a = n.kind == AutomatonNode::Kind::Class ? class_id[static_cast<std::size_t>(n.a)] : n.a;
        key.insert(key.end(), {static_cast<std::int64_t>(n.kind), a, n.next, n.alt});
      }
      automaton_id[i] = id_of(ids, key);
    }
  }
  // Tag dispatches by their tables; the tags' rules are read through the rule classes.
  std::vector<std::int32_t> table_id(g.dispatches.size());
  {
    // By a digest of the table, then compared whole with the tables of that digest.
    auto same = [&](const DispatchTable& x, const DispatchTable& y) {
      return x.loop == y.loop && x.next == y.next && x.trigger_at == y.trigger_at && x.dead == y.dead;
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_digest;
    std::int32_t ids = 0;
    for (std::size_t i = 0; i < g.dispatches.size(); ++i) {
      CompileBudget::check_current();
      const auto& d = g.dispatches[i];
      std::uint64_t h = 0xCBF29CE484222325ull ^ static_cast<std::uint64_t>(d.loop);
      for (std::size_t st = 0; st < d.next.size(); ++st) {
        for (auto n : d.next[st]) h = (h ^ static_cast<std::uint32_t>(n)) * 0x100000001B3ull;
        h = (h ^ static_cast<std::uint32_t>(d.trigger_at[st]) ^ (d.dead[st] ? 1ull << 40 : 0)) * 0x100000001B3ull;
      }
      auto& firsts = by_digest[h];
      auto match = std::find_if(firsts.begin(), firsts.end(), [&](std::size_t j) { return same(g.dispatches[j], d); });
      if (match != firsts.end()) {
        table_id[i] = table_id[*match];
      } else {
        table_id[i] = ids++;
        firsts.push_back(i);
      }
    }
  }
  // A position's element as a fixed record (a dispatch's tag rules through one id per
  // round), so that the keys of millions of positions cost no allocation each.
  struct ElemKey {
    std::int64_t kind, a, min, max, next, after = 0;  // after: the bytes after the rule
    bool operator==(const ElemKey&) const = default;
  };
  struct ElemKeyHash {
    std::size_t operator()(const ElemKey& k) const {
      std::uint64_t h = 0xCBF29CE484222325ull;
      for (auto v : {k.kind, k.a, k.min, k.max, k.next, k.after}) h = (h ^ static_cast<std::uint64_t>(v)) * 0x100000001B3ull;
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };
  // Ids that stay as long as what they read does (the rounds below read again only what
  // changed): a dispatch's by its table and its tags' rule classes.
  std::vector<std::int32_t> dispatch_id(g.dispatches.size());
  KeyIds dispatch_ids;
  auto read_dispatch = [&](std::size_t i, const std::vector<std::int32_t>& rule_class) {
    key.assign({table_id[i]});
    for (auto r : g.dispatches[i].rules) key.push_back(rule_class[static_cast<std::size_t>(r)]);
    dispatch_id[i] = id_of(dispatch_ids, key);
  };
  auto elem_key = [&](const Elem& el, const std::vector<std::int32_t>& rule_class, bool bounds,
                      std::int64_t next) {
    auto a = static_cast<std::size_t>(el.a);
    ElemKey k{static_cast<std::int64_t>(el.kind), 0, bounds ? el.min : 0, bounds ? el.max : 0, next};
    switch (el.kind) {
      case ElemKind::End: break;
      case ElemKind::Str: k.a = string_id[a]; break;
      case ElemKind::Class:
      case ElemKind::ClassRepeat: k.a = class_id[a]; break;
      case ElemKind::Ref:
      case ElemKind::Repeat: k.a = rule_class[a]; break;
      case ElemKind::Automaton: k.a = automaton_id[a]; break;
      case ElemKind::Dispatch: k.a = dispatch_id[a]; break;
      case ElemKind::MemberSet: k.a = el.a; break;
    }
    return k;
  };
  using ElemIds = DenseIds<ElemKey, ElemKeyHash>;
  auto elem_id = [](ElemIds& ids, const ElemKey& k) { return ids.id(k); };
  const auto rules = g.rule_alts.size();
  std::vector<std::int32_t> rule_class(rules, 0);
  for (std::size_t i = 0; i < g.dispatches.size(); ++i) read_dispatch(i, rule_class);
  // Per position: the id of what it and the rest of its alternative read.
  std::vector<std::int32_t> rest(positions, 0);
  ElemIds rest_ids;
  // Per rule: its positions, its signature (nullable, then what each alternative reads),
  // and the rules to read again when its class changes: those that refer to it, directly
  // or as a tag of their dispatches.
  std::vector<std::size_t> rule_positions(rules, 0);
  std::vector<std::vector<std::int32_t>> readers(rules);
  std::vector<std::vector<std::int32_t>> tag_of(rules);  // the dispatches a rule is a tag of
  std::vector<std::vector<std::int32_t>> dispatch_users(g.dispatches.size());
  for (std::size_t i = 0; i < g.dispatches.size(); ++i) {
    for (auto r : g.dispatches[i].rules) tag_of[static_cast<std::size_t>(r)].push_back(static_cast<std::int32_t>(i));
  }
  for (std::size_t p = 0; p < positions; ++p) {
    if ((p & 4095) == 0) CompileBudget::check_current();
    const auto& el = g.seq[p];
    const auto r = g.pos_rule[p];
    ++rule_positions[static_cast<std::size_t>(r)];
    if (el.kind == ElemKind::Ref || el.kind == ElemKind::Repeat) readers[static_cast<std::size_t>(el.a)].push_back(r);
    if (el.kind == ElemKind::Dispatch) dispatch_users[static_cast<std::size_t>(el.a)].push_back(r);
  }
  std::vector<std::vector<std::int32_t>> signature(rules);
  auto read_rule = [&](std::size_t r) {
    auto& sig = signature[r];
    sig.assign(1, static_cast<std::int32_t>(g.nullable[r]));
    for (auto start : g.rule_alts[r]) {
      auto end = static_cast<std::size_t>(start);
      while (g.seq[end].kind != ElemKind::End) ++end;
      for (auto p = end + 1; p-- > static_cast<std::size_t>(start);) {
        const bool last = p == end;
        rest[p] = elem_id(rest_ids, elem_key(g.seq[p], rule_class, true, last ? -1 : rest[p + 1]));
      }
      sig.push_back(rest[static_cast<std::size_t>(start)]);
    }
  };
  // Partition refinement that reads again only the rules whose callees changed class: a
  // class splits by the signatures of its rules, the part of its first rule keeps its id,
  // and the rules that read a rule whose id changed are read in the next round. A class
  // that no longer splits is final. The pass stops when a round would pass `max_read`
  // positions (with the last pass over every position) and then shares nothing: a grammar
  // is never left shared by half-made classes.
  std::vector<std::vector<std::int32_t>> class_rules(1);
  for (std::size_t r = 0; r < rules; ++r) class_rules[0].push_back(static_cast<std::int32_t>(r));
  std::vector<std::int32_t> work = class_rules[0];
  std::vector<char> queued(rules, 1);
  for (int round = 0; !work.empty(); ++round) {
    std::size_t cost = 0;
    for (auto r : work) cost += rule_positions[static_cast<std::size_t>(r)];
    if (round >= kMaxAlikeRounds || result.read + cost + positions > max_read) return result;
    result.read += cost;
    std::vector<std::int32_t> touched;
    for (auto r : work) {
      CompileBudget::check_current();
      read_rule(static_cast<std::size_t>(r));
      queued[static_cast<std::size_t>(r)] = 0;
      touched.push_back(rule_class[static_cast<std::size_t>(r)]);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Split the classes the rules read are in; the rules that leave their class changed.
    std::vector<std::int32_t> changed;
    for (auto c : touched) {
      CompileBudget::check_current();
      auto& in = class_rules[static_cast<std::size_t>(c)];
      const auto& first = signature[static_cast<std::size_t>(in.front())];
      if (std::all_of(in.begin(), in.end(), [&](std::int32_t r) { return signature[static_cast<std::size_t>(r)] == first; })) {
        continue;
      }
      // The new classes take ids in the order their first rules come.
      DenseIds<std::vector<std::int32_t>, KeyVectorHash> parts;
      const auto base = static_cast<std::int32_t>(class_rules.size());
      std::vector<std::int32_t> stay;
      for (auto r : in) {
        const auto& sig = signature[static_cast<std::size_t>(r)];
        if (sig == first) {
          stay.push_back(r);
          continue;
        }
        const auto part = base + parts.id(sig);
        if (static_cast<std::size_t>(part) == class_rules.size()) class_rules.emplace_back();
        class_rules[static_cast<std::size_t>(part)].push_back(r);
        rule_class[static_cast<std::size_t>(r)] = part;
        changed.push_back(r);
      }
      class_rules[static_cast<std::size_t>(c)] = std::move(stay);
    }
    // Read again: the rules that refer to a changed rule, and those whose dispatches have it
    // as a tag (their ids change with its class).
    work.clear();
    auto queue = [&](std::int32_t r) {
      if (queued[static_cast<std::size_t>(r)] != 0) return;
      queued[static_cast<std::size_t>(r)] = 1;
      work.push_back(r);
    };
    for (auto r : changed) {
      for (auto reader : readers[static_cast<std::size_t>(r)]) queue(reader);
      for (auto d : tag_of[static_cast<std::size_t>(r)]) {
        const auto before = dispatch_id[static_cast<std::size_t>(d)];
        read_dispatch(static_cast<std::size_t>(d), rule_class);
        if (dispatch_id[static_cast<std::size_t>(d)] == before) continue;
        for (auto user : dispatch_users[static_cast<std::size_t>(d)]) queue(user);
      }
    }
  }
  // The last pass, below, reads every position once more.
  result.read += positions;
  auto& out = result.of;
  // Per position: what it reads with a count's bounds aside, and the bytes after its rule.
  KeyIds follow_ids;
  std::vector<std::int32_t> follow_id(g.rule_alts.size());
  for (std::size_t r = 0; r < follow_id.size(); ++r) {
    key.clear();
    for (std::size_t w = 0; w < 4; ++w) {
      std::uint64_t word = 0;
      for (std::size_t b = 0; b < 64; ++b) word |= static_cast<std::uint64_t>(follow[r].test(w * 64 + b)) << b;
      key.push_back(static_cast<std::int64_t>(word));
    }
    follow_id[r] = id_of(follow_ids, key);
  }
  ElemIds ids;
  ids.reserve(positions);
  std::vector<std::int32_t> shape(positions, -1);
  std::vector<std::int32_t> members;
  for (std::size_t p = 0; p < positions; ++p) {
    if ((p & 4095) == 0) CompileBudget::check_current();
    const auto& el = g.seq[p];
    if (el.kind == ElemKind::End) continue;
    auto k = elem_key(el, rule_class,
                      el.kind != ElemKind::ClassRepeat && el.kind != ElemKind::Repeat && el.kind != ElemKind::Dispatch,
                      rest[p + 1]);
    k.after = follow_id[static_cast<std::size_t>(g.pos_rule[p])];
    shape[p] = elem_id(ids, k);
    if (static_cast<std::size_t>(shape[p]) >= members.size()) members.resize(static_cast<std::size_t>(shape[p]) + 1, 0);
    ++members[static_cast<std::size_t>(shape[p])];
  }
  for (std::size_t p = 0; p < positions; ++p) {
    if (shape[p] >= 0 && members[static_cast<std::size_t>(shape[p])] > 1) out[p] = shape[p];
  }
  return result;
}

std::size_t TokenCache::KeyHash::operator()(const ItemKey& k) const {
  auto h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.pos)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ static_cast<std::uint32_t>(k.sub)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ static_cast<std::uint32_t>(k.sub2)) * 0x9E3779B97F4A7C15ull;
  h = (h ^ static_cast<std::uint32_t>(k.sub3)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

std::size_t TokenCache::KeyWordsHash::operator()(const std::vector<std::int32_t>& key) const {
  std::uint64_t h = key.size();
  for (auto w : key) h = (h ^ static_cast<std::uint32_t>(w)) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

TokenCache::TokenCache(const FlatGrammar& g, const TokenizerInfo& info, std::size_t max_set_items,
                       KnownTokens known)
    : g_(g),
      info_(info),
      max_set_items_(max_set_items),
      known_(std::move(known)),
      follow_(first_and_follow(g, rule_first_)) {
  auto positions = g.seq.size();
  first_.assign(positions, 0);
  count_.assign(positions, 0);
  running_base_.assign(positions, kNone);
  auto words = static_cast<std::size_t>(info.GetVocabSize() + 31) / 32;
  text_words_.assign(words, 0);
  for (auto id : info.SortedIds())
    text_words_[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
  for (const auto& t : info.GetDecodedVocab()) {
    longest_token_ = std::max(longest_token_, static_cast<std::int64_t>(t.size()));
    if (!t.empty() && (static_cast<unsigned char>(t[0]) & 0xC0) == 0x80) {
      longest_continuing_ = std::max(longest_continuing_, static_cast<std::int64_t>(t.size()));
    }
  }
  text_tokens_ = info.SortedIds().size();
  if (text_tokens_ > 0) add_uncertain_run(whole_, info, 0, text_tokens_);
  sorted_bytes_.reserve(info.SortedIds().size());
  for (auto id : info.SortedIds()) {
    sorted_bytes_.push_back(static_cast<std::uint8_t>(
        std::min<std::size_t>(info.GetDecodedVocab()[static_cast<std::size_t>(id)].size(), 255)));
  }
  // Sub-states with a slot in the table; every position gets sub-state 0 before any gets more,
  // except a tag dispatch, whose free text meets all its automaton states and running tags
  // (on a grammar with more positions than slots they went to the map and were built by the
  // fills, a walk of the vocabulary each).
  std::vector<std::int32_t> wanted(positions, 0);
  for (std::size_t p = 0; p < positions; ++p) {
    CompileBudget::check_current();
    const auto& el = g.seq[p];
    switch (el.kind) {
      case ElemKind::Str:
        wanted[p] = static_cast<std::int32_t>(g.strings[static_cast<std::size_t>(el.a)].size());
        break;
      case ElemKind::Class:
        wanted[p] = 1;
        break;
      case ElemKind::ClassRepeat:
      case ElemKind::Repeat:
        wanted[p] = std::min(el.max >= 0 ? el.max : el.min, kMaxCachedCounts - 1) + 1;
        break;
      case ElemKind::Ref:
        wanted[p] = 1;
        break;
      case ElemKind::Automaton:
        wanted[p] =
            static_cast<std::int32_t>(g.automata[static_cast<std::size_t>(el.a)].nodes.size());
        break;
      case ElemKind::Dispatch: {
        const auto& d = g.dispatches[static_cast<std::size_t>(el.a)];
        wanted[p] = static_cast<std::int32_t>(d.next.size() + d.rules.size());
        break;
      }
      default:
        break;
    }
  }
  std::size_t total = 0;
  for (std::size_t p = 0; p < positions; ++p) {
    CompileBudget::check_current();
    if (wanted[p] > 0 && total < kMaxCacheEntries) {
      count_[p] = g.seq[p].kind == ElemKind::Dispatch
                      ? static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(wanted[p]),
                                                                        kMaxCacheEntries - total))
                      : 1;
      total += static_cast<std::size_t>(count_[p]);
    }
  }
  for (std::size_t p = 0; p < positions; ++p) {
    CompileBudget::check_current();
    if (count_[p] == 0) continue;
    auto more =
        std::min<std::size_t>(static_cast<std::size_t>(wanted[p] - count_[p]), kMaxCacheEntries - total);
    count_[p] += static_cast<std::int32_t>(more);
    total += more;
  }
  std::size_t next_slot = 0;
  for (std::size_t p = 0; p < positions; ++p) {
    CompileBudget::check_current();
    first_[p] = static_cast<std::int32_t>(next_slot);
    if (g.seq[p].kind == ElemKind::Dispatch) {
      running_base_[p] =
          static_cast<std::int32_t>(g.dispatches[static_cast<std::size_t>(g.seq[p].a)].next.size());
    }
    next_slot += static_cast<std::size_t>(count_[p]);
  }
  num_slots_ = next_slot;
  reachable_ = reachable_rules(g);
  alike_ = alike_positions(g, follow_).of;
  callers_.resize(g.rule_alts.size());
  for (std::size_t p = 0; p < positions; ++p) {
    const auto& el = g.seq[p];
    if ((el.kind == ElemKind::Ref || el.kind == ElemKind::Repeat) &&
        reachable_[static_cast<std::size_t>(g.pos_rule[p])] != 0) {
      callers_[static_cast<std::size_t>(el.a)].push_back(static_cast<std::int32_t>(p));
    }
  }
  slots_ = std::make_unique<std::atomic<const TokenSet*>[]>(num_slots_);
  for (std::size_t i = 0; i < num_slots_; ++i) slots_[i].store(nullptr, std::memory_order_relaxed);
  fixed_bytes_ = sorted_bytes_.size() + (first_.size() + count_.size() + running_base_.size() + text_words_.size()) *
                     sizeof(std::int32_t) +
                 follow_.size() * sizeof(follow_[0]) + num_slots_ * sizeof(slots_[0]) +
                 alike_.size() * sizeof(alike_[0]);
}

TokenCache::~TokenCache() {
  // The slots of alike positions only repeat what the map owns.
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    if (alike_[p] >= 0) continue;
    for (std::int32_t i = 0; i < count_[p]; ++i) {
      const auto* set = slots_[static_cast<std::size_t>(first_[p] + i)].load(std::memory_order_relaxed);
      if (set != failed_marker()) delete set;
    }
  }
  for (const auto& [key, set] : extra_) {
    if (set != failed_marker()) delete set;
  }
  for (const auto& [key, set] : in_context_) {
    if (set != failed_marker()) delete set;
  }
}

const TokenSet* TokenCache::keep_part(const std::vector<std::int32_t>& key,
                                      std::unique_ptr<TokenSet> made, const PartStop& part,
                                      std::shared_ptr<const TokenSet> before, std::uint64_t steps,
                                      Scratch& scratch) const {
  // Nothing decided, with the whole allowance (a token past it alone), or the parts past
  // what one entry's build may take or past Scratch::context_parts allowances: what the
  // parts decided becomes the entry for good.
  const bool whole = scratch.context_left == scratch.context_allowance;
  const bool progress = part.at > part.from;
  if (!progress && before == nullptr) throw ContextGivenUp{};
  std::shared_ptr<const TokenSet> set =
      progress ? std::shared_ptr<const TokenSet>(std::move(made)) : before;
  const auto bytes = bytes_of(set.get()) + key.size() * sizeof(std::int32_t) + 6 * sizeof(void*);
  bool settle = !progress && whole;
  {
    std::lock_guard lock(extra_mutex_);
    auto it = part_built_.find(key);
    const auto was = it != part_built_.end() ? it->second.bytes : 0;
    steps += it != part_built_.end() ? it->second.steps : 0;
    settle = settle || (max_build_steps_ != 0 && steps > max_build_steps_) ||
             (scratch.context_allowance != 0 && steps > scratch.context_parts * scratch.context_allowance);
    const auto total = part_built_bytes_.load(std::memory_order_relaxed) - was + bytes;
    // Past the room for them, a part serves the fill that built it only.
    if (!settle && progress && total <= max_overflow_bytes_) {
      part_built_[key] = PartBuilt{set, part.at, steps, bytes};
      part_built_bytes_.store(total, std::memory_order_relaxed);
    }
  }
  if (settle) {
    auto kept = std::make_unique<TokenSet>(*set);
    const TokenSet* mine = kept.get();
    const TokenSet* winner = nullptr;
    {
      std::lock_guard lock(extra_mutex_);
      if (in_context_.size() < max_extra_entries_)
        winner = in_context_.emplace(key, mine).first->second;
    }
    if (winner == mine) {
      built_bytes_.fetch_add(bytes_of(mine) + key.size() * sizeof(std::int32_t) + 4 * sizeof(void*),
                             std::memory_order_relaxed);
      num_built_.fetch_add(1, std::memory_order_relaxed);
      kept.release();  // owned by the map now
    }
    drop_part(key);
  }
  scratch.held.push_back(set);
  return set.get();
}

void TokenCache::drop_part(const std::vector<std::int32_t>& key) const {
  std::lock_guard lock(extra_mutex_);
  auto it = part_built_.find(key);
  if (it == part_built_.end()) return;
  part_built_bytes_.fetch_sub(it->second.bytes, std::memory_order_relaxed);
  part_built_.erase(it);
}

std::int64_t TokenCache::slot_of(const Item& item) const {
  auto p = static_cast<std::size_t>(item.pos);
  if (item.sub2 != 0) return -1;
  auto sub = item.sub;
  if (sub < 0) sub = running_base_[p] - 1 - sub;  // a tag dispatch running tag -1 - sub
  if (sub < 0 || sub >= count_[p]) return -1;
  return first_[p] + sub;
}

Item TokenCache::canonical(const Item& item, std::int64_t reach) const {
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  // Where the count sits: a repetition's sub (each repetition takes a byte unless its rule
  // can match nothing), a bounded dispatch's sub2.
  std::int32_t count = 0;
  if (el.kind == ElemKind::Automaton) {
    const auto a = static_cast<std::size_t>(el.a);
    if (a >= node_rep_.size() || node_rep_[a].empty() || item.sub < 0) return item;
    Item out = item;
    out.sub = node_rep_[a][static_cast<std::size_t>(item.sub)];
    return out;
  }
  if (el.kind == ElemKind::ClassRepeat ||
      (el.kind == ElemKind::Repeat && !g_.nullable[static_cast<std::size_t>(el.a)])) {
    count = item.sub;
  } else if (el.kind == ElemKind::Dispatch && item.sub >= 0 && (el.min != 0 || el.max != -1)) {
    count = item.sub2;
  } else {
    return item;
  }
  // Inside a character split across tokens only tokens that go on with it follow, and
  // those are short: the counts of a text that splits between repetitions many ways, each
  // inside such a character, once had an entry apiece.
  const bool open_character = el.kind == ElemKind::ClassRepeat && item.sub2 != 0;
  if (reach < 0) reach = (open_character ? longest_continuing_ : longest_token_) + 1;
  std::int32_t shared = count;
  if (count < el.min) {
    if (el.min - count > reach) shared = 0;
  } else if (el.max >= 0 && static_cast<std::int64_t>(el.max) - count > reach) {
    shared = el.min;
  }
  Item out = item;
  (el.kind == ElemKind::Dispatch ? out.sub2 : out.sub) = shared;
  return out;
}

TokenCache::ItemKey TokenCache::key_of(const Item& item, std::int64_t reach) const {
  const auto p = static_cast<std::size_t>(item.pos);
  if (alike_[p] < 0) return {item.pos, item.sub, item.sub2};
  const auto& el = g_.seq[p];
  const std::int32_t cls = -1 - alike_[p];
  const bool dispatch = el.kind == ElemKind::Dispatch;
  if (el.kind != ElemKind::ClassRepeat && el.kind != ElemKind::Repeat && !dispatch) {
    return {cls, item.sub, item.sub2};
  }
  // A count by its distances to the bounds; where counts share entries (canonical), only
  // as far as `reach` and one. A tag dispatch keeps its state (or running tag) beside.
  const std::int32_t count = dispatch ? item.sub2 : item.sub;
  std::int64_t below = std::max<std::int64_t>(el.min - count, 0);
  std::int64_t above = el.max < 0 ? -1 : static_cast<std::int64_t>(el.max) - count;
  if (dispatch) {
    if (item.sub >= 0 && (el.min != 0 || el.max != -1)) {
      if (reach < 0) reach = longest_token_ + 1;
      below = std::min(below, reach + 1);
      if (above >= 0) above = std::min(above, reach + 1);
    }
    return {cls, item.sub, static_cast<std::int32_t>(below), static_cast<std::int32_t>(above)};
  }
  if (el.kind == ElemKind::ClassRepeat || !g_.nullable[static_cast<std::size_t>(el.a)]) {
    if (reach < 0) reach = longest_token_ + 1;
    below = std::min(below, reach + 1);
    if (above >= 0) above = std::min(above, reach + 1);
  }
  return {cls, static_cast<std::int32_t>(below), static_cast<std::int32_t>(above), item.sub2};
}

const TokenSet* TokenCache::stored(const Item& item, std::int64_t slot) const {
  const bool alike = alike_[static_cast<std::size_t>(item.pos)] >= 0;
  if (slot >= 0) {
    const auto* set = slots_[static_cast<std::size_t>(slot)].load(std::memory_order_acquire);
    if (set != nullptr || !alike) return set;
  }
  const TokenSet* set = nullptr;
  {
    std::lock_guard lock(extra_mutex_);
    auto it = extra_.find(key_of(item, -1));
    if (it != extra_.end()) set = it->second;
  }
  // The map's entries never change: the slot keeps it for the next lookup without a lock.
  if (set != nullptr && slot >= 0) slots_[static_cast<std::size_t>(slot)].store(set, std::memory_order_release);
  return set;
}

const TokenSet* TokenCache::peek(const Item& seen) const {
  const Item item = canonical(seen);
  const auto* found = stored(item, slot_of(item));
  return found == failed_marker() ? nullptr : found;
}

std::size_t TokenCache::bytes_of(const TokenSet* set) const {
  return sizeof(TokenSet) + set->accepted.capacity() * sizeof(std::uint32_t) +
         set->uncertain.capacity() * sizeof(set->uncertain[0]);
}

std::unique_ptr<TokenSet> TokenCache::make(const Item& item, EarleyParser& parser,
                                           std::vector<std::uint32_t>& known_words) const {
  const Item alone{item.pos, 0, item.sub, item.sub2};
  const auto p = static_cast<std::size_t>(item.pos);
  if (g_.seq[p].kind == ElemKind::Class && item.sub2 == 0 && g_.seq[p + 1].kind == ElemKind::ClassRepeat) {
    const auto scope = class_then_run_scope(g_, item, info_, text_words_);
    return make(std::span<const Item>(&alone, 1), parser, known_words, &scope);
  }
  return make(std::span<const Item>(&alone, 1), parser, known_words, nullptr);
}

std::unique_ptr<TokenSet> TokenCache::make(std::span<const Item> chain, EarleyParser& parser,
                                           std::vector<std::uint32_t>& known_words, const TokenSet* base) const {
  auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(chain.back().pos)]);
  try {
    return std::make_unique<TokenSet>(
        classify(parser, info_, chain, follow_[rule], known_, known_words, text_words_, base));
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    return nullptr;                  // the set size cap: this sub-state gets no entry
  }
}

std::unique_ptr<TokenSet> TokenCache::make_like(const Item& item, EarleyParser& parser,
                                                std::vector<std::uint32_t>& known_words, const TokenSet& like,
                                                const Item& from, std::int64_t kept) const {
  const Item alone{item.pos, 0, item.sub, item.sub2};
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(item.pos)]);
  // A counted class: the tokens whose run of the class reads differently at the two counts.
  // Such a token leaves the repetition inside its run, at a boundary the count allows, or
  // dies; where no byte there may follow the repetition it is refused without a parse (a
  // long run of letters near the maximum of a pattern's letters, before digits).
  // The same holds for a repetition of a rule with a character of a class as one of its
  // rounds (a string's characters): the run stops where another round may begin (a
  // backslash), and such a token is parsed unless the counts stand alike past the run.
  std::vector<Anew> anew;  // for a counted class
  Bytes rounds_on;
  std::uint64_t readings = 0;  // of the rest after the repetition
  ReadMemo memo;  // the automata's readings of those rests
  const auto run_class = item.sub2 == 0 && from.sub2 == 0 ? counted_class(el, rounds_on) : -1;
  if (run_class >= 0) {
    const auto& runs = class_runs_of(run_class);
    const auto after = bytes_after(g_, rule_first_, follow_, static_cast<std::size_t>(item.pos) + 1);
    // A reading that takes the rest whole accepts the token: no parse, no second walk.
    bool whole = false;
    auto rest_reads = [&](std::string_view rest) {
      ++readings;
      const auto reading = elements_reading(g_, static_cast<std::size_t>(item.pos) + 1, rest, &memo);
      whole = reading == RestReading::Whole;
      return reading != RestReading::Dead;
    };
    // Where the repetition may stop right here, the tokens that the elements after it take
    // whole from their start (their entry, when built: get builds an automaton's) are taken
    // whole: no walk at all.
    const auto next_pos = static_cast<std::int32_t>(item.pos) + 1;
    const TokenSet* next_set =
        item.sub >= el.min && (el.max < 0 || item.sub <= el.max) && g_.seq[static_cast<std::size_t>(next_pos)].kind != ElemKind::End
            ? peek(Item{next_pos, 0, 0, 0})
            : nullptr;
    const auto next_words = next_set != nullptr ? accepted_words(*next_set, text_words_) : std::vector<std::uint32_t>{};
    const auto& sorted = info_.SortedIds();
    const bool past_min = item.sub >= el.min;
    auto* exits = past_min && share_run_exits_.load(std::memory_order_relaxed) ? run_exits_of(item.pos) : nullptr;
    // A token reads alike at the two counts whatever its bytes when every run of as many
    // characters does (taken whole or not, open or not, going on in another round or not):
    // near a long bound most tokens are told so by their count of characters alone.
    // A run that stops where another round may begin reads alike only when both counts stand
    // on the same sides of the bounds after each further byte (as reads_alike reads it): per
    // number of characters, whether that holds up to the longest token.
    std::array<char, 257> sides_alike{};
    sides_alike[256] = 1;
    for (std::int64_t c = 255; c >= 0; --c) {
      bool same = sides_alike[static_cast<std::size_t>(c) + 1] != 0;
      for (auto k = c; same && k <= std::min<std::int64_t>(longest_token_, c == 255 ? longest_token_ : c); ++k) {
        same = (item.sub + k >= el.min) == (from.sub + k >= el.min) &&
               (el.max < 0 || (item.sub + k < el.max) == (from.sub + k < el.max));
      }
      sides_alike[static_cast<std::size_t>(c)] = static_cast<char>(same);
    }
    // Per number of characters: 1 when every run of as many that does not stop where another
    // round may begin reads alike, 2 when those that do read alike too.
    std::array<char, 256> alike_by_chars{};
    for (std::size_t c = 0; c <= ClassRun::kMaxRunChars; ++c) {
      bool all = true;
      for (int v = 0; v < 3 && all; ++v) {
        ClassRun r;
        r.complete = static_cast<std::uint8_t>(c);
        r.whole = v != 0;
        r.open = v == 2;
        all = reads_alike(r, el, item.sub, from.sub, rounds_on, longest_token_);
      }
      alike_by_chars[c] = static_cast<char>(!all ? 0 : sides_alike[c] != 0 ? 2 : 1);
    }
    auto decide = [&](std::size_t k) -> char {
      const auto& r = runs[k];
      const bool goes_on = !r.whole && r.stopped_between && rounds_on.test(r.stop);
      if (alike_by_chars[r.complete] > (goes_on ? 1 : 0)) return 0;
      const auto tok = info_.SortedToken(k);
      if (reads_alike(runs[k], el, item.sub, from.sub, rounds_on, static_cast<std::int64_t>(tok.size()))) return 0;
      if (const auto id = static_cast<std::size_t>(sorted[k]); next_set != nullptr && ((next_words[id >> 5] >> (id & 31)) & 1) != 0) {
        return kTaken;
      }
      // From the minimum on, what the run's boundaries tell is read once for every count.
      if (exits != nullptr && runs[k].complete <= ClassRun::kMaxRunChars) {
        const auto& run = runs[k];
        const bool cut = el.max >= 0 && item.sub + run.complete > el.max;
        const std::int64_t hi = cut ? el.max - item.sub : run.complete;
        const bool leaves = !cut && (run.whole || (run.stopped_between && rounds_on.test(run.stop) &&
                                                   (el.max < 0 || item.sub + run.complete < el.max)));
        const bool taken = run.whole && (el.max < 0 || item.sub + run.complete + (run.open ? 1 : 0) <= el.max);
        auto ex = RunExits::unpack((*exits)[k].load(std::memory_order_relaxed));
        if (!(leaves && taken) && !ex.tells(hi)) {
          read_run_exits(g_, tok, static_cast<std::size_t>(item.pos) + 1, after, hi, ex, readings, &memo);
          (*exits)[k].store(ex.pack(), std::memory_order_relaxed);
        }
        // A boundary whose rest is taken whole is one the repetition may leave at too.
        const bool leaves_here = leaves || static_cast<std::int64_t>(ex.leave) <= hi;
        const bool taken_here = taken || static_cast<std::int64_t>(ex.whole) <= hi;
        return !leaves_here ? kRefused : taken_here ? kTaken : kParse;
      }
      whole = false;
      return !leaves_only_before(runs[k], el, item.sub, tok, after, rounds_on, rest_reads) ? kRefused
             : whole || taken_after_run(g_, runs[k], el, item.sub, tok, static_cast<std::size_t>(item.pos) + 1,
                                        readings, &memo)
                 ? kTaken
                 : kParse;
    };
    // Only the tokens whose count of characters (and whether their run stops where another
    // round may begin) leaves them unlike are looked at: near a long bound, a few.
    const auto& order = run_order_of(run_class);
    auto looked_at = [&](std::size_t key) {
      const auto alike = alike_by_chars[key >> 1];
      return alike == 0 || (alike == 1 && (key & 1) != 0);
    };
    std::size_t looks = 0;
    for (std::size_t key = 0; key + 1 < order.start.size(); ++key) {
      if (looked_at(key)) looks += static_cast<std::size_t>(order.start[key + 1] - order.start[key]);
    }
    auto take = [&](std::size_t k) {
      if (const auto verdict = decide(k); verdict != 0) anew.push_back({static_cast<std::int32_t>(k), verdict});
    };
    if (looks * 4 > runs.size()) {
      // Most of them: in the sorted order, without sorting.
      for (std::size_t k = 0; k < runs.size(); ++k) take(k);
    } else {
      for (std::size_t key = 0; key + 1 < order.start.size(); ++key) {
        if (!looked_at(key)) continue;
        for (auto j = order.start[key]; j < order.start[key + 1]; ++j) take(static_cast<std::size_t>(order.tokens[static_cast<std::size_t>(j)]));
      }
      std::sort(anew.begin(), anew.end(), [](const Anew& x, const Anew& y) { return x.k < y.k; });
    }
  }
  rest_readings_.fetch_add(readings, std::memory_order_relaxed);
  try {
    return std::make_unique<TokenSet>(classify_like(parser, info_, std::span<const Item>(&alone, 1), follow_[rule],
                                                    known_, known_words, text_words_, like,
                                                    run_class >= 0 ? anew : longer_than(sorted_bytes_, kept), nullptr));
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    return nullptr;                  // the set size cap: this sub-state gets no entry
  }
}

std::unique_ptr<TokenSet> TokenCache::make_automaton(const Item& item, EarleyParser& parser,
                                                     std::vector<std::uint32_t>& known_words, NodeMarks& marks,
                                                     std::uint64_t& visits) const {
  const Item alone{item.pos, 0, item.sub, item.sub2};
  const auto p = static_cast<std::size_t>(item.pos);
  const auto rule = static_cast<std::size_t>(g_.pos_rule[p]);
  auto scope = automaton_scope(g_, alone, info_, bytes_after(g_, rule_first_, follow_, p + 1), text_words_, marks,
                               visits);
  vocabulary_passes_.fetch_add(1, std::memory_order_relaxed);
  // Nothing leaves the automaton: the walk decided every token.
  if (scope.uncertain.empty()) return std::make_unique<TokenSet>(std::move(scope));
  try {
    return std::make_unique<TokenSet>(classify(parser, info_, std::span<const Item>(&alone, 1), follow_[rule], known_,
                                               known_words, text_words_, &scope));
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    return nullptr;                  // the set size cap: this sub-state gets no entry
  }
}

std::unique_ptr<TokenSet> TokenCache::make_automaton_like(const Item& item, EarleyParser& parser,
                                                          std::vector<std::uint32_t>& known_words, const TokenSet& like,
                                                          std::int64_t kept, NodeMarks& marks,
                                                          std::uint64_t& visits) const {
  const Item alone{item.pos, 0, item.sub, item.sub2};
  const auto p = static_cast<std::size_t>(item.pos);
  const auto rule = static_cast<std::size_t>(g_.pos_rule[p]);
  // Token lengths are held up to 255 bytes (`sorted_bytes_`), and classify_like takes as
  // kept no more than 254: a token of 255 bytes or more is walked here, never passed.
  kept = std::min<std::int64_t>(kept, 254);
  // The walk decides the longer tokens where the automaton alone does; those it leaves
  // (they may leave the automaton) are parsed, the shorter ones keep their class in `like`.
  auto longer = automaton_scope(g_, alone, info_, bytes_after(g_, rule_first_, follow_, p + 1), text_words_, marks,
                                visits, &sorted_bytes_, kept);
  try {
    return std::make_unique<TokenSet>(classify_like(parser, info_, std::span<const Item>(&alone, 1), follow_[rule],
                                                    known_, known_words, text_words_, like,
                                                    longer_than(sorted_bytes_, kept), &longer));
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    return nullptr;                  // the set size cap: this sub-state gets no entry
  }
}

std::unique_ptr<TokenSet> TokenCache::make_counted(const Item& item, EarleyParser& parser,
                                                   std::vector<std::uint32_t>& known_words,
                                                   const CountedWalk& walk) const {
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  const auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(item.pos)]);
  try {
    return std::make_unique<TokenSet>(classify_counted(parser, info_, std::span<const Item>(&item, 1), follow_[rule], known_,
                                                       known_words, text_words_, walk, item.sub, el.min, el.max));
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    return nullptr;                  // the set size cap: this sub-state gets no entry
  }
}

bool TokenCache::counted_near_max(const Item& item) const {
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  return counted_outer_caller(g_, std::span<const Item>(&item, 1)) && item.sub <= el.max &&
         static_cast<std::int64_t>(el.max) - item.sub <= longest_token_;
}

std::pair<Item, std::int64_t> TokenCache::made_from(const Item& item) const {
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  // A bounded tag dispatch counts characters (sub2) in each state of its free text; a
  // token of n bytes holds at most n characters.
  const bool dispatch = el.kind == ElemKind::Dispatch && item.sub >= 0 && el.max >= 0;
  if ((item.sub2 != 0 && !dispatch) || item.sub < 0) return {item, 0};
  if (el.kind == ElemKind::Automaton) {
    const auto a = static_cast<std::size_t>(el.a);
    if (a >= node_like_.size() || node_like_[a].empty()) return {item, 0};
    auto [node, rounds] = node_like_[a][static_cast<std::size_t>(item.sub)];
    if (node < 0) return {item, 0};
    // Together after `rounds` refinements: the same tokens of at most rounds - 2 bytes.
    return {canonical({item.pos, 0, node, 0}), static_cast<std::int64_t>(rounds) - 2};
  }
  bool counted = dispatch || el.kind == ElemKind::ClassRepeat ||
                 (el.kind == ElemKind::Repeat && !g_.nullable[static_cast<std::size_t>(el.a)]);
  if (!counted || el.max < 0) return {item, 0};
  // The count far from the bounds on the same side of the minimum (whose entry the far
  // counts share), and the tokens on which the two agree: those of b bytes, when for
  // every k <= b both counts plus k are on the same sides of the minimum and the maximum.
  const std::int32_t count = dispatch ? item.sub2 : item.sub;
  const std::int32_t far = count < el.min ? 0 : el.min;
  const Item far_item = dispatch ? Item{item.pos, 0, item.sub, far} : Item{item.pos, 0, far, 0};
  if (far == count || canonical(far_item) != far_item) return {item, 0};
  std::int64_t kept = -1;
  for (std::int64_t k = 0; k <= longest_token_; ++k) {
    bool same = (count + k >= el.min) == (far + k >= el.min) && (count + k < el.max) == (far + k < el.max);
    if (!same) break;
    kept = k;
  }
  return {far_item, kept};
}

bool TokenCache::covered_by_closure(const Item& item) const {
  const auto& el = g_.seq[static_cast<std::size_t>(item.pos)];
  // A counted repetition at its maximum takes nothing more: it only leads on, like an exit.
  // (Looked up, the item at the end of a \u escape left every token uncertain, and its
  // chain up to a bounded string's count walked the vocabulary.)
  if ((el.kind == ElemKind::ClassRepeat || el.kind == ElemKind::Repeat) && item.sub2 == 0 && el.max >= 0 &&
      item.sub >= el.max) {
    return true;
  }
  if (el.kind != ElemKind::Automaton || item.sub2 != 0) return false;
  auto kind =
      g_.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)].kind;
  return kind == AutomatonNode::Kind::Fork || kind == AutomatonNode::Kind::Exit;
}

namespace {

// Classes of equivalent nodes of an automaton: nodes that scan the same byte or the same
// characters and lead to equivalent nodes accept the same texts, so their items take the
// same tokens. Partition refinement from (kind, label); fork nodes are seen through (the
// nodes a fork reaches without a byte). Per node its class, -1 for forks.
// Each round tells apart nodes whose texts differ one character further, and a token
// spans at most `rounds` - 1 characters: nodes left together after `rounds` rounds take
// the same tokens even when their texts differ further on (the copies of a counted
// repetition far from its bound), and a long chain costs `rounds` passes, not one per node.
// `like` gets, per node, the first node of the class it left last and the rounds the two
// stayed together (-1, 0 for nodes that never left the class of an earlier node): they
// take the same tokens of fewer bytes than those rounds, less two.
struct NodeClasses {
  std::vector<std::int32_t> cls;
  std::vector<std::pair<std::int32_t, std::int32_t>> like;
};
NodeClasses equivalent_nodes(const FlatGrammar& g, const AutomatonTable& t, std::int64_t rounds) {
  const auto& nodes = t.nodes;
  auto n = nodes.size();
  // The non-fork nodes reached from each node without a byte, sorted.
  std::vector<std::vector<std::int32_t>> reach(n);
  std::vector<std::uint32_t> seen(n, 0);
  std::uint32_t mark = 0;
  auto closure = [&](std::int32_t from) {
    std::vector<std::int32_t> out, stack;
    ++mark;
    if (from >= 0) stack.push_back(from);
    while (!stack.empty()) {
      auto v = static_cast<std::size_t>(stack.back());
      stack.pop_back();
      CompileBudget::check_current();
      if (seen[v] == mark) continue;
      seen[v] = mark;
      const auto& node = nodes[v];
      if (node.kind != AutomatonNode::Kind::Fork) {
        out.push_back(static_cast<std::int32_t>(v));
        continue;
      }
      if (node.alt >= 0) stack.push_back(node.alt);
      if (node.next >= 0) stack.push_back(node.next);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (std::size_t v = 0; v < n; ++v) {
    CompileBudget::check_current();
    if (nodes[v].kind == AutomatonNode::Kind::Byte || nodes[v].kind == AutomatonNode::Kind::Class) {
      reach[v] = closure(nodes[v].next);
    }
  }
  // The nodes that reach each node so: a node's class can change only when one of those it
  // reaches changed class in the round before.
  std::vector<std::vector<std::int32_t>> reached_from(n);
  for (std::size_t v = 0; v < n; ++v) {
    for (auto w : reach[v]) {
      CompileBudget::check_current();
      reached_from[static_cast<std::size_t>(w)].push_back(static_cast<std::int32_t>(v));
    }
  }
  std::vector<std::int32_t> cls(n, -1);
  std::vector<std::set<std::int32_t>> members;  // per class
  {
    std::map<std::vector<std::int64_t>, std::int32_t> label;
    for (std::size_t v = 0; v < n; ++v) {
      const auto& node = nodes[v];
      if (node.kind == AutomatonNode::Kind::Fork) continue;
      std::vector<std::int64_t> key{static_cast<std::int64_t>(node.kind)};
      if (node.kind == AutomatonNode::Kind::Byte) key.push_back(node.a);
      if (node.kind == AutomatonNode::Kind::Class) {
        for (const auto& r : g.classes[static_cast<std::size_t>(node.a)]) {
          key.push_back(r.lo);
          key.push_back(r.hi);
        }
      }
      cls[v] = label.emplace(std::move(key), static_cast<std::int32_t>(label.size())).first->second;
      if (static_cast<std::size_t>(cls[v]) == members.size()) members.emplace_back();
      members[static_cast<std::size_t>(cls[v])].insert(static_cast<std::int32_t>(v));
    }
  }
  // Per class, what `like` says of each of its nodes: every node of a class left the class
  // of the same first node last, in the same round.
  std::vector<std::pair<std::int32_t, std::int32_t>> stamp(members.size(), {-1, 0});
  // Partition refinement: each round splits every class by the classes its nodes reach.
  // Only the nodes that reach a node moved to a new class in the round before are read
  // again (the others read as before, alike with their class), and the largest part of a
  // class that splits keeps its number, the others move: a node moves a few times in all.
  // A chain's class splits a node at a time, and reading every node every round cost a
  // compile of forty bounded email addresses 9 s.
  std::vector<std::int32_t> touched;
  for (std::size_t v = 0; v < n; ++v) {
    if (cls[v] >= 0) touched.push_back(static_cast<std::int32_t>(v));
  }
  std::vector<std::int32_t> group_of(n, -1);  // per touched node: its group in its class
  std::vector<char> listed(n, 0);
  std::vector<std::int32_t> moved;
  for (std::int32_t done = 0; done < rounds && !touched.empty(); ++done) {
    // The touched nodes by class, then by the classes they reach.
    std::map<std::int32_t, std::map<std::vector<std::int32_t>, std::vector<std::int32_t>>> groups;
    for (auto v : touched) {
      CompileBudget::check_current();
      std::vector<std::int32_t> targets;
      for (auto w : reach[static_cast<std::size_t>(v)]) targets.push_back(cls[static_cast<std::size_t>(w)]);
      std::sort(targets.begin(), targets.end());
      targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      groups[cls[static_cast<std::size_t>(v)]][std::move(targets)].push_back(v);
    }
    moved.clear();
    for (auto& [c, by_key] : groups) {
      const auto ci = static_cast<std::size_t>(c);
      // The parts: each group of touched nodes, and the untouched nodes (implied).
      std::vector<std::vector<std::int32_t>*> parts;
      std::size_t touched_here = 0;
      for (auto& [key, part] : by_key) {
        for (auto v : part) group_of[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(parts.size());
        touched_here += part.size();
        parts.push_back(&part);
      }
      const auto untouched = members[ci].size() - touched_here;
      if (parts.size() + (untouched > 0 ? 1 : 0) >= 2) {
        const auto was = *members[ci].begin();
        // The part that holds `was`: a group's number, or -1 for the untouched nodes.
        const auto was_part = group_of[static_cast<std::size_t>(was)];
        // The largest part keeps the number (the untouched nodes among equals).
        std::int32_t keeper = -1;
        std::size_t most = untouched;
        for (std::size_t k = 0; k < parts.size(); ++k) {
          if (parts[k]->size() > most) {
            most = parts[k]->size();
            keeper = static_cast<std::int32_t>(k);
          }
        }
        std::vector<std::int32_t> rest;  // the untouched nodes, when they move
        if (keeper >= 0 && untouched > 0) {
          for (auto v : members[ci]) {
            CompileBudget::check_current();
            if (group_of[static_cast<std::size_t>(v)] < 0) rest.push_back(v);
          }
        }
        const auto before = stamp[ci];
        auto move_out = [&](const std::vector<std::int32_t>& part, bool holds_was) {
          const auto id = static_cast<std::int32_t>(members.size());
          members.emplace_back();
          stamp.push_back(holds_was ? before : std::pair{was, done});
          for (auto v : part) {
            CompileBudget::check_current();
            members[ci].erase(v);
            members.back().insert(v);
            cls[static_cast<std::size_t>(v)] = id;
            moved.push_back(v);
          }
        };
        for (std::size_t k = 0; k < parts.size(); ++k) {
          if (static_cast<std::int32_t>(k) != keeper) move_out(*parts[k], was_part == static_cast<std::int32_t>(k));
        }
        if (keeper >= 0 && untouched > 0) move_out(rest, was_part < 0);
        if (was_part != keeper) stamp[ci] = {was, done};
      }
      for (auto* part : parts) {
        for (auto v : *part) group_of[static_cast<std::size_t>(v)] = -1;
      }
    }
    touched.clear();
    for (auto w : moved) {
      for (auto v : reached_from[static_cast<std::size_t>(w)]) {
        CompileBudget::check_current();
        if (listed[static_cast<std::size_t>(v)] == 0) {
          listed[static_cast<std::size_t>(v)] = 1;
          touched.push_back(v);
        }
      }
    }
    for (auto v : touched) listed[static_cast<std::size_t>(v)] = 0;
  }
  std::vector<std::pair<std::int32_t, std::int32_t>> like(n, {-1, 0});
  for (std::size_t v = 0; v < n; ++v) {
    if (cls[v] >= 0) like[v] = stamp[static_cast<std::size_t>(cls[v])];
  }
  return {std::move(cls), std::move(like)};
}

}  // namespace

void TokenCache::find_alike_nodes() {
  if (alike_nodes_found_) return;
  alike_nodes_found_ = true;
  node_rep_.assign(g_.automata.size(), {});
  node_like_.assign(g_.automata.size(), {});
  std::vector<char> done(g_.automata.size(), 0);
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    CompileBudget::check_current();
    const auto& el = g_.seq[p];
    if (el.kind != ElemKind::Automaton || done[static_cast<std::size_t>(el.a)] != 0) continue;
    done[static_cast<std::size_t>(el.a)] = 1;
    const auto& t = g_.automata[static_cast<std::size_t>(el.a)];
    if (t.minimal) continue;
    auto& rep = node_rep_[static_cast<std::size_t>(el.a)];
    // A token of n bytes spans at most n characters; one round more tells the end apart.
    auto [cls, like] = equivalent_nodes(g_, t, longest_token_ + 2);
    std::map<std::int32_t, std::int32_t> first_of;
    rep.resize(t.nodes.size());
    auto& agree = node_like_[static_cast<std::size_t>(el.a)];
    agree.resize(t.nodes.size());
    for (std::size_t n = 0; n < t.nodes.size(); ++n) agree[n] = {like[n].first, like[n].second};
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
      rep[n] = cls[n] < 0 ? static_cast<std::int32_t>(n)
                          : first_of.emplace(cls[n], static_cast<std::int32_t>(n)).first->second;
    }
  }
  // The entries precompute_automata builds then, charged at the work of an entry: each is a
  // walk of the vocabulary, so a grammar of many long automata (forty email addresses with
  // length bounds) is refused by the compile's work cap here rather than after seconds of
  // builds at the memory cap.
  CompileBudget::charge_current(automaton_items().size() * kWorkPerAutomatonEntry);
}

std::vector<Item> TokenCache::automaton_items(bool past) const {
  // Every node that scans shares the entry of the first node of its class (canonical); the
  // entries made from an earlier node's are all built, the others up to kMaxPrecomputed.
  // `past`: of those others after the first kMaxPrecomputed, the kMaxPrecomputedPast whose
  // walks read most tokens, by the tokens that start with a byte the node takes. In position
  // order, the nodes of a long enum (a few hundred reads each) used them up and left a
  // pattern's wide class after them to a fill: a walk of the vocabulary, 9 ms.
  std::vector<Item> items;
  std::vector<std::pair<std::size_t, Item>> later;
  std::array<std::size_t, 256> starting{};
  std::map<std::int32_t, std::size_t> class_reads;
  if (past) {
    for (std::size_t i = 0; i < info_.SortedIds().size(); ++i) {
      const auto tok = info_.SortedToken(i);
      if (!tok.empty()) ++starting[static_cast<unsigned char>(tok[0])];
    }
  }
  auto reads = [&](const AutomatonNode& node) -> std::size_t {
    if (node.kind == AutomatonNode::Kind::Byte)
      return starting[static_cast<std::size_t>(node.a & 0xFF)];
    auto [at, fresh] = class_reads.try_emplace(node.a, 0);
    if (fresh) {
      const auto lead = class_lead_bytes(g_.classes[static_cast<std::size_t>(node.a)]);
      for (std::size_t b = 0; b < 256; ++b) at->second += lead.test(b) ? starting[b] : 0;
    }
    return at->second;
  };
  std::size_t full = 0;
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    CompileBudget::check_current();
    const auto& el = g_.seq[p];
    if (el.kind != ElemKind::Automaton) continue;
    const auto& t = g_.automata[static_cast<std::size_t>(el.a)];
    const auto& rep = node_rep_[static_cast<std::size_t>(el.a)];
    for (std::size_t n = 0; n < t.nodes.size(); ++n) {
      auto kind = t.nodes[n].kind;
      if (kind != AutomatonNode::Kind::Byte && kind != AutomatonNode::Kind::Class) continue;
      if (!rep.empty() && rep[n] != static_cast<std::int32_t>(n)) continue;  // shares an entry
      Item item{static_cast<std::int32_t>(p), 0, static_cast<std::int32_t>(n), 0};
      // Entries made from an earlier node's cost a fraction of a walk: all of them are
      // built, the others up to kMaxPrecomputed.
      if (made_from(item).second >= 2) {
        if (!past) items.push_back(item);
      } else {
        if (full < kMaxPrecomputed && !past) items.push_back(item);
        if (full >= kMaxPrecomputed && past) later.emplace_back(reads(t.nodes[n]), item);
        ++full;
      }
    }
  }
  if (later.size() > kMaxPrecomputedPast) {
    std::stable_sort(later.begin(), later.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    later.resize(kMaxPrecomputedPast);
  }
  for (const auto& [n, item] : later) items.push_back(item);
  return items;
}

void TokenCache::precompute_automata(int threads) {
  find_alike_nodes();
  const auto items = automaton_items();
  if (items.empty()) return;
  share_work(items.size(), threads, [&](auto next) {
    Scratch scratch;
    for (std::size_t j; (j = next()) < items.size();) get(items[j], scratch);
  });
}

void TokenCache::precompute_automata_past(int threads) {
  const auto items = automaton_items(true);
  if (items.empty()) return;
  share_work(items.size(), threads, [&](auto next) {
    // After the verdict: what these leave for want of room the fills build, and a costly
    // one refuses nothing.
    Scratch scratch;
    scratch.ahead = true;
    scratch.timed = true;
    for (std::size_t j; (j = next()) < items.size();) {
      if (built_bytes_.load(std::memory_order_relaxed) >= max_lazy_bytes_) return;
      get(items[j], scratch);
    }
  });
}

std::uint64_t TokenCache::precompute_sure(int threads, std::uint64_t sure, std::uint64_t finish,
                                          std::uint64_t fill_builds) {
  // By counts alone: the chunks start while the work is within the share (read between
  // chunks, sized by what is left); only a costly build (the compile refuses the grammar) or
  // the memory kept for the fills stops them.
  auto by_count = [this](std::uint64_t share) {
    const auto from = work();
    return Pace{[this, from, share] { return work() - from < share; },
                [this] {
                  return costly_build() < 0 &&
                         built_bytes_.load(std::memory_order_relaxed) < max_lazy_bytes_ / 4 * 3;
                },
                false, [this, from, share] { return share - std::min(share, work() - from); }};
  };
  const auto work_before = work();
  const auto built_before = num_built();
  costly_steps_ = fill_builds / 2;
  costly_builds_.store(0, std::memory_order_relaxed);
  precompute_positions(threads, by_count(sure));
  costly_steps_ = 0;
  // Then the entries it left and their entries in context, within a count of their own: a
  // fill builds entries within an allowance far below what one may cost (a chain of callers
  // where the item's rule may end before almost any token: millions of steps), gives up a
  // chain past it and parses the tokens the chain would decide, past its step cap. Only where
  // the share's entries cost more each than that allowance, on average, or enough of them
  // more than half of it that a fill may meet two: the tens of thousands of entries of a long
  // tool list cost a few thousand steps each, which its fills build, but the tail of a tag's
  // begin before free text was hundreds of entries of ~57 k steps each.
  const auto entries = std::max<std::uint64_t>(num_built() - built_before, 1);
  const bool costly_on_average = work() - work_before > fill_builds * entries;
  const auto costly = costly_builds_.load(std::memory_order_relaxed);
  const bool costly_often = costly >= 2 && costly * kCostlyShare >= entries;
  if (finish == 0 || (fill_builds != 0 && !costly_on_average && !costly_often)) return 0;
  // Its own chains too: the share spent the cap on its first level of callers, and the chains
  // a fill gives up were left to no one.
  contexts_built_ = 0;
  precompute_positions(threads, by_count(finish));
  return finish;
}

void TokenCache::precompute_ahead(int threads, std::uint64_t allowance,
                                  std::chrono::milliseconds slice) {
  // The slice (by the clock of the compile budget, when there is one) bounds the wait on a
  // machine too busy to spend the allowance, and half the compile cap is left to the rest.
  const auto* budget = CompileBudget::current();
  const auto started = budget != nullptr ? budget->elapsed_ms() : 0;
  auto in_slice = [budget, started, slice] {
    return slice.count() > 0 &&
           (budget == nullptr || budget->elapsed_ms() - started < slice.count());
  };
  const auto from = work();
  const Pace pace{
      [this, from, allowance, in_slice] { return work() - from < allowance && in_slice(); },
      [this, budget, in_slice] {
        return built_bytes_.load(std::memory_order_relaxed) < max_lazy_bytes_ / 4 * 3 &&
               (budget == nullptr || !budget->used_more_than(0.5)) && in_slice();
      },
      true, [this, from, allowance] { return allowance - std::min(allowance, work() - from); }};
  precompute_positions(threads, pace);
}

void TokenCache::precompute_positions(int threads, const Pace& pace) {
  // Nothing to build (no share, or a time slice of 0): the listing below is a pass over every
  // sub-state and a look-up of each, a sixth of a 2,000-tool list's compile, done for nothing.
  if (!pace.within()) return;
  // The sub-states that fills look up in the table, each once: counts that share an entry
  // through their canonical one, automaton nodes by precompute_automata.
  std::vector<Item> items;
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    CompileBudget::check_current();
    const auto& el = g_.seq[p];
    if (el.kind == ElemKind::End || el.kind == ElemKind::Automaton) continue;
    if (reachable_[static_cast<std::size_t>(g_.pos_rule[p])] == 0) continue;  // no parse meets it
    // A call that opens an alternative is predicted in the set it stands in, so no fill looks
    // it up (fills cover a set by the items begun before it, or by those that scan), but the
    // root's, which cover the start set: a chain of 2,000 rules that each call the next took
    // a walk of the vocabulary per rule through the rules after it, and the share was spent
    // before the entries fills need.
    if (el.kind == ElemKind::Ref && (p == 0 || g_.seq[p - 1].kind == ElemKind::End) &&
        g_.pos_rule[p] != g_.root)
      continue;
    for (std::int32_t s = 0; s < count_[p]; ++s) {
      auto sub =
          running_base_[p] != kNone && s >= running_base_[p] ? -1 - (s - running_base_[p]) : s;
      Item item{static_cast<std::int32_t>(p), 0, sub, 0};
      // Bounded free text holds a character at least in a later state of its automaton, so
      // it never meets those at count 0: each was a pass over the vocabulary per state and
      // bound of a tool list's values, which used up the slice.
      if (sub > 0 && free_text_alone(item)) continue;
      if (canonical(item) == item) items.push_back(item);
    }
  }
  // Then the counts beyond the table within reach of a bound, most made from a far one
  // (see the decisions); the nearest to the bound cost most, since most tokens reach it.
  // So are the character counts of a bounded tag dispatch in its start state, where its
  // free text stands between excluded strings (a raw string value of an XML tool call).
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    const auto& el = g_.seq[p];
    const bool dispatch = el.kind == ElemKind::Dispatch && el.max >= 0;
    if (el.kind != ElemKind::ClassRepeat && el.kind != ElemKind::Repeat && !dispatch) continue;
    if (reachable_[static_cast<std::size_t>(g_.pos_rule[p])] == 0) continue;
    const std::int64_t table = dispatch ? 1 : count_[p];
    for (auto bound : {el.max, el.min}) {
      for (std::int64_t c = bound; c >= std::max<std::int64_t>(table, bound - longest_token_ - 1); --c) {
        CompileBudget::check_current();
        auto n = static_cast<std::int32_t>(c);
        Item item = dispatch ? Item{static_cast<std::int32_t>(p), 0, 0, n} : Item{static_cast<std::int32_t>(p), 0, n, 0};
        if (canonical(item) == item) items.push_back(item);
      }
    }
  }
  // Bounded free text first (the raw string values of XML tool calls with a length bound,
  // their closer's states and counts near their bounds): each of those shared entries is met
  // by the first fill inside any such value, and a tool list's thousands of positions used
  // up the slice before them.
  const auto free_end = std::stable_partition(
      items.begin(), items.end(), [&](const Item& item) { return free_text_alone(item); });
  // The automaton states of bounded free text first, a pass over the vocabulary each that
  // every count of the state then reads: the first fill inside a raw value past a byte of
  // its closer met a later state, and walked the vocabulary per count there.
  std::vector<std::pair<std::int32_t, std::int32_t>> states;
  std::vector<char> seen_dispatch(g_.dispatches.size(), 0);
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    const Item item{static_cast<std::int32_t>(p), 0, 0, 0};
    if (reachable_[static_cast<std::size_t>(g_.pos_rule[p])] == 0 || !free_text_alone(item)) continue;
    const auto a = g_.seq[p].a;
    if (seen_dispatch[static_cast<std::size_t>(a)] != 0) continue;
    seen_dispatch[static_cast<std::size_t>(a)] = 1;
    const auto& d = g_.dispatches[static_cast<std::size_t>(a)];
    for (std::size_t st = 0; st < d.next.size(); ++st) {
      if (!d.dead[st]) states.emplace_back(a, static_cast<std::int32_t>(st));
    }
  }
  // Their own quarter of the lazy entries' bytes at most, whatever else was built first (the
  // entries of automata); the states left are met by the fills.
  {
    std::lock_guard lock(extra_mutex_);
    std::erase_if(states, [&](const auto& st) { return dead_at_.count(st) != 0; });
  }
  auto room = [&] { return dead_at_bytes_.load(std::memory_order_relaxed) < max_lazy_bytes_ / 4; };
  in_chunks(states.size(), threads,
            {[&] { return pace.within() && room(); }, pace.in_time, pace.timed, pace.left},
            [&](std::size_t j, Scratch&) { dead_at_of(states[j].first, states[j].second); });
  // The entries of the bounded free text first, with their entries in context (a raw
  // value near its bound between blanks and its closer: every fill there looks them up),
  // then the rest of the grammar's the same way.
  build_with_contexts(
      std::span<const Item>(items.data(), static_cast<std::size_t>(free_end - items.begin())),
      threads, pace);
  build_with_contexts(
      std::span<const Item>(items).subspan(static_cast<std::size_t>(free_end - items.begin())),
      threads, pace);
}

void TokenCache::in_chunks(
    std::size_t count, int threads, const Pace& pace,
    const std::function<void(std::size_t, Scratch&)>& build, std::size_t widest,
    const std::function<std::uint64_t(std::size_t, EarleyParser&)>& weigh) const {
  // At most kMostChunks chunks: each waits for its slowest thread, which on a busy machine
  // cost more than the entries.
  const auto most =
      std::min(widest, std::max(kPrecomputeChunk, (count + kMostChunks - 1) / kMostChunks));
  // A count is read only between chunks, so under one a chunk is sized by the work left and
  // what the entries before cost each: a sixteenth of a 10,000-rule chain's positions, a few
  // million steps each, took 26 times the sure share in one chunk.
  // Entries that grow costlier further on are paced by the last chunk's.
  // Where the entries weigh differently (the items their start set holds), the cost is learnt
  // per unit of weight and each entry is priced by its own: 5,000 cheap literal rules before
  // a long unit chain taught a price per entry that let one chunk of the chain take 7.7 G
  // steps against a share of 67 M.
  auto chunk = pace.left ? std::min(most, kFirstChunk) : most;
  std::uint64_t spent = 0;
  std::uint64_t last = 0;
  std::size_t done = 0;
  std::size_t size = 0;
  double spent_weight = 0;
  double last_weight = 0;
  std::vector<std::uint64_t> weights;
  std::unique_ptr<EarleyParser> trial;
  auto weight_of = [&](std::size_t j) -> std::uint64_t {
    if (!weigh) return 1;
    if (weights.empty()) weights.assign(count, 0);
    if (weights[j] == 0) {
      if (!trial)
        trial = std::make_unique<EarleyParser>(g_, max_set_items_, EarleyParser::StartLater{});
      const auto before = trial->steps();
      weights[j] = std::max<std::uint64_t>(1, weigh(j, *trial));
      // The trial is work of the build ahead like the entries it prices.
      add_work(trial->steps() - before);
    }
    return weights[j];
  };
  for (std::size_t begin = 0; begin < count && pace.within() && pace.in_time();) {
    if (pace.left && weigh) {
      // Before any entry is built, each unit of weight is priced at a walk of the first bytes.
      const double each = done == 0 ? double{kStepsPerWeight}
                                    : std::max({1.0, static_cast<double>(spent) / spent_weight,
                                                static_cast<double>(last) / last_weight});
      const auto left = static_cast<double>(pace.left());
      const auto widest_now =
          std::min(count - begin, done == 0 ? chunk : std::min(most, 2 * chunk));
      double priced = 0;
      std::size_t fits = 0;
      while (fits < widest_now) {
        const double cost = each * static_cast<double>(weight_of(begin + fits));
        if (fits > 0 && priced + cost > left) break;
        priced += cost;
        ++fits;
      }
      chunk = fits;
    } else if (pace.left && done > 0) {
      const auto each = std::max<std::uint64_t>({1, spent / done, last / size});
      const auto fits = pace.left() / each + 1;
      chunk = static_cast<std::size_t>(std::min<std::uint64_t>(fits, std::min(most, 2 * chunk)));
    }
    size = std::min(chunk, count - begin);
    double weight = 0;
    if (weigh) {
      for (std::size_t j = begin; j < begin + size; ++j)
        weight += static_cast<double>(weight_of(j));
    }
    const auto before = work();
    share_work(size, threads, [&](auto next) {
      Scratch scratch;
      scratch.ahead = true;
      scratch.timed = pace.timed;
      for (std::size_t j; pace.in_time() && (j = next()) < size;) build(begin + j, scratch);
    });
    last = work() - before;
    last_weight = std::max(weight, 1.0);
    spent += last;
    spent_weight += last_weight;
    done += size;
    begin += size;
  }
}

void TokenCache::build_with_contexts(std::span<const Item> items, int threads,
                                     const Pace& pace) const {
  // Only the entries not built yet: those built before cost nothing, and chunks sized by them
  // passed a count by a chunk of costly ones.
  std::vector<std::size_t> todo;
  for (std::size_t j = 0; j < items.size(); ++j) {
    if (peek(items[j]) == nullptr) todo.push_back(j);
  }
  in_chunks(
      todo.size(), threads, pace,
      [&](std::size_t j, Scratch& scratch) { get(items[todo[j]], scratch); }, ~std::size_t{0},
      [&](std::size_t j, EarleyParser& parser) {
        const auto& item = items[todo[j]];
        const Item alone{item.pos, 0, item.sub, item.sub2};
        return start_weight(std::span<const Item>(&alone, 1), parser);
      });
  // The share counts its chains against the cap, the finish against one of its own
  // (precompute_sure), and the part after the verdict goes on with the count it finds.
  auto& built = contexts_built_;
  // Then the entries in context that fills would look for: from each entry that leaves
  // too many tokens uncertain, over the callers the grammar has, a level at a time.
  struct Pending {
    std::vector<Item> chain;
    const TokenSet* own;   // the entry of the chain's item
    const TokenSet* base;  // the chain's entry
  };
  std::vector<Pending> level;
  for (const auto& item : items) {
    const auto* set = peek(item);
    if (set != nullptr && set->num_uncertain > kContextAbove && !covered_by_closure(item)) {
      level.push_back({{item}, set, set});
    }
  }
  while (!level.empty() && pace.within() && pace.in_time() && built < kMaxPrecomputedContexts) {
    std::vector<Pending> chains;
    for (const auto& [chain, own, base] : level) {
      const auto before = chains.size();
      for_each_caller(chain, own->longest_uncertain + 1, [&, own = own, base = base](std::vector<Item> longer) {
        chains.push_back({std::move(longer), own, base});
      });
      add_work((chains.size() - before) * kKeyWork);
      if (!pace.within()) break;
    }
    // Chains whose callers count far from their bounds first: every text through a caller
    // meets them, and the chains near a bound are made from them by the fills. Among
    // those, the chains whose item leaves most tokens uncertain, which a fill would take
    // longest to build (the hex digits of a \u escape inside a string: thousands), but
    // last those whose item leaves most of the vocabulary uncertain: each costs a walk of
    // it through the parser, and they used up the slice before the escapes.
    auto is_far = [&](const Pending& p) {
      return std::all_of(p.chain.begin() + 1, p.chain.end(), [&](const Item& caller) { return far_count(caller); });
    };
    auto rank = [&](const Pending& p) {
      const bool walk = p.own->num_uncertain * 2 > text_tokens_;
      return std::make_tuple(!is_far(p), walk, walk ? 0 : -static_cast<std::int64_t>(p.own->num_uncertain));
    };
    // Each chain ranked once: ranked in the comparisons, a tool list's chains read their
    // callers' counts again at every one.
    {
      std::vector<std::pair<decltype(rank(chains[0])), std::size_t>> order;
      order.reserve(chains.size());
      for (std::size_t j = 0; j < chains.size(); ++j) order.emplace_back(rank(chains[j]), j);
      std::stable_sort(order.begin(), order.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<Pending> sorted;
      sorted.reserve(chains.size());
      for (const auto& [r, j] : order) sorted.push_back(std::move(chains[j]));
      chains.swap(sorted);
    }
    // Chains alike by their keys have one entry: each is built once, in the rank of the
    // first, and the cap counts entries, not the callers that share them (a schema's
    // strings, every one a caller of the escape's rule, or the values of a tool list once
    // spent it on copies and left the escapes to the fills).
    // Chains an earlier part of the precompute built are read again, not counted again.
    // The keys go to a hashed set (equal hashes compare the keys whole), each made in
    // buffers kept across the chains: a tool list's thousands of chains each made a key and
    // an ordered set compared it with a dozen others, 40 % of its compile, counted by nothing.
    // What remains is counted as the build's work, and the keys stop once it is spent.
    std::vector<const TokenSet*> sets;
    std::vector<std::size_t> fresh;
    {
      std::unordered_set<std::vector<std::int32_t>, KeyWordsHash> seen;
      std::vector<Item> shared;
      std::vector<std::int32_t> key, spare;
      std::size_t kept = 0;
      std::uint64_t keyed = 0;
      for (std::size_t j = 0; j < chains.size(); ++j) {
        if (keyed >= kKeyWorkPerLook) {
          add_work(keyed);
          keyed = 0;
          if (!pace.within()) break;
        }
        bool free_text = false;
        chain_key(chains[j].chain, chains[j].own->longest_uncertain + 1, shared, free_text, key,
                  spare);
        keyed += kKeyWork + key.size() / kKeyWordsPerWork;
        if (!seen.insert(key).second) continue;
        const TokenSet* there = nullptr;
        {
          std::lock_guard lock(extra_mutex_);
          auto it = in_context_.find(key);
          if (it != in_context_.end()) there = it->second;
        }
        if (there == nullptr) {
          if (built == kMaxPrecomputedContexts) continue;
          ++built;
          fresh.push_back(kept);
        }
        sets.push_back(there == failed_marker() ? nullptr : there);
        if (kept != j) chains[kept] = std::move(chains[j]);
        ++kept;
      }
      add_work(keyed);
      chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(kept), chains.end());
    }
    // kFirstChunk chains at a time: what the chains before cost tells little of the next
    // (ranked as they are, cheap ones come first; chains that classify most of the vocabulary
    // again cost from a thousand steps to thirteen million), and they are few.
    in_chunks(
        fresh.size(), threads, pace,
        [&](std::size_t j, Scratch& scratch) {
          const auto& p = chains[fresh[j]];
          sets[fresh[j]] = get_in_context(p.chain, p.own, p.base, scratch);
        },
        kFirstChunk,
        [&](std::size_t j, EarleyParser& parser) {
          return start_weight(chains[fresh[j]].chain, parser);
        });
    level.clear();
    for (std::size_t j = 0; j < chains.size(); ++j) {
      if (sets[j] != nullptr && worth_a_caller_more(sets[j]->num_uncertain, chains[j].base->num_uncertain)) {
        level.push_back({std::move(chains[j].chain), chains[j].own, sets[j]});
      }
    }
  }
}

std::uint64_t TokenCache::start_weight(std::span<const Item> chain, EarleyParser& parser) const {
  const auto before = parser.steps();
  try {
    parser.reset_to(chain);
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
  }
  return parser.steps() - before;
}

template <typename Key>
bool TokenCache::claim_build(std::set<Key>& building, const Key& key, const std::function<bool()>& ready) const {
  std::unique_lock lock(build_mutex_);
  for (;;) {
    if (ready()) return false;
    if (building.insert(key).second) return true;
    if (observer_) observer_(BuildEvent::Wait);
    build_done_.wait(lock);
  }
}

template <typename Key>
void TokenCache::release_build(std::set<Key>& building, const Key& key) const {
  {
    std::lock_guard lock(build_mutex_);
    building.erase(key);
  }
  build_done_.notify_all();
}

bool TokenCache::worth_a_caller_more(std::size_t uncertain, std::size_t before) {
  return uncertain > kContextAbove && uncertain * 2 <= before;
}

void TokenCache::for_each_caller(const std::vector<Item>& chain, std::int64_t reach,
                                 const std::function<void(std::vector<Item>)>& take) const {
  // Ref callers whose rule ends right after them change nothing: go on through them, as
  // the fills do.
  std::vector<std::vector<Item>> stack{chain};
  while (!stack.empty()) {
    auto inner = std::move(stack.back());
    stack.pop_back();
    if (inner.size() > kMaxCallers) continue;
    auto rule = g_.pos_rule[static_cast<std::size_t>(inner.back().pos)];
    if (rule == g_.root) continue;
    for (auto q : callers_[static_cast<std::size_t>(rule)]) {
      const auto& el = g_.seq[static_cast<std::size_t>(q)];
      std::vector<std::int32_t> subs{0};
      if (el.kind == ElemKind::Repeat) {
        subs.clear();
        // Counts strictly between 0 and the minimum are made from those two by the fills
        // that meet them (bounds_around), for a few hundred steps each.
        const bool between = !g_.nullable[static_cast<std::size_t>(el.a)] &&
                             (el.max < 0 || static_cast<std::int64_t>(el.max) - el.min > reach);
        // canonical keeps the counts in order, so its repeats come one after another.
        auto last = std::min(el.max >= 0 ? el.max - 1 : el.min, kMaxCachedCounts - 1);
        for (std::int32_t c = 0; c <= last; ++c) {
          if (between && c > 0 && c < el.min) continue;
          auto sub = canonical({q, 0, c, 0}, reach).sub;
          if (subs.empty() || subs.back() != sub) subs.push_back(sub);
        }
        // The minimum itself, which those are made from, also past the table.
        auto at_min = canonical({q, 0, el.min, 0}, reach).sub;
        if (between && std::find(subs.begin(), subs.end(), at_min) == subs.end()) subs.push_back(at_min);
      }
      for (auto sub : subs) {
        auto longer = inner;
        longer.push_back({q, 0, sub, 0});
        if (passes_through(longer.back()) && longer.size() <= kMaxCallers) {
          stack.push_back(std::move(longer));
        } else {
          take(std::move(longer));
        }
      }
    }
  }
}

bool TokenCache::far_count(const Item& caller) const {
  const auto& el = g_.seq[static_cast<std::size_t>(caller.pos)];
  if (el.kind != ElemKind::Repeat) return true;
  return caller.sub == 0 || caller.sub == el.min;
}

bool TokenCache::passes_through(const Item& caller) const {
  auto p = static_cast<std::size_t>(caller.pos);
  return g_.seq[p].kind == ElemKind::Ref && g_.seq[p + 1].kind == ElemKind::End;
}

void TokenCache::note_costly_build(std::int32_t pos) const {
  auto seen = costly_build_.load(std::memory_order_relaxed);
  while ((seen < 0 || pos < seen) && !costly_build_.compare_exchange_weak(seen, pos, std::memory_order_relaxed)) {
  }
}

std::size_t TokenCache::overflow_entries() const {
  std::lock_guard lock(overflow_mutex_);
  return overflow_.size();
}

const TokenSet* TokenCache::held_overflow(const std::vector<std::int32_t>& key, Scratch& scratch) const {
  std::lock_guard lock(overflow_mutex_);
  auto it = overflow_at_.find(key);
  if (it == overflow_at_.end()) return nullptr;
  overflow_.splice(overflow_.begin(), overflow_, it->second);
  scratch.held.push_back(it->second->set);
  return it->second->set.get();
}

const TokenSet* TokenCache::keep_overflow(std::vector<std::int32_t> key, std::unique_ptr<TokenSet> made,
                                          Scratch& scratch) const {
  overflow_builds_.fetch_add(1, std::memory_order_relaxed);
  const auto bytes = bytes_of(made.get()) + key.size() * sizeof(std::int32_t) + 6 * sizeof(void*);
  std::shared_ptr<const TokenSet> set(std::move(made));
  std::lock_guard lock(overflow_mutex_);
  auto it = overflow_at_.find(key);
  if (it != overflow_at_.end()) {
    // Another fill built the same entry meanwhile: one copy is kept.
    overflow_.splice(overflow_.begin(), overflow_, it->second);
    set = it->second->set;
  } else {
    overflow_.push_front(Overflow{key, set, bytes});
    overflow_at_.emplace(std::move(key), overflow_.begin());
    auto total = overflow_bytes_.load(std::memory_order_relaxed) + bytes;
    // The newest entry stays whatever its size: the fill that built it reads it.
    while (total > max_overflow_bytes_ && overflow_.size() > 1) {
      total -= overflow_.back().bytes;
      overflow_at_.erase(overflow_.back().key);
      overflow_.pop_back();
    }
    overflow_bytes_.store(total, std::memory_order_relaxed);
  }
  scratch.held.push_back(set);
  return set.get();
}

void TokenCache::note_left_unbuilt(std::int32_t pos) const {
  auto seen = left_unbuilt_.load(std::memory_order_relaxed);
  while ((seen < 0 || pos < seen) && !left_unbuilt_.compare_exchange_weak(seen, pos, std::memory_order_relaxed)) {
  }
}

const TokenSet* TokenCache::get(const Item& seen, Scratch& scratch) const {
  const Item item = canonical(seen);
  auto p = static_cast<std::size_t>(item.pos);
  if (p >= g_.seq.size() || g_.seq[p].kind == ElemKind::End) return nullptr;
  auto slot = slot_of(item);
  const TokenSet* found = stored(item, slot);
  if (found != nullptr) return found == failed_marker() ? nullptr : found;
  // Entries of alike positions live in the map (their slots repeat them).
  const bool in_table = slot >= 0 && alike_[p] < 0;
  bool room = true;
  if (!in_table) {
    std::lock_guard lock(extra_mutex_);
    room = extra_.size() < max_extra_entries_;
  }
  const bool memory_full = built_bytes_.load(std::memory_order_relaxed) >= max_lazy_bytes_;
  const auto k = key_of(item, -1);
  // Past a cap a fill builds the entry to keep among the evictable ones (see the decisions).
  std::vector<std::int32_t> overflow_key;
  if (!room || memory_full) {
    if (!scratch.may_overflow) {
      if (memory_full && !scratch.ahead) note_left_unbuilt(item.pos);
      return nullptr;
    }
    overflow_key = {-1, k.pos, k.sub, k.sub2, k.sub3};
    if (const auto* held = held_overflow(overflow_key, scratch)) return held;
  }
  // One thread builds an entry; another that meets it meanwhile waits and reads it.
  const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t> claim_key{k.pos, k.sub, k.sub2, k.sub3};
  if (!claim_build(building_items_, claim_key, [&] { return stored(item, slot) != nullptr; })) {
    found = stored(item, slot);
    return found == failed_marker() ? nullptr : found;
  }
  struct Release {
    const TokenCache& cache;
    const std::tuple<std::int32_t, std::int32_t, std::int32_t, std::int32_t>& key;
    ~Release() { cache.release_build(cache.building_items_, key); }
  } release{*this, claim_key};
  // A fill that waited for another one building the same evictable entry reads it.
  if (!overflow_key.empty()) {
    if (const auto* held = held_overflow(overflow_key, scratch)) return held;
  }
  if (observer_) observer_(BuildEvent::Start);
  // A near entry is made from its far one, built first when missing, unless the far one
  // shows that a whole walk is short: few tokens get past their first bytes.
  auto [from, kept] = made_from(item);
  // Free text alone in its rule is classified without a parser in one pass over the
  // vocabulary, unless its far entry is built and leaves few tokens to parse: within a dozen
  // characters of its maximum most tokens do not fit, and made from the far entry they
  // would all be parsed; in a later state of its automaton the far entry is seldom built,
  // and building it first cost a second pass.
  const bool free_text = free_text_alone(item) && (kept < 2 || peek(from) == nullptr ||
                                                   tokens_longer_than(sorted_bytes_, kept) > kFreeTextParsedAtMost);
  // An automaton decides most tokens without a parser: no entry to make it from.
  const bool automaton = g_.seq[p].kind == ElemKind::Automaton;
  // A count near the maximum of a bounded string's characters, where tokens longer than
  // the far count agrees on are many (each such count parsed them, up to 700,000 steps),
  // reads its entry off one walk with the count free, shared by every count: only the
  // tokens the walk cannot read off are parsed at each.
  const Item alone{item.pos, 0, item.sub, item.sub2};
  const CountedWalk* walk = nullptr;
  if (!free_text && !automaton && counted_near_max(item)) {
    walk = &count_free_walk_of(std::span<const Item>(&alone, 1), &whole_, -1, scratch);
    if (walk->parsed * 2 > walk->tokens) walk = nullptr;
  }
  // A count of a class's characters near a bound is made from the far count whatever the
  // two agree on by length: the runs of the class tell the tokens apart (make_like).
  Bytes rounds_on;
  const bool by_runs = (from.sub != item.sub || from.sub2 != item.sub2) && item.sub2 == 0 && from.sub2 == 0 &&
                       counted_class(g_.seq[p], rounds_on) >= 0;
  const TokenSet* like =
      (kept >= 2 || by_runs) && !free_text && !automaton && walk == nullptr ? get(from, scratch) : nullptr;
  if (like != nullptr && taken_far(*like, text_tokens_) < kWalkWorthSharing) like = nullptr;
  // A node of a linear automaton near the count's bound: made from the node it agrees with
  // longest, its walk reads only the tokens longer than that agreement (each count before
  // an email address's maximum walked the whole vocabulary, 780,000 reads).
  const bool linear = automaton && item.sub2 == 0 && kept >= 2 && (from.sub != item.sub) &&
                      g_.automata[static_cast<std::size_t>(g_.seq[p].a)].linear;
  const TokenSet* node_like = linear ? get(from, scratch) : nullptr;
  // Made from the far count, a counted class takes without a parse or a walk the tokens the
  // automaton after it takes whole from its start (make_like): that entry is a walk of the
  // vocabulary over the automaton's nodes, shared by every count, so it is built first. Each
  // count near a long string's maximum before a run of letters walked every word.
  if (like != nullptr && by_runs && g_.seq[p + 1].kind == ElemKind::Automaton) get(Item{item.pos + 1, 0, 0, 0}, scratch);
  if (!scratch.parser) scratch.parser = std::make_unique<EarleyParser>(g_, max_set_items_, EarleyParser::StartLater{});
  scratch.known_words.resize(text_words_.size());
  const auto steps_before = scratch.parser->steps();
  const BuildAllowance allowance(*scratch.parser, max_build_steps_, scratch);
  std::uint64_t walked = 0;  // tokens an automaton's walk read
  auto made = free_text
                  ? std::make_unique<TokenSet>(classify_counted_free_text(
                        g_, item, info_, follow_[static_cast<std::size_t>(g_.pos_rule[p])], text_words_,
                        dead_at_of(g_.seq[p].a, item.sub)))
              : node_like != nullptr ? make_automaton_like(item, *scratch.parser, scratch.known_words, *node_like, kept,
                                                             scratch.node_marks, walked)
              : automaton       ? make_automaton(item, *scratch.parser, scratch.known_words, scratch.node_marks, walked)
              : walk != nullptr ? make_counted(alone, *scratch.parser, scratch.known_words, *walk)
              : like != nullptr ? make_like(item, *scratch.parser, scratch.known_words, *like, from, kept)
                                : make(item, *scratch.parser, scratch.known_words);
  if (allowance.passed() && !scratch.timed) note_costly_build(item.pos);
  const auto steps = scratch.parser->steps() - steps_before;
  build_steps_.fetch_add(steps, std::memory_order_relaxed);
  if (!overflow_key.empty()) return made ? keep_overflow(std::move(overflow_key), std::move(made), scratch) : nullptr;
  const TokenSet* mine = made ? made.get() : failed_marker();
  const TokenSet* winner = nullptr;
  if (in_table) {
    const TokenSet* expected = nullptr;
    winner = slots_[static_cast<std::size_t>(slot)].compare_exchange_strong(
                 expected, mine, std::memory_order_acq_rel)
                 ? mine
                 : expected;
  } else {
    std::lock_guard lock(extra_mutex_);
    winner = extra_.emplace(key_of(item, -1), mine).first->second;
  }
  if (!in_table && slot >= 0) slots_[static_cast<std::size_t>(slot)].store(winner, std::memory_order_release);
  // Free text takes a pass over the vocabulary without a parser, an automaton node a walk.
  if (winner == mine) {
    add_work(steps + (free_text ? sorted_bytes_.size() : walked));
    note_build_steps(steps);
  }
  if (winner == mine && made) {
    built_bytes_.fetch_add(
        bytes_of(made.get()) + (in_table ? 0 : sizeof(ItemKey) + 2 * sizeof(void*)),
        std::memory_order_relaxed);
    num_built_.fetch_add(1, std::memory_order_relaxed);
    made.release();  // owned by the table now
  }
  return winner == failed_marker() ? nullptr : winner;
}

bool TokenCache::bounds_around(std::span<const Item> chain, const TokenSet* own, const TokenSet* base,
                               std::int64_t reach, Scratch& scratch, const TokenSet*& low,
                               const TokenSet*& high) const {
  // A caller that counts rounds of a rule taking a byte each, below its minimum, where no
  // token reaches the maximum from the minimum. Every text the chain takes with the caller
  // at count 0 it takes here, and every text it takes here it takes at the minimum; so a
  // token both of those accept (reject, leave uncertain) is accepted (rejected, uncertain)
  // here. The counts before a \u escape's end in a string with minLength each had a chain
  // of their own, built by a fill running all the escape's uncertain tokens through it.
  // (A token reaches no further than `reach` bytes, one round each at least.)
  for (std::size_t j = chain.size(); j-- > 1;) {
    const auto& el = g_.seq[static_cast<std::size_t>(chain[j].pos)];
    const bool counted = el.kind == ElemKind::ClassRepeat ||
                         (el.kind == ElemKind::Repeat && !g_.nullable[static_cast<std::size_t>(el.a)]);
    const auto count = chain[j].sub;
    if (!counted || chain[j].sub2 != 0 || count <= 0 || count >= el.min) continue;
    if (el.max >= 0 && static_cast<std::int64_t>(el.max) - el.min <= reach) continue;
    // One of the two is built now at most: with neither built, this chain costs what one
    // of them would, so it is built by itself (the chain at the minimum comes with the
    // first escape past it, far from the maximum).
    std::vector<Item> at(chain.begin(), chain.end());
    at[j].sub = 0;
    low = peek_in_context(at, reach);
    std::vector<Item> top(chain.begin(), chain.end());
    top[j].sub = el.min;
    high = peek_in_context(top, reach);
    if (low == nullptr && high == nullptr) return false;
    if (low == nullptr) low = get_in_context(at, own, base, scratch);
    if (high == nullptr) high = get_in_context(top, own, base, scratch);
    return low != nullptr && high != nullptr;
  }
  return false;
}

std::int32_t TokenCache::counted_class(const Elem& el, Bytes& rounds_on) const {
  rounds_on.reset();
  if (el.kind == ElemKind::ClassRepeat) return el.a;
  if (el.kind != ElemKind::Repeat || g_.nullable[static_cast<std::size_t>(el.a)]) return -1;
  // A rule whose one round of a single character is told apart by its first byte from the
  // others: no other round may begin with a byte that begins one of its characters.
  std::int32_t cls = -1;
  for (auto start : g_.rule_alts[static_cast<std::size_t>(el.a)]) {
    const auto at = static_cast<std::size_t>(start);
    if (cls < 0 && g_.seq[at].kind == ElemKind::Class && g_.seq[at + 1].kind == ElemKind::End) {
      cls = g_.seq[at].a;
    } else {
      FirstBytes(g_, rule_first_).suffix(at, rounds_on);
    }
  }
  if (cls < 0 || (class_lead_bytes(g_.classes[static_cast<std::size_t>(cls)]) & rounds_on).any()) return -1;
  return cls;
}

void TokenCache::precompute_class_runs(int threads) {
  // Classes by their ranges: a schema makes a class of its own for each string's characters.
  class_rep_.assign(g_.classes.size(), -1);
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::int32_t> first_of;
  auto rep = [&](std::int32_t cls) {
    auto& r = class_rep_[static_cast<std::size_t>(cls)];
    if (r < 0) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
      for (const auto& range : g_.classes[static_cast<std::size_t>(cls)]) key.emplace_back(range.lo, range.hi);
      r = first_of.emplace(std::move(key), cls).first->second;
    }
    return r;
  };
  // The classes of the repetitions whose counts near a bound read runs (make_like,
  // count_free_walk): a class repeated, or the one-class round of a repeated rule.
  std::set<std::int32_t> wanted;
  for (std::size_t p = 0; p < g_.seq.size(); ++p) {
    CompileBudget::check_current();
    const auto& el = g_.seq[p];
    if (reachable_[static_cast<std::size_t>(g_.pos_rule[p])] == 0 || (el.min == 0 && el.max < 0)) continue;
    if (el.kind == ElemKind::ClassRepeat) {
      wanted.insert(rep(el.a));
    } else if (el.kind == ElemKind::Repeat && !g_.nullable[static_cast<std::size_t>(el.a)]) {
      for (auto start : g_.rule_alts[static_cast<std::size_t>(el.a)]) {
        const auto at = static_cast<std::size_t>(start);
        if (g_.seq[at].kind == ElemKind::Class && g_.seq[at + 1].kind == ElemKind::End) {
          wanted.insert(rep(g_.seq[at].a));
          break;
        }
      }
    }
  }
  for (std::size_t c = 0; c < class_rep_.size(); ++c) {
    CompileBudget::check_current();
    rep(static_cast<std::int32_t>(c));
  }
  std::vector<std::int32_t> classes(wanted.begin(), wanted.end());
  // A quarter of the lazy entries' bytes at most: the classes past it are read by the fills
  // that meet them. Held apart from the entries' bytes: counted in them, a dozen classes
  // filled the room the bounded free text's states are built in.
  const auto bytes_each = info_.SortedIds().size() * (sizeof(ClassRun) + sizeof(std::int32_t));
  classes.resize(std::min(classes.size(), max_lazy_bytes_ / 4 / std::max<std::size_t>(bytes_each, 1)));
  classes_read_ahead_ = classes.size();
  CompileBudget::charge_current(classes.size() * info_.SortedIds().size());
  const auto before = built_bytes_.load(std::memory_order_relaxed);
  share_work(classes.size(), threads, [&](auto next) {
    for (std::size_t j; (j = next()) < classes.size();) run_order_of(classes[j]);
  });
  const auto read = built_bytes_.load(std::memory_order_relaxed) - before;
  built_bytes_.fetch_sub(read, std::memory_order_relaxed);
  class_runs_bytes_ = read;
}

const std::vector<ClassRun>& TokenCache::class_runs_of(std::int32_t cls) const {
  cls = rep_class(cls);
  {
    std::lock_guard lock(extra_mutex_);
    auto it = class_runs_.find(cls);
    if (it != class_runs_.end()) return *it->second;
  }
  // Read outside the lock; a concurrent read of the same class is dropped.
  const auto n = info_.SortedIds().size();
  auto made = std::make_unique<std::vector<ClassRun>>(class_runs(g_.classes[static_cast<std::size_t>(cls)], info_));
  std::lock_guard lock(extra_mutex_);
  auto [it, fresh] = class_runs_.emplace(cls, std::move(made));
  if (fresh) {
    built_bytes_.fetch_add(n * sizeof(ClassRun), std::memory_order_relaxed);
    add_work(n);
  }
  return *it->second;
}

const RunOrder& TokenCache::run_order_of(std::int32_t cls) const {
  cls = rep_class(cls);
  {
    std::lock_guard lock(extra_mutex_);
    auto it = run_orders_.find(cls);
    if (it != run_orders_.end()) return *it->second;
  }
  const auto& runs = class_runs_of(cls);
  // A counting sort by key, so each key's tokens stay in the sorted order.
  auto made = std::make_unique<RunOrder>();
  made->start.assign(2 * (ClassRun::kMaxRunChars + 2) + 1, 0);
  auto key_of_run = [](const ClassRun& r) {
    return static_cast<std::size_t>(r.complete) * 2 + (!r.whole && r.stopped_between ? 1 : 0);
  };
  for (const auto& r : runs) ++made->start[key_of_run(r) + 1];
  for (std::size_t key = 1; key < made->start.size(); ++key) made->start[key] += made->start[key - 1];
  made->tokens.resize(runs.size());
  auto at = made->start;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    made->tokens[static_cast<std::size_t>(at[key_of_run(runs[k])]++)] = static_cast<std::int32_t>(k);
  }
  std::lock_guard lock(extra_mutex_);
  auto [it, fresh] = run_orders_.emplace(cls, std::move(made));
  if (fresh) built_bytes_.fetch_add(runs.size() * sizeof(std::int32_t), std::memory_order_relaxed);
  return *it->second;
}

std::vector<std::atomic<std::uint32_t>>* TokenCache::run_exits_of(std::int32_t pos) const {
  std::lock_guard lock(extra_mutex_);
  auto it = run_exits_.find(pos);
  if (it != run_exits_.end()) return it->second.get();
  const auto n = info_.SortedIds().size();
  const auto bytes = n * sizeof(std::uint32_t);
  if (run_exits_bytes_.load(std::memory_order_relaxed) + bytes > kMaxRunExitsBytes) return nullptr;
  auto exits = std::make_unique<std::vector<std::atomic<std::uint32_t>>>(n);
  for (auto& w : *exits) w.store(RunExits{}.pack(), std::memory_order_relaxed);
  run_exits_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  return run_exits_.emplace(pos, std::move(exits)).first->second.get();
}

const std::vector<std::uint16_t>& TokenCache::dead_at_of(std::int32_t dispatch, std::int32_t state) const {
  const std::pair<std::int32_t, std::int32_t> key{dispatch, state};
  {
    std::lock_guard lock(extra_mutex_);
    auto it = dead_at_.find(key);
    if (it != dead_at_.end()) return *it->second;
  }
  // Built outside the lock; a concurrent build of the same state is dropped.
  auto made = std::make_unique<const std::vector<std::uint16_t>>(
      dispatch_dead_at(g_.dispatches[static_cast<std::size_t>(dispatch)], state, info_));
  vocabulary_passes_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(extra_mutex_);
  auto [it, fresh] = dead_at_.emplace(key, std::move(made));
  if (fresh) {
    built_bytes_.fetch_add(it->second->capacity() * sizeof(std::uint16_t), std::memory_order_relaxed);
    dead_at_bytes_.fetch_add(it->second->capacity() * sizeof(std::uint16_t),
                             std::memory_order_relaxed);
    add_work(sorted_bytes_.size());
  }
  return *it->second;
}

const CountedWalk& TokenCache::count_free_walk_of(std::span<const Item> chain, const TokenSet* own,
                                                                  std::int64_t reach, Scratch& scratch) const {
  // Keyed on the chain without the outermost count (its position's class: the walk reads no
  // bound) and on the entry whose uncertain tokens it follows.
  std::vector<Item> items;
  auto key = context_key(chain.first(chain.size() - 1), reach, items);
  Item outer = chain.back();
  outer.sub = 0;
  key.push_back(key_of(outer, reach).pos);
  const auto bits = reinterpret_cast<std::uintptr_t>(own);
  key.push_back(static_cast<std::int32_t>(bits & 0xFFFFFFFFu));
  key.push_back(static_cast<std::int32_t>(static_cast<std::uint64_t>(bits) >> 32));
  {
    std::lock_guard lock(extra_mutex_);
    auto it = count_free_.find(key);
    if (it != count_free_.end()) return *it->second;
  }
  // Built outside the lock, by one thread: the counts near a string's maximum each read
  // this walk, and the compile's threads each built it.
  if (!claim_build(building_walks_, key, [&] {
        std::lock_guard lock(extra_mutex_);
        return count_free_.count(key) != 0;
      })) {
    std::lock_guard lock(extra_mutex_);
    return *count_free_.find(key)->second;
  }
  struct Release {
    const TokenCache& cache;
    const std::vector<std::int32_t>& key;
    ~Release() { cache.release_build(cache.building_walks_, key); }
  } release{*this, key};
  if (!scratch.parser) scratch.parser = std::make_unique<EarleyParser>(g_, max_set_items_, EarleyParser::StartLater{});
  const auto steps_before = scratch.parser->steps();
  const BuildAllowance allowance(*scratch.parser, max_build_steps_, scratch);
  std::vector<CountFreeToken> made;
  try {
    made = count_free_walk(*scratch.parser, g_, info_, chain, *own, rule_first_,
                           follow_[static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(chain.back().pos)])],
                           [this](std::int32_t cls) -> const std::vector<ClassRun>& { return class_runs_of(cls); });
  } catch (const FatalError&) {
    CompileBudget::check_current();  // a spent compile budget is not the set size cap
    made.assign(own->num_uncertain, CountFreeToken{});  // every token parsed at each count
  }
  if (allowance.passed() && !scratch.timed) note_costly_build(chain.front().pos);
  const auto steps = scratch.parser->steps() - steps_before;
  build_steps_.fetch_add(steps, std::memory_order_relaxed);
  auto table = std::make_unique<const CountedWalk>(sort_walk(info_, text_words_, *own, made));
  std::lock_guard lock(extra_mutex_);
  auto [it, fresh] = count_free_.emplace(key, std::move(table));
  if (fresh) {
    built_bytes_.fetch_add(it->second->bytes(), std::memory_order_relaxed);
    add_work(steps);
  }
  return *it->second;
}

bool TokenCache::free_text_alone(const Item& item) const {
  const auto p = static_cast<std::size_t>(item.pos);
  const auto& el = g_.seq[p];
  return el.kind == ElemKind::Dispatch && item.sub >= 0 && (el.min != 0 || el.max != -1) &&
         g_.dispatches[static_cast<std::size_t>(el.a)].rules.empty() && g_.seq[p + 1].kind == ElemKind::End;
}

bool TokenCache::may_call_in_chain(const Item& waiter) const {
  auto kind = g_.seq[static_cast<std::size_t>(waiter.pos)].kind;
  return kind == ElemKind::Ref || kind == ElemKind::Repeat;
}

std::vector<std::int32_t> TokenCache::context_key(std::span<const Item> chain, std::int64_t reach,
                                                  std::vector<Item>& shared) const {
  std::vector<std::int32_t> key;
  context_key(chain, reach, shared, key);
  return key;
}

void TokenCache::context_key(std::span<const Item> chain, std::int64_t reach,
                             std::vector<Item>& shared, std::vector<std::int32_t>& key) const {
  key.clear();
  key.reserve(chain.size() * 4);
  shared.clear();
  shared.reserve(chain.size());
  for (const auto& seen : chain) {
    const bool inner = shared.empty();
    auto item = inner ? canonical(seen) : canonical(seen, reach);
    item.start = 0;
    auto k = key_of(item, inner ? -1 : reach);
    key.insert(key.end(), {k.pos, k.sub, k.sub2, k.sub3});
    shared.push_back(item);
  }
}

std::vector<std::int32_t> TokenCache::chain_key(std::span<const Item> chain, std::int64_t reach,
                                                std::vector<Item>& shared, bool& free_text) const {
  std::vector<std::int32_t> key;
  std::vector<std::int32_t> spare;
  chain_key(chain, reach, shared, free_text, key, spare);
  return key;
}

void TokenCache::chain_key(std::span<const Item> chain, std::int64_t reach,
                           std::vector<Item>& shared, bool& free_text,
                           std::vector<std::int32_t>& key, std::vector<std::int32_t>& spare) const {
  context_key(chain, reach, shared, key);
  free_text = false;
  if (!free_text_alone(shared.front())) return;
  // The item's own key, then the bytes the callers go on with (and those that may follow the
  // outermost rule): a marker no key of items starts with sets these apart. The bytes are
  // read off the callers' elements as words, without the tables a classification reads.
  auto& out = spare;
  out.assign({std::numeric_limits<std::int32_t>::min(), key[0], key[1], key[2], key[3], 0});
  bool open = false;
  // A step of one byte (a string's) is one word, 2 + 2 * byte + repeat; any other is
  // repeat and the set's eight words: a closer's bytes made most of a long key.
  if (!walk_free_text_tail(
          g_, std::span<const Item>(shared).subspan(1), open, [&](const Bytes& bytes, bool repeat) {
            if (bytes.count() == 1) {
              out.push_back(static_cast<std::int32_t>(2 + 2 * bytes._Find_first()) +
                            (repeat ? 1 : 0));
            } else {
              out.push_back(repeat ? 1 : 0);
              push_words(bytes, out);
            }
          })) {
    return;
  }
  free_text = true;
  out[5] = open ? 1 : 0;
  if (!open)
    push_words(
        follow_[static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(shared.back().pos)])],
        out);
  key.swap(out);
}

const TokenSet* TokenCache::peek_in_context(std::span<const Item> chain, std::int64_t reach) const {
  std::vector<Item> shared;
  auto key = context_key(chain, reach, shared);
  std::lock_guard lock(extra_mutex_);
  auto it = in_context_.find(key);
  return it == in_context_.end() || it->second == failed_marker() ? nullptr : it->second;
}

const TokenSet* TokenCache::get_in_context(std::span<const Item> chain, const TokenSet* own, const TokenSet* base,
                                           Scratch& scratch) const {
  if (!scratch.context_bound || scratch.optional_build)
    return build_in_context(chain, own, base, scratch);
  // A fill's: the builds it makes for the chain (walks, far chains) stop at what is left of
  // its allowance for entries in context, and leave the allowance for other entries as it was.
  if (!scratch.parser)
    scratch.parser = std::make_unique<EarleyParser>(g_, max_set_items_, EarleyParser::StartLater{});
  struct Optional {
    Scratch& scratch;
    std::uint64_t before;
    std::uint64_t until;
    bool whole;
    explicit Optional(Scratch& s)
        : scratch(s),
          before(s.parser->steps()),
          until(s.build_until),
          whole(s.context_left == s.context_allowance) {
      scratch.optional_build = true;
      scratch.build_until = before + scratch.context_left;
    }
    ~Optional() {
      const auto spent = scratch.parser->steps() - before;
      scratch.context_left -= std::min(spent, scratch.context_left);
      scratch.build_until = until == 0 ? 0 : until + spent;
      scratch.optional_build = false;
    }
    Optional(const Optional&) = delete;
    Optional& operator=(const Optional&) = delete;
  };
  bool whole = false;
  try {
    const Optional bound(scratch);
    whole = bound.whole;
    return build_in_context(chain, own, base, scratch);
  } catch (const ContextGivenUp&) {
    // Given up with the whole allowance, it costs more than any fill may spend on it.
    if (whole) give_up_in_context(chain, own);
    return nullptr;
  }
}

void TokenCache::give_up_in_context(std::span<const Item> chain, const TokenSet* own) const {
  std::vector<Item> shared;
  bool free_text = false;
  auto key = chain_key(chain, own->longest_uncertain + 1, shared, free_text);
  const auto key_bytes = key.size() * sizeof(std::int32_t);
  std::lock_guard lock(extra_mutex_);
  if (in_context_.size() >= max_extra_entries_) return;
  if (in_context_.emplace(std::move(key), failed_marker()).second) {
    built_bytes_.fetch_add(key_bytes + 4 * sizeof(void*), std::memory_order_relaxed);
  }
}

const TokenSet* TokenCache::build_in_context(std::span<const Item> chain, const TokenSet* own,
                                             const TokenSet* base, Scratch& scratch) const {
  // The callers' counts matter only as far as the item's uncertain tokens reach.
  const std::int64_t reach = own->longest_uncertain + 1;
  std::vector<Item> shared;
  bool free_text = false;
  auto key = chain_key(chain, reach, shared, free_text);
  auto add_key = [&](std::vector<std::int32_t>& to, const Item& item, bool inner) {
    auto k = key_of(item, inner ? -1 : reach);
    to.insert(to.end(), {k.pos, k.sub, k.sub2, k.sub3});
  };
  bool room = true;
  {
    std::lock_guard lock(extra_mutex_);
    auto it = in_context_.find(key);
    if (it != in_context_.end()) return it->second == failed_marker() ? nullptr : it->second;
    room = in_context_.size() < max_extra_entries_;
  }
  const bool memory_full = built_bytes_.load(std::memory_order_relaxed) >= max_lazy_bytes_;
  // Past a cap a fill builds the entry to keep among the evictable ones (see the decisions).
  std::vector<std::int32_t> overflow_key;
  if (!room || memory_full) {
    if (!scratch.may_overflow) {
      if (memory_full && !scratch.ahead) note_left_unbuilt(chain.front().pos);
      return nullptr;
    }
    overflow_key.reserve(key.size() + 1);
    overflow_key.push_back(-2);
    overflow_key.insert(overflow_key.end(), key.begin(), key.end());
    if (const auto* held = held_overflow(overflow_key, scratch)) return held;
  }
  // One thread builds an entry; another that meets it meanwhile waits and reads it.
  const auto claim_key = key;
  if (!claim_build(building_chains_, claim_key, [&] {
        std::lock_guard lock(extra_mutex_);
        return in_context_.count(claim_key) != 0;
      })) {
    std::lock_guard lock(extra_mutex_);
    const auto* found = in_context_.find(claim_key)->second;
    return found == failed_marker() ? nullptr : found;
  }
  struct Release {
    const TokenCache& cache;
    const std::vector<std::int32_t>& key;
    ~Release() { cache.release_build(cache.building_chains_, key); }
  } release{*this, claim_key};
  // A fill that waited for another one building the same evictable entry reads it.
  if (!overflow_key.empty()) {
    if (const auto* held = held_overflow(overflow_key, scratch)) return held;
  }
  if (observer_) observer_(BuildEvent::Start);
  // A chain whose caller counts near a bound is made from the chain at the far count when
  // that one is built (see the decisions); building both would cost more than this one.
  // A chain whose caller counts below its minimum lies between the chains at count 0 and
  // at the minimum (bounds_around): only the tokens those two part on are classified.
  // Free text alone in its rule whose callers go on with whitespace and strings (a raw
  // value's blanks and closer) is classified in context without a parser, in one pass
  // over the vocabulary (classify_free_text): its uncertain tokens, those with a blank or
  // the closer's first byte, each took dozens of parser steps.
  FreeTextTail tail;
  if (free_text) free_text_tail(g_, std::span<const Item>(shared).subspan(1), tail);
  // A chain whose outermost caller is a bounded count reads its entry off one walk with the
  // count free (count_free_walk), shared by every count.
  const CountedWalk* walk = nullptr;
  // Where the walk decides few tokens (rounds that overlap), the ways below cost less.
  if (!free_text && counted_outer_caller(g_, shared)) {
    walk = &count_free_walk_of(shared, own, reach, scratch);
    if (walk->parsed * 2 > walk->tokens) walk = nullptr;
  }
  const TokenSet* low = nullptr;
  const TokenSet* high = nullptr;
  const bool between = !free_text && walk == nullptr && bounds_around(shared, own, base, reach, scratch, low, high);
  // The chain's own classification parses the tokens `base` leaves uncertain: with many,
  // the far chain is built first when missing (every count far from the bounds shares it),
  // and this one parses only the tokens longer than the two agree on. The counts before a
  // string's maxLength each parsed all of them, a millisecond or two apiece.
  const bool worth_far = base->num_uncertain >= kChainWorthSharing;
  const TokenSet* like = nullptr;
  std::int64_t kept = 0;
  for (std::size_t j = 1; j < shared.size() && like == nullptr && !between && !free_text && walk == nullptr; ++j) {
    auto [from, agree] = made_from(shared[j]);
    if (agree < 2) continue;
    std::vector<std::int32_t> far(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(4 * j));
    add_key(far, from, false);
    far.insert(far.end(), key.begin() + static_cast<std::ptrdiff_t>(4 * (j + 1)), key.end());
    const TokenSet* found = nullptr;
    bool missing = false;
    {
      std::lock_guard lock(extra_mutex_);
      auto it = in_context_.find(far);
      missing = it == in_context_.end();
      if (!missing && it->second != failed_marker()) found = it->second;
    }
    if (missing && worth_far) {
      std::vector<Item> far_chain = shared;
      far_chain[j] = from;
      found = get_in_context(far_chain, own, base, scratch);
    }
    if (found != nullptr && (worth_far || taken_far(*found, text_tokens_) >= kWalkWorthSharing)) {
      like = found;
      kept = agree;
    }
  }
  if (!scratch.parser) scratch.parser = std::make_unique<EarleyParser>(g_, max_set_items_, EarleyParser::StartLater{});
  scratch.known_words.resize(text_words_.size());
  const auto steps_before = scratch.parser->steps();
  const BuildAllowance allowance(*scratch.parser, max_build_steps_, scratch);
  std::unique_ptr<TokenSet> made;
  if (free_text) {
    auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(shared.back().pos)]);
    made = std::make_unique<TokenSet>(classify_free_text(g_, shared.front(), info_, follow_[rule], text_words_, tail));
    vocabulary_passes_.fetch_add(1, std::memory_order_relaxed);
  } else if (walk != nullptr) {
    const auto& outer = shared.back();
    auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(outer.pos)]);
    try {
      made = std::make_unique<TokenSet>(classify_counted(*scratch.parser, info_, shared, follow_[rule], known_,
                                                         scratch.known_words, text_words_, *walk, outer.sub,
                                                         g_.seq[static_cast<std::size_t>(outer.pos)].min,
                                                         g_.seq[static_cast<std::size_t>(outer.pos)].max));
    } catch (const FatalError&) {
      CompileBudget::check_current();  // a spent compile budget is not the set size cap
    }
  } else if (between) {
    auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(shared.back().pos)]);
    try {
      made = std::make_unique<TokenSet>(classify_between(*scratch.parser, info_, shared, follow_[rule], known_,
                                                         scratch.known_words, text_words_, *low, *high));
    } catch (const FatalError&) {
      CompileBudget::check_current();  // a spent compile budget is not the set size cap
    }
  } else if (like != nullptr) {
    auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(shared.back().pos)]);
    try {
      made = std::make_unique<TokenSet>(classify_like(*scratch.parser, info_, shared, follow_[rule], known_, scratch.known_words,
                                                      text_words_, *like, longer_than(sorted_bytes_, kept), base));
    } catch (const FatalError&) {
      CompileBudget::check_current();  // a spent compile budget is not the set size cap
    }
  } else if (allowance.optional() && overflow_key.empty()) {
    // A fill's: built in parts, each within what the fill has left (see the decisions).
    std::shared_ptr<const TokenSet> before;
    PartStop part;
    {
      std::lock_guard lock(extra_mutex_);
      if (auto it = part_built_.find(key); it != part_built_.end()) {
        before = it->second.set;
        part.from = it->second.at;
      }
    }
    part.at = part.from;
    const TokenSet* known = before ? before.get() : base;
    auto rule = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(shared.back().pos)]);
    try {
      made =
          std::make_unique<TokenSet>(classify(*scratch.parser, info_, shared, follow_[rule], known_,
                                              scratch.known_words, text_words_, known, &part));
    } catch (const FatalError&) {
      // Past the set size cap no entry, as make gives; past the fill's allowance a part.
      if (scratch.parser->steps() > allowance.limit()) {
        made = std::make_unique<TokenSet>(part_entry(info_, *known, part, text_words_));
        const auto steps = scratch.parser->steps() - steps_before;
        build_steps_.fetch_add(steps, std::memory_order_relaxed);
        return keep_part(key, std::move(made), part, std::move(before), steps, scratch);
      }
    }
  } else {
    made = make(shared, *scratch.parser, scratch.known_words, base);
  }
  if (allowance.passed() && !scratch.timed) note_costly_build(chain.front().pos);
  const auto steps = scratch.parser->steps() - steps_before;
  build_steps_.fetch_add(steps, std::memory_order_relaxed);
  if (overflow_key.empty() && part_built_bytes_.load(std::memory_order_relaxed) != 0)
    drop_part(key);
  if (!overflow_key.empty()) return made ? keep_overflow(std::move(overflow_key), std::move(made), scratch) : nullptr;
  const TokenSet* mine = made ? made.get() : failed_marker();
  const TokenSet* winner = nullptr;
  auto key_bytes = key.size() * sizeof(std::int32_t);
  {
    std::lock_guard lock(extra_mutex_);
    winner = in_context_.emplace(std::move(key), mine).first->second;
  }
  if (winner == mine) {
    add_work(steps + (free_text ? sorted_bytes_.size() : 0));
    note_build_steps(steps);
  }
  if (winner == mine && made) {
    built_bytes_.fetch_add(bytes_of(made.get()) + key_bytes + 4 * sizeof(void*),
                           std::memory_order_relaxed);
    num_built_.fetch_add(1, std::memory_order_relaxed);
    made.release();  // owned by the map now
  }
  return winner == failed_marker() ? nullptr : winner;
}

}  // namespace vorn::grammar
