#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"

// The single schema an allOf stands for (see the decisions in json_schema.hpp).

namespace vorn::grammar {

namespace {

std::string all_of_key(const std::vector<SchemaSpecPtr>& parts) {
  std::string key = "allOf[";
  for (const auto& p : parts) {
    if (p->cache_key.empty()) return "";
    key += p->cache_key + ",";
  }
  return key + "]";
}

SchemaSpecPtr all_of(std::vector<SchemaSpecPtr> parts, const std::string& hint) {
  if (parts.size() == 1) return parts[0];
  SchemaSpec out;
  out.cache_key = all_of_key(parts);
  out.rule_name_hint = hint;
  out.spec = AllOfSpec{std::move(parts)};
  return make_spec(std::move(out));
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Whether a literal (JSON text) satisfies a schema of a plain kind; CheckError where that
// cannot be decided here.
bool literal_fits(const std::string& text, const SchemaSpec& schema) {
  auto v = parse_schema_json(text);
  switch (schema.kind()) {
    case SchemaKind::Integer: {
      if (!v.is_number_integer()) return false;
      const auto& s = std::get<IntegerSpec>(schema.spec);
      auto x = v.is_number_unsigned() ? BigInteger::of_unsigned(v.get<std::uint64_t>())
                                      : BigInteger::of(v.get<std::int64_t>());
      return (!s.minimum || x >= *s.minimum) && (!s.maximum || x <= *s.maximum) && x.mod(s.multiple_of) == 0;
    }
    case SchemaKind::Number: {
      if (!v.is_number()) return false;
      const auto& s = std::get<NumberSpec>(schema.spec);
      auto x = v.get<double>();
      if (s.multiple_of > 1 && std::fmod(x, static_cast<double>(s.multiple_of)) != 0) return false;
      if (s.minimum && (s.exclusive_minimum ? x <= *s.minimum : x < *s.minimum)) return false;
      return !(s.maximum && (s.exclusive_maximum ? x >= *s.maximum : x > *s.maximum));
    }
    case SchemaKind::String: {
      if (!v.is_string()) return false;
      const auto& s = std::get<StringSpec>(schema.spec);
      if (s.pattern || s.format) throw CheckError("grammar: allOf cannot check a literal against a string pattern or format");
      auto n = static_cast<std::int64_t>(code_points(v.get<std::string>()));
      return n >= s.min_length && (s.max_length < 0 || n <= s.max_length);
    }
    case SchemaKind::Boolean: return v.is_boolean();
    case SchemaKind::Null: return v.is_null();
    case SchemaKind::Array:
      if (!v.is_array()) return false;
      throw CheckError("grammar: allOf cannot check an array literal against an array schema");
    case SchemaKind::Object:
      if (!v.is_object()) return false;
      throw CheckError("grammar: allOf cannot check an object literal against an object schema");
    default: return false;
  }
}

// A member is allowed unless a schema that does not declare it forbids other members.
bool forbids_others(const ObjectSpec& o, bool strict) {
  return !o.allow_additional_properties && (o.additional_properties_given || !strict);
}

// Parts of an allOf as plain schemas: references followed, nested allOf expanded,
// schemas that allow anything dropped.
std::vector<SchemaSpecPtr> flatten_all_of(JSONSchemaConverter& converter, const std::vector<SchemaSpecPtr>& input,
                                          const std::string& hint) {
  std::vector<SchemaSpecPtr> parts;
  int refs = 0;
  auto add = [&](auto&& self, const SchemaSpecPtr& p) -> void {
    switch (p->kind()) {
      case SchemaKind::Any: return;
      case SchemaKind::Ref:
        if (++refs > kMaxRefDepth) {
          throw CheckError("grammar: reference chain cap of " + std::to_string(kMaxRefDepth) + " reached");
        }
        self(self, converter.ResolveRef(std::get<RefSpec>(p->spec).uri, hint));
        return;
      case SchemaKind::AllOf:
        for (const auto& q : std::get<AllOfSpec>(p->spec).schemas) self(self, q);
        return;
      default: parts.push_back(p);
    }
  };
  for (const auto& p : input) add(add, p);
  return parts;
}

// The options of a union schema; null for other kinds.
const std::vector<SchemaSpecPtr>* union_options(const SchemaSpec& s) {
  if (const auto* a = std::get_if<AnyOfSpec>(&s.spec)) return &a->options;
  if (const auto* o = std::get_if<OneOfSpec>(&s.spec)) return &o->options;
  if (const auto* t = std::get_if<TypeArraySpec>(&s.spec)) return &t->options;
  return nullptr;
}

// The first union among the parts distributed over the others: a union of allOfs. Null
// when no part is a union.
SchemaSpecPtr distribute_union(const std::vector<SchemaSpecPtr>& parts, const std::string& hint) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto* options = union_options(*parts[i]);
    if (options == nullptr) continue;
    std::size_t cases = options->size();
    for (std::size_t j = i + 1; j < parts.size(); ++j) {
      const auto* more = union_options(*parts[j]);
      cases *= std::max<std::size_t>(more != nullptr ? more->size() : 1, 1);
      if (cases > kMaxAllOfCases) break;
    }
    if (cases > kMaxAllOfCases) {
      throw CheckError("grammar: allOf over unions gives more than " + std::to_string(kMaxAllOfCases) + " cases");
    }
    AnyOfSpec out;
    for (const auto& option : *options) {
      auto rest = parts;
      rest[i] = option;
      out.options.push_back(all_of(std::move(rest), hint));
    }
    SchemaSpec merged;
    merged.cache_key = all_of_key(parts);
    merged.rule_name_hint = hint;
    merged.spec = std::move(out);
    return make_spec(std::move(merged));
  }
  return nullptr;
}

// The literals (const and enum parts) that every literal part holds; none when no part is
// a literal. The other parts are left in `plain`.
std::optional<std::vector<std::string>> common_literals(const std::vector<SchemaSpecPtr>& parts,
                                                        std::vector<SchemaSpecPtr>& plain) {
  std::optional<std::vector<std::string>> literals;
  for (const auto& p : parts) {
    std::vector<std::string> values;
    if (const auto* c = std::get_if<ConstSpec>(&p->spec)) {
      values.push_back(c->json_value);
    } else if (const auto* e = std::get_if<EnumSpec>(&p->spec)) {
      values = e->json_values;
    } else {
      plain.push_back(p);
      continue;
    }
    if (!literals) {
      literals = std::move(values);
      continue;
    }
    std::vector<std::string> kept;
    for (const auto& v : *literals) {
      auto canonical = JSONSchemaConverter::ParseLiteral(v);
      if (std::any_of(values.begin(), values.end(),
                      [&](const std::string& w) { return JSONSchemaConverter::ParseLiteral(w) == canonical; })) {
        kept.push_back(v);
      }
    }
    literals = std::move(kept);
  }
  return literals;
}

IntegerSpec merge_integers(JSONSchemaConverter& converter, const std::vector<SchemaSpecPtr>& plain) {
  IntegerSpec m;
  auto lower = [&](const BigInteger& x) { if (!m.minimum || x > *m.minimum) m.minimum = x; };
  auto upper = [&](const BigInteger& x) { if (!m.maximum || x < *m.maximum) m.maximum = x; };
  bool empty = false;
  for (const auto& p : plain) {
    if (const auto* i = std::get_if<IntegerSpec>(&p->spec)) {
      if (i->minimum) lower(*i->minimum);
      if (i->maximum) upper(*i->maximum);
      m.multiple_of = std::lcm(m.multiple_of, i->multiple_of);
      continue;
    }
    const auto& n = std::get<NumberSpec>(p->spec);
    m.multiple_of = std::lcm(m.multiple_of, n.multiple_of);
    if (n.minimum) {
      if (auto x = integer_bound(*n.minimum, n.exclusive_minimum, true, empty)) lower(*x);
    }
    if (n.maximum) {
      if (auto x = integer_bound(*n.maximum, n.exclusive_maximum, false, empty)) upper(*x);
    }
  }
  if (empty) {
    lower(BigInteger::of(1));
    upper(BigInteger::of(0));
  }
  if (m.multiple_of > kMaxMultipleOf) {
    converter.Unsupported("multipleOf",
                          "the divisors of allOf have " + std::to_string(m.multiple_of) +
                              " as least common multiple, above " + std::to_string(kMaxMultipleOf) +
                              ", the largest divisor whose remainders an integer's grammar holds");
    m.multiple_of = 1;
  }
  return m;
}

NumberSpec merge_numbers(const std::vector<SchemaSpecPtr>& plain) {
  NumberSpec m;
  for (const auto& p : plain) {
    const auto& n = std::get<NumberSpec>(p->spec);
    if (n.minimum && (!m.minimum || *n.minimum > *m.minimum || (*n.minimum == *m.minimum && n.exclusive_minimum))) {
      m.minimum = n.minimum;
      m.exclusive_minimum = n.exclusive_minimum;
    }
    if (n.maximum && (!m.maximum || *n.maximum < *m.maximum || (*n.maximum == *m.maximum && n.exclusive_maximum))) {
      m.maximum = n.maximum;
      m.exclusive_maximum = n.exclusive_maximum;
    }
    m.multiple_of = std::lcm(m.multiple_of, n.multiple_of);
  }
  return m;
}

StringSpec merge_strings(const std::vector<SchemaSpecPtr>& plain) {
  StringSpec m;
  for (const auto& p : plain) {
    const auto& s = std::get<StringSpec>(p->spec);
    if (s.pattern || s.format) {
      if (m.pattern || m.format) throw CheckError("grammar: allOf cannot merge two string patterns or formats");
      m.pattern = s.pattern;
      m.format = s.format;
    }
    m.min_length = std::max(m.min_length, s.min_length);
    if (s.max_length >= 0 && (m.max_length < 0 || s.max_length < m.max_length)) m.max_length = s.max_length;
  }
  return m;
}

ArraySpec merge_arrays(const std::vector<SchemaSpecPtr>& plain, const std::string& hint) {
  ArraySpec m;
  std::vector<SchemaSpecPtr> additional;
  for (const auto& p : plain) {
    const auto& a = std::get<ArraySpec>(p->spec);
    if (!a.prefix_items.empty()) {
      if (!m.prefix_items.empty() && m.prefix_items.size() != a.prefix_items.size()) {
        throw CheckError("grammar: allOf cannot merge prefixItems of different lengths");
      }
      if (m.prefix_items.empty()) {
        m.prefix_items = a.prefix_items;
      } else {
        for (std::size_t i = 0; i < a.prefix_items.size(); ++i) {
          m.prefix_items[i] = all_of({m.prefix_items[i], a.prefix_items[i]}, hint + "_item_" + std::to_string(i));
        }
      }
    }
    m.allow_additional_items = m.allow_additional_items && a.allow_additional_items;
    if (a.additional_items) additional.push_back(a.additional_items);
    m.min_items = std::max(m.min_items, a.min_items);
    if (a.max_items >= 0 && (m.max_items < 0 || a.max_items < m.max_items)) m.max_items = a.max_items;
  }
  if (!additional.empty()) m.additional_items = all_of(std::move(additional), hint + "_items");
  return m;
}

// Declared members of the merged object: each name any part declares, with the allOf of
// the schemas the parts give it, unless a part that does not declare it forbids it.
void merge_members(const std::vector<const ObjectSpec*>& objects, bool strict, const std::string& hint,
                   ObjectSpec& m) {
  std::vector<std::string> names;
  for (const auto* o : objects) {
    for (const auto& prop : o->properties) {
      if (std::find(names.begin(), names.end(), prop.name) == names.end()) names.push_back(prop.name);
    }
    for (const auto& r : o->required) {
      if (std::find(m.required.begin(), m.required.end(), r) == m.required.end()) m.required.push_back(r);
    }
  }
  for (const auto& name : names) {
    std::vector<SchemaSpecPtr> schemas;
    bool forbidden = false;
    for (const auto* o : objects) {
      auto it = std::find_if(o->properties.begin(), o->properties.end(), [&](const auto& q) { return q.name == name; });
      if (it != o->properties.end()) {
        schemas.push_back(it->schema);
      } else if (forbids_others(*o, strict)) {
        forbidden = true;
      } else if (o->additional_properties_schema) {
        schemas.push_back(o->additional_properties_schema);
      }
    }
    if (forbidden) continue;  // a required member left out makes the object impossible
    m.properties.push_back({name, schemas.empty() ? make_spec(SchemaSpec{AnySpec{}, "{}", hint})
                                                  : all_of(std::move(schemas), hint + "_" + name)});
  }
}

ObjectSpec merge_objects(const std::vector<SchemaSpecPtr>& plain, bool strict, const std::string& hint) {
  ObjectSpec m;
  std::vector<const ObjectSpec*> objects;
  for (const auto& p : plain) objects.push_back(&std::get<ObjectSpec>(p->spec));
  merge_members(objects, strict, hint, m);
  bool any_forbids = std::any_of(objects.begin(), objects.end(), [&](const ObjectSpec* o) { return forbids_others(*o, strict); });
  bool any_allows = std::any_of(objects.begin(), objects.end(), [](const ObjectSpec* o) {
    return o->additional_properties_given && o->allow_additional_properties;
  });
  m.allow_additional_properties = !any_forbids && (any_allows || !strict);
  for (const auto* o : objects) {
    m.min_properties = std::max(m.min_properties, o->min_properties);
    if (o->max_properties >= 0 && (m.max_properties < 0 || o->max_properties < m.max_properties)) {
      m.max_properties = o->max_properties;
    }
    m.pattern_properties.insert(m.pattern_properties.end(), o->pattern_properties.begin(), o->pattern_properties.end());
    if (o->property_names) m.property_names = o->property_names;
  }
  m.additional_properties_given = true;
  std::vector<SchemaSpecPtr> additional;
  for (const auto* o : objects) {
    if (o->additional_properties_schema) additional.push_back(o->additional_properties_schema);
  }
  if (m.allow_additional_properties && !additional.empty()) {
    m.additional_properties_schema = all_of(std::move(additional), hint + "_addl");
  }
  return m;
}

}  // namespace

SchemaSpecPtr JSONSchemaConverter::merge_all_of(const std::vector<SchemaSpecPtr>& input, const std::string& hint) {
  auto parts = flatten_all_of(*this, input, hint);
  if (parts.empty()) return make_spec(SchemaSpec{AnySpec{}, "{}", hint});
  if (parts.size() == 1) return parts[0];
  if (auto distributed = distribute_union(parts, hint)) return distributed;
  std::vector<SchemaSpecPtr> plain;
  auto literals = common_literals(parts, plain);
  SchemaSpec out;
  out.cache_key = all_of_key(parts);
  out.rule_name_hint = hint;
  if (literals) {
    EnumSpec e;
    for (const auto& v : *literals) {
      if (std::all_of(plain.begin(), plain.end(), [&](const SchemaSpecPtr& p) { return literal_fits(v, *p); })) {
        e.json_values.push_back(v);
      }
    }
    out.spec = std::move(e);
    return make_spec(std::move(out));
  }
  // Plain kinds: integers and numbers merge into integers; other mixtures match nothing.
  auto kind = plain[0]->kind();
  bool numeric = true;
  for (const auto& p : plain) {
    numeric = numeric && (p->kind() == SchemaKind::Integer || p->kind() == SchemaKind::Number);
    if (p->kind() == SchemaKind::Integer) kind = SchemaKind::Integer;
  }
  for (const auto& p : plain) {
    if (p->kind() != kind && !(numeric && kind == SchemaKind::Integer)) {
      out.spec = AnyOfSpec{};  // no value has two types
      return make_spec(std::move(out));
    }
  }
  switch (kind) {
    case SchemaKind::Integer: out.spec = merge_integers(*this, plain); break;
    case SchemaKind::Number: out.spec = merge_numbers(plain); break;
    case SchemaKind::String: out.spec = merge_strings(plain); break;
    case SchemaKind::Array: out.spec = merge_arrays(plain, hint); break;
    case SchemaKind::Object: out.spec = merge_objects(plain, settings_.strict_mode, hint); break;
    default:
      // Booleans and nulls carry no constraints.
      return plain[0];
  }
  return make_spec(std::move(out));
}
}  // namespace vorn::grammar
