#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/free_later.hpp"

#include <algorithm>
#include <cstdio>

namespace vorn::grammar {

void fail(const std::string& message) { throw FatalError("grammar: " + message); }
void fail_check(const std::string& message) { throw CheckError("grammar: " + message); }

std::vector<CharRange> normalize_ranges(std::vector<CharRange> ranges, bool negated) {
  std::vector<CharRange> merged;
  for (auto& r : ranges) {
    if (r.lo > r.hi) fail_check("character range out of order");
    r.hi = std::min(r.hi, kMaxCodePoint);
  }
  std::erase_if(ranges, [](const CharRange& r) { return r.lo > kMaxCodePoint; });
  std::sort(ranges.begin(), ranges.end(), [](auto a, auto b) { return a.lo < b.lo; });
  for (const auto& r : ranges) {
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  if (!negated) return merged;
  std::vector<CharRange> out;
  std::uint32_t next = 0;
  for (const auto& r : merged) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

std::int32_t GrammarBuilder::add(Expr expr) {
  CompileBudget::check_current();
  if (data_.exprs.size() >= static_cast<std::size_t>(kMaxRepeatCount)) fail("too many expressions");
  data_.exprs.push_back(std::move(expr));
  return static_cast<std::int32_t>(data_.exprs.size() - 1);
}

void GrammarBuilder::check_expr(std::int32_t expr) const {
  if (expr < 0 || static_cast<std::size_t>(expr) >= data_.exprs.size()) {
    fail("unknown expression " + std::to_string(expr));
  }
}

void GrammarBuilder::check_rule(std::int32_t rule) const {
  if (rule < 0 || static_cast<std::size_t>(rule) >= data_.rules.size()) {
    fail("unknown rule " + std::to_string(rule));
  }
}

std::int32_t GrammarBuilder::AddEmpty() { return add(Expr{}); }

std::int32_t GrammarBuilder::AddByteString(std::string bytes) {
  Expr e;
  e.kind = bytes.empty() ? ExprKind::Empty : ExprKind::ByteString;
  e.bytes = std::move(bytes);
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddCharClass(std::vector<CharRange> ranges, bool negated) {
  Expr e;
  e.kind = ExprKind::CharClass;
  e.ranges = normalize_ranges(std::move(ranges), false);
  e.negated = negated;
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddSequence(std::vector<std::int32_t> items) {
  for (auto i : items) check_expr(i);
  if (items.empty()) return AddEmpty();
  Expr e;
  e.kind = ExprKind::Sequence;
  e.children = std::move(items);
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddChoice(std::vector<std::int32_t> alternatives) {
  for (auto i : alternatives) check_expr(i);
  Expr e;
  e.kind = ExprKind::Choice;
  e.children = std::move(alternatives);
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddRepeat(std::int32_t expr, std::int32_t min, std::int32_t max) {
  check_expr(expr);
  if (min < 0 || (max != -1 && (max < min || max < 0))) {
    fail_check("repetition bounds out of range: {" + std::to_string(min) + "," +
               std::to_string(max) + "}");
  }
  Expr e;
  e.kind = ExprKind::Repeat;
  e.children = {expr};
  e.min = min;
  e.max = max;
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddRuleRef(std::int32_t rule) {
  check_rule(rule);
  Expr e;
  e.kind = ExprKind::RuleRef;
  e.rule = rule;
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddTagDispatch(
    std::vector<std::pair<std::string, std::int32_t>> triggers, bool loop,
    std::vector<std::string> excludes, std::int32_t min_chars, std::int32_t max_chars) {
  if (min_chars < 0 || (max_chars >= 0 && max_chars < min_chars) || max_chars < -1) {
    fail_check("a tag dispatch character count must run from 0 to its maximum");
  }
  if ((min_chars != 0 || max_chars != -1) && !triggers.empty()) {
    fail_check("a tag dispatch with triggers takes no character count");
  }
  for (const auto& [text, rule] : triggers) {
    if (text.empty()) fail_check("a tag dispatch trigger must not be empty");
    check_rule(rule);
  }
  for (const auto& x : excludes) {
    if (x.empty()) fail_check("a tag dispatch excluded string must not be empty");
  }
  Expr e;
  e.kind = ExprKind::TagDispatch;
  e.rare->triggers = std::move(triggers);
  e.rare->loop = loop;
  e.rare->excludes = std::move(excludes);
  e.min = min_chars;
  e.max = max_chars;
  return add(std::move(e));
}

std::int32_t GrammarBuilder::AddMemberSet(std::vector<std::int32_t> members, std::vector<bool> required,
                                          std::int32_t separator, std::int32_t other) {
  if (members.size() != required.size()) fail_check("a member set needs one required flag per member");
  if (members.size() > kMaxSetMembers) {
    fail_check("a member set takes at most " + std::to_string(kMaxSetMembers) + " members");
  }
  for (auto m : members) check_expr(m);
  check_expr(separator);
  if (other >= 0) check_expr(other);
  Expr e;
  e.kind = ExprKind::MemberSet;
  e.children = std::move(members);
  e.children.push_back(separator);
  if (other >= 0) e.children.push_back(other);
  e.rare->required = std::move(required);
  e.rare->has_other = other >= 0;
  return add(std::move(e));
}

std::int32_t GrammarBuilder::ReserveRule(std::string_view name_hint) {
  std::string base(name_hint.empty() ? "rule" : name_hint);
  std::string name = base;
  if (names_.count(name) != 0) {
    auto& n = next_suffix_.try_emplace(base, 1).first->second;
    for (name = base + "_" + std::to_string(n); names_.count(name) != 0; name = base + "_" + std::to_string(n)) ++n;
    ++n;
  }
  auto id = static_cast<std::int32_t>(data_.rules.size());
  data_.rules.push_back(Rule{name, -1});
  names_.emplace(name, id);
  return id;
}

void GrammarBuilder::SetRuleBody(std::int32_t rule, std::int32_t expr) {
  check_rule(rule);
  check_expr(expr);
  data_.rules[rule].body = expr;
}

std::int32_t GrammarBuilder::AddRule(std::string_view name_hint, std::int32_t expr) {
  auto rule = ReserveRule(name_hint);
  SetRuleBody(rule, expr);
  return rule;
}

std::int32_t GrammarBuilder::FindRule(std::string_view name) const {
  auto it = names_.find(std::string(name));
  return it == names_.end() ? -1 : it->second;
}

const std::string& GrammarBuilder::RuleName(std::int32_t rule) const {
  check_rule(rule);
  return data_.rules[rule].name;
}

std::int32_t GrammarBuilder::RuleBody(std::int32_t rule) const {
  check_rule(rule);
  return data_.rules[rule].body;
}

const Expr& GrammarBuilder::GetExpr(std::int32_t expr) const {
  check_expr(expr);
  return data_.exprs[expr];
}

std::int32_t GrammarBuilder::ImportGrammar(const Grammar& grammar) {
  return import(grammar.data(), nullptr);
}

std::int32_t GrammarBuilder::ImportGrammar(Grammar&& grammar) {
  // A grammar no one else holds gives its expressions up instead of having them copied
  // (a long tool list imports a converted schema per tool).
  auto* owned =
      grammar.data_.use_count() == 1 ? const_cast<GrammarData*>(grammar.data_.get()) : nullptr;
  return import(grammar.data(), owned);
}

void GrammarBuilder::mark_reached(const GrammarData& src, std::int32_t root,
                                  std::vector<char>& rules, std::vector<char>& exprs,
                                  std::uint32_t stride) {
  std::uint32_t visits = 0;
  rules.assign(src.rules.size(), 0);
  exprs.assign(src.exprs.size(), 0);
  std::vector<std::int32_t> queue{root};
  rules[static_cast<std::size_t>(root)] = 1;
  std::vector<std::int32_t> stack;
  for (std::size_t r = 0; r < queue.size(); ++r) {
    stack.assign(1, src.rules[static_cast<std::size_t>(queue[r])].body);
    while (!stack.empty()) {
      if (++visits % stride == 0) CompileBudget::check_current();
      auto e = stack.back();
      stack.pop_back();
      if (exprs[static_cast<std::size_t>(e)] != 0) continue;
      exprs[static_cast<std::size_t>(e)] = 1;
      const auto& x = src.exprs[static_cast<std::size_t>(e)];
      stack.insert(stack.end(), x.children.begin(), x.children.end());
      auto reach = [&](std::int32_t rule) {
        if (rules[static_cast<std::size_t>(rule)] == 0) {
          rules[static_cast<std::size_t>(rule)] = 1;
          queue.push_back(rule);
        }
      };
      if (x.kind == ExprKind::RuleRef) reach(x.rule);
      for (const auto& t : x.rare->triggers) reach(t.second);
    }
  }
}

Grammar drop_unreached_rules(const Grammar& grammar) {
  const auto& data = grammar.data();
  std::vector<char> rule_reached, expr_reached;
  // A look that every compile takes, most often to find nothing: a unit per 16 expressions.
  GrammarBuilder::mark_reached(data, data.root, rule_reached, expr_reached, 16);
  if (std::find(rule_reached.begin(), rule_reached.end(), 0) == rule_reached.end()) return grammar;
  GrammarBuilder b;
  const auto root = b.ImportGrammar(grammar);
  return b.Build(root);
}

std::int32_t GrammarBuilder::import(const GrammarData& src, GrammarData* owned) {
  // Only what the root reaches comes in: a converted schema carries every basic rule, and
  // many imported schemas (a long tool list) would otherwise copy them all each time.
  std::vector<char> rule_reached, expr_reached;
  mark_reached(src, src.root, rule_reached, expr_reached);
  // Rules and expressions keep their order.
  std::vector<std::int32_t> rule_map(src.rules.size(), -1);
  std::vector<std::int32_t> expr_map(src.exprs.size(), -1);
  for (std::size_t r = 0; r < src.rules.size(); ++r) {
    if (rule_reached[r] != 0) rule_map[r] = ReserveRule(src.rules[r].name);
  }
  auto next = static_cast<std::int32_t>(data_.exprs.size());
  for (std::size_t e = 0; e < src.exprs.size(); ++e) {
    if (expr_reached[e] != 0) expr_map[e] = next++;
  }
  for (std::size_t e = 0; e < src.exprs.size(); ++e) {
    if (expr_reached[e] == 0) continue;
    Expr copy = owned != nullptr ? std::move(owned->exprs[e]) : src.exprs[e];
    for (auto& c : copy.children) c = expr_map[static_cast<std::size_t>(c)];
    if (copy.kind == ExprKind::RuleRef) copy.rule = rule_map[static_cast<std::size_t>(copy.rule)];
    if (copy.kind == ExprKind::TagDispatch) {
      for (auto& t : copy.rare->triggers) t.second = rule_map[static_cast<std::size_t>(t.second)];
    }
    add(std::move(copy));
  }
  for (std::size_t r = 0; r < src.rules.size(); ++r) {
    if (rule_reached[r] == 0) continue;
    data_.rules[static_cast<std::size_t>(rule_map[r])].body =
        expr_map[static_cast<std::size_t>(src.rules[r].body)];
  }
  return rule_map[static_cast<std::size_t>(src.root)];
}

Grammar GrammarBuilder::BuildReached(std::int32_t root_rule) {
  check_rule(root_rule);
  for (const auto& r : data_.rules) {
    CompileBudget::check_current();
    if (r.body < 0) fail("rule " + r.name + " has no body");
  }
  std::vector<char> rule_reached, expr_reached;
  mark_reached(data_, root_rule, rule_reached, expr_reached);
  // Kept items move down to their new places: a new place is never after the old one.
  std::vector<std::int32_t> rule_map(data_.rules.size(), -1);
  std::vector<std::int32_t> expr_map(data_.exprs.size(), -1);
  std::int32_t rules = 0, exprs = 0;
  for (std::size_t r = 0; r < rule_map.size(); ++r) {
    if (rule_reached[r] != 0) rule_map[r] = rules++;
  }
  for (std::size_t e = 0; e < expr_map.size(); ++e) {
    if (expr_reached[e] != 0) expr_map[e] = exprs++;
  }
  for (std::size_t e = 0; e < expr_map.size(); ++e) {
    if (expr_map[e] < 0) continue;
    CompileBudget::check_current();
    auto& x = data_.exprs[static_cast<std::size_t>(expr_map[e])];
    if (static_cast<std::size_t>(expr_map[e]) != e) x = std::move(data_.exprs[e]);
    for (auto& c : x.children) c = expr_map[static_cast<std::size_t>(c)];
    if (x.kind == ExprKind::RuleRef) x.rule = rule_map[static_cast<std::size_t>(x.rule)];
    if (x.kind == ExprKind::TagDispatch) {
      for (auto& t : x.rare->triggers) t.second = rule_map[static_cast<std::size_t>(t.second)];
    }
  }
  data_.exprs.truncate(static_cast<std::size_t>(exprs));
  for (std::size_t r = 0; r < rule_map.size(); ++r) {
    if (rule_map[r] < 0) continue;
    auto& rule = data_.rules[static_cast<std::size_t>(rule_map[r])];
    if (static_cast<std::size_t>(rule_map[r]) != r) rule = std::move(data_.rules[r]);
    rule.body = expr_map[static_cast<std::size_t>(rule.body)];
  }
  data_.rules.resize(static_cast<std::size_t>(rules));
  return Build(rule_map[static_cast<std::size_t>(root_rule)]);
}

Grammar GrammarBuilder::Build(std::int32_t root_rule) {
  check_rule(root_rule);
  for (const auto& r : data_.rules) {
    CompileBudget::check_current();
    if (r.body < 0) fail("rule " + r.name + " has no body");
  }
  data_.root = root_rule;
  auto data = std::make_shared<GrammarData>(std::move(data_));
  data_ = GrammarData{};
  // The name index of a large grammar (a long tool list) is freed off this thread.
  const bool large = data->rules.size() >= kLargeStructure;
  auto names = std::move(names_);
  auto suffixes = std::move(next_suffix_);
  names_ = {};
  next_suffix_ = {};
  const FreeOnExit later_names(names, large);
  const FreeOnExit later_suffixes(suffixes, large);
  return Grammar(std::move(data));
}

Grammar Grammar::Union(const std::vector<Grammar>& grammars) {
  if (grammars.empty()) fail("a union needs at least one grammar");
  GrammarBuilder b;
  auto root = b.ReserveRule("root");
  std::vector<std::int32_t> alts;
  for (const auto& g : grammars) alts.push_back(b.AddRuleRef(b.ImportGrammar(g)));
  b.SetRuleBody(root, b.AddChoice(std::move(alts)));
  return b.Build(root);
}

namespace {

void append_hex(std::string& out, const char* format, std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

void quote_bytes(std::string& out, std::string_view bytes) {
  out += '"';
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7f) {
      append_hex(out, "\\x%02X", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void class_char(std::string& out, std::uint32_t cp) {
  if (cp == '\\' || cp == ']' || cp == '-' || cp == '^') {
    out += '\\';
    out += static_cast<char>(cp);
  } else if (cp >= 0x20 && cp < 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp <= 0xFFFF) {
    append_hex(out, "\\u%04X", cp);
  } else {
    append_hex(out, "\\U%08X", cp);
  }
}

struct Printer {
  const GrammarData& g;
  std::string& out;

  void expr(std::int32_t id, bool nested) {
    const Expr& e = g.exprs[id];
    switch (e.kind) {
      case ExprKind::Empty: out += "\"\""; break;
      case ExprKind::ByteString: quote_bytes(out, e.bytes); break;
      case ExprKind::CharClass:
        out += e.negated ? "[^" : "[";
        for (const auto& r : e.ranges) {
          class_char(out, r.lo);
          if (r.hi != r.lo) {
            out += '-';
            class_char(out, r.hi);
          }
        }
        out += ']';
        break;
      case ExprKind::Sequence:
      case ExprKind::Choice: {
        bool choice = e.kind == ExprKind::Choice;
        if (e.children.empty()) {
          out += choice ? "[^\\u0000-\\U0010FFFF]" : "\"\"";
          break;
        }
        if (nested) out += '(';
        for (std::size_t i = 0; i < e.children.size(); ++i) {
          if (i) out += choice ? " | " : " ";
          expr(e.children[i], true);
        }
        if (nested) out += ')';
        break;
      }
      case ExprKind::Repeat:
        out += '(';
        expr(e.children[0], false);
        out += "){" + std::to_string(e.min) + ",";
        if (e.max >= 0) out += std::to_string(e.max);
        out += '}';
        break;
      case ExprKind::RuleRef: out += g.rules[e.rule].name; break;
      case ExprKind::TagDispatch:
        out += "TagDispatch(";
        for (const auto& [text, rule] : e.rare->triggers) {
          out += '(';
          quote_bytes(out, text);
          out += ", " + g.rules[rule].name + "), ";
        }
        out += e.rare->loop ? "loop=true, excludes=(" : "loop=false, excludes=(";
        for (std::size_t i = 0; i < e.rare->excludes.size(); ++i) {
          if (i) out += ", ";
          quote_bytes(out, e.rare->excludes[i]);
        }
        out += ")";
        if (e.min != 0) out += ", min=" + std::to_string(e.min);
        if (e.max >= 0) out += ", max=" + std::to_string(e.max);
        out += ")";
        break;
      case ExprKind::MemberSet: {
        auto n = e.rare->required.size();
        out += "MemberSet((";
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ", ";
          expr(e.children[i], false);
        }
        out += "), required=(";
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
          if (!e.rare->required[i]) continue;
          if (!first) out += ", ";
          out += std::to_string(i);
          first = false;
        }
        out += "), separator=";
        expr(e.children[n], true);
        if (e.rare->has_other) {
          out += ", other=";
          expr(e.children[n + 1], true);
        }
        out += ')';
        break;
      }
    }
  }
};

}  // namespace

std::string Grammar::ToString() const {
  std::string out;
  Printer p{*data_, out};
  auto print_rule = [&](std::size_t r) {
    CompileBudget::check_current();
    out += data_->rules[r].name + " ::= ";
    p.expr(data_->rules[r].body, false);
    out += '\n';
  };
  print_rule(static_cast<std::size_t>(data_->root));
  for (std::size_t r = 0; r < data_->rules.size(); ++r) {
    if (static_cast<std::int32_t>(r) != data_->root) print_rule(r);
  }
  return out;
}

}  // namespace vorn::grammar
