#include "engine/grammar/core/fill_cost.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/earley.hpp"

namespace vorn::grammar {
namespace {

// Whether an element can match the empty text (so the one after it starts with it).
bool nullable_elem(const FlatGrammar& g, const Elem& el) {
  switch (el.kind) {
    case ElemKind::Str:
      return g.strings[static_cast<std::size_t>(el.a)].empty();
    case ElemKind::Class:
      return false;
    case ElemKind::ClassRepeat:
      return el.min == 0;
    case ElemKind::Ref:
      return g.nullable[static_cast<std::size_t>(el.a)];
    case ElemKind::Repeat:
      return el.min == 0 || g.nullable[static_cast<std::size_t>(el.a)];
    case ElemKind::Dispatch:
      return el.min == 0;
    case ElemKind::Automaton:
      return g.automata[static_cast<std::size_t>(el.a)].nullable;
    case ElemKind::MemberSet:
      return g.member_sets[static_cast<std::size_t>(el.a)].required == 0;
    case ElemKind::End:
      return true;
  }
  return false;
}

// The items that predict where bytes came before (see the header); items at the start of
// an alternative, or after elements that can be empty there, are in their caller's set.
std::vector<Item> predictions(const FlatGrammar& g) {
  auto reachable = reachable_rules(g);
  std::vector<Item> out;
  for (std::size_t r = 0; r < g.rule_alts.size(); ++r) {
    if (reachable[r] == 0) continue;
    for (auto p : g.rule_alts[r]) {
      bool leading = true;
      bool after_nullable = false;
      for (auto q = p;; ++q) {
        CompileBudget::check_current();
        const auto& el = g.seq[static_cast<std::size_t>(q)];
        if (el.kind == ElemKind::End) break;
        // A run of elements that may be empty, reached by bytes: the set there holds an
        // item for each (`"[a-z]?[b-z]?[c-z]?..."`), whatever calls what.
        const bool nullable = nullable_elem(g, el);
        if (!leading && nullable && !after_nullable && el.kind != ElemKind::Ref &&
            el.kind != ElemKind::Repeat && el.kind != ElemKind::MemberSet) {
          out.push_back({q, 0, 0, 0});
        }
        after_nullable = nullable;
        switch (el.kind) {
          case ElemKind::Ref:
            if (!leading) out.push_back({q, 0, 0, 0});
            break;
          case ElemKind::Repeat:
            if (!leading) out.push_back({q, 0, 0, 0});
            if (el.max < 0 || el.max > 1) out.push_back({q, 0, 1, 0});
            break;
          case ElemKind::Dispatch: {
            const auto& rules = g.dispatches[static_cast<std::size_t>(el.a)].rules;
            for (std::size_t t = 0; t < rules.size(); ++t)
              out.push_back({q, 0, -1 - static_cast<std::int32_t>(t), 0});
            break;
          }
          case ElemKind::MemberSet: {
            if (!leading) out.push_back({q, 0, 0, 0});
            out.push_back({q, 0, 0, 1});
            out.push_back({q, 0, 0, 2});
            break;
          }
          default:
            break;
        }
        leading = leading && nullable;
      }
    }
  }
  return out;
}

// The rule whose alternatives a prediction item predicts (a member set's own rule; the
// item's own rule for an element that scans, such as a free text that may be empty).
std::int32_t called_rule(const FlatGrammar& g, const Item& item) {
  const auto& el = g.seq[static_cast<std::size_t>(item.pos)];
  switch (el.kind) {
    case ElemKind::Ref:
    case ElemKind::Repeat:
      return el.a;
    case ElemKind::Dispatch:
      // Only a running tag (sub < 0) calls a rule; sub >= 0 is a state of the free text.
      if (item.sub >= 0) return g.pos_rule[static_cast<std::size_t>(item.pos)];
      return g.dispatches[static_cast<std::size_t>(el.a)]
          .rules[static_cast<std::size_t>(-1 - item.sub)];
    default:
      return g.pos_rule[static_cast<std::size_t>(item.pos)];
  }
}

// Whether an item scans a byte itself (a fill looks up its entry).
bool scans(const FlatGrammar& g, const Item& item) {
  const auto& el = g.seq[static_cast<std::size_t>(item.pos)];
  switch (el.kind) {
    case ElemKind::Str:
    case ElemKind::Class:
    case ElemKind::ClassRepeat:
      return true;
    case ElemKind::Dispatch:
      return item.sub >= 0;
    case ElemKind::Automaton: {
      auto kind =
          g.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)].kind;
      return kind == AutomatonNode::Kind::Byte || kind == AutomatonNode::Kind::Class;
    }
    default:
      return false;
  }
}

struct WideSet {
  std::int32_t rule = -1;
  std::size_t items = 0;
  std::vector<Item> scanning;
  // The items whose entries a fill looks up instead (kernel_items); none when a fill
  // takes the scanning items.
  std::optional<std::vector<Item>> kernel;
  // A set that grows with the text (see spreading_repeats): its items outlive the bytes
  // of a token, so each uncertain token meets them at every byte, not only at its first.
  bool grows = false;
  // A set that grows (spreading_repeats, spreading_starts): the item the walk left from and
  // the bytes it took, so that the walk can go on once the set's uncertain tokens are known.
  std::optional<Item> from;
  std::string walked;
  // The most parser steps one byte of that walk took.
  std::uint64_t byte_steps = 0;
};

// The wide sets found so far, handed on in batches of about kMaxRecordedItems items (their
// scanning and kernel items) to be priced and dropped, so that what is held stays bounded
// however many wide sets a grammar has (a rule of 4,096 alternatives called from hundreds
// of places). The sink returns false to stop the search.
constexpr std::size_t kMaxRecordedItems = std::size_t{1} << 20;

class WideSets {
 public:
  using Sink = std::function<bool(std::vector<WideSet>&)>;
  explicit WideSets(Sink sink) : sink_(std::move(sink)) {}
  void add(WideSet w) {
    if (stopped_) return;
    items_ += w.scanning.size() + (w.kernel ? w.kernel->size() : 0);
    ++count_;
    sets_.push_back(std::move(w));
    if (items_ >= kMaxRecordedItems) flush();
  }
  void flush() {
    if (!stopped_ && !sets_.empty() && !sink_(sets_)) stopped_ = true;
    sets_.clear();
    items_ = 0;
  }
  // Sets found in all, and whether the sink has stopped the search.
  std::size_t count() const { return count_; }
  bool stopped() const { return stopped_; }

 private:
  Sink sink_;
  std::vector<WideSet> sets_;
  std::size_t items_ = 0;
  std::size_t count_ = 0;
  bool stopped_ = false;
};

// The items whose entries a fill in the parser's last set looks up (matcher.cpp): those
// that did not arise in the set (the rest is their closure; in the start set, the root's
// first items), less those their closure covers. None when the fill takes the scanning
// items instead (a start item that its closure covers).
std::optional<std::vector<Item>> kernel_items(const FlatGrammar& g, const TokenCache& cache,
                                              const EarleyParser& parser) {
  const auto k = static_cast<std::int32_t>(parser.num_sets()) - 1;
  const auto& root_alts = g.rule_alts[static_cast<std::size_t>(g.root)];
  std::vector<Item> out;
  for (const auto& item : parser.last_set()) {
    const bool kernel =
        k > 0 ? item.start < k
              : item.sub == 0 && item.sub2 == 0 &&
                    std::find(root_alts.begin(), root_alts.end(), item.pos) != root_alts.end();
    if (!kernel || g.seq[static_cast<std::size_t>(item.pos)].kind == ElemKind::End) continue;
    if (cache.covered_by_closure(item)) {
      if (k == 0) return std::nullopt;
      continue;
    }
    out.push_back({item.pos, 0, item.sub, item.sub2});
  }
  return out;
}

// The scanning and kernel items of the parser's last set, recorded in `w`.
void record_lookups(const FlatGrammar& g, const TokenCache& cache, const EarleyParser& parser,
                    WideSet& w) {
  w.scanning.clear();
  for (const auto& item : parser.last_set()) {
    if (scans(g, item)) w.scanning.push_back({item.pos, 0, item.sub, item.sub2});
  }
  w.kernel = kernel_items(g, cache, parser);
}

// Marks the first bytes of the UTF-8 forms of a class's characters (or, inside a
// character, the continuation bytes).
void class_bytes(const std::vector<CharRange>& ranges, std::int32_t open, std::bitset<256>& bytes) {
  if (open != 0) {
    for (int b = 0x80; b < 0xC0; ++b) bytes.set(static_cast<std::size_t>(b));
    return;
  }
  auto lead = [](std::uint32_t cp) -> std::uint32_t {
    if (cp < 0x80) return cp;
    if (cp < 0x800) return 0xC0 | (cp >> 6);
    if (cp < 0x10000) return 0xE0 | (cp >> 12);
    return 0xF0 | (cp >> 18);
  };
  for (const auto& r : ranges) {
    for (auto b = lead(r.lo); b <= lead(r.hi) && b < 256; ++b) bytes.set(b);
  }
}

}  // namespace

std::bitset<256> next_bytes(const FlatGrammar& g, std::span<const Item> set) {
  std::bitset<256> bytes;
  for (const auto& item : set) {
    const auto& el = g.seq[static_cast<std::size_t>(item.pos)];
    switch (el.kind) {
      case ElemKind::Str: {
        const auto& text = g.strings[static_cast<std::size_t>(el.a)];
        if (static_cast<std::size_t>(item.sub) < text.size()) {
          bytes.set(static_cast<unsigned char>(text[static_cast<std::size_t>(item.sub)]));
        }
        break;
      }
      case ElemKind::Class:
      case ElemKind::ClassRepeat:
        class_bytes(g.classes[static_cast<std::size_t>(el.a)], item.sub2, bytes);
        break;
      case ElemKind::Dispatch:
        if (item.sub >= 0) bytes.set();
        break;
      case ElemKind::Automaton: {
        const auto& n =
            g.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)];
        if (n.kind == AutomatonNode::Kind::Byte) bytes.set(static_cast<std::size_t>(n.a));
        if (n.kind == AutomatonNode::Kind::Class)
          class_bytes(g.classes[static_cast<std::size_t>(n.a)], item.sub2, bytes);
        break;
      }
      default:
        break;
    }
  }
  return bytes;
}

namespace {

// Bounds of the search for wide sets (see wide_sets).
constexpr std::size_t kMaxWideSets = 1u << 14;
constexpr std::size_t kMaxWideDepth = 8;
constexpr std::size_t kMaxVisits = 1u << 24;

// Repetitions that carry a count and whose rounds can split one text in several ways (such
// as "(-|--){0,5000}" or "([a-z]{1,3}){0,2000}"): each split is an item of its own, so their
// set grows with the text, a few items per byte, until the counts reach the repetition's
// bound; no prediction a few bytes deep shows it. From each such repetition the bytes
// that widen the set most are followed for kSpreadProbe bytes; a set still growing at the
// end is taken as wide as its growth per byte times the count bound.
constexpr std::size_t kSpreadProbe = 64;
// The bytes an uncertain token is charged in a growing set (tokens of repeated
// punctuation run to dozens of bytes; most text tokens to a few).
constexpr std::uint64_t kBytesPerToken = 8;
constexpr std::int32_t kMinCountSpan = 16;

void spreading_repeats(const FlatGrammar& g, const TokenCache& cache, EarleyParser& parser,
                       std::size_t& visits, WideSets& out) {
  auto reachable = reachable_rules(g);
  for (std::size_t r = 0; r < g.rule_alts.size(); ++r) {
    if (reachable[r] == 0) continue;
    for (auto p : g.rule_alts[r]) {
      for (auto q = p;; ++q) {
        const auto& el = g.seq[static_cast<std::size_t>(q)];
        if (el.kind == ElemKind::End) break;
        auto span = el.max >= 0 ? el.max : el.min;
        if (el.kind != ElemKind::Repeat || span < kMinCountSpan) continue;
        const Item start{q, 0, 0, 0};
        parser.reset_to(std::span<const Item>(&start, 1));
        std::string walked;
        std::size_t first = 0;
        std::size_t half = 0;
        std::size_t step = 0;
        for (; step < kSpreadProbe && visits < kMaxVisits; ++step) {
          CompileBudget::check_current();
          auto bytes = next_bytes(g, parser.last_set());
          int best = -1;
          std::size_t widest = 0;
          for (std::size_t b = 0; b < 256; ++b) {
            if (!bytes.test(b)) continue;
            visits += parser.last_set().size();
            if (!parser.push_byte(static_cast<unsigned char>(b))) continue;
            if (parser.last_set().size() > widest) {
              widest = parser.last_set().size();
              best = static_cast<int>(b);
            }
            parser.pop();
          }
          if (best < 0) break;
          parser.push_byte(static_cast<unsigned char>(best));
          walked.push_back(static_cast<char>(best));
          if (step == 0) first = widest;
          if (step + 1 == kSpreadProbe / 2) half = widest;
          if (step + 1 == kSpreadProbe / 4 && widest < first + 2)
            break;  // not growing: most stop here
        }
        if (step < kSpreadProbe) continue;
        auto set = parser.last_set();
        if (set.size() < half + 4) continue;  // not growing
        auto wide = (set.size() - half) * static_cast<std::size_t>(span) / (kSpreadProbe / 2);
        if (wide < kWideSet) continue;
        // The walk is kept, so that a fill's parse in the set reached can be counted.
        WideSet w{static_cast<std::int32_t>(r),
                  std::max(wide, set.size()),
                  {},
                  {},
                  true,
                  start,
                  std::move(walked),
                  0};
        record_lookups(g, cache, parser, w);
        out.add(std::move(w));
      }
    }
  }
}

// Whether two classes share a character.
bool classes_overlap(const std::vector<CharRange>& a, const std::vector<CharRange>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](const CharRange& r) { return class_intersects(b, r.lo, r.hi); });
}

// Whether an automaton may hold two items that take the same character (a deterministic
// one forks over disjoint classes only): the scanning nodes one node reaches through forks,
// compared pairwise, a few each (more count as overlapping).
bool automaton_overlaps(const FlatGrammar& g, const AutomatonTable& t) {
  constexpr std::size_t kMostReached = 16;
  std::vector<std::int32_t> stack;
  std::vector<std::int32_t> reached;
  auto chars = [&](const AutomatonNode& n) -> std::vector<CharRange> {
    if (n.kind == AutomatonNode::Kind::Byte) {
      return {CharRange{static_cast<std::uint32_t>(n.a), static_cast<std::uint32_t>(n.a)}};
    }
    return g.classes[static_cast<std::size_t>(n.a)];
  };
  for (const auto& from : t.nodes) {
    if (from.kind != AutomatonNode::Kind::Fork) continue;
    stack.assign({from.next, from.alt});
    reached.clear();
    std::size_t guard = 0;
    while (!stack.empty()) {
      auto v = stack.back();
      stack.pop_back();
      if (v < 0) continue;
      if (++guard > 4 * kMostReached) return true;
      const auto& n = t.nodes[static_cast<std::size_t>(v)];
      if (n.kind == AutomatonNode::Kind::Fork) {
        stack.push_back(n.next);
        stack.push_back(n.alt);
      } else if (n.kind != AutomatonNode::Kind::Exit) {
        if (std::find(reached.begin(), reached.end(), v) != reached.end()) continue;
        if (reached.size() == kMostReached) return true;
        reached.push_back(v);
      }
    }
    for (std::size_t i = 0; i < reached.size(); ++i) {
      auto a = chars(t.nodes[static_cast<std::size_t>(reached[i])]);
      for (std::size_t j = i + 1; j < reached.size(); ++j) {
        if (classes_overlap(a, chars(t.nodes[static_cast<std::size_t>(reached[j])]))) return true;
      }
    }
  }
  return false;
}

// Whether a set may grow with the text from the element at q because a later element of its
// alternative starts anew at each of its characters while it goes on: a repetition followed
// by a counted one whose characters overlap its own (`[a-c]{2,4000}[^b]{0,3000}`,
// past the caps of the deterministic automaton that would hold one state per text); or an
// automaton left nondeterministic. Each start is an item of its own, up to the later
// count's bound.
bool may_spread_starts(const FlatGrammar& g, std::size_t q) {
  const auto& el = g.seq[q];
  if (el.kind == ElemKind::Automaton) {
    const auto& t = g.automata[static_cast<std::size_t>(el.a)];
    return !t.minimal && t.nodes.size() >= 2 * static_cast<std::size_t>(kMinCountSpan) &&
           automaton_overlaps(g, t);
  }
  // Repetitions of rules (the characters of a pattern inside a JSON string, escapes among
  // them) are compared by nothing: the walk tells.
  const bool repeats = el.kind == ElemKind::ClassRepeat || el.kind == ElemKind::Repeat;
  if (!repeats || (el.max >= 0 && el.max < 2)) return false;
  for (auto r = q + 1; g.seq[r].kind != ElemKind::End; ++r) {
    const auto& next = g.seq[r];
    if (next.kind != ElemKind::ClassRepeat && next.kind != ElemKind::Repeat) continue;
    auto span = next.max >= 0 ? next.max : next.min;
    if (span < kMinCountSpan) continue;
    if (el.kind == ElemKind::Repeat || next.kind == ElemKind::Repeat ||
        classes_overlap(g.classes[static_cast<std::size_t>(el.a)],
                        g.classes[static_cast<std::size_t>(next.a)])) {
      return true;
    }
  }
  return false;
}

// One byte more of a walk that widens a set: `last` again while it keeps the set as wide,
// else the next byte that makes it widest. Pushes it and returns it; -1 when no byte follows.
int widening_byte(const FlatGrammar& g, EarleyParser& parser, int last, std::size_t& visits) {
  const auto before = parser.last_set().size();
  if (last >= 0) {
    visits += before;
    if (parser.push_byte(static_cast<unsigned char>(last))) {
      if (parser.last_set().size() >= before) return last;
      parser.pop();
    }
  }
  auto bytes = next_bytes(g, parser.last_set());
  int best = -1;
  std::size_t widest = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    if (!bytes.test(b)) continue;
    visits += before;
    if (!parser.push_byte(static_cast<unsigned char>(b))) continue;
    if (parser.last_set().size() > widest) {
      widest = parser.last_set().size();
      best = static_cast<int>(b);
    }
    parser.pop();
  }
  if (best >= 0) parser.push_byte(static_cast<unsigned char>(best));
  return best;
}

// The sets of starts that grow (may_spread_starts): from each such element a walk of
// widening bytes (widening_byte) for kSpreadProbe bytes; a set still growing then is
// recorded with its walk, which widest_fill takes further.
void spreading_starts(const FlatGrammar& g, const TokenCache& cache, EarleyParser& parser,
                      std::size_t& visits, WideSets& out) {
  auto reachable = reachable_rules(g);
  for (std::size_t r = 0; r < g.rule_alts.size(); ++r) {
    if (reachable[r] == 0) continue;
    for (auto p : g.rule_alts[r]) {
      for (auto q = static_cast<std::size_t>(p); g.seq[q].kind != ElemKind::End; ++q) {
        CompileBudget::check_current();
        if (!may_spread_starts(g, q)) continue;
        const Item start{static_cast<std::int32_t>(q), 0, 0, 0};
        parser.reset_to(std::span<const Item>(&start, 1));
        std::string walked;
        std::size_t first = 0;
        std::size_t half = 0;
        std::size_t step = 0;
        int last = -1;
        for (; step < kSpreadProbe && visits < kMaxVisits; ++step) {
          CompileBudget::check_current();
          last = widening_byte(g, parser, last, visits);
          if (last < 0) break;
          walked.push_back(static_cast<char>(last));
          auto widest = parser.last_set().size();
          if (step == 0) first = widest;
          if (step + 1 == kSpreadProbe / 2) half = widest;
          if (step + 1 == kSpreadProbe / 4 && widest < first + 2) break;
        }
        if (step < kSpreadProbe) continue;
        auto set = parser.last_set();
        if (set.size() < half + 4) continue;  // not growing
        WideSet w{
            static_cast<std::int32_t>(r), set.size(), {}, {}, true, start, std::move(walked), 0};
        record_lookups(g, cache, parser, w);
        out.add(std::move(w));
      }
    }
  }
}

// The sets of at least kWideSet items that the predictions make, and those that the bytes
// after them keep as wide (the items of a wide set that take the same byte go on
// together), a few bytes deep, up to kMaxWideSets sets and kMaxVisits items scanned or
// compared in all, handed to `out` as they are found.
void wide_sets(const FlatGrammar& g, const TokenCache& cache, std::size_t max_set_items,
               WideSets& out) {
  EarleyParser parser(g, max_set_items);
  std::unordered_map<std::int32_t, std::size_t> per_rule;
  std::size_t visits = 0;
  // Records the parser's last set when it is wide, naming the rule that holds most of its
  // items when that is at least half of them, else the rule `predicted`; tells whether it
  // was wide.
  // Sets of the same items (whatever their origins) cost the same and go on alike: each is
  // counted and followed once. Long digit-wise ranges make thousands of such repeats.
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::uint64_t> shape;
  auto take = [&](std::int32_t predicted) {
    auto set = parser.last_set();
    if (set.size() < kWideSet || out.stopped()) return false;
    visits += set.size();  // its shape is compared
    shape.clear();
    for (const auto& item : set) {
      shape.push_back((static_cast<std::uint64_t>(static_cast<std::uint32_t>(item.pos)) << 32) ^
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(item.sub)) << 16) ^
                      static_cast<std::uint32_t>(item.sub2) * 0x9E3779B97F4A7C15ull);
    }
    std::sort(shape.begin(), shape.end());
    std::uint64_t signature = 0xCBF29CE484222325ull;
    for (auto v : shape) signature = (signature ^ v) * 0x100000001B3ull;
    if (!seen.insert(signature).second) return false;
    WideSet w{predicted, set.size(), {}, {}, false, std::nullopt, {}, 0};
    record_lookups(g, cache, parser, w);
    per_rule.clear();
    for (const auto& item : set) ++per_rule[g.pos_rule[static_cast<std::size_t>(item.pos)]];
    auto most = std::max_element(per_rule.begin(), per_rule.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
    if (2 * most->second >= set.size()) w.rule = most->first;
    out.add(std::move(w));
    return true;
  };
  auto open = [&] { return out.count() < kMaxWideSets && visits < kMaxVisits && !out.stopped(); };
  // From a wide set, the bytes that keep it wide, depth first.
  auto follow = [&](auto& self, std::int32_t predicted, std::size_t depth) -> void {
    if (depth == kMaxWideDepth) return;
    auto bytes = next_bytes(g, parser.last_set());
    for (std::size_t b = 0; b < 256 && open(); ++b) {
      if (!bytes.test(b)) continue;
      CompileBudget::check_current();
      visits += parser.last_set().size();
      if (!parser.push_byte(static_cast<unsigned char>(b))) continue;
      if (take(predicted)) self(self, predicted, depth + 1);
      parser.pop();
    }
  };
  if (take(g.root)) follow(follow, g.root, 0);
  for (const auto& p : predictions(g)) {
    if (!open()) break;
    CompileBudget::check_current();
    parser.reset_to(std::span<const Item>(&p, 1));
    auto rule = called_rule(g, p);
    if (take(rule)) follow(follow, rule, 0);
  }
  spreading_repeats(g, cache, parser, visits, out);
  spreading_starts(g, cache, parser, visits, out);
  out.flush();
}

// The entry a fill takes for one of the items it looks up (null: none, the fill walks the
// vocabulary). As a fill does, a kernel item's entry that leaves many tokens uncertain is
// taken in the context of its callers: here those of a rule that one position alone
// calls, up the grammar.
const TokenSet* fill_entry(const FlatGrammar& g, const TokenCache& cache, const Item& item,
                           bool kernel, TokenCache::Scratch& scratch) {
  const auto* set = cache.get(item, scratch);
  if (set == nullptr || !kernel) return set;
  std::vector<Item> chain{item};
  for (const auto* best = set;
       best->num_uncertain > TokenCache::kContextAbove && chain.size() < TokenCache::kMaxCallers;) {
    auto rule = g.pos_rule[static_cast<std::size_t>(chain.back().pos)];
    const auto& callers = cache.callers_of(rule);
    if (rule == g.root || callers.size() != 1) break;
    const Item caller{callers[0], 0, 0, 0};
    if (!cache.may_call_in_chain(caller)) break;
    chain.push_back(caller);
    if (cache.passes_through(caller)) continue;
    const auto* in_context = cache.get_in_context(chain, set, best, scratch);
    if (in_context == nullptr) break;
    const bool more =
        TokenCache::worth_a_caller_more(in_context->num_uncertain, best->num_uncertain);
    if (in_context->num_uncertain < best->num_uncertain) best = in_context;
    set = best;
    if (!more) break;
  }
  return set;
}

// The items whose entries a fill looks up in a recorded set: its kernel items when each
// has an entry, else its scanning items (as the fill falls back to them).
struct Lookups {
  const std::vector<Item>* items = nullptr;
  bool kernel = false;
};
Lookups lookups_of(const WideSet& w, const TokenCache& cache, TokenCache::Scratch& scratch) {
  if (w.kernel && std::all_of(w.kernel->begin(), w.kernel->end(), [&](const Item& item) {
        return cache.get(item, scratch) != nullptr;
      })) {
    return {&*w.kernel, true};
  }
  return {&w.scanning, false};
}

// What a fill in the set the parser holds would spend on the tokens the entries of the
// items it looks up leave uncertain, as a fill does it: the tokens another entry accepts are
// skipped, the others run through the parser in sorted order from the prefix each shares
// with the one before, a dead prefix skipping every token that starts with it. Stops once
// past `cap` parser steps. The uncertain tokens of a set that grows are mostly taken or
// refused by its other items (`(ab|cd)+[a-z]{5,183}`), which no count of them shows.
std::uint64_t parse_cost(const FlatGrammar& g, EarleyParser& parser, const TokenCache& cache,
                         Lookups lookups, std::uint64_t cap) {
  const auto& info = cache.info();
  const auto& sorted = info.SortedIds();
  const auto& dec = info.GetDecodedVocab();
  const auto& text = cache.text_words();
  std::vector<std::uint32_t> words(text.size(), 0);
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  std::vector<const TokenSet*> seen;
  TokenCache::Scratch scratch;
  for (const auto& item : *lookups.items) {
    const auto* set = fill_entry(g, cache, item, lookups.kernel, scratch);
    if (set == nullptr) return cap + 1;  // a fill walks the whole vocabulary
    if (std::find(seen.begin(), seen.end(), set) != seen.end()) continue;
    seen.push_back(set);
    runs.insert(runs.end(), set->uncertain.begin(), set->uncertain.end());
    switch (set->form) {
      case TokenSet::Form::Bitset:
        for (std::size_t w = 0; w < words.size() && w < set->accepted.size(); ++w)
          words[w] |= set->accepted[w];
        break;
      case TokenSet::Form::Ids:
        for (auto id : set->accepted) words[id >> 5] |= 1u << (id & 31);
        break;
      case TokenSet::Form::AllBut: {
        auto all = text;
        for (auto id : set->accepted) all[id >> 5] &= ~(1u << (id & 31));
        for (std::size_t w = 0; w < words.size(); ++w) words[w] |= all[w];
        break;
      }
    }
  }
  std::sort(runs.begin(), runs.end());
  const auto base = parser.num_sets();
  const auto before = parser.steps();
  std::string_view held;
  std::size_t depth = 0;
  std::int32_t reached = 0;
  for (const auto& [begin, end] : runs) {
    for (auto i = static_cast<std::size_t>(std::max(begin, reached));
         i < static_cast<std::size_t>(end);) {
      CompileBudget::check_current();
      if (parser.steps() - before > cap) break;
      auto id = sorted[i];
      std::string_view tok = dec[static_cast<std::size_t>(id)];
      if ((words[static_cast<std::size_t>(id) >> 5] >> (id & 31)) & 1) {
        ++i;
        continue;
      }
      std::size_t k = 0;
      auto limit = std::min(depth, tok.size());
      while (k < limit && held[k] == tok[k]) ++k;
      if (k < depth) {
        parser.pop_to(base + k);
        depth = k;
      }
      held = tok;
      bool alive = true;
      while (alive && depth < tok.size()) {
        alive = parser.push_byte(static_cast<unsigned char>(tok[depth]));
        if (alive) ++depth;
      }
      if (alive) {
        words[static_cast<std::size_t>(id) >> 5] |= 1u << (id & 31);
        ++i;
      } else {
        i = info.PrefixRunEnd(i, depth + 1);
      }
    }
    reached = std::max(reached, end);
  }
  parser.pop_to(base);
  return parser.steps() - before;
}

// A set of starts that grows (spreading_starts) is followed further, each byte the one
// that keeps it widest (the last one tried first), until its cost passes `cap` (0: none),
// it has not grown for kSpreadProbe bytes, or kStartsProbe bytes in all; the widest set is
// what it costs. `[a-c]{2,4000}[^b]{0,3000}` grows an item per byte for 3,000 bytes, which
// a walk of a few dozen bytes does not tell from `[a-c]{2,4000}[^b]{0,80}`.
constexpr std::size_t kStartsProbe = 4096;
constexpr std::size_t kMaxStartsVisits = std::size_t{1} << 23;

void extend_starts(const FlatGrammar& g, EarleyParser& parser, const TokenCache& cache, WideSet& w,
                   std::size_t uncertain, std::uint64_t cap, std::size_t& visits) {
  // Sets narrower than kWideSet are not counted, as everywhere: one followed stops short of
  // the cap only once it is that wide.
  auto costs_too_much = [&](std::size_t items) {
    return cap != 0 && items >= kWideSet &&
           static_cast<std::uint64_t>(uncertain) * items * kBytesPerToken > cap;
  };
  TokenCache::Scratch scratch;
  WideSet here;
  std::size_t confirmed_at = 0;
  parser.reset_to(std::span<const Item>(&*w.from, 1));
  for (char c : w.walked) {
    if (!parser.push_byte(static_cast<unsigned char>(c))) return;
  }
  int last = static_cast<unsigned char>(w.walked.back());
  std::size_t widest = parser.last_set().size();
  std::size_t grew_at = w.walked.size();
  for (auto step = w.walked.size(); step < kStartsProbe && visits < kMaxStartsVisits; ++step) {
    if (step - grew_at >= kSpreadProbe) break;
    // Past the cap by the count of uncertain tokens: a fill's parse of them tells, every
    // kSpreadProbe bytes, whether the set already costs too much.
    if (costs_too_much(widest) && step >= confirmed_at + kSpreadProbe) {
      confirmed_at = step;
      record_lookups(g, cache, parser, here);
      if (parse_cost(g, parser, cache, lookups_of(here, cache, scratch), cap) > cap) break;
    }
    CompileBudget::check_current();
    // Accepting a token costs the set at each of its bytes: past the cap, the walk ends.
    if (cap != 0 && w.byte_steps * kBytesPerToken > cap) break;
    last = widening_byte(g, parser, last, visits);
    if (last < 0) break;
    // What that byte alone costs (widening_byte also tried others).
    parser.pop();
    const auto before = parser.steps();
    parser.push_byte(static_cast<unsigned char>(last));
    w.byte_steps = std::max(w.byte_steps, parser.steps() - before);
    if (parser.last_set().size() > widest) {
      widest = parser.last_set().size();
      grew_at = step;
    }
  }
  // The set reached stands for the widest (a set that grows keeps its items as it grows).
  w.items = std::max(widest, w.items);
  record_lookups(g, cache, parser, w);
}

}  // namespace

FillCost widest_fill(const FlatGrammar& grammar, const TokenCache& cache, std::size_t max_set_items,
                     int threads, std::uint64_t cap, std::uint64_t build_work) {
  // The work of the entries it builds, counted from here (TokenCache::work counts each entry
  // once, whichever thread built it).
  const auto work_before = cache.work();
  auto over_work = [&] { return build_work != 0 && cache.work() - work_before > build_work; };
  std::size_t vocab = 0;  // text tokens, all of which a fill without an entry walks
  for (auto w : cache.text_words()) vocab += static_cast<std::size_t>(std::popcount(w));
  TokenCache::Scratch scratch;
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  // The uncertain tokens of the entries a fill takes in a set, counted once; the whole
  // vocabulary when one has no entry (a fill walks it).
  auto uncertain_of = [&](const WideSet& w) {
    runs.clear();
    const auto lookups = lookups_of(w, cache, scratch);
    for (const auto& item : *lookups.items) {
      const auto* entry = fill_entry(grammar, cache, item, lookups.kernel, scratch);
      if (entry == nullptr) return vocab;
      runs.insert(runs.end(), entry->uncertain.begin(), entry->uncertain.end());
    }
    std::sort(runs.begin(), runs.end());
    std::size_t uncertain = 0;
    std::int32_t reached = 0;
    for (const auto& [begin, end] : runs) {
      auto from = std::max(begin, reached);
      if (end > from) uncertain += static_cast<std::size_t>(end - from);
      reached = std::max(reached, end);
    }
    return uncertain;
  };
  EarleyParser parser(grammar, max_set_items);
  std::size_t visits = 0;
  FillCost worst;
  // Past the allowance of work the search stops, naming the set it was pricing (the widest
  // of the batch while the batch's entries were being built).
  auto stop_over = [&](const WideSet& w) {
    worst = {};
    worst.rule = w.rule;
    worst.items = w.items;
    worst.over_build = true;
    return false;
  };
  // Each batch of sets: the entries of their scanning and kernel items, built once on the
  // compiler's threads, then each set's cost.
  auto price = [&](std::vector<WideSet>& sets) {
    std::vector<Item> items;
    for (const auto& w : sets) {
      items.insert(items.end(), w.scanning.begin(), w.scanning.end());
      if (w.kernel) items.insert(items.end(), w.kernel->begin(), w.kernel->end());
    }
    auto key = [](const Item& i) { return std::tie(i.pos, i.sub, i.sub2); };
    std::sort(items.begin(), items.end(),
              [&](const Item& a, const Item& b) { return key(a) < key(b); });
    items.erase(std::unique(items.begin(), items.end()), items.end());
    share_work(items.size(), threads, [&](auto next) {
      TokenCache::Scratch own;
      // Past an entry whose build passed the cache's step cap the rest are left: each would
      // cost as much to find missing, and the compile refuses the grammar for the one.
      // Past the allowance of work the rest are left too: a grammar that needs more to be
      // priced is refused (a long run of optional parts makes a wide set at each part, whose
      // entry walks the vocabulary through all the parts after it).
      for (std::size_t i;
           (i = next()) < items.size() && cache.costly_build() < 0 && !over_work();) {
        CompileBudget::check_current();
        cache.get(items[i], own);
      }
    });
    // The sets are not counted then: finding each missing entry would cost as much again.
    if (cache.costly_build() >= 0) {
      worst = {};
      return false;
    }
    if (over_work()) {
      return stop_over(
          *std::max_element(sets.begin(), sets.end(),
                            [](const WideSet& a, const WideSet& b) { return a.items < b.items; }));
    }
    for (auto& w : sets) {
      CompileBudget::check_current();
      // Entries in context and those of a set followed further are built as it is priced.
      if (over_work()) return stop_over(w);
      auto uncertain = uncertain_of(w);
      std::uint64_t accepting = 0;
      std::uint64_t meets =
          static_cast<std::uint64_t>(uncertain) * w.items * (w.grows ? kBytesPerToken : 1);
      if (w.from) {
        // A set still growing: followed as far as it grows, then its uncertain tokens parsed
        // there as a fill would; a set that would grow further with its count (a repetition
        // followed only part of the way) costs that much more.
        extend_starts(grammar, parser, cache, w, uncertain, cap, visits);
        if (w.items < kWideSet) continue;
        uncertain = uncertain_of(w);
        const auto limit = cap == 0 ? ~std::uint64_t{0} / 2 : cap;
        meets = uncertain == 0
                    ? 0
                    : parse_cost(grammar, parser, cache, lookups_of(w, cache, scratch), limit);
        const auto reached = parser.last_set().size();
        const auto wider = [&](std::uint64_t steps) {
          return reached != 0 && w.items > reached ? std::min(limit + 1, steps * w.items / reached)
                                                   : steps;
        };
        meets = wider(meets);
        // Its items outlive the bytes of a token, so accepting one costs them at each byte:
        // the costliest byte of the walk, for a token of kBytesPerToken bytes.
        accepting = wider(w.byte_steps * kBytesPerToken);
      }
      const auto looked_up = lookups_of(w, cache, scratch).items->size();
      FillCost c{std::max<std::uint64_t>(looked_up + meets, accepting),
                 w.items,
                 looked_up,
                 uncertain,
                 w.rule,
                 w.grows,
                 accepting};
      if (c.cost > worst.cost) worst = c;
    }
    if (over_work()) return stop_over(sets.back());
    return true;
  };
  WideSets sets(price);
  wide_sets(grammar, cache, max_set_items, sets);
  return worst;
}

void check_fill_cost(const FlatGrammar& grammar, const TokenCache& cache, std::size_t max_set_items,
                     std::uint64_t cap, int threads, std::uint64_t build_work) {
  if (cap == 0) return;
  auto worst = widest_fill(grammar, cache, max_set_items, threads, cap, build_work);
  if (worst.over_build) {
    fail("fill cost cap of " + std::to_string(cap) + " reached: rule " +
         rule_shown(grammar, worst.rule) + " puts " + std::to_string(worst.items) +
         " items in one parser set, and the mask cache entries of the wide parser sets the fills "
         "would meet "
         "take more than " +
         std::to_string(build_work) +
         " parser steps to build in all; simplify the grammar: fewer optional or repeated parts in "
         "a row, or "
         "fewer alternatives that start alike");
  }
  if (worst.cost <= cap) return;
  fail("fill cost cap of " + std::to_string(cap) + " reached: rule " +
       rule_shown(grammar, worst.rule) + " puts " + std::to_string(worst.items) +
       " items in one parser set and leaves " + std::to_string(worst.uncertain) +
       " tokens uncertain, which would make each token's mask cost about " +
       std::to_string(worst.cost) + " parser steps" +
       (worst.accepting > cap ? " (accepting a token of " + std::to_string(kBytesPerToken) +
                                    " bytes about " + std::to_string(worst.accepting) + ")"
                              : std::string()) +
       "; simplify the grammar: " +
       (worst.grows
            ? std::string(
                  "counted parts whose characters overlap, or rounds that split a text several "
                  "ways, "
                  "keep an item per split; lower their bounds or make their characters distinct")
            : std::string("fewer alternatives that start alike, or alternatives that start with "
                          "distinct text")));
}

}  // namespace vorn::grammar
