#include "engine/grammar/core/doubled_rules.hpp"

#include <cstddef>
#include <string>
#include <vector>

#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {
namespace {

// Whether the element surely reads a byte whenever it matches (alternatives are pruned to
// productive ones, so such an element anywhere in one makes its rule match a byte).
bool reads_a_byte(const FlatGrammar& g, const Elem& el) {
  switch (el.kind) {
    case ElemKind::Str: return !g.strings[static_cast<std::size_t>(el.a)].empty();
    case ElemKind::Class: return true;
    case ElemKind::ClassRepeat: return el.min > 0;
    case ElemKind::Automaton: return !g.automata[static_cast<std::size_t>(el.a)].nullable;
    default: return false;
  }
}

// The rule's first alternative of the doubled shape (its start position), or -1.
std::int32_t doubled_alternative(const FlatGrammar& g, std::int32_t rule) {
  for (auto p : g.rule_alts[static_cast<std::size_t>(rule)]) {
    auto at = [&](std::int32_t i) -> const Elem& { return g.seq[static_cast<std::size_t>(p + i)]; };
    auto is_rule = [&](std::int32_t i) { return at(i).kind == ElemKind::Ref && at(i).a == rule; };
    if (!is_rule(0)) continue;
    if (is_rule(1) && at(2).kind == ElemKind::End) return p;
    if (at(1).kind == ElemKind::Str && is_rule(2) && at(3).kind == ElemKind::End) return p;
  }
  return -1;
}

std::string shown(const FlatGrammar& g, std::int32_t p) {
  const auto& name = g.rule_names[static_cast<std::size_t>(g.pos_rule[static_cast<std::size_t>(p)])];
  const auto& mid = g.seq[static_cast<std::size_t>(p) + 1];
  if (mid.kind != ElemKind::Str) return name + " " + name;
  std::string text;
  for (unsigned char c : g.strings[static_cast<std::size_t>(mid.a)]) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      static const char* hex = "0123456789abcdef";
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  return name + " \"" + text + "\" " + name;
}

}  // namespace

void refuse_doubled_rules(const FlatGrammar& g) {
  const auto rules = g.rule_alts.size();
  std::vector<std::int32_t> doubled(rules, -1);
  bool any = false;
  for (std::size_t r = 0; r < rules; ++r) {
    doubled[r] = doubled_alternative(g, static_cast<std::int32_t>(r));
    any = any || doubled[r] >= 0;
  }
  if (!any) return;
  const auto reached = reachable_rules(g);
  std::vector<std::vector<std::int32_t>> callers(rules);
  for (std::size_t r = 0; r < rules; ++r) {
    for (auto p : g.rule_alts[r]) {
      for (auto i = static_cast<std::size_t>(p); g.seq[i].kind != ElemKind::End; ++i) {
        for_each_called_rule(g, g.seq[i], [&](std::int32_t c) {
          callers[static_cast<std::size_t>(c)].push_back(static_cast<std::int32_t>(r));
        });
      }
    }
  }
  // Rules that can match a byte: those with an element that reads one, and their callers.
  std::vector<bool> reads(rules, false);
  std::vector<std::int32_t> work;
  for (std::size_t r = 0; r < rules; ++r) {
    for (auto p : g.rule_alts[r]) {
      for (auto i = static_cast<std::size_t>(p); g.seq[i].kind != ElemKind::End && !reads[r]; ++i) {
        if (reads_a_byte(g, g.seq[i])) {
          reads[r] = true;
          work.push_back(static_cast<std::int32_t>(r));
        }
      }
    }
  }
  while (!work.empty()) {
    auto r = static_cast<std::size_t>(work.back());
    work.pop_back();
    for (auto c : callers[r]) {
      if (!reads[static_cast<std::size_t>(c)]) {
        reads[static_cast<std::size_t>(c)] = true;
        work.push_back(c);
      }
    }
  }
  for (std::size_t r = 0; r < rules; ++r) {
    if (doubled[r] < 0 || reached[r] == 0 || !reads[r]) continue;
    fail("rule " + g.rule_names[r] + " has the alternative " + shown(g, doubled[r]) +
         ", which splits its texts in more ways the longer they are; write it as a repetition");
  }
}

}  // namespace vorn::grammar
