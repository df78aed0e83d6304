#include "engine/text/jsonvalue/template_values.hpp"

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "engine/text/template/error.hpp"

namespace vorn::text::json {

using templates::Int128;
using templates::Kind;
using templates::UInt128;

std::string BigInteger::debug() const {
  return "BigInteger(\"" + text_ + "\")";
}

bool BigInteger::equals(const templates::Object& other) const {
  const auto* big = dynamic_cast<const BigInteger*>(&other);
  return big != nullptr && big->text_ == text_;
}

const BigInteger* big_integer(const templates::Value& value) {
  if (!value.is_object()) return nullptr;
  return dynamic_cast<const BigInteger*>(value.as_object().get());
}

double literal_double(std::string_view literal) {
  static const locale_t kCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string text(literal);
  return strtod_l(text.c_str(), nullptr, kCLocale);
}

namespace {

// The magnitude of a run of digits, or nothing when it does not fit 128 bits.
std::optional<UInt128> magnitude(std::string_view digits) {
  UInt128 value = 0;
  constexpr UInt128 kMax = ~UInt128{0};
  for (char c : digits) {
    const auto digit = static_cast<unsigned>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

templates::Value integer(const std::string& text) {
  const bool negative = text.front() == '-';
  const auto m = magnitude(std::string_view(text).substr(negative ? 1 : 0));
  constexpr UInt128 kInt128Limit = UInt128{1} << 127;  // magnitude of the most negative
  if (m) {
    if (!negative) return templates::Value::from_u128(*m);
    if (*m < kInt128Limit) return templates::Value::from_i128(-static_cast<Int128>(*m));
    if (*m == kInt128Limit) return templates::Value::from_i128(static_cast<Int128>(*m));  // wraps
  }
  return templates::Value::object(std::make_shared<const BigInteger>(text));
}

templates::Value number(const Number& n) {
  if (n.is_integer()) return integer(n.text);
  const double x = literal_double(n.text);
  if (!std::isfinite(x)) {
    throw templates::Error(templates::ErrorKind::InvalidOperation, "non-finite JSON number");
  }
  return templates::Value(x);
}

Value integer_json(const templates::Value& v) {
  if (const auto n = v.as_i128()) return Value(Number{templates::integer_text(*n)});
  return Value(Number{templates::integer_text(*v.as_u128())});
}

// Object keys as Python's JSON writer turns them into strings.
std::string key_text(const templates::Value& key) {
  switch (key.kind()) {
    case Kind::String:
      return key.as_string();
    case Kind::None:
      return "null";
    case Kind::Bool:
      return key.as_bool() ? "true" : "false";
    case Kind::Int:
      return integer_json(key).as_number().text;
    case Kind::Float:
      if (std::isfinite(key.as_float())) return templates::float_repr(key.as_float());
      break;
    case Kind::Object:
      if (const BigInteger* big = big_integer(key)) return big->text();
      break;
    default:
      break;
  }
  throw Error("key must be a string");
}

Value convert(const templates::Value& v);

Value array_of(const std::vector<templates::Value>& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(convert(item));
  return Value(std::move(out));
}

Value object_of(const std::vector<std::pair<templates::Value, templates::Value>>& entries) {
  Object out;
  out.members().reserve(entries.size());
  for (const auto& [key, value] : entries)
    out.members().emplace_back(key_text(key), convert(value));
  return Value(std::move(out));
}

Value custom(const templates::Value& v) {
  const auto& object = *v.as_object();
  if (const BigInteger* big = big_integer(v)) return Value(Number{big->text()});
  switch (object.shape()) {
    case templates::Object::Shape::Sequence:
    case templates::Object::Shape::Iterable: {
      const auto items = object.iterate();
      if (!items)
        throw Error("object of type " + std::string(object.type_name()) + " cannot be iterated");
      return array_of(*items);
    }
    case templates::Object::Shape::Map: {
      const auto keys = object.iterate();
      if (!keys)
        throw Error("object of type " + std::string(object.type_name()) + " cannot be iterated");
      std::vector<std::pair<templates::Value, templates::Value>> entries;
      for (const auto& key : *keys) entries.emplace_back(key, object.item(key));
      return object_of(entries);
    }
    case templates::Object::Shape::Plain:
      break;
  }
  throw Error("object of type " + std::string(object.type_name()) + " is not JSON serializable");
}

Value convert(const templates::Value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::None:
      return Value(nullptr);
    case Kind::Bool:
      return Value(v.as_bool());
    case Kind::Int:
      return integer_json(v);
    case Kind::Float:
      if (!std::isfinite(v.as_float())) return Value(nullptr);
      return Value(Number{templates::float_repr(v.as_float())});
    case Kind::String:
      return Value(v.as_string());
    case Kind::List:
      return array_of(v.as_list());
    case Kind::Map:
      return object_of(v.as_map().entries());
    case Kind::Object:
      return custom(v);
  }
  return Value(nullptr);
}

}  // namespace

templates::Value from_json(const Value& value) {
  return std::visit(
      [](const auto& data) -> templates::Value {
        using T = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return templates::Value::none();
        } else if constexpr (std::is_same_v<T, bool>) {
          return templates::Value(data);
        } else if constexpr (std::is_same_v<T, Number>) {
          return number(data);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return templates::Value(data);
        } else if constexpr (std::is_same_v<T, Array>) {
          std::vector<templates::Value> items;
          items.reserve(data.size());
          for (const Value& item : data) items.push_back(from_json(item));
          return templates::Value::list(std::move(items));
        } else {
          templates::Map map;
          for (const auto& [key, member] : data.members())
            map.insert(templates::Value(key), from_json(member));
          return templates::Value::map(std::move(map));
        }
      },
      value.data());
}

Value Compatible::to_json() const {
  return convert(value_);
}

}  // namespace vorn::text::json
