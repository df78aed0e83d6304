#include "engine/grammar/core/flat_grammar.hpp"
#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/free_later.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>

namespace vorn::grammar {

bool class_intersects(const std::vector<CharRange>& ranges, std::uint32_t lo, std::uint32_t hi) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), lo,
                             [](const CharRange& r, std::uint32_t v) { return r.hi < v; });
  return it != ranges.end() && it->lo <= hi;
}

std::string rule_shown(const FlatGrammar& g, std::int32_t rule) {
  const auto& name = g.rule_names[static_cast<std::size_t>(rule)];
  if (rule < g.own_rules) return name;
  // The nearest own rule among its callers, their callers and so on (a message's path:
  // the whole grammar is read once).
  std::vector<std::vector<std::int32_t>> callers(g.rule_alts.size());
  for (std::size_t i = 0; i < g.seq.size(); ++i) {
    for_each_called_rule(g, g.seq[i], [&](std::int32_t c) {
      callers[static_cast<std::size_t>(c)].push_back(g.pos_rule[i]);
    });
  }
  std::vector<char> seen(g.rule_alts.size(), 0);
  std::deque<std::int32_t> queue{rule};
  seen[static_cast<std::size_t>(rule)] = 1;
  while (!queue.empty()) {
    const auto r = queue.front();
    queue.pop_front();
    for (auto c : callers[static_cast<std::size_t>(r)]) {
      if (c < g.own_rules) {
        return g.rule_names[static_cast<std::size_t>(c)] + " (its part " + name + ")";
      }
      if (seen[static_cast<std::size_t>(c)] == 0) {
        seen[static_cast<std::size_t>(c)] = 1;
        queue.push_back(c);
      }
    }
  }
  return name;
}

std::size_t FlatGrammar::memory_bytes() const {
  // Checked part by part: a long tool list has millions of parts.
  std::size_t n = seq.size() * (sizeof(Elem) + sizeof(std::int32_t));
  auto add = [&n](std::size_t bytes) {
    CompileBudget::check_current();
    n += bytes;
  };
  for (const auto& a : rule_alts) add(a.size() * sizeof(std::int32_t) + sizeof(a));
  for (const auto& s : strings) add(s.size() + sizeof(s));
  for (const auto& c : classes) add(c.size() * sizeof(CharRange) + sizeof(c));
  for (const auto& d : dispatches) add(d.next.size() * (sizeof(d.next[0]) + 8));
  for (const auto& m : member_sets) add(sizeof(m) + m.rules.size() * sizeof(std::int32_t));
  for (const auto& r : rule_names) add(r.size() + sizeof(r));
  for (const auto& a : automata) add(sizeof(a) + a.nodes.size() * sizeof(AutomatonNode));
  return n;
}

namespace {

DispatchTable build_dispatch(const Expr& e) {
  DispatchTable t;
  t.loop = e.rare->loop;
  struct Node {
    std::array<std::int32_t, 256> go;
    std::int32_t fail = 0;
    std::int32_t trigger = -1;
    bool dead = false;
  };
  std::vector<Node> nodes(1);
  nodes[0].go.fill(-1);
  auto insert = [&](const std::string& s) {
    std::int32_t cur = 0;
    for (unsigned char c : s) {
      if (nodes[cur].go[c] < 0) {
        nodes[cur].go[c] = static_cast<std::int32_t>(nodes.size());
        Node n;
        n.go.fill(-1);
        nodes.push_back(n);
      }
      cur = nodes[cur].go[c];
    }
    return cur;
  };
  const auto& triggers = e.rare->triggers;
  for (std::size_t i = 0; i < triggers.size(); ++i) {
    auto end = insert(triggers[i].first);
    if (nodes[end].trigger < 0) nodes[end].trigger = static_cast<std::int32_t>(i);
    t.rules.push_back(triggers[i].second);
    t.triggers.push_back(triggers[i].first);
  }
  for (const auto& x : e.rare->excludes) nodes[insert(x)].dead = true;
  // Breadth-first failure links; outputs inherit along them (an excluded string wins over
  // a trigger, the earliest trigger over later ones).
  std::deque<std::int32_t> queue;
  for (int c = 0; c < 256; ++c) {
    auto& g = nodes[0].go[c];
    if (g < 0) {
      g = 0;
    } else {
      nodes[g].fail = 0;
      queue.push_back(g);
    }
  }
  while (!queue.empty()) {
    auto u = queue.front();
    queue.pop_front();
    auto f = nodes[u].fail;
    if (nodes[f].dead) nodes[u].dead = true;
    if (nodes[u].trigger < 0 || (nodes[f].trigger >= 0 && nodes[f].trigger < nodes[u].trigger)) {
      if (nodes[f].trigger >= 0) nodes[u].trigger = nodes[f].trigger;
    }
    for (int c = 0; c < 256; ++c) {
      auto& g = nodes[u].go[c];
      if (g < 0) {
        g = nodes[f].go[c];
      } else {
        nodes[g].fail = nodes[f].go[c];
        queue.push_back(g);
      }
    }
  }
  for (const auto& n : nodes) {
    t.next.push_back(n.go);
    t.trigger_at.push_back(n.dead ? -1 : n.trigger);
    t.dead.push_back(n.dead);
  }
  return t;
}

class Flattener {
 public:
  Flattener(const Grammar& g, const FlattenLimits& limits) : g_(g.data()), limits_(limits) {}

  FlatGrammar run() {
    auto n = g_.rules.size();
    alts_.resize(n);
    // Room made at once: growing these a step at a time moves all they hold, unchecked.
    names_.reserve(n);
    for (std::size_t r = 0; r < n; ++r) {
      CompileBudget::check_current();
      names_.push_back(g_.rules[r].name);
    }
    for (std::size_t r = 0; r < n; ++r) {
      alts_[r] = alternatives(g_.rules[r].body, 0);
    }
    for (std::size_t r = 0, made = alts_.size(); r < made; ++r) factor_rule(static_cast<std::int32_t>(r));
    analyse();
    return emit();
  }

 private:
  using Seq = std::vector<Elem>;

  void count(std::size_t n) {
    positions_ += n;
    if (positions_ > limits_.max_positions) {
      fail("grammar size cap of " + std::to_string(limits_.max_positions) + " elements reached");
    }
  }

  void check_depth(int depth) const {
    if (depth > limits_.max_depth) {
      fail("nesting depth cap of " + std::to_string(limits_.max_depth) + " reached");
    }
  }

  std::vector<Seq> alternatives(std::int32_t expr, int depth) {
    check_depth(depth);
    CompileBudget::check_current();
    const Expr& e = g_.exprs[expr];
    std::vector<Seq> out;
    if (string_choice(e)) {
      out.push_back({{ElemKind::Automaton, build_string_automaton(e), 0, -1}});
      count(2);
      return out;
    }
    if (e.kind == ExprKind::Choice) {
      for (auto c : e.children) {
        auto sub = alternatives(c, depth + 1);
        for (auto& s : sub) out.push_back(std::move(s));
      }
      return out;
    }
    Seq s;
    sequence(expr, s, depth + 1);
    count(s.size() + 1);
    out.push_back(std::move(s));
    return out;
  }

  std::int32_t add_string(std::string bytes) {
    strings_.push_back(std::move(bytes));
    return static_cast<std::int32_t>(strings_.size() - 1);
  }

  // An alternative being factored: its elements, and how many bytes of its leading byte
  // string the factored rules above it have taken.
  struct Pending {
    Seq seq;
    std::size_t taken = 0;
  };

  // The text an alternative starts with (past what is taken), or null.
  const std::string* head_text(const Pending& p) const {
    if (p.seq.empty() || p.seq[0].kind != ElemKind::Str) return nullptr;
    return &strings_[static_cast<std::size_t>(p.seq[0].a)];
  }

  // Whether a reference at the head of an alternative may be replaced by its rule's body:
  // a rule of one short alternative (an anyOf case, an object's first member) that starts
  // with text, directly or through such references.
  bool inlinable(std::int32_t rule, std::int32_t self, int depth) const {
    if (rule == self || depth == 0) return false;
    const auto& alts = alts_[static_cast<std::size_t>(rule)];
    if (alts.size() != 1 || alts[0].empty() || alts[0].size() > kMaxInlined) return false;
    const auto& head = alts[0][0];
    return head.kind == ElemKind::Str || (head.kind == ElemKind::Ref && inlinable(head.a, self, depth - 1));
  }

  // Brings an alternative's leading text to its head: a string wholly taken is dropped,
  // references that lead to text are replaced by their rule's body, and byte strings in a
  // row are joined.
  void normalize(Pending& p, std::int32_t self) {
    for (int inlined = 0;;) {
      CompileBudget::check_current();
      if (const auto* text = head_text(p); text != nullptr && p.taken == text->size()) {
        p.seq.erase(p.seq.begin());
        p.taken = 0;
      } else if (!p.seq.empty() && p.seq[0].kind == ElemKind::Ref && inlined < kInlineDepth &&
                 inlinable(p.seq[0].a, self, kInlineDepth - inlined)) {
        Seq body = alts_[static_cast<std::size_t>(p.seq[0].a)][0];
        count(body.size());
        p.seq.erase(p.seq.begin());
        p.seq.insert(p.seq.begin(), body.begin(), body.end());
        ++inlined;
      } else {
        break;
      }
    }
    if (p.seq.size() > 1 && p.seq[0].kind == ElemKind::Str && p.seq[1].kind == ElemKind::Str) {
      std::size_t n = 0;
      std::string joined;
      while (n < p.seq.size() && p.seq[n].kind == ElemKind::Str) {
        std::string_view piece = strings_[static_cast<std::size_t>(p.seq[n].a)];
        append_checked(joined, n == 0 ? piece.substr(p.taken) : piece);
        ++n;
      }
      p.seq.erase(p.seq.begin(), p.seq.begin() + static_cast<std::ptrdiff_t>(n));
      p.seq.insert(p.seq.begin(), Elem{ElemKind::Str, add_string(std::move(joined)), 0, -1});
      p.taken = 0;
    }
  }

  // Left-factors a rule of many alternatives (see FlattenLimits::min_factored_choice): the
  // alternatives that start with text are sorted by it and grouped as in a radix tree; a
  // group that shares its first byte becomes one alternative, the group's common bytes
  // followed by a new rule holding the group's rests, factored the same way. Alternatives
  // that start otherwise are kept as they are. The language is the same.
  void factor_rule(std::int32_t rule) {
    if (alts_[static_cast<std::size_t>(rule)].size() < limits_.min_factored_choice) return;
    std::vector<Pending> first;
    std::size_t with_text = 0;
    for (const auto& s : alts_[static_cast<std::size_t>(rule)]) {
      first.push_back({s, 0});
      normalize(first.back(), rule);
      if (head_text(first.back()) != nullptr) ++with_text;
    }
    if (with_text < limits_.min_factored_choice) return;
    struct Work {
      std::int32_t rule;
      std::vector<Pending> alts;
    };
    std::vector<Work> work;
    work.push_back({rule, std::move(first)});
    while (!work.empty()) {
      auto [target, alts] = std::move(work.back());
      work.pop_back();
      std::vector<Seq> made;
      std::vector<Pending> texts;
      // Alternatives that start with the same element (the whitespace after an object's
      // brace in each case of an anyOf) share it: apart, a run of that element kept an item
      // per alternative live for each of its bytes.
      std::vector<std::pair<std::string, std::vector<Pending>>> alike;
      std::unordered_map<std::string, std::size_t> alike_at;
      for (auto& p : alts) {
        if (head_text(p) != nullptr) {
          texts.push_back(std::move(p));
          continue;
        }
        auto key = p.seq.empty() ? std::string() : head_key(p.seq[0]);
        if (key.empty()) {
          made.push_back(std::move(p.seq));
          continue;
        }
        auto [at, fresh] = alike_at.emplace(key, alike.size());
        if (fresh) alike.emplace_back(std::move(key), std::vector<Pending>{});
        alike[at->second].second.push_back(std::move(p));
      }
      for (auto& [key, group] : alike) {
        CompileBudget::check_current();
        if (group.size() == 1) {
          made.push_back(std::move(group[0].seq));
          continue;
        }
        auto rest = new_rule("factored_" + std::to_string(alts_.size()));
        made.push_back({group[0].seq[0], {ElemKind::Ref, rest, 0, -1}});
        count(3);
        for (auto& p : group) {
          p.seq.erase(p.seq.begin());
          normalize(p, rule);
        }
        work.push_back({rest, std::move(group)});
      }
      auto rest_of = [&](const Pending& p) { return std::string_view(*head_text(p)).substr(p.taken); };
      std::sort(texts.begin(), texts.end(), [&](const Pending& x, const Pending& y) { return rest_of(x) < rest_of(y); });
      for (std::size_t i = 0; i < texts.size();) {
        CompileBudget::check_current();
        auto text = rest_of(texts[i]);
        auto j = i + 1;
        while (j < texts.size() && rest_of(texts[j])[0] == text[0]) ++j;
        if (j - i == 1) {  // alone: the alternative with the text not taken yet
          auto& p = texts[i++];
          if (p.taken > 0) p.seq[0].a = add_string(std::string(text));
          made.push_back(std::move(p.seq));
          continue;
        }
        // Sorted, so the first and the last of the group share what all of them share.
        auto last = rest_of(texts[j - 1]);
        std::size_t shared = 0;
        while (shared < text.size() && shared < last.size() && text[shared] == last[shared]) ++shared;
        auto rest = new_rule("factored_" + std::to_string(alts_.size()));
        made.push_back({{ElemKind::Str, add_string(std::string(text.substr(0, shared))), 0, -1},
                        {ElemKind::Ref, rest, 0, -1}});
        count(3);
        std::vector<Pending> group;
        for (; i < j; ++i) {
          auto p = std::move(texts[i]);
          p.taken += shared;
          normalize(p, rule);
          group.push_back(std::move(p));
        }
        work.push_back({rest, std::move(group)});
      }
      alts_[static_cast<std::size_t>(target)] = std::move(made);
    }
  }

  // What makes two leading elements the same, or empty for an element not shared: a class
  // (by its characters) or a class repeated with the same bounds, a reference to the same
  // rule, the same rule repeated with the same bounds.
  std::string head_key(const Elem& el) const {
    std::string key;
    auto put = [&](std::uint32_t v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
    switch (el.kind) {
      case ElemKind::Class:
      case ElemKind::ClassRepeat:
        for (const auto& r : classes_[static_cast<std::size_t>(el.a)]) {
          put(r.lo);
          put(r.hi);
        }
        break;
      case ElemKind::Ref:
      case ElemKind::Repeat:
        put(static_cast<std::uint32_t>(el.a));
        break;
      default:
        return {};
    }
    put(static_cast<std::uint32_t>(el.kind));
    put(static_cast<std::uint32_t>(el.min));
    put(static_cast<std::uint32_t>(el.max));
    return key;
  }

  std::int32_t new_rule(const std::string& name) {
    auto id = static_cast<std::int32_t>(alts_.size());
    alts_.emplace_back();
    names_.push_back(name);
    return id;
  }

  // A rule for an expression used as one element (memoised per expression).
  std::int32_t lift(std::int32_t expr, int depth) {
    const Expr& e = g_.exprs[expr];
    if (e.kind == ExprKind::RuleRef) return e.rule;
    auto it = lifted_.find(expr);
    if (it != lifted_.end()) return it->second;
    auto id = new_rule("expr_" + std::to_string(expr));
    lifted_.emplace(expr, id);
    auto alts = alternatives(expr, depth + 1);
    alts_[id] = std::move(alts);
    return id;
  }

  std::int32_t add_class(const Expr& e) {
    classes_.push_back(normalize_ranges(e.ranges, e.negated));
    return static_cast<std::int32_t>(classes_.size() - 1);
  }

  void sequence(std::int32_t expr, Seq& out, int depth) {
    check_depth(depth);
    CompileBudget::check_current();
    const Expr& e = g_.exprs[expr];
    switch (e.kind) {
      case ExprKind::Empty: return;
      case ExprKind::ByteString:
        strings_.push_back(e.bytes);
        out.push_back({ElemKind::Str, static_cast<std::int32_t>(strings_.size() - 1), 0, -1});
        return;
      case ExprKind::CharClass:
        out.push_back({ElemKind::Class, add_class(e), 0, -1});
        return;
      case ExprKind::Sequence:
        if (optional_run(expr, depth) && determinize_work_ < limits_.max_determinize_work) {
          auto automaton = build_automaton_of(std::span(&expr, 1), true, limits_.max_deterministic_nodes);
          if (automaton >= 0) {
            out.push_back({ElemKind::Automaton, automaton, 0, -1});
            return;
          }
        }
        for (auto c : e.children) sequence(c, out, depth + 1);
        return;
      case ExprKind::Choice:
        if (string_choice(e)) {
          out.push_back({ElemKind::Automaton, build_string_automaton(e), 0, -1});
        } else if (e.children.size() == 1) {
          sequence(e.children[0], out, depth + 1);
        } else {
          out.push_back({ElemKind::Ref, lift(expr, depth), 0, -1});
        }
        return;
      case ExprKind::Repeat: {
        if (e.max == 0) return;
        const Expr& child = g_.exprs[e.children[0]];
        if (e.min == 1 && e.max == 1 && child.kind == ExprKind::RuleRef) {
          auto automaton = build_automaton_of(std::span(&e.children[0], 1), false, limits_.max_linear_automaton_nodes,
                                              true);
          if (automaton >= 0) {
            out.push_back({ElemKind::Automaton, automaton, 0, -1});
            return;
          }
        }
        if (child.kind != ExprKind::CharClass && nested_regular_repeat(e.children[0], depth + 1)) {
          // Once (`x{1}`): the automaton only where its deterministic form replaces an
          // ambiguous one; rules otherwise, as before.
          bool once = e.min == 1 && e.max == 1;
          bool can_determinize = determinize_work_ < limits_.max_determinize_work;
          auto split = once ? lead_split(e.children[0], depth + 1) : Split{};
          auto cap = limits_.max_deterministic_nodes;
          if (split.lead >= 0) cap = std::min(cap, kNodesPerState * split_size(split, depth + 1));
          auto automaton = e.max != 1 || (once && can_determinize)
                               ? build_automaton_of(std::span(&expr, 1), once, cap)
                               : -1;
          if (automaton >= 0) {
            out.push_back({ElemKind::Automaton, automaton, 0, -1});
            return;
          }
          if (split.lead >= 0) {
            split_sequence(split, out, depth + 1);
            return;
          }
        }
        if (e.min == 1 && e.max == 1) {
          sequence(e.children[0], out, depth + 1);
        } else if (child.kind == ExprKind::CharClass) {
          out.push_back({ElemKind::ClassRepeat, add_class(child), e.min, e.max});
        } else {
          out.push_back({ElemKind::Repeat, lift(e.children[0], depth), e.min, e.max});
        }
        return;
      }
      case ExprKind::RuleRef:
        out.push_back({ElemKind::Ref, e.rule, 0, -1});
        return;
      case ExprKind::TagDispatch:
        dispatch_exprs_.push_back(expr);
        out.push_back({ElemKind::Dispatch, static_cast<std::int32_t>(dispatch_exprs_.size() - 1), e.min, e.max});
        return;
      case ExprKind::MemberSet: {
        MemberSetTable t;
        auto n = e.rare->required.size();
        for (std::size_t i = 0; i < n; ++i) {
          t.rules.push_back(lift(e.children[i], depth));
          if (e.rare->required[i]) t.required |= 1u << i;
        }
        t.separator = lift(e.children[n], depth);
        if (e.rare->has_other) t.other = lift(e.children[n + 1], depth);
        member_sets_.push_back(std::move(t));
        out.push_back({ElemKind::MemberSet, static_cast<std::int32_t>(member_sets_.size() - 1), 0, -1});
        return;
      }
    }
  }

  // A pattern that starts with a long counted repetition of one character before a
  // structured rest, such as `[^"\\]{0,168}s[0-9a-f]{8}-[0-9a-f]{4}[^"\\]{0,5}`: as one
  // deterministic automaton its states pair every count of the repetition with every state
  // of the rest (thousands of states, and a mask cache entry for each near the count's
  // bound). Split there, the count is a repetition's count in one parser item and the rest
  // an automaton of its own: a text holds that item and the few states of the rest that
  // its splits reach, and the mask cache has an entry per count (those far from the bound
  // share one) and one per state of the rest. The split is taken when the whole automaton
  // would pass kNodesPerState nodes per count of the repetition and node of the rest:
  // a repetition whose copies prune to one live copy (`[a-z]{19,166}[^"]{0,104}`) stays one
  // automaton. Only at the start: split after other parts, a run of the repetition's
  // characters would split between those parts and the count in every way, an item each.
  struct Split {
    std::int32_t lead = -1;  // the long counted repetition
    std::vector<std::int32_t> rest;
  };
  static constexpr std::int32_t kLongCount = 32;
  static constexpr std::size_t kNodesPerState = 8;

  // The long counted repetition of a unit (an expression without repetitions of its own: a
  // class, or a class with its JSON escapes) that a sequence starts with, and the rest of
  // the sequence; none (lead -1) when the sequence does not start so.
  Split lead_split(std::int32_t expr, int depth) const {
    const Expr& e = g_.exprs[expr];
    if (e.kind != ExprKind::Sequence || e.children.size() < 2) return {};
    const Expr& first = g_.exprs[e.children[0]];
    bool repeats = false;
    if (first.kind != ExprKind::Repeat || first.max < kLongCount ||
        !regular(first.children[0], depth + 1, repeats) || repeats) {
      return {};
    }
    return {e.children[0], {e.children.begin() + 1, e.children.end()}};
  }

  // About how many states the split's parts have: a count per repetition, a node per
  // character of the rest (a counted part's copies once per count).
  std::size_t split_size(const Split& split, int depth) const {
    std::size_t n = regular_size(split.lead, depth);
    for (auto c : split.rest) n += regular_size(c, depth);
    return std::max<std::size_t>(n, 1);
  }

  std::size_t regular_size(std::int32_t expr, int depth) const {
    check_depth(depth);
    constexpr std::size_t kBig = std::size_t{1} << 24;
    const Expr& e = g_.exprs[expr];
    switch (e.kind) {
      case ExprKind::ByteString: return e.bytes.size();
      case ExprKind::CharClass: return 1;
      case ExprKind::Sequence:
      case ExprKind::Choice: {
        std::size_t n = e.kind == ExprKind::Choice ? 1 : 0;
        for (auto c : e.children) n = std::min(kBig, n + regular_size(c, depth + 1));
        return n;
      }
      case ExprKind::Repeat: {
        auto body = regular_size(e.children[0], depth + 1);
        std::size_t times =
            e.max >= 0 ? static_cast<std::size_t>(e.max) : static_cast<std::size_t>(e.min) + 1;
        return std::min(kBig, std::max<std::size_t>(body, 1) * std::max<std::size_t>(times, 1));
      }
      default: return 0;
    }
  }

  // A split pattern: the lead as a counted element, the rest as one automaton where its
  // splits are ambiguous, as it is otherwise.
  void split_sequence(const Split& split, Seq& out, int depth) {
    sequence(split.lead, out, depth + 1);
    const auto& rest = split.rest;
    if (rest.size() > 1 && determinize_work_ < limits_.max_determinize_work) {
      bool repeats = false;
      bool regular_rest = std::all_of(
          rest.begin(), rest.end(), [&](std::int32_t c) { return regular(c, depth + 1, repeats); });
      if (regular_rest && repeats) {
        auto automaton = build_automaton_of(rest, true, limits_.max_deterministic_nodes);
        if (automaton >= 0) {
          out.push_back({ElemKind::Automaton, automaton, 0, -1});
          return;
        }
      }
    }
    for (auto c : rest) sequence(c, out, depth + 1);
  }

  // Whether an expression is regular (strings, classes, sequences, choices, repetitions)
  // and repeats something itself: what a repetition around it makes ambiguous.
  bool nested_regular_repeat(std::int32_t expr, int depth) const {
    bool repeats = false;
    return regular(expr, depth, repeats) && repeats;
  }

  // A regular sequence with a run of optional parts whose characters overlap
  // (`[a-z]?[b-z]?[c-z]?...`, in a pattern, an EBNF rule or a tool's parameter): each keeps
  // every later part live after a character, so as rules a parser set holds an item per
  // part and a mask cache entry parses each token through all of them. Its deterministic
  // automaton has a state per first live part (the live parts are all those after it);
  // where the parts do not overlap, determinize leaves the sequence to rules. Taken from
  // kMinOptionalRun optional parts among the sequence's own elements; fewer keep a set
  // small as rules. Parts may be references to rules that are regular themselves
  // (`p0? p1? ...` with `p0 ::= [a-z]`): as rules, each fill that met a new part built an
  // entry per live part, more than a fill may spend building.
  static constexpr std::size_t kMinOptionalRun = 8;
  bool optional_run(std::int32_t expr, int depth) const {
    const Expr& e = g_.exprs[expr];
    if (e.kind != ExprKind::Sequence) return false;
    auto optionals = std::count_if(e.children.begin(), e.children.end(), [&](std::int32_t c) {
      const Expr& part = g_.exprs[c];
      return part.kind == ExprKind::Repeat && part.min == 0 && part.max == 1;
    });
    if (static_cast<std::size_t>(optionals) < kMinOptionalRun) return false;
    bool repeats = false;
    Following through;
    return regular(expr, depth, repeats, &through);
  }

  // The rules regular() follows references through, and the expressions it has read on
  // the way: a rule read twice is read again, so rules that each call the next twice read
  // 2^n expressions, far past what build_automaton_of takes (its step cap).
  struct Following {
    std::vector<std::int32_t> rules;
    std::size_t read = 0;
  };

  // Whether an expression is regular; with `through`, also through references to rules
  // that are (not through one on `through`, the rules being followed: recursion is not
  // regular), reading at most as many expressions as build_automaton_of's step cap lets
  // it build (an automaton of more would not be built anyway).
  bool regular(std::int32_t expr, int depth, bool& repeats, Following* through = nullptr) const {
    check_depth(depth);
    if (through != nullptr && ++through->read > 4 * limits_.max_automaton_nodes) return false;
    const Expr& e = g_.exprs[expr];
    switch (e.kind) {
      case ExprKind::Empty:
      case ExprKind::ByteString:
      case ExprKind::CharClass: return true;
      case ExprKind::Repeat:
        if (e.max != 0 && e.max != 1) repeats = true;
        return regular(e.children[0], depth + 1, repeats, through);
      case ExprKind::Sequence:
      case ExprKind::Choice:
        for (auto c : e.children) {
          if (!regular(c, depth + 1, repeats, through)) return false;
        }
        return true;
      case ExprKind::RuleRef: {
        // A chain of references deeper than half the nesting cap stays rules rather than
        // fail the compile on the cap.
        if (through == nullptr || depth + 1 > limits_.max_depth / 2) return false;
        const auto body = g_.rules[static_cast<std::size_t>(e.rule)].body;
        auto& rules = through->rules;
        if (body < 0 || std::find(rules.begin(), rules.end(), e.rule) != rules.end()) return false;
        rules.push_back(e.rule);
        bool ok = regular(body, depth + 1, repeats, through);
        rules.pop_back();
        return ok;
      }
      default: return false;
    }
  }

  // Whether a choice is long and of byte strings alone (see FlattenLimits).
  bool string_choice(const Expr& e) const {
    if (e.kind != ExprKind::Choice || e.children.size() < limits_.min_string_choice) return false;
    return std::all_of(e.children.begin(), e.children.end(),
                       [&](std::int32_t c) {
                         auto kind = g_.exprs[c].kind;
                         return kind == ExprKind::ByteString || kind == ExprKind::Empty;
                       });
  }

  // The minimal automaton of a choice of byte strings, built from the sorted strings by
  // registering each finished state under its end flag and edges (by a hash of them), so
  // equal suffixes share states. The automaton then holds one fork per state that leads
  // to the exit (when a string ends there) and to one byte node per (byte, next state).
  std::int32_t build_string_automaton(const Expr& e) {
    std::vector<std::string_view> words;
    words.reserve(e.children.size());
    for (auto c : e.children) words.emplace_back(g_.exprs[c].bytes);
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    struct State {
      bool end = false;
      std::vector<std::pair<unsigned char, std::int32_t>> edges;  // ascending bytes
    };
    struct Work {
      std::vector<State> states;
      // Finished states by a hash of their end flag and edges; equal ones compared in full.
      std::unordered_multimap<std::uint64_t, std::int32_t> registered;
    } work;
    // Millions of states (a small vector each) take a good part of a second to free: off
    // this thread, also when the time cap stops the build.
    std::size_t bytes = 0;
    for (auto w : words) bytes += w.size();
    const FreeOnExit later(work, bytes >= kLargeStructure);
    auto& states = work.states;
    auto& registered = work.registered;
    states.resize(1);
    registered.reserve(words.size() * 2);
    auto hash_of = [](const State& s) {
      std::uint64_t h = s.end ? 0x9E3779B97F4A7C15ull : 0x632BE59BD9B4E019ull;
      for (const auto& [b, to] : s.edges) {
        h = (h ^ (static_cast<std::uint64_t>(b) << 32 | static_cast<std::uint32_t>(to))) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
      }
      return h;
    };
    // The registered state equal to `id`, registering it when there is none.
    auto register_state = [&](std::int32_t id) {
      const auto& s = states[static_cast<std::size_t>(id)];
      auto h = hash_of(s);
      auto [at, end] = registered.equal_range(h);
      for (; at != end; ++at) {
        const auto& other = states[static_cast<std::size_t>(at->second)];
        if (other.end == s.end && other.edges == s.edges) return at->second;
      }
      registered.emplace(h, id);
      return id;
    };
    // The states along the previous string; those past the shared prefix are finished.
    std::vector<std::int32_t> path{0};
    auto finish_down_to = [&](std::size_t depth) {
      while (path.size() > depth + 1) {
        CompileBudget::check_current();
        auto child = path.back();
        path.pop_back();
        auto same = register_state(child);
        if (same != child) {
          states[static_cast<std::size_t>(path.back())].edges.back().second = same;
          states[static_cast<std::size_t>(child)] = State{};  // unreachable now
        }
      }
    };
    std::string_view previous;
    for (auto w : words) {
      std::size_t shared = 0;
      while (shared < w.size() && shared < previous.size() && w[shared] == previous[shared]) ++shared;
      finish_down_to(shared);
      for (auto i = shared; i < w.size(); ++i) {
        auto id = static_cast<std::int32_t>(states.size());
        states.emplace_back();
        states[static_cast<std::size_t>(path.back())].edges.emplace_back(static_cast<unsigned char>(w[i]), id);
        path.push_back(id);
      }
      count(w.size() - shared);
      states[static_cast<std::size_t>(path.back())].end = true;
      previous = w;
    }
    finish_down_to(0);
    // Nodes: the entry, the exit, then a fork per state reached from the root and a byte
    // node per distinct (byte, state) edge.
    AutomatonTable t;
    t.minimal = true;
    t.nodes.push_back({AutomatonNode::Kind::Fork, 0, -1, -1});
    t.nodes.push_back({AutomatonNode::Kind::Exit, 0, -1, -1});
    constexpr std::int32_t kExit = 1;
    std::vector<std::int32_t> fork_of(states.size(), -1);
    std::unordered_map<std::int64_t, std::int32_t> byte_node;
    std::vector<std::int32_t> stack{0};
    fork_of[0] = 2;
    t.nodes.push_back({AutomatonNode::Kind::Fork, 0, -1, -1});
    while (!stack.empty()) {
      CompileBudget::check_current();
      auto s = static_cast<std::size_t>(stack.back());
      stack.pop_back();
      // Branches of the state: the exit first, then its bytes, joined by a chain of forks.
      std::vector<std::int32_t> branches;
      if (states[s].end) branches.push_back(kExit);
      for (const auto& [b, to] : states[s].edges) {
        auto& fork = fork_of[static_cast<std::size_t>(to)];
        if (fork < 0) {
          fork = static_cast<std::int32_t>(t.nodes.size());
          t.nodes.push_back({AutomatonNode::Kind::Fork, 0, -1, -1});
          stack.push_back(to);
        }
        auto [at, fresh] = byte_node.try_emplace((static_cast<std::int64_t>(fork) << 8) | b,
                                                 static_cast<std::int32_t>(t.nodes.size()));
        if (fresh) t.nodes.push_back({AutomatonNode::Kind::Byte, b, fork, -1});
        branches.push_back(at->second);
      }
      auto node = fork_of[s];
      for (std::size_t i = 0; i < branches.size(); ++i) {
        auto& n = t.nodes[static_cast<std::size_t>(node)];
        n.next = branches[i];
        if (i + 2 < branches.size()) {
          n.alt = static_cast<std::int32_t>(t.nodes.size());
          node = n.alt;
          t.nodes.push_back({AutomatonNode::Kind::Fork, 0, -1, -1});
        } else if (i + 1 < branches.size()) {
          n.alt = branches[++i];
        }
      }
    }
    t.nodes[0].next = fork_of[0];
    t.nullable = !words.empty() && words.front().empty();
    t.productive = !words.empty();
    count(t.nodes.size());
    automata_.push_back(std::move(t));
    return static_cast<std::int32_t>(automata_.size() - 1);
  }

  // The automaton of a regular expression, or -1 when it would pass the node cap (or,
  // with `only_deterministic`, when it has no ambiguity that determinize removes).
  std::int32_t build_automaton(std::int32_t expr, bool only_deterministic = false) {
    return build_automaton_of(std::span<const std::int32_t>(&expr, 1), only_deterministic,
                              limits_.max_deterministic_nodes);
  }

  // The same for the sequence of `parts`, its deterministic form within `max_nodes`. With
  // `linear_rules`, the parts are read through rule references, each rule built once per
  // node it goes on to (a rule that calls itself last loops back to its own entry), within
  // `max_nodes` nodes and as they are, not made deterministic: the right-linear rules of a
  // pattern's automaton paired with a count of its characters (regex.hpp), whose nodes far
  // from the count's bounds share mask cache entries where, as rules, each pair built its own.
  std::int32_t build_automaton_of(std::span<const std::int32_t> parts, bool only_deterministic,
                                  std::size_t max_nodes, bool linear_rules = false) {
    AutomatonTable t;
    const auto node_cap = linear_rules ? max_nodes : limits_.max_automaton_nodes;
    std::map<std::pair<std::int32_t, std::int32_t>, std::int32_t> rule_nodes;  // (rule, next) -> entry
    auto classes_before = classes_.size();
    struct TooBig {};
    std::size_t steps = 0;
    Copies copies;
    std::int64_t repeats = 0;
    auto node = [&](AutomatonNode n) {
      if (t.nodes.size() >= node_cap) throw TooBig{};
      t.nodes.push_back(n);
      copies.key.push_back(-1);
      copies.rank.push_back(0);
      return static_cast<std::int32_t>(t.nodes.size() - 1);
    };
    // Builds backwards: the entry node of `x` followed by node `next`.
    std::function<std::int32_t(std::int32_t, std::int32_t)> build = [&](std::int32_t x, std::int32_t next) {
      // Empty bodies add no nodes, so count the work as well.
      if (++steps > 4 * node_cap) throw TooBig{};
      const Expr& e = g_.exprs[x];
      switch (e.kind) {
        case ExprKind::Empty: return next;
        case ExprKind::ByteString:
          for (auto i = e.bytes.size(); i-- > 0;) {
            next = node({AutomatonNode::Kind::Byte, static_cast<unsigned char>(e.bytes[i]), next, -1});
          }
          return next;
        case ExprKind::CharClass: return node({AutomatonNode::Kind::Class, add_class(e), next, -1});
        case ExprKind::Sequence:
          for (auto i = e.children.size(); i-- > 0;) next = build(e.children[i], next);
          return next;
        case ExprKind::Choice: {
          std::int32_t entry = -1;
          for (auto i = e.children.size(); i-- > 0;) {
            auto branch = build(e.children[i], next);
            entry = entry < 0 ? branch : node({AutomatonNode::Kind::Fork, 0, branch, entry});
          }
          return entry < 0 ? next : entry;
        }
        case ExprKind::Repeat: {
          auto child = e.children[0];
          if (e.max == 0) return next;
          std::int32_t entry = next;
          if (e.max < 0) {
            // A fork that loops through the body or leaves.
            auto loop = node({AutomatonNode::Kind::Fork, 0, -1, next});
            auto body = build(child, loop);
            t.nodes[static_cast<std::size_t>(loop)].next = body;
            entry = loop;
          } else {
            auto instance = repeats++;
            for (std::int32_t i = e.min; i < e.max; ++i) {
              auto first = t.nodes.size();
              auto body = build(child, entry);
              for (auto v = first; v < t.nodes.size(); ++v) {
                if (copies.key[v] >= 0) continue;  // an inner repetition's copy
                copies.key[v] = (instance << 32) + static_cast<std::int64_t>(v - first);
                copies.rank[v] = i;
              }
              entry = node({AutomatonNode::Kind::Fork, 0, body, next});
            }
          }
          for (std::int32_t i = 0; i < e.min; ++i) entry = build(child, entry);
          return entry;
        }
        case ExprKind::RuleRef: {
          const auto body = g_.rules[static_cast<std::size_t>(e.rule)].body;
          // Regular through its rule (optional_run): checked before.
          if (!linear_rules) return build(body, next);
          auto [it, fresh] = rule_nodes.emplace(std::make_pair(e.rule, next), -1);
          if (!fresh) return it->second;
          // A fork that leads into the body, set once it is built: calls of the rule inside
          // its own body come back here.
          auto entry = node({AutomatonNode::Kind::Fork, 0, -1, -1});
          it->second = entry;
          auto into = build(body, next);
          t.nodes[static_cast<std::size_t>(entry)].next = into;
          return entry;
        }
        default: throw TooBig{};  // not regular: checked before
      }
    };
    try {
      node({AutomatonNode::Kind::Fork, 0, -1, -1});  // entry
      auto exit = node({AutomatonNode::Kind::Exit, 0, -1, -1});
      auto next = exit;
      for (auto i = parts.size(); i-- > 0;) next = build(parts[i], next);
      t.nodes[0].next = next;
    } catch (const TooBig&) {
      classes_.resize(classes_before);
      return -1;
    }
    if (!linear_rules && !determinize(t, copies, max_nodes) && only_deterministic) {
      classes_.resize(classes_before);
      return -1;
    }
    // Reachability of the exit: without bytes, and at all (through non-empty classes).
    auto reaches_exit = [&](bool bytes) {
      std::vector<char> seen(t.nodes.size(), 0);
      std::vector<std::int32_t> stack{0};
      seen[0] = 1;
      while (!stack.empty()) {
        const auto& n = t.nodes[static_cast<std::size_t>(stack.back())];
        stack.pop_back();
        std::int32_t to[2] = {-1, -1};
        switch (n.kind) {
          case AutomatonNode::Kind::Exit: return true;
          case AutomatonNode::Kind::Fork: to[0] = n.next; to[1] = n.alt; break;
          case AutomatonNode::Kind::Byte:
            if (bytes) to[0] = n.next;
            break;
          case AutomatonNode::Kind::Class:
            if (bytes && !classes_[static_cast<std::size_t>(n.a)].empty()) to[0] = n.next;
            break;
        }
        for (auto v : to) {
          if (v >= 0 && seen[static_cast<std::size_t>(v)] == 0) {
            seen[static_cast<std::size_t>(v)] = 1;
            stack.push_back(v);
          }
        }
      }
      return false;
    };
    t.nullable = reaches_exit(false);
    t.productive = reaches_exit(true);
    t.linear = linear_rules;
    count(t.nodes.size());
    automata_.push_back(std::move(t));
    return static_cast<std::int32_t>(automata_.size() - 1);
  }

  // The subset construction of `t` over code points, when a text can leave two scanning
  // nodes live whose characters overlap: `[a-z]{6,40}[^"]{0,71}` holds a node per split
  // of a run of letters between its parts, and a mask cache entry parsed every split of
  // every token. In the deterministic form one state stands for each text: a fork over
  // the state's disjoint classes (and the exit where it accepts). False, `t` unchanged,
  // when no such overlap exists, a node scans a byte of a multi-byte character, or the
  // states pass max_deterministic_nodes.
  // Optional copies of a repetition's body: node v is copy rank[v] of the node key[v]
  // names (-1: none); a copy of higher rank has more copies after it, so its texts hold
  // those of the lower ranks, and a state keeps only the highest rank of each node.
  struct Copies {
    std::vector<std::int64_t> key;
    std::vector<std::int32_t> rank;
  };

  bool determinize(AutomatonTable& t, const Copies& copies, std::size_t cap) {
    struct NotDeterminized {};
    using Scan = std::vector<std::int32_t>;  // the scanning nodes of a state, sorted
    const auto& nodes = t.nodes;
    std::size_t work = 0;
    bool pruned = false;
    std::vector<std::uint32_t> seen(nodes.size(), 0);
    std::uint32_t generation = 0;
    auto charge = [&](std::size_t n) {
      work += n;
      if (work > 64 * cap || determinize_work_ + work > limits_.max_determinize_work) throw NotDeterminized{};
    };
    // What this construction spent counts toward the grammar's whole allowance, kept or not.
    struct Spent {
      std::size_t& total;
      const std::size_t& work;
      ~Spent() { total += work; }
    } spent{determinize_work_, work};
    // The scanning nodes and the exit reached from `seeds` without a character.
    auto closure = [&](const std::vector<std::int32_t>& seeds, bool& accepts) {
      Scan scan;
      std::vector<std::int32_t> stack(seeds);
      accepts = false;
      ++generation;
      while (!stack.empty()) {
        auto v = stack.back();
        stack.pop_back();
        if (v < 0 || seen[static_cast<std::size_t>(v)] == generation) continue;
        charge(1);
        seen[static_cast<std::size_t>(v)] = generation;
        const auto& n = nodes[static_cast<std::size_t>(v)];
        switch (n.kind) {
          case AutomatonNode::Kind::Exit: accepts = true; break;
          case AutomatonNode::Kind::Fork: stack.push_back(n.alt); stack.push_back(n.next); break;
          case AutomatonNode::Kind::Byte:
            if (n.a >= 0x80) throw NotDeterminized{};
            scan.push_back(v);
            break;
          case AutomatonNode::Kind::Class: scan.push_back(v); break;
        }
      }
      // Drops the copies that a live copy of higher rank holds (the window of live copies
      // of `[^"]{0,104}` after letters made a state per window, the square of the count).
      std::sort(scan.begin(), scan.end(), [&](std::int32_t a, std::int32_t b) {
        auto ka = copies.key[static_cast<std::size_t>(a)], kb = copies.key[static_cast<std::size_t>(b)];
        if (ka != kb) return ka < kb;
        return copies.rank[static_cast<std::size_t>(a)] > copies.rank[static_cast<std::size_t>(b)];
      });
      Scan kept;
      for (std::size_t i = 0; i < scan.size(); ++i) {
        auto key = copies.key[static_cast<std::size_t>(scan[i])];
        if (i > 0 && key >= 0 && key == copies.key[static_cast<std::size_t>(scan[i - 1])]) {
          pruned = true;
          continue;
        }
        kept.push_back(scan[i]);
      }
      std::sort(kept.begin(), kept.end());
      return kept;
    };
    auto chars_of = [&](std::int32_t v) {
      const auto& n = nodes[static_cast<std::size_t>(v)];
      if (n.kind == AutomatonNode::Kind::Byte) {
        auto b = static_cast<std::uint32_t>(n.a);
        return std::vector<CharRange>{{b, b}};
      }
      return classes_[static_cast<std::size_t>(n.a)];
    };
    std::vector<AutomatonNode> out{{AutomatonNode::Kind::Fork, 0, 2, -1}, {AutomatonNode::Kind::Exit, 0, -1, -1}};
    std::map<std::pair<Scan, bool>, std::int32_t> entry_of;  // state -> its entry fork
    std::vector<std::pair<Scan, bool>> states;
    std::vector<std::int32_t> entries;
    auto state = [&](Scan scan, bool accepts) {
      auto key = std::make_pair(std::move(scan), accepts);
      auto it = entry_of.find(key);
      if (it != entry_of.end()) return it->second;
      if (out.size() >= cap) throw NotDeterminized{};
      out.push_back({AutomatonNode::Kind::Fork, 0, -1, -1});
      auto id = static_cast<std::int32_t>(out.size() - 1);
      entry_of.emplace(key, id);
      states.push_back(std::move(key));
      entries.push_back(id);
      return id;
    };
    auto classes_before = classes_.size();
    bool ambiguous = false;
    try {
      bool accepts = false;
      auto start = closure({0}, accepts);
      state(std::move(start), accepts);
      for (std::size_t s = 0; s < states.size(); ++s) {
        auto scan = states[s].first;
        bool accepting = states[s].second;
        auto entry = entries[s];
        // Cut the characters at every class bound; each piece leads where the nodes
        // that take it lead.
        std::vector<std::uint32_t> cuts;
        std::vector<std::vector<CharRange>> sets;
        for (auto v : scan) {
          sets.push_back(chars_of(v));
          for (const auto& r : sets.back()) {
            cuts.push_back(r.lo);
            cuts.push_back(r.hi + 1);
          }
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        charge(cuts.size() * (scan.size() + 1));
        std::map<std::vector<std::int32_t>, std::vector<CharRange>> pieces;  // next nodes -> chars
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
          std::vector<std::int32_t> next;
          std::size_t takers = 0;
          for (std::size_t j = 0; j < scan.size(); ++j) {
            if (!class_intersects(sets[j], cuts[i], cuts[i])) continue;
            ++takers;
            next.push_back(nodes[static_cast<std::size_t>(scan[j])].next);
          }
          if (takers == 0) continue;
          if (takers > 1) ambiguous = true;
          std::sort(next.begin(), next.end());
          next.erase(std::unique(next.begin(), next.end()), next.end());
          auto& chars = pieces[next];
          if (!chars.empty() && chars.back().hi + 1 == cuts[i]) {
            chars.back().hi = cuts[i + 1] - 1;
          } else {
            chars.push_back({cuts[i], cuts[i + 1] - 1});
          }
        }
        std::vector<std::int32_t> branches;
        for (auto& [next, chars] : pieces) {
          bool to_accepts = false;
          auto target = closure(next, to_accepts);
          auto to = state(std::move(target), to_accepts);
          if (out.size() + 2 > cap) throw NotDeterminized{};
          if (chars.size() == 1 && chars[0].lo == chars[0].hi && chars[0].lo < 0x80) {
            out.push_back({AutomatonNode::Kind::Byte, static_cast<std::int32_t>(chars[0].lo), to, -1});
          } else {
            classes_.push_back(std::move(chars));
            out.push_back({AutomatonNode::Kind::Class, static_cast<std::int32_t>(classes_.size() - 1), to, -1});
          }
          branches.push_back(static_cast<std::int32_t>(out.size() - 1));
        }
        if (accepting) branches.push_back(1);
        // The entry fork leads to the first branch and through a chain of forks to the rest.
        std::int32_t rest = branches.size() > 1 ? branches.back() : -1;
        for (auto i = branches.size(); i-- > 2;) {
          out.push_back({AutomatonNode::Kind::Fork, 0, branches[i - 1], rest});
          rest = static_cast<std::int32_t>(out.size() - 1);
        }
        out[static_cast<std::size_t>(entry)].next = branches.empty() ? -1 : branches[0];
        out[static_cast<std::size_t>(entry)].alt = rest;
      }
    } catch (const NotDeterminized&) {
      classes_.resize(classes_before);
      return false;
    }
    if (!ambiguous && !pruned) {
      classes_.resize(classes_before);
      return false;
    }
    t.nodes = std::move(out);
    return true;
  }

  // Fixed points of "can match some text" and "can match the empty text".
  // Over a work list: an alternative waits for the rules it needs, and a rule found ok
  // wakes only the alternatives waiting for it (passes over every rule until nothing
  // changed were quadratic on long chains of rules).
  void analyse() {
    auto n = alts_.size();
    productive_.assign(n, false);
    nullable_.assign(n, false);
    // Whether an element that needs no rule is ok; rules it needs are added to `needs`.
    auto elem_ok = [&](const Elem& el, bool want_null, std::vector<std::int32_t>& needs) {
      switch (el.kind) {
        case ElemKind::End: return true;
        case ElemKind::Str: return !want_null;
        case ElemKind::Class: return !want_null && !classes_[el.a].empty();
        case ElemKind::ClassRepeat:
          return el.min == 0 || (!want_null && !classes_[el.a].empty());
        case ElemKind::Ref: needs.push_back(el.a); return true;
        case ElemKind::Repeat:
          if (el.min != 0) needs.push_back(el.a);
          return true;
        case ElemKind::Dispatch: return !want_null || el.min == 0;
        case ElemKind::Automaton: {
          const auto& t = automata_[static_cast<std::size_t>(el.a)];
          return want_null ? t.nullable : t.productive;
        }
        case ElemKind::MemberSet: {
          const auto& t = member_sets_[static_cast<std::size_t>(el.a)];
          if (want_null) return t.required == 0;
          for (std::size_t i = 0; i < t.rules.size(); ++i) {
            if (((t.required >> i) & 1) != 0) needs.push_back(t.rules[i]);
          }
          return true;
        }
      }
      return false;
    };
    for (int pass = 0; pass < 2; ++pass) {
      const bool want_null = pass == 1;
      auto& ok = want_null ? nullable_ : productive_;
      std::vector<std::int32_t> alt_rule;    // per alternative: its rule
      std::vector<std::int64_t> pending;     // per alternative: needed rules not yet ok (-1: never ok)
      std::vector<std::vector<std::uint32_t>> waiting(n);  // per rule: alternatives needing it
      std::vector<std::int32_t> work, needs;
      auto found = [&](std::size_t r) {
        if (ok[r]) return;
        ok[r] = true;
        work.push_back(static_cast<std::int32_t>(r));
      };
      for (std::size_t r = 0; r < n; ++r) {
        for (const auto& s : alts_[r]) {
          CompileBudget::check_current();
          needs.clear();
          bool possible = true;
          for (const auto& el : s) possible = elem_ok(el, want_null, needs) && possible;
          auto id = static_cast<std::uint32_t>(alt_rule.size());
          alt_rule.push_back(static_cast<std::int32_t>(r));
          pending.push_back(possible ? static_cast<std::int64_t>(needs.size()) : -1);
          if (!possible) continue;
          for (auto need : needs) waiting[static_cast<std::size_t>(need)].push_back(id);
          if (needs.empty()) found(r);
        }
      }
      while (!work.empty()) {
        CompileBudget::check_current();
        auto r = static_cast<std::size_t>(work.back());
        work.pop_back();
        for (auto id : waiting[r]) {
          if (pending[id] > 0 && --pending[id] == 0) found(static_cast<std::size_t>(alt_rule[id]));
        }
      }
    }
    if (!productive_[static_cast<std::size_t>(g_.root)]) {
      fail("the grammar accepts no string: rule " + g_.rules[g_.root].name + " can match nothing");
    }
  }

  bool alt_productive(const Seq& s) const {
    for (const auto& el : s) {
      if (el.kind == ElemKind::Str) continue;
      if (el.kind == ElemKind::Class && classes_[el.a].empty()) return false;
      if (el.kind == ElemKind::ClassRepeat && el.min > 0 && classes_[el.a].empty()) return false;
      if (el.kind == ElemKind::Ref && !productive_[el.a]) return false;
      if (el.kind == ElemKind::Repeat && el.min > 0 && !productive_[el.a]) return false;
      if (el.kind == ElemKind::Automaton && !automata_[static_cast<std::size_t>(el.a)].productive) return false;
      if (el.kind == ElemKind::MemberSet) {
        const auto& t = member_sets_[static_cast<std::size_t>(el.a)];
        for (std::size_t i = 0; i < t.rules.size(); ++i) {
          if (((t.required >> i) & 1) != 0 && !productive_[static_cast<std::size_t>(t.rules[i])]) return false;
        }
      }
    }
    return true;
  }

  FlatGrammar emit() {
    FlatGrammar f;
    f.root = g_.root;
    f.own_rules = static_cast<std::int32_t>(g_.rules.size());
    f.rule_names = std::move(names_);
    f.nullable = nullable_;
    f.rule_alts.resize(alts_.size());
    f.seq.reserve(positions_);
    f.pos_rule.reserve(positions_);
    std::unordered_map<std::string, std::int32_t> dispatch_index;
    std::vector<std::int32_t> dispatch_map;  // per dispatch expression: its table
    for (auto ex : dispatch_exprs_) {
      CompileBudget::check_current();
      Expr e = g_.exprs[ex];
      // A trigger whose rule can match nothing would strand the text after it: it is
      // excluded instead.
      std::vector<std::pair<std::string, std::int32_t>> live;
      auto& rare = *e.rare;
      for (auto& t : rare.triggers) {
        if (productive_[t.second]) {
          live.push_back(t);
        } else {
          rare.excludes.push_back(t.first);
        }
      }
      rare.triggers = std::move(live);
      // Equal dispatches (the free text of many converted schemas) share one table.
      std::string key(1, rare.loop ? 'l' : '-');
      for (const auto& [text, rule] : rare.triggers) key += std::to_string(rule) + ':' + text + '\0';
      key += '\n';
      for (const auto& x : rare.excludes) key += x + '\0';
      auto [at, fresh] = dispatch_index.try_emplace(std::move(key), static_cast<std::int32_t>(f.dispatches.size()));
      if (fresh) f.dispatches.push_back(build_dispatch(e));
      dispatch_map.push_back(at->second);
    }
    for (std::size_t r = 0; r < alts_.size(); ++r) {
      CompileBudget::check_current();
      for (auto& s : alts_[r]) {
        if (!alt_productive(s)) continue;
        f.rule_alts[r].push_back(static_cast<std::int32_t>(f.seq.size()));
        for (auto el : s) {
          // Repetitions of a child that matches nothing can only be empty.
          if ((el.kind == ElemKind::Repeat && !productive_[el.a]) ||
              (el.kind == ElemKind::ClassRepeat && classes_[el.a].empty())) {
            continue;
          }
          f.seq.push_back(el);
          if (el.kind == ElemKind::Dispatch) f.seq.back().a = dispatch_map[static_cast<std::size_t>(el.a)];
          f.pos_rule.push_back(static_cast<std::int32_t>(r));
        }
        f.seq.push_back({ElemKind::End, 0, 0, -1});
        f.pos_rule.push_back(static_cast<std::int32_t>(r));
      }
    }
    f.strings = std::move(strings_);
    f.classes = std::move(classes_);
    f.member_sets = std::move(member_sets_);
    f.automata = std::move(automata_);
    return f;
  }

  // Inlining at the head of a factored alternative: references followed, elements copied.
  static constexpr int kInlineDepth = 4;
  static constexpr std::size_t kMaxInlined = 8;

  const GrammarData& g_;
  FlattenLimits limits_;
  std::vector<std::vector<Seq>> alts_;
  std::vector<std::string> names_;
  std::vector<std::string> strings_;
  std::vector<std::vector<CharRange>> classes_;
  std::vector<std::int32_t> dispatch_exprs_;
  std::vector<MemberSetTable> member_sets_;
  std::vector<AutomatonTable> automata_;
  std::size_t determinize_work_ = 0;  // spent by determinize, for FlattenLimits::max_determinize_work
  std::unordered_map<std::int32_t, std::int32_t> lifted_;
  std::vector<bool> productive_;
  std::vector<bool> nullable_;
  std::size_t positions_ = 0;
};

}  // namespace

FlatGrammar flatten(const Grammar& grammar, const FlattenLimits& limits) {
  // The working state of a large grammar (millions of small vectors) is freed off this
  // thread, also when the time cap stops the flattening.
  auto flattener = std::make_unique<Flattener>(grammar, limits);
  const FreeOnExit later(flattener, grammar.data().exprs.size() >= kLargeStructure);
  return flattener->run();
}

}  // namespace vorn::grammar
