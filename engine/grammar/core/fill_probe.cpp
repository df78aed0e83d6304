#include "engine/grammar/core/fill_probe.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <random>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/fill_cost.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/token_cache.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

// The rule with the most items in the set: the one whose splits fill it. A part the
// compiler made is shown with the grammar's own rule that holds it.
std::string fullest_rule(const FlatGrammar& g, std::span<const Item> set) {
  std::vector<std::size_t> count(g.rule_alts.size(), 0);
  for (const auto& it : set)
    ++count[static_cast<std::size_t>(g.pos_rule[static_cast<std::size_t>(it.pos)])];
  auto most = std::max_element(count.begin(), count.end()) - count.begin();
  return rule_shown(g, static_cast<std::int32_t>(most));
}

// Short texts of the grammar, to bring a walk to each of its elements: a shortest text
// per rule and per element (none through tag dispatches and member sets), and the
// shortest text before a call of each rule from the root. Texts past kMostBytes are left
// out, as are the elements behind them.
class ShortTexts {
 public:
  static constexpr std::size_t kMostBytes = 256;

  explicit ShortTexts(const FlatGrammar& g)
      : g_(g), len_(g.rule_alts.size(), kNone), reach_(g.rule_alts.size(), kNone) {
    for (std::size_t a = 0; a < g.automata.size(); ++a)
      automaton_len_.push_back(automaton_path(static_cast<std::int32_t>(a), nullptr));
    shortest_rules();
    alternative_prefixes();
    reach_rules();
  }

  // The text that brings a parse from the root to element `q` (its bytes before it); false
  // when there is none within kMostBytes.
  bool before(std::int32_t q, std::string& out) const {
    const auto r = static_cast<std::size_t>(g_.pos_rule[static_cast<std::size_t>(q)]);
    if (add(reach_[r], prefix_[static_cast<std::size_t>(q)]) > kMostBytes) return false;
    out.clear();
    reach_text(static_cast<std::int32_t>(r), out);
    text_before(q, out);
    return true;
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static std::size_t add(std::size_t a, std::size_t b) {
    return a == kNone || b == kNone ? kNone : a + b;
  }

  // A character of a class, as UTF-8 (its first one outside the surrogates).
  static bool class_char(const std::vector<CharRange>& ranges, std::string& out) {
    for (const auto& r : ranges) {
      auto cp = r.lo >= 0xD800 && r.lo <= 0xDFFF ? 0xE000 : r.lo;
      if (cp > r.hi || cp >= 0x110000) continue;
      append_utf8(out, cp);
      return true;
    }
    return false;
  }
  static std::size_t class_len(const std::vector<CharRange>& ranges) {
    std::string one;
    return class_char(ranges, one) ? one.size() : kNone;
  }

  // The bytes of a shortest text of an element, kNone for none known.
  std::size_t elem_len(std::int32_t q) const {
    const auto& el = g_.seq[static_cast<std::size_t>(q)];
    const auto count = static_cast<std::size_t>(std::max(el.min, 0));
    switch (el.kind) {
      case ElemKind::Str:
        return g_.strings[static_cast<std::size_t>(el.a)].size();
      case ElemKind::Class:
        return class_len(g_.classes[static_cast<std::size_t>(el.a)]);
      case ElemKind::ClassRepeat: {
        if (count == 0) return 0;
        auto one = class_len(g_.classes[static_cast<std::size_t>(el.a)]);
        return one == kNone || count > kMostBytes ? kNone : one * count;
      }
      case ElemKind::Ref:
        return len_[static_cast<std::size_t>(el.a)];
      case ElemKind::Repeat: {
        if (count == 0) return 0;
        auto one = len_[static_cast<std::size_t>(el.a)];
        return one == kNone || count > kMostBytes ? kNone : one * count;
      }
      case ElemKind::Automaton:
        return automaton_len_[static_cast<std::size_t>(el.a)];
      default:
        return kNone;
    }
  }
  void elem_text(std::int32_t q, std::string& out) const {
    const auto& el = g_.seq[static_cast<std::size_t>(q)];
    const auto count = std::max(el.min, 0);
    switch (el.kind) {
      case ElemKind::Str:
        out += g_.strings[static_cast<std::size_t>(el.a)];
        break;
      case ElemKind::Class:
        class_char(g_.classes[static_cast<std::size_t>(el.a)], out);
        break;
      case ElemKind::ClassRepeat:
        for (int i = 0; i < count; ++i) class_char(g_.classes[static_cast<std::size_t>(el.a)], out);
        break;
      case ElemKind::Ref:
        rule_text(el.a, out);
        break;
      case ElemKind::Repeat:
        for (int i = 0; i < count; ++i) rule_text(el.a, out);
        break;
      case ElemKind::Automaton:
        automaton_path(el.a, &out);
        break;
      default:
        break;
    }
  }
  void rule_text(std::int32_t r, std::string& out) const {
    for (auto p = best_alt_[static_cast<std::size_t>(r)];
         g_.seq[static_cast<std::size_t>(p)].kind != ElemKind::End; ++p) {
      elem_text(p, out);
    }
  }
  // The bytes of a shortest way through an automaton, a character per class (appended to
  // `out` when given); kNone when its exit is not reached.
  std::size_t automaton_path(std::int32_t a, std::string* out) const {
    const auto& nodes = g_.automata[static_cast<std::size_t>(a)].nodes;
    std::vector<std::int32_t> from(nodes.size(), -2);
    std::vector<std::int32_t> queue{0};
    from[0] = -1;
    std::int32_t exit = -1;
    for (std::size_t i = 0; i < queue.size() && exit < 0; ++i) {
      auto v = queue[i];
      const auto& n = nodes[static_cast<std::size_t>(v)];
      if (n.kind == AutomatonNode::Kind::Exit) {
        exit = v;
        break;
      }
      for (auto next : {n.next, n.kind == AutomatonNode::Kind::Fork ? n.alt : -1}) {
        if (next >= 0 && from[static_cast<std::size_t>(next)] == -2) {
          from[static_cast<std::size_t>(next)] = v;
          queue.push_back(next);
        }
      }
    }
    if (exit < 0) return kNone;
    std::vector<std::int32_t> path;
    for (auto v = exit; v >= 0; v = from[static_cast<std::size_t>(v)]) path.push_back(v);
    std::string text;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const auto& n = nodes[static_cast<std::size_t>(*it)];
      if (n.kind == AutomatonNode::Kind::Byte) text.push_back(static_cast<char>(n.a));
      if (n.kind == AutomatonNode::Kind::Class &&
          !class_char(g_.classes[static_cast<std::size_t>(n.a)], text)) {
        return kNone;
      }
    }
    if (out != nullptr) *out += text;
    return text.size();
  }

  // Shortest texts of the rules: a rule's length falls when one of its alternatives' does,
  // rules whose length fell are passed on to their callers (a worklist: linear in the
  // grammar times the falls).
  void shortest_rules() {
    const auto rules = g_.rule_alts.size();
    best_alt_.assign(rules, -1);
    std::vector<std::vector<std::int32_t>> callers(rules);
    for (std::size_t r = 0; r < rules; ++r) {
      for (auto p : g_.rule_alts[r]) {
        for (auto q = p; g_.seq[static_cast<std::size_t>(q)].kind != ElemKind::End; ++q) {
          const auto& el = g_.seq[static_cast<std::size_t>(q)];
          // A rule that calls another many times is its caller once.
          auto& of = callers[static_cast<std::size_t>(el.a)];
          if ((el.kind == ElemKind::Ref || el.kind == ElemKind::Repeat) &&
              (of.empty() || of.back() != static_cast<std::int32_t>(r))) {
            of.push_back(static_cast<std::int32_t>(r));
          }
        }
      }
    }
    std::vector<std::int32_t> work;
    for (std::size_t r = 0; r < rules; ++r) work.push_back(static_cast<std::int32_t>(r));
    while (!work.empty()) {
      CompileBudget::check_current();
      auto r = static_cast<std::size_t>(work.back());
      work.pop_back();
      bool fell = false;
      for (auto p : g_.rule_alts[r]) {
        std::size_t n = 0;
        for (auto q = p; n != kNone && n <= kMostBytes &&
                         g_.seq[static_cast<std::size_t>(q)].kind != ElemKind::End;
             ++q) {
          n = add(n, elem_len(q));
        }
        if (n != kNone && n <= kMostBytes && n < len_[r]) {
          len_[r] = n;
          best_alt_[r] = p;
          fell = true;
        }
      }
      if (fell) work.insert(work.end(), callers[r].begin(), callers[r].end());
    }
  }

  // The shortest text before a call of each rule: from the root, along the elements before
  // each call in the alternatives of a rule reached.
  void reach_rules() {
    const auto rules = g_.rule_alts.size();
    reach_from_.assign(rules, -1);
    reach_[static_cast<std::size_t>(g_.root)] = 0;
    std::vector<std::int32_t> work{g_.root};
    while (!work.empty()) {
      CompileBudget::check_current();
      auto r = work.back();
      work.pop_back();
      for (auto p : g_.rule_alts[static_cast<std::size_t>(r)]) {
        std::size_t n = reach_[static_cast<std::size_t>(r)];
        for (auto q = p; n != kNone && n <= kMostBytes &&
                         g_.seq[static_cast<std::size_t>(q)].kind != ElemKind::End;
             ++q) {
          const auto& el = g_.seq[static_cast<std::size_t>(q)];
          if ((el.kind == ElemKind::Ref || el.kind == ElemKind::Repeat) &&
              n < reach_[static_cast<std::size_t>(el.a)]) {
            reach_[static_cast<std::size_t>(el.a)] = n;
            reach_from_[static_cast<std::size_t>(el.a)] = q;
            work.push_back(el.a);
          }
          n = add(n, elem_len(q));
        }
      }
    }
  }
  void alternative_prefixes() {
    const auto n = g_.seq.size();
    prefix_.assign(n, 0);
    prev_text_.assign(n, -1);
    std::size_t run = 0;
    std::int32_t last = -1;
    for (std::size_t p = 0; p < n; ++p) {
      if (p == 0 || g_.seq[p - 1].kind == ElemKind::End) {
        run = 0;
        last = -1;
      }
      prefix_[p] = run;
      prev_text_[p] = last;
      if (g_.seq[p].kind == ElemKind::End) continue;
      const auto len = elem_len(static_cast<std::int32_t>(p));
      run = std::min(add(run, len), kMostBytes + 1);
      if (len != 0) last = static_cast<std::int32_t>(p);
    }
  }
  // Appends a shortest text of the elements before `q` in its alternative; only the elements
  // with a non-empty text are visited, at most kMostBytes of them where the text fits.
  void text_before(std::int32_t q, std::string& out) const {
    std::vector<std::int32_t> parts;
    for (auto p = prev_text_[static_cast<std::size_t>(q)]; p >= 0;
         p = prev_text_[static_cast<std::size_t>(p)]) {
      parts.push_back(p);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) elem_text(*it, out);
  }
  void reach_text(std::int32_t r, std::string& out) const {
    // The calls from the root down to `r`, then their texts in order.
    std::vector<std::int32_t> calls;
    for (auto at = r; at != g_.root && calls.size() < g_.rule_alts.size();) {
      auto q = reach_from_[static_cast<std::size_t>(at)];
      calls.push_back(q);
      at = g_.pos_rule[static_cast<std::size_t>(q)];
    }
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) text_before(*it, out);
  }

  const FlatGrammar& g_;
  std::vector<std::size_t> len_;
  std::vector<std::int32_t> best_alt_;
  std::vector<std::size_t> reach_;
  std::vector<std::int32_t> reach_from_;
  std::vector<std::size_t> automaton_len_;
  // Per element: the bytes of a shortest text of the elements before it in its alternative
  // (kMostBytes + 1 standing for more), and the nearest element before it there whose shortest
  // text is not empty (-1 for none). Long alternatives are not walked again for each element.
  std::vector<std::size_t> prefix_;
  std::vector<std::int32_t> prev_text_;
};

// The `k`-th byte (from 0, ascending) of a set of bytes that holds more than k, read a
// word at a time: listing the bytes of every scanning item at each byte of a walk cost the
// probe more than the parser's steps it counts.
unsigned char nth_byte(const std::bitset<256>& bytes, std::size_t k) {
  for (std::size_t base = 0; base < 256; base += 64) {
    auto word = ((bytes >> base) & std::bitset<256>(~std::uint64_t{0})).to_ullong();
    const auto here = static_cast<std::size_t>(std::popcount(word));
    if (k >= here) {
      k -= here;
      continue;
    }
    for (; k > 0; --k) word &= word - 1;
    return static_cast<unsigned char>(base + static_cast<std::size_t>(std::countr_zero(word)));
  }
  return 0;
}

class Probe {
 public:
  Probe(const CompiledGrammar& compiled, std::uint64_t max_steps, std::uint64_t search_builds)
      : compiled_(compiled),
        g_(compiled.flat()),
        m_(compiled),
        info_(compiled.GetTokenizerInfo()),
        cap_(compiled.max_fill_steps()),
        build_cap_(compiled.fill_build_allowance()),
        max_steps_(max_steps),
        search_builds_(search_builds),
        words_(static_cast<std::size_t>(compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32) {
    // With a share built ahead, the probe's fills build as the compile does (the entries
    // stay for the requests, whose fills then find them built): an entry a request's fill
    // could not afford is refused only when the compile could not build it either.
    if (search_builds_ != 0) {
      build_cap_ = std::max(build_cap_, TokenCache::build_allowance(cap_));
      m_.BuildWithin(build_cap_);
    }
  }

  void run() {
    if (!fill(0)) return;
    for (int w = 0; w < kProbeWalks && !spent(); ++w) {
      std::mt19937 rng(static_cast<std::uint32_t>(w + 1));
      start_walk({});
      walk(rng, static_cast<std::size_t>(w), false, false, kWalkBytes);
    }
    // Then fills wherever a walk meets a set of a shape not filled before, within a
    // sixteenth of the probe's steps again (the entries those fills build counted) and half
    // the mask cache's memory: first from each element of the grammar, reached by a short
    // text, a few dozen bytes on; then on more walks from the start, most drawing their bytes
    // item by item. A narrow set whose entries leave thousands of tokens uncertain costs as
    // much as a wide one, and the random walks above seldom pass the literals before it.
    built_before_search_ = built_;
    const auto limit = counted() + max_steps_ / 16;
    max_steps_ = counted() + max_steps_ / 32;
    fresh();
    const ShortTexts texts(g_);
    const auto reachable = reachable_rules(g_);
    own_ += g_.seq.size();  // the short texts and the rules a parse reaches, a pass each
    std::string before;
    for (std::size_t q = 0; q < g_.seq.size() && !spent() && room(); ++q) {
      const auto rule = static_cast<std::size_t>(g_.pos_rule[q]);
      if (g_.seq[q].kind == ElemKind::End || reachable[rule] == 0) continue;
      if (!texts.before(static_cast<std::int32_t>(q), before) || !start_walk(before)) continue;
      if (fresh() && !fill(text_.size())) continue;
      // A call is walked a few times: which of the called rule's alternatives a walk takes
      // decides what it meets, and its callers' sets differ from one call to another.
      const auto kind = g_.seq[q].kind;
      const int walks = kind == ElemKind::Ref || kind == ElemKind::Repeat ? kCallWalks : 1;
      const auto at = before.size();
      std::mt19937 rng(static_cast<std::uint32_t>(q + 1));
      for (int w = 0; w < walks && !spent() && room(); ++w) {
        if (w > 0 && !start_walk(before)) break;
        walk(rng, 0, true, true, at + kTargetBytes);
      }
    }
    max_steps_ = limit;
    for (int w = 0; w < kSearchWalks && !spent() && room(); ++w) {
      std::mt19937 rng(static_cast<std::uint32_t>(w + 1));
      start_walk({});
      walk(rng, static_cast<std::size_t>(w % kProbeWalks), w >= kProbeWalks, true, kWalkBytes);
    }
  }

 private:
  static constexpr std::uint64_t kCostlyByte = 256;
  static constexpr std::size_t kLongestTokens = 4;
  static constexpr std::size_t kFirstBytes = 4;
  static constexpr int kSearchWalks = 32;
  static constexpr std::size_t kTargetBytes = 32;
  static constexpr int kCallWalks = 4;
  // A mask that allows at least one id in kDenseMask is read longest first, at most
  // kScanPerAllowed ids per id it allows on average (a few hundred), before a pass over its
  // ids finds the longest instead.
  static constexpr std::size_t kDenseMask = 16;
  static constexpr std::size_t kScanPerAllowed = 64;
  // Mask words, ids or bytes the probe reads in the time of a parser step.
  static constexpr std::size_t kBytesPerStep = 16;

  // A walk from the text `from` (the start for none); false when the grammar refuses it.
  // The bytes it shares with the walk before are kept (a byte is a step to roll back): the
  // texts of the elements of one alternative grow one from another.
  bool start_walk(const std::string& from) {
    std::size_t kept = 0;
    while (kept < text_.size() && kept < from.size() && text_[kept] == from[kept]) ++kept;
    if (kept == 0) {
      m_.Reset();
    } else {
      m_.Rollback(static_cast<std::int32_t>(text_.size() - kept));
    }
    text_.resize(kept);
    for (auto i = kept; i < from.size(); ++i) {
      if (!push(static_cast<unsigned char>(from[i]))) return false;
    }
    return true;
  }

  // A walk of random bytes up to `until` bytes of text; with a period p it repeats the
  // byte p back while the grammar takes it (a list of one item over and over is where
  // ambiguity costs most). Fills follow where the sets grew wide or the bytes costly (flat
  // grammars, such as those of JSON schemas, keep both small) and, with `search`, at every
  // set of a new shape. With `by_item` its bytes are drawn item by item.
  void walk(std::mt19937& rng, std::size_t period, bool by_item, bool search, std::size_t until) {
    auto mark = m_.WorkTaken();
    std::size_t from = text_.size();
    while (text_.size() < until && !spent() && (!search || room())) {
      bool went = step(rng, period, by_item);
      auto walked = text_.size();
      // The first bytes too, where sets a quarter as wide fill: a run of optional parts
      // that stay rules is widest right after its first character, where a fill builds an
      // entry per live part, each a walk of the vocabulary through the later parts.
      const bool first = walked <= kFirstBytes;
      bool checkpoint =
          first || walked == 16 || walked == 64 || walked == 256 || walked == kWalkBytes;
      bool costly = false;
      if (!went || checkpoint) {
        auto per_byte = (m_.WorkTaken() - mark) / std::max<std::size_t>(1, walked - from);
        const auto wide = first ? kWideSet / 4 : kWideSet;
        costly = m_.ParserSetSize() >= wide || per_byte >= kCostlyByte;
        if (costly && !fill(walked)) break;
        mark = m_.WorkTaken();
        from = walked;
      }
      if (!went) break;
      if (search && fresh() && !costly && !fill(walked)) break;
    }
  }

  // Whether the search may build more: the entries its fills build count on the compile's
  // sure share of building ahead (none when that is 0, as nothing is built ahead then), and
  // past half the mask cache's memory they would take what the compile's own entries need.
  bool room() const {
    const auto& cache = compiled_.token_cache();
    return built_ - built_before_search_ < search_builds_ &&
           cache.built_bytes() < cache.max_bytes() / 2;
  }

  // Only a count of work: a probe cut short by time would keep, on a busy machine, a
  // grammar that an idle one refuses.
  bool spent() const { return counted() >= max_steps_; }
  // What the count holds: the parser's work, the entries the fills built and the probe's own
  // bookkeeping around them (bytes drawn, shapes compared, longest tokens found), in steps of
  // about an item's work each: that took as long as the steps it served.
  std::uint64_t counted() const { return m_.WorkTaken() + built_ + own_; }

 public:
  ProbeCount count() const { return {m_.WorkTaken(), built_, own_}; }

 private:
  // One byte the grammar allows (the one a period back first, else one at random); false
  // when none. With `by_item` the random byte is drawn item by item, each scanning item as
  // likely as another: by bytes alone a class of 250 bytes beside a literal takes nearly
  // every walk, and the branches behind literals are never walked.
  bool step(std::mt19937& rng, std::size_t period, bool by_item) {
    CompileBudget::check_current();
    const auto set = m_.parser().last_set();
    // The next bytes of each item (twice, drawn item by item), and a pass over the bytes.
    own_ += set.size() * (by_item ? 2 : 1) + 256 / kBytesPerStep;
    std::vector<unsigned char> order;
    std::bitset<256> taken;
    if (by_item) {
      scanning_.assign(set.begin(), set.end());
      std::shuffle(scanning_.begin(), scanning_.end(), rng);
      for (const auto& item : scanning_) {
        auto bytes = next_bytes(g_, std::span<const Item>(&item, 1)) & ~taken;
        const auto count = bytes.count();
        if (count == 0) continue;
        auto pick = nth_byte(bytes, rng() % count);
        order.push_back(pick);
        taken.set(pick);
      }
    }
    // Then every other byte, at random: an item's byte may be refused past its element.
    std::vector<unsigned char> rest;
    auto allowed = next_bytes(g_, set) & ~taken;
    for (std::size_t b = 0; b < 256; ++b) {
      if (allowed.test(b)) rest.push_back(static_cast<unsigned char>(b));
    }
    std::shuffle(rest.begin(), rest.end(), rng);
    order.insert(order.end(), rest.begin(), rest.end());
    if (period > 0 && text_.size() >= period) {
      auto again = static_cast<unsigned char>(text_[text_.size() - period]);
      auto at = std::find(order.begin(), order.end(), again);
      if (at != order.end()) std::rotate(order.begin(), at, at + 1);
    }
    return std::any_of(order.begin(), order.end(), [&](unsigned char b) { return push(b); });
  }

  // Accepts one byte as a request would, under the cap; false when the grammar refuses it.
  bool push(unsigned char b) {
    auto before = m_.WorkTaken();
    try {
      if (!m_.AcceptString(std::string(1, static_cast<char>(b)))) return false;
    } catch (const FatalError&) {
      if (m_.WorkTaken() - before <= cap_) throw;
      refuse("byte " + std::to_string(text_.size()));
    }
    text_.push_back(static_cast<char>(b));
    return true;
  }

  // Whether the parser's last set has a shape (its items, whatever their start, and the items
  // that wait for the rules of those begun earlier) that no fill of the probe met before;
  // records it. The same items under other callers leave other tokens uncertain, and the
  // entries in context a fill there needs are others.
  bool fresh() {
    shape_.clear();
    const auto& parser = m_.parser();
    const auto k = static_cast<std::int32_t>(parser.num_sets() - 1);
    for (const auto& it : parser.last_set()) {
      shape_.push_back({it.pos, 0, it.sub, it.sub2});
      if (it.start >= k) continue;
      parser.waiters(it.start, g_.pos_rule[static_cast<std::size_t>(it.pos)], callers_);
      for (const auto& w : callers_) shape_.push_back({w.pos, 1, w.sub, w.sub2});
    }
    own_ += shape_.size() + 1;  // gathered, sorted and hashed
    std::sort(shape_.begin(), shape_.end(), [](const Item& a, const Item& b) {
      return std::tie(a.pos, a.start, a.sub, a.sub2) < std::tie(b.pos, b.start, b.sub, b.sub2);
    });
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const auto& it : shape_) {
      for (auto v : {it.pos, it.start, it.sub, it.sub2})
        h = (h ^ static_cast<std::uint32_t>(v)) * 0x100000001B3ull;
    }
    return seen_.insert(h).second;
  }

  // A fill after `walked` bytes, then the longest tokens it allows; false when no token
  // can follow (the walk ends there).
  bool fill(std::size_t walked) {
    try {
      m_.FillNextTokenBitmask(words_.data(), words_.size());
      built_ += m_.BuildStepsOfLastFill();
    } catch (const FatalError&) {
      // A fill stopped in the entries it built would stop so in a request too.
      if (m_.BuildStepsOfLastFill() >= build_cap_) refuse_builds(walked);
      if (m_.WorkOfLastFill() <= cap_) return false;
      refuse("a fill after " + std::to_string(walked) + " bytes");
    }
    accept_longest(walked);
    return true;
  }

  // The longest tokens the mask allows, by a pass over its ids.
  void longest_by_ids() {
    own_ += words_.size() / kBytesPerStep + 1;
    longest_.clear();
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (auto bits = words_[w]; bits != 0; bits &= bits - 1) {
        const auto id = w * 32 + static_cast<std::size_t>(std::countr_zero(bits));
        // Text tokens have a length; ids come in ascending order, so of equal lengths the
        // first kept stays ahead.
        const auto len = id < length_.size() ? length_[id] : 0;
        if (len == 0) continue;
        if (longest_.size() == kLongestTokens &&
            len <= length_[static_cast<std::size_t>(longest_.back())]) {
          continue;
        }
        auto at = longest_.begin();
        while (at != longest_.end() && length_[static_cast<std::size_t>(*at)] >= len) ++at;
        longest_.insert(at, static_cast<std::int32_t>(id));
        if (longest_.size() > kLongestTokens) longest_.pop_back();
      }
    }
  }

  // A token is accepted under one allowance for all its bytes, which the walks (a byte at a
  // time) never meet: the longest tokens the mask allows are accepted and rolled back, so
  // that no token a mask allows reaches the cap where the walks did not.
  void accept_longest(std::size_t walked) {
    const auto& info = info_;
    const auto& dec = info.GetDecodedVocab();
    // Longest first, then by id: the same tokens on every run. A mask that allows many tokens
    // is read in that order until it yields them, one that allows few (or whose allowed
    // tokens that order reaches late) by a pass over its ids; sorting all it allowed by the
    // tokens' strings took as long as the fill.
    if (length_.empty()) {
      length_.assign(static_cast<std::size_t>(info.GetVocabSize()), 0);
      std::uint32_t most = 0;
      for (auto id : info.SortedIds()) {
        const auto len = static_cast<std::uint32_t>(dec[static_cast<std::size_t>(id)].size());
        length_[static_cast<std::size_t>(id)] = len;
        most = std::max(most, len);
      }
      // By length, longest first, each length's ids ascending: a count per length.
      std::vector<std::size_t> from(most + 2, 0);
      for (auto len : length_) ++from[most - len + 1];
      for (std::size_t k = 1; k < from.size(); ++k) from[k] += from[k - 1];
      by_length_.assign(length_.size(), 0);
      for (std::size_t id = 0; id < length_.size(); ++id) {
        by_length_[from[most - length_[id]]++] = static_cast<std::int32_t>(id);
      }
      own_ += 3 * length_.size() / kBytesPerStep;
    }
    std::size_t allowed = 0;
    for (auto w : words_) allowed += static_cast<std::size_t>(std::popcount(w));
    own_ += words_.size() / kBytesPerStep + 1;
    longest_.clear();
    const auto ids = by_length_.size();
    if (allowed * kDenseMask >= ids) {
      const auto reach = std::min(ids, kScanPerAllowed * ids / allowed);
      for (std::size_t k = 0; k < reach && longest_.size() < kLongestTokens; ++k) {
        if (k % kBytesPerStep == 0) ++own_;
        const auto id = static_cast<std::size_t>(by_length_[k]);
        if (length_[id] != 0 && ((words_[id >> 5] >> (id & 31)) & 1u) != 0) {
          longest_.push_back(static_cast<std::int32_t>(id));
        }
      }
      if (longest_.size() < kLongestTokens && reach < ids) longest_by_ids();
    } else {
      longest_by_ids();
    }
    const auto n = longest_.size();
    for (std::size_t i = 0; i < n; ++i) {
      auto before = m_.WorkTaken();
      try {
        if (m_.AcceptToken(longest_[i])) m_.Rollback(1);
      } catch (const FatalError&) {
        if (m_.WorkTaken() - before <= cap_) throw;
        refuse("a token of " + std::to_string(dec[static_cast<std::size_t>(longest_[i])].size()) +
               " bytes after " + std::to_string(walked) + " bytes");
      }
    }
  }

  [[noreturn]] void refuse(const std::string& where) const {
    fail("parser step cap of " + std::to_string(cap_) + " reached by " + where +
         " of a text the grammar generates, with rule " + fullest_rule(g_, m_.parser().last_set()) +
         " holding most of the parser's items: a rule that splits its texts in more ways the "
         "longer they "
         "are makes every fill and token cost more; write it as a repetition");
  }

  [[noreturn]] void refuse_builds(std::size_t walked) const {
    fail("parser step cap of " + std::to_string(cap_) + " reached by a fill after " +
         std::to_string(walked) +
         " bytes of a text the grammar generates, building mask cache entries (" +
         std::to_string(build_cap_) + " steps), with rule " +
         fullest_rule(g_, m_.parser().last_set()) +
         " holding most of the parser's items: each token of the vocabulary is parsed through all "
         "of them; "
         "simplify the grammar: fewer optional or repeated parts in a row that take the same "
         "characters");
  }

  const CompiledGrammar& compiled_;
  const FlatGrammar& g_;
  GrammarMatcher m_;
  const TokenizerInfo& info_;
  std::uint64_t cap_;
  std::uint64_t build_cap_;
  std::uint64_t max_steps_;
  std::uint64_t search_builds_;
  std::uint64_t built_ = 0;  // parser steps of the entries the probe's fills built
  std::uint64_t own_ = 0;    // its bookkeeping (counted())
  std::uint64_t built_before_search_ = 0;
  std::vector<std::uint32_t> words_;
  std::string text_;  // the walk so far
  std::vector<std::int32_t> longest_;
  // Per id the bytes of a text token, 0 for other ids, and the ids longest first, each
  // length's ascending (accept_longest); made at the first fill.
  std::vector<std::uint32_t> length_;
  std::vector<std::int32_t> by_length_;
  std::vector<Item> scanning_, shape_, callers_;
  std::unordered_set<std::uint64_t> seen_;
};

}  // namespace

ProbeCount probe_fills(const CompiledGrammar& compiled, std::uint64_t max_steps,
                       std::uint64_t search_builds) {
  if (compiled.max_fill_steps() == 0 || max_steps == 0) return {};
  Probe probe(compiled, max_steps, search_builds);
  probe.run();
  return probe.count();
}

}  // namespace vorn::grammar
