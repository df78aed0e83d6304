#include "engine/grammar/core/left_recursion.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/grammar/core/budget.hpp"

namespace vorn::grammar {
namespace {

// Longest chain of reference-only rules followed; longer chains are left alone.
constexpr int kMaxUnitChain = 16;

// The rewrite of one rule: its bases and its tails (expression ids, a tail as the items
// after the leading reference).
struct Split {
  std::vector<std::int32_t> bases;
  std::vector<std::vector<std::int32_t>> tails;
  bool recursive = false;  // some alternative starts with the rule
};

// Reads rules and expressions of either a built grammar or a builder.
template <typename ExprAt, typename BodyOf>
struct View {
  ExprAt expr;
  BodyOf body;

  // Whether `e` is a reference that reaches `rule` through reference-only rules.
  bool reaches(std::int32_t e, std::int32_t rule) const {
    for (int i = 0; i <= kMaxUnitChain; ++i) {
      const auto& x = expr(e);
      if (x.kind != ExprKind::RuleRef) return false;
      if (x.rule == rule) return true;
      e = body(x.rule);
    }
    return false;
  }

  // The rule's alternatives: its choice's, or its body alone.
  std::span<const std::int32_t> alternatives(const std::int32_t& body_id) const {
    const auto& b = expr(body_id);
    return b.kind == ExprKind::Choice ? std::span(b.children) : std::span(&body_id, 1);
  }

  // Whether an alternative of `rule` starts with it (a look without allocation: a long
  // tool list has hundreds of thousands of rules).
  bool starts_with_itself(std::int32_t rule) const {
    const auto body_id = body(rule);
    for (auto alt : alternatives(body_id)) {
      const auto& a = expr(alt);
      if (reaches(a.kind == ExprKind::Sequence && !a.children.empty() ? a.children[0] : alt, rule))
        return true;
    }
    return false;
  }

  // The split of `rule`, or one with `recursive` unset when it is not rewritten.
  Split split(std::int32_t rule) const {
    Split s;
    const auto body_id = body(rule);
    for (auto alt : alternatives(body_id)) {
      const auto& a = expr(alt);
      const bool seq = a.kind == ExprKind::Sequence && !a.children.empty();
      const auto head = seq ? a.children[0] : alt;
      if (!reaches(head, rule)) {
        s.bases.push_back(alt);
        continue;
      }
      s.recursive = true;
      std::vector<std::int32_t> tail;
      if (seq) tail.assign(a.children.begin() + 1, a.children.end());
      for (auto t : tail) {
        if (reaches(t, rule)) return {};
      }
      // `a ::= a` adds no text.
      if (!tail.empty()) s.tails.push_back(std::move(tail));
    }
    if (s.bases.empty()) return {};
    return s;
  }
};

template <typename ExprAt, typename BodyOf>
View<ExprAt, BodyOf> view(ExprAt expr, BodyOf body) {
  return {expr, body};
}

// The rewrite of direct left recursion (also through chains of unit rules).
Grammar rewrite_direct(const Grammar& grammar) {
  const auto& data = grammar.data();
  const auto old =
      view([&](std::int32_t e) -> const Expr& { return data.exprs[static_cast<std::size_t>(e)]; },
           [&](std::int32_t r) { return data.rules[static_cast<std::size_t>(r)].body; });
  bool any = false;
  for (std::size_t r = 0; r < data.rules.size() && !any; ++r) {
    any = old.starts_with_itself(static_cast<std::int32_t>(r));
  }
  if (!any) return grammar;

  GrammarBuilder b;
  const auto root = b.ImportGrammar(grammar);
  const auto now = view([&](std::int32_t e) -> const Expr& { return b.GetExpr(e); },
                        [&](std::int32_t r) { return b.RuleBody(r); });
  const auto rules = static_cast<std::int32_t>(b.NumRules());
  for (std::int32_t r = 0; r < rules; ++r) {
    if (!now.starts_with_itself(r)) continue;
    auto s = now.split(r);
    if (!s.recursive) continue;
    if (s.tails.empty()) {
      b.SetRuleBody(r, s.bases.size() == 1 ? s.bases[0] : b.AddChoice(s.bases));
      continue;
    }
    std::vector<std::int32_t> tails;
    for (auto& t : s.tails) tails.push_back(t.size() == 1 ? t[0] : b.AddSequence(std::move(t)));
    const auto tail = tails.size() == 1 ? tails[0] : b.AddChoice(std::move(tails));
    const auto rounds = b.AddRepeat(tail, 0, -1);
    // Each base keeps its own alternative, with the rounds after it: the rule's
    // alternatives stay as flat as they were written.
    std::vector<std::int32_t> alts;
    for (auto base : s.bases) {
      const auto& x = b.GetExpr(base);
      std::vector<std::int32_t> items;
      if (x.kind == ExprKind::Sequence) {
        items = x.children;
      } else {
        items.push_back(base);
      }
      items.push_back(rounds);
      alts.push_back(b.AddSequence(std::move(items)));
    }
    b.SetRuleBody(r, alts.size() == 1 ? alts[0] : b.AddChoice(std::move(alts)));
  }
  return b.Build(root);
}

// Left recursion through several rules, or hidden behind parts that can match nothing
// (`a ::= b x | y; b ::= a z | w`, `a ::= n a x | y` with n nullable).

// A graph over rules: an edge r -> s when s can begin a text of r.
struct Graph {
  std::vector<std::int32_t> start;  // per rule, into `to`; one more at the end
  std::vector<std::int32_t> to;
};

// The rules at the left edge of `body`: where a text of it can begin, past parts that
// `nullable` says may match nothing. A member set's members all count (any may come first).
template <typename ExprAt, typename Nullable>
void left_edge(ExprAt expr, std::int32_t body, Nullable nullable, std::vector<std::uint32_t>& seen,
               std::uint32_t stamp, std::vector<std::int32_t>& stack,
               std::vector<std::int32_t>& out, std::uint32_t& visits) {
  stack.assign(1, body);
  while (!stack.empty()) {
    if ((++visits & 15) == 0) CompileBudget::check_current();
    const auto e = stack.back();
    stack.pop_back();
    if (seen[static_cast<std::size_t>(e)] == stamp) continue;
    seen[static_cast<std::size_t>(e)] = stamp;
    const auto& x = expr(e);
    switch (x.kind) {
      case ExprKind::RuleRef:
        out.push_back(x.rule);
        break;
      case ExprKind::Choice:
        stack.insert(stack.end(), x.children.begin(), x.children.end());
        break;
      case ExprKind::Sequence:
        for (auto c : x.children) {
          stack.push_back(c);
          if (!nullable(c)) break;
        }
        break;
      case ExprKind::Repeat:
        if (x.max != 0) stack.push_back(x.children[0]);
        break;
      case ExprKind::MemberSet:
        for (std::size_t i = 0; i < x.rare->required.size(); ++i) stack.push_back(x.children[i]);
        break;
      default:
        break;
    }
  }
}

template <typename ExprAt, typename BodyOf, typename Nullable>
Graph left_corner_graph(std::size_t rules, std::size_t exprs, ExprAt expr, BodyOf body,
                        Nullable nullable) {
  Graph g;
  g.start.reserve(rules + 1);
  std::vector<std::uint32_t> seen(exprs, 0);
  std::vector<std::int32_t> stack, out;
  // Every compile takes this look, most often to find nothing: a unit of work per 16 steps.
  std::uint32_t visits = 0;
  for (std::size_t r = 0; r < rules; ++r) {
    g.start.push_back(static_cast<std::int32_t>(g.to.size()));
    out.clear();
    left_edge(expr, body(static_cast<std::int32_t>(r)), nullable, seen,
              static_cast<std::uint32_t>(r + 1), stack, out, visits);
    g.to.insert(g.to.end(), out.begin(), out.end());
  }
  g.start.push_back(static_cast<std::int32_t>(g.to.size()));
  return g;
}

// The strongly connected parts of the graph that hold a cycle, each sorted, callees before
// their callers (Tarjan's order), found without recursion: rule chains run to tens of
// thousands.
std::vector<std::vector<std::int32_t>> cyclic_groups(const Graph& g) {
  const auto n = g.start.size() - 1;
  std::vector<std::int32_t> index(n, -1), low(n, 0);
  std::vector<char> on_stack(n, 0);
  std::vector<std::int32_t> stack;
  std::vector<std::pair<std::int32_t, std::int32_t>> calls;  // rule, next edge
  std::vector<std::vector<std::int32_t>> groups;
  std::int32_t next = 0;
  std::uint32_t visits = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (index[s] >= 0) continue;
    calls.emplace_back(static_cast<std::int32_t>(s), g.start[s]);
    index[s] = low[s] = next++;
    stack.push_back(static_cast<std::int32_t>(s));
    on_stack[s] = 1;
    while (!calls.empty()) {
      if ((++visits & 15) == 0) CompileBudget::check_current();
      auto& [v, edge] = calls.back();
      const auto vi = static_cast<std::size_t>(v);
      if (edge < g.start[vi + 1]) {
        const auto w = static_cast<std::size_t>(g.to[static_cast<std::size_t>(edge++)]);
        if (index[w] < 0) {
          index[w] = low[w] = next++;
          stack.push_back(static_cast<std::int32_t>(w));
          on_stack[w] = 1;
          calls.emplace_back(static_cast<std::int32_t>(w), g.start[w]);
        } else if (on_stack[w] != 0) {
          low[vi] = std::min(low[vi], index[w]);
        }
        continue;
      }
      if (low[vi] == index[vi]) {
        std::vector<std::int32_t> group;
        std::int32_t w = -1;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[static_cast<std::size_t>(w)] = 0;
          group.push_back(w);
        } while (w != v);
        bool cyclic = group.size() > 1;
        for (auto e = g.start[vi]; e < g.start[vi + 1] && !cyclic; ++e)
          cyclic = g.to[static_cast<std::size_t>(e)] == v;
        if (cyclic) {
          std::sort(group.begin(), group.end());
          groups.push_back(std::move(group));
        }
      }
      const auto done = v;
      calls.pop_back();
      if (!calls.empty()) {
        const auto u = static_cast<std::size_t>(calls.back().first);
        low[u] = std::min(low[u], low[static_cast<std::size_t>(done)]);
      }
    }
  }
  return groups;
}

// Whether the grammar may hold left recursion: its left-corner graph has a cycle when every
// rule is taken to match the empty text (a look at the left edges alone, which schemas and
// tool lists pass at their first byte string).
bool may_be_left_recursive(const GrammarData& data) {
  const auto n = data.exprs.size();
  std::vector<char> memo(n, 0);  // 0: not known, 1: no, 2: maybe
  auto expr = [&](std::int32_t e) -> const Expr& {
    return data.exprs[static_cast<std::size_t>(e)];
  };
  // Deep expressions count as nullable: the answer may only err towards a cycle.
  auto maybe_nullable = [&](auto&& self, std::int32_t e, int depth) -> bool {
    auto& m = memo[static_cast<std::size_t>(e)];
    if (m != 0) return m == 2;
    if (depth > 64) return true;
    const auto& x = expr(e);
    bool yes = false;
    switch (x.kind) {
      case ExprKind::Empty:
      case ExprKind::RuleRef:
        yes = true;
        break;
      case ExprKind::ByteString:
        yes = x.bytes.empty();
        break;
      case ExprKind::CharClass:
        yes = false;
        break;
      case ExprKind::Sequence:
        yes = true;
        for (auto c : x.children) {
          if (!self(self, c, depth + 1)) {
            yes = false;
            break;
          }
        }
        break;
      case ExprKind::Choice:
        for (auto c : x.children) {
          if (self(self, c, depth + 1)) {
            yes = true;
            break;
          }
        }
        break;
      case ExprKind::Repeat:
        yes = x.min == 0 || self(self, x.children[0], depth + 1);
        break;
      case ExprKind::TagDispatch:
      case ExprKind::MemberSet:
        yes = true;
        break;
    }
    m = yes ? 2 : 1;
    return yes;
  };
  const auto graph = left_corner_graph(
      data.rules.size(), n, expr,
      [&](std::int32_t r) { return data.rules[static_cast<std::size_t>(r)].body; },
      [&](std::int32_t e) { return maybe_nullable(maybe_nullable, e, 0); });
  return !cyclic_groups(graph).empty();
}

// Most items the alternatives made for one group may hold, all rounds of substitution
// together: the substitution can multiply the alternatives, and a group past this is left
// as written (the parser's step cap stays its guard). Kept small: a four-rule group
// substituted into a few thousand items made the fill-cost check after it take tens of
// seconds and a gigabyte, where the grammar as written took a fifth of a second.
constexpr std::size_t kMaxGroupItems = 128;
// Deepest expression followed along a left edge; a deeper one leaves its group as written.
constexpr int kMaxEdgeDepth = 128;

// Rewrites each left-recursive group of rules: the standard ordering and substitution.
// Rules that may match the empty text first give their non-empty texts to a rule of their
// own (r ::= r' | ""), so that no rule of the group matches the empty text; at each left
// edge a part that may match nothing is split into its non-empty texts and nothing. Then,
// in order, a rule's alternatives that begin with an earlier rule of the group take that
// rule's (final) alternatives instead, and its direct left recursion becomes repetition.
// Every step keeps each rule's language.
class GroupRewrite {
 public:
  explicit GroupRewrite(const Grammar& grammar) : root_(b_.ImportGrammar(grammar)) {}

  Grammar run() {
    find_nullable();
    const auto graph = left_corner_graph(
        b_.NumRules(), b_.NumExprs(), [&](std::int32_t e) -> const Expr& { return b_.GetExpr(e); },
        [&](std::int32_t r) { return b_.RuleBody(r); },
        [&](std::int32_t e) { return nullable(e); });
    in_group_.assign(b_.NumRules(), 0);
    auto groups = cyclic_groups(graph);
    if (groups.empty()) return b_.BuildReached(root_);
    find_entries(groups);
    for (auto& group : groups) {
      // Rules entered from outside the group last: the last rule of the order takes every
      // other's alternatives and becomes one loop, and a rule entered from outside as a
      // loop ends its rounds where its callers go on (`a ::= r ","; r ::= a x | y` ends
      // `a ::= y "," (x ",")*`, not a loop inside r before a comma).
      std::stable_partition(group.begin(), group.end(), [&](std::int32_t r) {
        return entry_[static_cast<std::size_t>(r)] == 0;
      });
      rewrite(group);
    }
    return b_.BuildReached(root_);
  }

 private:
  struct Abandon {};
  using Alt = std::vector<std::int32_t>;

  // Which rules and expressions can match the empty text: counters over the expression
  // graph (a sequence waits for all its parts, a choice for one), linear in its size.
  void find_nullable() {
    const auto n = b_.NumExprs();
    const auto m = b_.NumRules();
    constexpr std::int32_t kNever = std::numeric_limits<std::int32_t>::max();
    std::vector<std::int32_t> need(n + m, 1);
    std::vector<std::int32_t> start(n + m + 1, 0);
    auto each_parent_edge = [&](auto&& call) {
      for (std::size_t e = 0; e < n; ++e) {
        const auto& x = b_.GetExpr(static_cast<std::int32_t>(e));
        if (x.kind == ExprKind::Sequence || x.kind == ExprKind::Choice ||
            x.kind == ExprKind::Repeat) {
          for (auto c : x.children) call(static_cast<std::size_t>(c), e);
        } else if (x.kind == ExprKind::RuleRef) {
          call(n + static_cast<std::size_t>(x.rule), e);
        }
      }
      for (std::size_t r = 0; r < m; ++r)
        call(static_cast<std::size_t>(b_.RuleBody(static_cast<std::int32_t>(r))), n + r);
    };
    each_parent_edge([&](std::size_t child, std::size_t) { ++start[child + 1]; });
    for (std::size_t i = 0; i < n + m; ++i) start[i + 1] += start[i];
    std::vector<std::int32_t> parents(static_cast<std::size_t>(start[n + m]));
    {
      auto fill = start;
      each_parent_edge([&](std::size_t child, std::size_t parent) {
        parents[static_cast<std::size_t>(fill[child]++)] = static_cast<std::int32_t>(parent);
      });
    }
    std::vector<std::int32_t> work;
    for (std::size_t e = 0; e < n; ++e) {
      CompileBudget::check_current();
      const auto& x = b_.GetExpr(static_cast<std::int32_t>(e));
      auto& k = need[e];
      switch (x.kind) {
        case ExprKind::Empty:
          k = 0;
          break;
        case ExprKind::ByteString:
          k = x.bytes.empty() ? 0 : kNever;
          break;
        case ExprKind::CharClass:
          k = kNever;
          break;
        case ExprKind::Sequence:
          k = static_cast<std::int32_t>(x.children.size());
          break;
        case ExprKind::Choice:
          k = x.children.empty() ? kNever : 1;
          break;
        case ExprKind::Repeat:
          k = x.min == 0 ? 0 : 1;
          break;
        case ExprKind::RuleRef:
          k = 1;
          break;
        case ExprKind::TagDispatch:
          k = x.min == 0 ? 0 : kNever;
          break;
        case ExprKind::MemberSet: {
          const auto& req = x.rare->required;
          k = std::find(req.begin(), req.end(), true) == req.end() ? 0 : kNever;
          break;
        }
      }
      if (k == 0) work.push_back(static_cast<std::int32_t>(e));
    }
    expr_null_.assign(n, 1);
    rule_null_.assign(m, 0);
    while (!work.empty()) {
      CompileBudget::check_current();
      const auto v = static_cast<std::size_t>(work.back());
      work.pop_back();
      if (v < n) {
        expr_null_[v] = 2;
      } else {
        rule_null_[v - n] = 1;
      }
      for (auto i = start[v]; i < start[v + 1]; ++i) {
        auto& k = need[static_cast<std::size_t>(parents[static_cast<std::size_t>(i)])];
        if (k > 0 && k != kNever && --k == 0) work.push_back(parents[static_cast<std::size_t>(i)]);
      }
    }
  }

  // Marks the rules of the groups called from outside their group, and the root.
  void find_entries(const std::vector<std::vector<std::int32_t>>& groups) {
    const auto m = b_.NumRules();
    std::vector<std::int32_t> group_of(m, -1);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (auto r : groups[g]) group_of[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(g);
    }
    entry_.assign(m, 0);
    entry_[static_cast<std::size_t>(root_)] = 1;
    std::vector<std::uint32_t> seen(b_.NumExprs(), 0);
    std::vector<std::int32_t> stack;
    for (std::size_t r = 0; r < m; ++r) {
      stack.assign(1, b_.RuleBody(static_cast<std::int32_t>(r)));
      while (!stack.empty()) {
        CompileBudget::check_current();
        const auto e = stack.back();
        stack.pop_back();
        if (seen[static_cast<std::size_t>(e)] == r + 1) continue;
        seen[static_cast<std::size_t>(e)] = static_cast<std::uint32_t>(r + 1);
        const auto& x = b_.GetExpr(e);
        stack.insert(stack.end(), x.children.begin(), x.children.end());
        auto call = [&](std::int32_t s) {
          if (group_of[static_cast<std::size_t>(s)] != group_of[r])
            entry_[static_cast<std::size_t>(s)] = 1;
        };
        if (x.kind == ExprKind::RuleRef) call(x.rule);
        for (const auto& t : x.rare->triggers) call(t.second);
      }
    }
  }

  bool nullable(std::int32_t e) {
    const auto i = static_cast<std::size_t>(e);
    if (i >= expr_null_.size()) expr_null_.resize(b_.NumExprs(), 0);
    if (expr_null_[i] != 0) return expr_null_[i] == 2;
    // An expression made here: from its parts.
    const auto& x = b_.GetExpr(e);
    bool yes = false;
    switch (x.kind) {
      case ExprKind::Empty:
        yes = true;
        break;
      case ExprKind::ByteString:
        yes = x.bytes.empty();
        break;
      case ExprKind::CharClass:
        yes = false;
        break;
      case ExprKind::Sequence:
        yes =
            std::all_of(x.children.begin(), x.children.end(), [&](auto c) { return nullable(c); });
        break;
      case ExprKind::Choice:
        yes =
            std::any_of(x.children.begin(), x.children.end(), [&](auto c) { return nullable(c); });
        break;
      case ExprKind::Repeat:
        yes = x.min == 0 || nullable(x.children[0]);
        break;
      case ExprKind::RuleRef:
        yes = rule_null_[static_cast<std::size_t>(x.rule)] != 0;
        break;
      default:
        throw Abandon{};
    }
    expr_null_[i] = yes ? 2 : 1;
    return yes;
  }

  // Whether a text of `e` can begin with a rule of the group.
  bool reaches(std::int32_t e, int depth = 0) {
    if (depth > kMaxEdgeDepth) throw Abandon{};
    if (auto at = reaches_.find(e); at != reaches_.end()) return at->second;
    const auto& x = b_.GetExpr(e);
    bool yes = false;
    switch (x.kind) {
      case ExprKind::RuleRef:
        yes = in_group_[static_cast<std::size_t>(x.rule)] != 0;
        break;
      case ExprKind::Sequence:
        for (auto c : x.children) {
          if (reaches(c, depth + 1)) {
            yes = true;
            break;
          }
          if (!nullable(c)) break;
        }
        break;
      case ExprKind::Choice:
        for (auto c : x.children) yes = reaches(c, depth + 1) || yes;
        break;
      case ExprKind::Repeat:
        yes = x.max != 0 && reaches(x.children[0], depth + 1);
        break;
      case ExprKind::MemberSet:
        for (std::size_t i = 0; i < x.rare->required.size(); ++i) {
          if (reaches(x.children[i], depth + 1)) throw Abandon{};
        }
        break;
      default:
        break;
    }
    reaches_[e] = yes;
    return yes;
  }

  bool reaches(const Alt& items, std::size_t from) {
    for (auto i = from; i < items.size(); ++i) {
      if (reaches(items[i])) return true;
      if (!nullable(items[i])) return false;
    }
    return false;
  }

  std::int32_t sequence(Alt items) {
    if (items.empty()) return b_.AddEmpty();
    return items.size() == 1 ? items[0] : b_.AddSequence(std::move(items));
  }
  // A choice of none matches nothing: a class without characters, pruned when flattened.
  std::int32_t choice(std::vector<std::int32_t> alts) {
    if (alts.empty()) return b_.AddCharClass({});
    return alts.size() == 1 ? alts[0] : b_.AddChoice(std::move(alts));
  }
  // e{min,max} with both bounds one lower (none when nothing is left).
  std::int32_t fewer(std::int32_t e, std::int32_t min, std::int32_t max) {
    const auto lo = min > 0 ? min - 1 : 0;
    const auto hi = max < 0 ? -1 : max - 1;
    return hi == 0 ? -1 : b_.AddRepeat(e, lo, hi);
  }

  // An expression for the non-empty texts of `e`, or -1 when it has none.
  std::int32_t nonempty(std::int32_t e, int depth = 0) {
    if (!nullable(e)) return e;
    if (depth > kMaxEdgeDepth) throw Abandon{};
    if (auto at = nonempty_.find(e); at != nonempty_.end()) return at->second;
    const auto x = b_.GetExpr(e);  // a copy: adding expressions may move nothing, but stay safe
    std::int32_t out = -1;
    switch (x.kind) {
      case ExprKind::Empty:
      case ExprKind::ByteString:
        break;
      case ExprKind::Sequence: {
        // The first part not empty, those before it empty.
        std::vector<std::int32_t> alts;
        for (std::size_t i = 0; i < x.children.size(); ++i) {
          const auto ne = nonempty(x.children[i], depth + 1);
          if (ne >= 0) {
            Alt items{ne};
            items.insert(items.end(), x.children.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         x.children.end());
            alts.push_back(sequence(std::move(items)));
          }
          if (!nullable(x.children[i])) break;
        }
        if (!alts.empty()) out = choice(std::move(alts));
        break;
      }
      case ExprKind::Choice: {
        std::vector<std::int32_t> alts;
        for (auto c : x.children) {
          const auto ne = nonempty(c, depth + 1);
          if (ne >= 0) alts.push_back(ne);
        }
        if (!alts.empty()) out = choice(std::move(alts));
        break;
      }
      case ExprKind::Repeat: {
        // e{m,n} with e able to match nothing takes the texts of e'{0,n}.
        if (x.max == 0) break;
        const auto ne = nonempty(x.children[0], depth + 1);
        if (ne >= 0) out = b_.AddRepeat(ne, 1, x.max);
        break;
      }
      case ExprKind::RuleRef:
        out = b_.AddRuleRef(nonempty_rule(x.rule));
        break;
      default:
        throw Abandon{};
    }
    nonempty_[e] = out;
    return out;
  }

  // The rule of the non-empty texts of `rule` (made once).
  std::int32_t nonempty_rule(std::int32_t rule) {
    if (auto at = nonempty_rules_.find(rule); at != nonempty_rules_.end()) return at->second;
    const auto made = b_.ReserveRule(b_.RuleName(rule) + "_nonempty");
    nonempty_rules_[rule] = made;
    rule_null_.resize(b_.NumRules(), 0);
    in_group_.resize(b_.NumRules(), 0);
    in_group_[static_cast<std::size_t>(made)] = in_group_[static_cast<std::size_t>(rule)];
    unset_.push_back(made);
    const auto body = nonempty(b_.RuleBody(rule));
    b_.SetRuleBody(made, body >= 0 ? body : choice({}));
    unset_.erase(std::find(unset_.begin(), unset_.end(), made));
    return made;
  }

  void count(std::size_t items) {
    CompileBudget::check_current();
    made_ += items + 1;
    if (made_ > kMaxGroupItems) throw Abandon{};
  }

  // The alternatives of the sequence `items`, each of which either begins with a rule of
  // the group that cannot match the empty text, or cannot begin with a rule of the group.
  void expand(const Alt& items, std::vector<Alt>& out, int depth = 0) {
    if (depth > kMaxEdgeDepth) throw Abandon{};
    count(items.size());
    if (items.empty()) {
      out.emplace_back();
      return;
    }
    const auto head = items[0];
    const Alt rest(items.begin() + 1, items.end());
    auto with_rest = [&](std::initializer_list<std::int32_t> first) {
      Alt a(first);
      for (auto i : a) {
        if (i < 0) throw Abandon{};
      }
      a.insert(a.end(), rest.begin(), rest.end());
      return a;
    };
    if (!reaches(head)) {
      if (!nullable(head) || !reaches(items, 1)) {
        out.push_back(items);
        return;
      }
      if (const auto ne = nonempty(head); ne >= 0) out.push_back(with_rest({ne}));
      expand(rest, out, depth + 1);
      return;
    }
    const auto x = b_.GetExpr(head);
    switch (x.kind) {
      case ExprKind::RuleRef:
        if (rule_null_[static_cast<std::size_t>(x.rule)] == 0) {
          out.push_back(items);
        } else {
          out.push_back(with_rest({b_.AddRuleRef(nonempty_rule(x.rule))}));
          expand(rest, out, depth + 1);
        }
        return;
      case ExprKind::Sequence: {
        Alt a(x.children);
        a.insert(a.end(), rest.begin(), rest.end());
        expand(a, out, depth + 1);
        return;
      }
      case ExprKind::Choice:
        for (auto c : x.children) expand(with_rest({c}), out, depth + 1);
        return;
      case ExprKind::Repeat: {
        // e{m,n} is e e{m-1,n-1}, or nothing when m is 0; with e able to match nothing,
        // its texts are those of e'{0,n}.
        auto e = x.children[0];
        auto min = x.min;
        if (nullable(e)) {
          e = nonempty(e);
          min = 0;
        }
        if (min == 0) expand(rest, out, depth + 1);
        if (e < 0) return;
        const auto more = fewer(e, min, x.max);
        expand(more >= 0 ? with_rest({e, more}) : with_rest({e}), out, depth + 1);
        return;
      }
      default:
        throw Abandon{};
    }
  }

  // The rule whose non-empty form `rule` is, or -1.
  std::int32_t original_of(std::int32_t rule) const {
    for (const auto& [from, made] : nonempty_rules_) {
      if (made == rule) return from;
    }
    return -1;
  }

  // The group rule an alternative begins with, or -1.
  std::int32_t head_rule(const Alt& a) const {
    if (a.empty()) return -1;
    const auto& x = b_.GetExpr(a[0]);
    return x.kind == ExprKind::RuleRef && in_group_[static_cast<std::size_t>(x.rule)] != 0 ? x.rule
                                                                                           : -1;
  }

  void rewrite(const std::vector<std::int32_t>& group) {
    for (auto r : group) in_group_[static_cast<std::size_t>(r)] = 1;

    reaches_.clear();
    made_ = 0;
    tails_ = false;
    try {
      // The rules in order; one that can match the empty text stands as its non-empty form.
      std::vector<std::int32_t> order;
      for (auto r : group)
        order.push_back(rule_null_[static_cast<std::size_t>(r)] != 0 ? nonempty_rule(r) : r);
      std::unordered_map<std::int32_t, std::size_t> place;
      for (std::size_t i = 0; i < order.size(); ++i) place[order[i]] = i;
      std::vector<std::vector<Alt>> done(order.size());
      for (std::size_t i = 0; i < order.size(); ++i) {
        const auto rule = order[i];
        std::vector<Alt> alts, next;
        expand({b_.RuleBody(rule)}, alts);
        for (bool again = true; again;) {
          again = false;
          next.clear();
          for (auto& a : alts) {
            const auto h = head_rule(a);
            const auto at = h >= 0 ? place.find(h) : place.end();
            if (at == place.end() || at->second >= i) {
              next.push_back(std::move(a));
              continue;
            }
            again = true;
            for (const auto& d : done[at->second]) {
              Alt b(d);
              b.insert(b.end(), a.begin() + 1, a.end());
              expand(b, next);
            }
          }
          std::swap(alts, next);
        }
        done[i] = direct(rule, std::move(alts));
      }
      // A cycle that reads no text (`a ::= b | "x" a | ""; b ::= "" a`) costs the parser
      // nothing per byte; as written its sets stay small.
      if (!tails_) throw Abandon{};
      for (std::size_t i = 0; i < order.size(); ++i) {
        std::vector<std::int32_t> alts;
        for (auto& a : done[i]) alts.push_back(sequence(std::move(a)));
        b_.SetRuleBody(order[i], choice(std::move(alts)));
      }
      for (auto r : group) {
        if (rule_null_[static_cast<std::size_t>(r)] == 0) continue;
        b_.SetRuleBody(r, b_.AddChoice({b_.AddRuleRef(nonempty_rules_.at(r)), b_.AddEmpty()}));
      }
    } catch (const Abandon&) {
      // Rules begun and not finished match nothing; nothing reaches them.
      for (auto r : unset_) {
        b_.SetRuleBody(r, choice({}));
        for (auto it = nonempty_rules_.begin(); it != nonempty_rules_.end();) {
          it = it->second == r ? nonempty_rules_.erase(it) : std::next(it);
        }
      }
      unset_.clear();
      // Non-empty forms made since may name those rules.
      nonempty_.clear();
    }
    for (auto& flag : in_group_) flag = 0;
  }

  // The alternatives of `rule` with its direct left recursion made repetition:
  // a ::= a t1 | ... | b1 | ...  becomes  a ::= b1 (t1 | ...)* | ...
  std::vector<Alt> direct(std::int32_t rule, std::vector<Alt> alts) {
    std::vector<Alt> bases;
    std::vector<std::int32_t> tails;
    for (auto& a : alts) {
      if (head_rule(a) != rule) {
        bases.push_back(std::move(a));
        continue;
      }
      // `a ::= a a` and `a ::= a "x" a` keep the group as written,
      // for their refusal (doubled_rules.hpp).
      auto is_rule = [&](std::int32_t e) {
        const auto& x = b_.GetExpr(e);
        return x.kind == ExprKind::RuleRef && (x.rule == rule || x.rule == original_of(rule));
      };
      if ((a.size() == 2 && is_rule(a[1])) ||
          (a.size() == 3 && b_.GetExpr(a[1]).kind == ExprKind::ByteString && is_rule(a[2]))) {
        throw Abandon{};
      }
      // A tail that can be empty repeats as its non-empty texts; one that is only empty
      // adds no text.
      const auto tail = nonempty(sequence(Alt(a.begin() + 1, a.end())));
      if (tail >= 0) tails.push_back(tail);
    }
    if (tails.empty()) return bases;
    tails_ = true;
    const auto rounds = b_.AddRepeat(choice(std::move(tails)), 0, -1);
    for (auto& b : bases) b.push_back(rounds);
    return bases;
  }

  GrammarBuilder b_;
  std::int32_t root_;
  std::vector<char> expr_null_;  // 0: not known yet, 1: no, 2: yes
  std::vector<char> rule_null_;
  std::vector<char> in_group_;
  std::vector<char> entry_;  // per rule of a group: called from outside it, or the root
  std::unordered_map<std::int32_t, bool> reaches_;
  std::unordered_map<std::int32_t, std::int32_t> nonempty_;
  std::unordered_map<std::int32_t, std::int32_t> nonempty_rules_;
  std::vector<std::int32_t> unset_;
  std::size_t made_ = 0;
  bool tails_ = false;  // the group's rewrite made a repetition
};

Grammar rewrite_left_recursive_groups(const Grammar& grammar) {
  if (!may_be_left_recursive(grammar.data())) return grammar;
  return GroupRewrite(grammar).run();
}

}  // namespace

Grammar rewrite_left_recursion(const Grammar& grammar) {
  auto direct = rewrite_direct(grammar);
  return rewrite_left_recursive_groups(direct);
}

}  // namespace vorn::grammar
