#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/regex.hpp"
#include "engine/grammar/core/utf8.hpp"

// Object and array schemas: members, keys, separators, counted members, items.

namespace vorn::grammar {

std::int32_t JSONSchemaConverter::FormatPropertyKey(const std::string& key) {
  return Str(Json(key).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::int32_t JSONSchemaConverter::FormatProperty(const std::string& key, std::int32_t value_rule,
                                                 const std::string&, std::int64_t, const SchemaSpecPtr&) {
  return Seq({FormatPropertyKey(key), key_separator(), Ref(value_rule)});
}

std::int32_t JSONSchemaConverter::FormatOtherProperty(std::int32_t key_expr, std::int32_t value_rule,
                                                      const std::string&, const std::string&, const SchemaSpecPtr&) {
  return Seq({key_expr, key_separator(), Ref(value_rule)});
}

std::string JSONSchemaConverter::GetKeyPattern() { return "basic_string"; }

std::int32_t JSONSchemaConverter::GetKeyPatternExcluding(const std::vector<std::string>& declared,
                                                         const std::string& rule_name) {
  if (declared.empty() || GetKeyPattern() != "basic_string") return Ref(BasicRule(GetKeyPattern()));
  // A trie of the declared names by code point: while the key follows a name it goes from
  // node to node and may not close at a name's end; a character (or simple escape) that
  // leaves the trie goes on as any string. \u escapes are not taken inside the trie.
  struct Node {
    std::map<std::uint32_t, std::size_t> next;
    bool end = false;
  };
  std::vector<Node> nodes(1);
  for (const auto& name : declared) {
    std::size_t cur = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
      std::uint32_t cp = 0;
      auto n = decode_utf8(rest, cp);
      if (n == 0) return Ref(BasicRule(GetKeyPattern()));  // not UTF-8: no such key can be written
      rest.remove_prefix(n);
      auto it = nodes[cur].next.find(cp);
      if (it == nodes[cur].next.end()) {
        nodes.push_back({});
        it = nodes[cur].next.emplace(cp, nodes.size() - 1).first;
      }
      cur = it->second;
    }
    nodes[cur].end = true;
  }
  static constexpr std::pair<char, std::uint32_t> kEscapes[] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', 8},
                                                                {'f', 12}, {'n', 10}, {'r', 13}, {'t', 9}};
  auto& b = builder_;
  std::vector<std::int32_t> rules;
  for (std::size_t i = 0; i < nodes.size(); ++i) rules.push_back(b.ReserveRule(rule_name + "_other_key"));
  auto rest = BasicRule("basic_string_sub");
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    std::vector<std::int32_t> alts;
    if (!node.end) alts.push_back(Str("\""));
    std::vector<CharRange> taken{{0, 0x1F}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& [cp, child] : node.next) {
      if (cp >= 0x20 && cp != '"' && cp != '\\') {
        std::string bytes;
        append_utf8(bytes, cp);
        alts.push_back(Seq({Str(bytes), Ref(rules[child])}));
        taken.push_back({cp, cp});
      }
    }
    alts.push_back(Seq({b.AddCharClass(taken, true), Ref(rest)}));
    for (const auto& [letter, cp] : kEscapes) {
      auto child = node.next.find(cp);
      std::string escape{'\\', letter};
      alts.push_back(Seq({Str(escape), Ref(child != node.next.end() ? rules[child->second] : rest)}));
    }
    b.SetRuleBody(rules[i], Choice(std::move(alts)));
  }
  return Seq({Str("\""), Ref(rules[0])});
}

std::string JSONSchemaConverter::GetBasicAnyRuleName() { return "basic_any"; }

std::int32_t JSONSchemaConverter::NextSeparator(bool) { return item_separator(); }

std::int32_t JSONSchemaConverter::GenerateObject(const ObjectSpec& spec, const std::string& rule_name,
                                                 bool need_braces) {
  auto& b = builder_;
  if (!spec.pattern_properties.empty()) Unsupported("patternProperties");
  if (spec.property_names) Unsupported("propertyNames");
  if (need_braces) ++depth_;
  auto value_schema = spec.additional_properties_schema ? spec.additional_properties_schema
                                                        : make_spec(SchemaSpec{AnySpec{}, "{}", "any"});
  // Sets of names: objects may declare many thousands of members.
  const std::unordered_set<std::string> required_names(spec.required.begin(), spec.required.end());
  std::unordered_set<std::string> declared_names;
  for (const auto& p : spec.properties) declared_names.insert(p.name);
  // A required member that is not declared is one more declared member with the schema of
  // other members (when other members are allowed; otherwise the object is impossible).
  auto properties = spec.properties;
  bool impossible = false;
  for (const auto& r : spec.required) {
    if (declared_names.count(r) != 0) continue;
    if (!spec.allow_additional_properties) {
      impossible = true;
    } else {
      properties.push_back({r, value_schema});
      declared_names.insert(r);
    }
  }
  auto n = properties.size();
  std::vector<std::int32_t> props;
  std::vector<bool> required;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& p = properties[i];
    auto value = CreateRule(p.schema, rule_name + "_prop_" + std::to_string(i));
    props.push_back(FormatProperty(p.name, value, rule_name, static_cast<std::int64_t>(i), p.schema));
    required.push_back(required_names.count(p.name) != 0);
  }
  std::optional<std::int32_t> other;
  if (spec.allow_additional_properties) {
    std::vector<std::string> names;
    for (const auto& p : properties) names.push_back(p.name);
    auto value = CreateRule(value_schema, rule_name + "_addl");
    other = FormatOtherProperty(GetKeyPatternExcluding(names, rule_name), value, rule_name, "addl", value_schema);
  }
  const bool counted = spec.min_properties > 0 || spec.max_properties >= 0;
  if (!other && spec.min_properties > static_cast<std::int64_t>(n)) {
    empty_reasons_.push_back("minProperties " + std::to_string(spec.min_properties) + " is more than the " +
                             std::to_string(n) + " members this object may hold");
  }
  const auto num_required = std::count(required.begin(), required.end(), true);
  if (spec.max_properties >= 0 && num_required > spec.max_properties) {
    empty_reasons_.push_back("maxProperties " + std::to_string(spec.max_properties) + " is less than the " +
                             std::to_string(num_required) + " members this object requires");
  }
  if (counted && (settings_.any_order || n > kMaxCountedMembers)) {
    Unsupported(spec.max_properties >= 0 ? "maxProperties" : "minProperties");
  } else if (counted && !impossible) {
    auto body = counted_members(props, required, other, spec.min_properties, spec.max_properties, rule_name);
    if (!need_braces) return body;
    auto object = Seq({open("{"), body, close("}")});
    --depth_;
    return object;
  }
  if (settings_.any_order && !impossible) {
    // Members in any order: one member set, the members used so far part of the parser's
    // state.
    if (props.size() > kMaxSetMembers) {
      throw CheckError("grammar: an object in any order takes at most " + std::to_string(kMaxSetMembers) +
                       " declared members");
    }
    auto body = b.AddMemberSet(props, required, NextSeparator(false), other ? *other : -1);
    if (!need_braces) return body;
    auto object = Seq({open("{"), body, close("}")});
    --depth_;
    return object;
  }
  // T[k]: what may follow a member when the next one is member k or later: the end (when
  // none of them is required) or a separator and P[k]. P[k]: member k, or when it is
  // optional P[k + 1]; P[n] another member. The separator comes before the choice of the
  // next member, so the parser set after a member's value holds a few items, not one per
  // member that may still come (hundreds of optional members made every token that ends
  // a value build that set again).
  std::int32_t tail;
  std::int32_t pick = -1;
  if (other) {
    tail = b.ReserveRule(rule_name + "_tail_" + std::to_string(n));
    pick = b.AddRule(rule_name + "_pick_" + std::to_string(n), Seq({*other, Ref(tail)}));
    b.SetRuleBody(tail, Choice({Seq({NextSeparator(false), Ref(pick)}), b.AddEmpty()}));
  } else {
    tail = b.AddRule(rule_name + "_tail_" + std::to_string(n), b.AddEmpty());
  }
  bool all_optional = true;  // members k .. n - 1
  for (std::size_t k = n; k-- > 0;) {
    std::vector<std::int32_t> pa{Seq({props[k], Ref(tail)})};
    if (!required[k] && pick >= 0) pa.push_back(Ref(pick));
    all_optional = all_optional && !required[k];
    pick = b.AddRule(rule_name + "_pick_" + std::to_string(k), Choice(std::move(pa)));
    std::vector<std::int32_t> ta{Seq({NextSeparator(false), Ref(pick)})};
    if (all_optional) ta.push_back(b.AddEmpty());
    tail = b.AddRule(rule_name + "_tail_" + std::to_string(k), Choice(std::move(ta)));
  }
  // Before any member: P[0], or nothing when no member is required.
  std::int32_t first;
  if (pick < 0) {
    first = b.AddRule(rule_name + "_first", b.AddEmpty());
  } else if (all_optional) {
    first = b.AddRule(rule_name + "_first", Choice({Ref(pick), b.AddEmpty()}));
  } else {
    first = pick;
  }
  std::int32_t body = impossible ? Choice({}) : Ref(first);
  if (!need_braces) return body;
  auto object = Seq({open("{"), body, close("}")});
  --depth_;
  return object;
}

std::int32_t JSONSchemaConverter::counted_members(const std::vector<std::int32_t>& props, const std::vector<bool>& required,
                                                  std::optional<std::int32_t> other, std::int64_t min, std::int64_t max,
                                                  const std::string& rule_name) {
  auto& b = builder_;
  const auto n = static_cast<std::int64_t>(props.size());
  // Other members once `count` members stand: (separator, member) repeated to the bounds.
  auto others_after = [&](std::int64_t count) {
    auto lo = std::max<std::int64_t>(min - count, 0);
    auto hi = max < 0 ? -1 : max - count;
    if (hi >= 0 && hi < lo) return Choice({});
    if (!other) return lo == 0 ? b.AddEmpty() : Choice({});
    return b.AddRepeat(Seq({NextSeparator(false), *other}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
  };
  // tail[c]: members from k on after c members (c >= 1); first: from k on before any.
  std::vector<std::int32_t> tail(static_cast<std::size_t>(n) + 1);
  for (std::int64_t c = 1; c <= n; ++c) tail[static_cast<std::size_t>(c)] = b.AddRule(rule_name + "_tail", others_after(c));
  std::vector<std::int32_t> others_first;
  if (other && max != 0) others_first.push_back(Seq({*other, others_after(1)}));
  if (min == 0) others_first.push_back(b.AddEmpty());
  auto first = b.AddRule(rule_name + "_first", Choice(std::move(others_first)));
  for (auto k = n; k-- > 0;) {
    CompileBudget::check_current();
    std::vector<std::int32_t> next(static_cast<std::size_t>(n) + 1, -1);
    const auto prop = props[static_cast<std::size_t>(k)];
    const bool optional = !required[static_cast<std::size_t>(k)];
    // After member k the count is c + 1; at most k members stand before it.
    for (std::int64_t c = 1; c <= k; ++c) {
      std::vector<std::int32_t> alts;
      if (max < 0 || c + 1 <= max) alts.push_back(Seq({NextSeparator(false), prop, Ref(tail[static_cast<std::size_t>(c + 1)])}));
      if (optional) alts.push_back(Ref(tail[static_cast<std::size_t>(c)]));
      next[static_cast<std::size_t>(c)] = b.AddRule(rule_name + "_tail", Choice(std::move(alts)));
    }
    std::vector<std::int32_t> alts;
    if (max != 0) alts.push_back(Seq({prop, Ref(tail[1])}));
    if (optional) alts.push_back(Ref(first));
    first = b.AddRule(rule_name + "_first", Choice(std::move(alts)));
    for (std::int64_t c = 1; c <= k; ++c) tail[static_cast<std::size_t>(c)] = next[static_cast<std::size_t>(c)];
  }
  return Ref(first);
}

std::int32_t JSONSchemaConverter::GenerateArray(const ArraySpec& spec, const std::string& rule_name) {
  auto& b = builder_;
  ++depth_;
  auto n = static_cast<std::int64_t>(spec.prefix_items.size());
  std::vector<std::int32_t> prefix;
  for (std::int64_t i = 0; i < n; ++i) {
    prefix.push_back(Ref(CreateRule(spec.prefix_items[static_cast<std::size_t>(i)], rule_name + "_item_" + std::to_string(i))));
  }
  std::optional<std::int32_t> additional;
  if (spec.allow_additional_items) {
    auto schema = spec.additional_items ? spec.additional_items : make_spec(SchemaSpec{AnySpec{}, "{}", "any"});
    additional = Ref(CreateRule(schema, rule_name + "_additional"));
  }
  auto sep = [&] { return NextSeparator(false); };
  auto min = spec.min_items, max = spec.max_items;
  if (max >= 0 && max < min) {
    --depth_;
    return Choice({});
  }
  std::int32_t tail;
  if (additional && (max < 0 || max > n)) {
    auto lo = std::max<std::int64_t>(min - n, 0);
    auto hi = max < 0 ? -1 : max - n;
    tail = b.AddRepeat(Seq({sep(), *additional}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi));
  } else {
    tail = min > n ? Choice({}) : b.AddEmpty();
  }
  std::int32_t body;
  if (n == 0) {
    if (!additional || max == 0) {
      body = min > 0 ? Choice({}) : b.AddEmpty();
    } else {
      auto lo = std::max<std::int64_t>(min - 1, 0);
      auto hi = max < 0 ? -1 : max - 1;
      auto list = Seq({*additional, b.AddRepeat(Seq({sep(), *additional}), static_cast<std::int32_t>(lo), static_cast<std::int32_t>(hi))});
      body = min == 0 ? Choice({list, b.AddEmpty()}) : list;
    }
  } else {
    for (auto i = n - 1; i >= 1; --i) {
      auto rule = b.ReserveRule(rule_name + "_prefix_tail_" + std::to_string(i - 1));
      std::vector<std::int32_t> alts;
      if (max < 0 || max > i) alts.push_back(Seq({sep(), prefix[static_cast<std::size_t>(i)], tail}));
      if (min <= i) alts.push_back(b.AddEmpty());
      b.SetRuleBody(rule, Choice(std::move(alts)));
      tail = Ref(rule);
    }
    auto full = Seq({prefix[0], tail});
    body = max == 0 ? b.AddEmpty() : (min == 0 ? Choice({full, b.AddEmpty()}) : full);
  }
  auto array = Seq({open("["), body, close("]")});
  --depth_;
  return array;
}

}  // namespace vorn::grammar
