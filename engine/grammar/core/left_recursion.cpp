#include "engine/grammar/core/left_recursion.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace

Grammar rewrite_left_recursion(const Grammar& grammar) {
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

}  // namespace vorn::grammar
