#include "engine/text/template/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

#include "engine/text/template/decimal.hpp"
#include "engine/text/template/error.hpp"

namespace vorn::text::templates {

struct Value::List {
  std::vector<Value> items;
  std::size_t depth;
  bool tuple;
  Origin strictest = Origin::Template;
  bool untraced = false;
};

struct Value::MapBox {
  Map map;
  std::size_t depth;
  Origin strictest = Origin::Template;
  bool untraced = false;
};

namespace {

const std::string kEmptyString;
const std::vector<Value> kEmptyList;
const Map kEmptyMap;
const std::shared_ptr<const Object> kNoObject;

constexpr Int128 kInt128Max = static_cast<Int128>(~UInt128{0} >> 1);

// An integer as sign and magnitude, so that every integer of either 128-bit range compares.
struct Integer {
  bool negative;
  UInt128 magnitude;
};

Integer integer_of(Int128 n) {
  if (n >= 0) return {false, static_cast<UInt128>(n)};
  return {true, static_cast<UInt128>(-(n + 1)) + 1};
}

std::partial_ordering compare_integers(Integer a, Integer b) {
  if (a.negative != b.negative) {
    if (a.magnitude == 0 && b.magnitude == 0) return std::partial_ordering::equivalent;
    return a.negative ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  const auto by_magnitude = a.magnitude <=> b.magnitude;
  if (a.negative) return 0 <=> by_magnitude;
  return by_magnitude;
}

// Exact comparison of an integer with a double, as Python does it.
std::partial_ordering compare_integer_double(Integer a, double b) {
  if (std::isnan(b)) return std::partial_ordering::unordered;
  constexpr double kTwoTo128 = 340282366920938463463374607431768211456.0;
  if (b >= kTwoTo128) return std::partial_ordering::less;
  if (b <= -kTwoTo128) return std::partial_ordering::greater;
  const double whole = std::trunc(b);
  const Integer w{whole < 0, static_cast<UInt128>(std::fabs(whole))};
  const auto by_whole = compare_integers(a, w);
  if (by_whole != std::partial_ordering::equivalent) return by_whole;
  const double fraction = b - whole;
  if (fraction > 0) return std::partial_ordering::less;
  if (fraction < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

struct Numeric {
  bool is_integer;
  Integer integer;
  double floating;
  std::optional<std::string> big;  // an integer object beyond 128 bits, as decimal text
};

std::string decimal_text(const Integer& i) {
  return (i.negative && i.magnitude != 0 ? "-" : "") + integer_text(i.magnitude);
}

std::optional<Numeric> numeric(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool:
      return Numeric{true, {false, v.as_bool() ? 1u : 0u}, 0, std::nullopt};
    case Kind::Int:
      if (const auto n = v.as_i128()) return Numeric{true, integer_of(*n), 0, std::nullopt};
      return Numeric{true, {false, *v.as_u128()}, 0, std::nullopt};
    case Kind::Float:
      return Numeric{false, {}, v.as_float(), std::nullopt};
    case Kind::Object:
      if (auto text = v.as_object()->integer_literal())
        return Numeric{true, {}, 0, std::move(text)};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::partial_ordering compare_numbers(const Numeric& a, const Numeric& b) {
  if (a.big || b.big) {
    if (!a.is_integer || !b.is_integer) {
      // A float against an integer beyond 128 bits: the integer's nearest double decides.
      const double x = a.big ? std::strtod(a.big->c_str(), nullptr) : a.floating;
      const double y = b.big ? std::strtod(b.big->c_str(), nullptr) : b.floating;
      return x <=> y;
    }
    const int order = decimal::compare(a.big ? *a.big : decimal_text(a.integer),
                                       b.big ? *b.big : decimal_text(b.integer));
    return order <=> 0;
  }
  if (a.is_integer && b.is_integer) return compare_integers(a.integer, b.integer);
  if (a.is_integer) return compare_integer_double(a.integer, b.floating);
  if (b.is_integer) return 0 <=> compare_integer_double(b.integer, a.floating);
  return a.floating <=> b.floating;
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Splits UTF-8 text into its characters (invalid bytes stand alone).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && continuation(static_cast<unsigned char>(text[end]))) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !continuation(static_cast<unsigned char>(c));
  }));
}

bool printable(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return cp == ' ';
    default:
      return true;
  }
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out += buffer;
}

}  // namespace

// ---- construction ----

Value Value::none() {
  Value v;
  v.data_ = nullptr;
  return v;
}

Value::Value(bool b) : data_(b) {}
Value::Value(double x) : data_(x) {}
Value::Value(std::string text)
    : data_(std::make_shared<const Text>(Text{std::move(text), false, nullptr})) {}

Value Value::from_u128(UInt128 n) {
  Value v;
  if (n <= static_cast<UInt128>(kInt128Max)) {
    v.data_ = static_cast<Int128>(n);
  } else {
    v.data_ = Wide{n};
  }
  return v;
}

Value Value::safe_string(std::string text) {
  Value v;
  v.data_ = std::make_shared<const Text>(Text{std::move(text), true, nullptr});
  return v;
}

Value Value::traced_string(std::string text, Origins origins, bool safe) {
  Value v;
  v.data_ = std::make_shared<const Text>(
      Text{std::move(text), safe, std::make_shared<const Origins>(std::move(origins))});
  return v;
}

Origin Origins::strictest() const {
  Origin o = Origin::Template;
  for (const auto& span : spans) o = std::max(o, span.origin);
  return o;
}

void Origins::append(std::size_t begin, std::size_t end, Origin origin) {
  if (origin == Origin::Template || begin >= end) return;
  if (!spans.empty() && spans.back().end == begin && spans.back().origin == origin) {
    spans.back().end = end;
    return;
  }
  spans.push_back({begin, end, origin});
}

void Origins::append(const Origins& other, std::size_t offset) {
  for (const auto& span : other.spans) append(span.begin + offset, span.end + offset, span.origin);
}

const Origins* Value::origins() const {
  const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_);
  return t != nullptr ? (*t)->origins.get() : nullptr;
}

Origin Value::strictest_origin() const {
  if (const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_)) {
    return (*t)->origins ? (*t)->origins->strictest() : Origin::Outside;
  }
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&data_)) return (*l)->strictest;
  if (const auto* m = std::get_if<std::shared_ptr<const MapBox>>(&data_)) return (*m)->strictest;
  if (std::holds_alternative<std::shared_ptr<const Object>>(data_)) return Origin::Outside;
  return Origin::Template;
}

bool Value::has_untraced() const {
  if (const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_)) return !(*t)->origins;
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&data_)) return (*l)->untraced;
  if (const auto* m = std::get_if<std::shared_ptr<const MapBox>>(&data_)) return (*m)->untraced;
  return false;
}

Value Value::traced(Origin origin) const {
  if (!has_untraced()) return *this;
  if (const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_)) {
    Origins origins;
    origins.append(0, (*t)->text.size(), origin);
    return traced_string((*t)->text, std::move(origins), (*t)->safe);
  }
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&data_)) {
    std::vector<Value> items;
    items.reserve((*l)->items.size());
    for (const Value& item : (*l)->items) items.push_back(item.traced(origin));
    return (*l)->tuple ? tuple(std::move(items)) : list(std::move(items));
  }
  Map map;
  for (const auto& [key, value] : as_map().entries()) map.insert(key.traced(origin), value.traced(origin));
  return Value::map(std::move(map));
}

namespace {
std::size_t nested_depth(std::size_t deepest_child) {
  const std::size_t depth = deepest_child + 1;
  if (depth > kMaxValueDepth) {
    throw Error(ErrorKind::InvalidOperation,
                "values nest deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  return depth;
}
}  // namespace

namespace {
template <class Box>
void summarise(Box& box, const Value& v) {
  box.strictest = std::max(box.strictest, v.strictest_origin());
  box.untraced = box.untraced || v.has_untraced();
}
}  // namespace

Value Value::list(std::vector<Value> items) {
  std::size_t deepest = 0;
  for (const Value& item : items) deepest = std::max(deepest, item.depth());
  List box{std::move(items), nested_depth(deepest), false};
  for (const Value& item : box.items) summarise(box, item);
  Value v;
  v.data_ = std::make_shared<const List>(std::move(box));
  return v;
}

Value Value::tuple(std::vector<Value> items) {
  std::size_t deepest = 0;
  for (const Value& item : items) deepest = std::max(deepest, item.depth());
  List box{std::move(items), nested_depth(deepest), true};
  for (const Value& item : box.items) summarise(box, item);
  Value v;
  v.data_ = std::make_shared<const List>(std::move(box));
  return v;
}

bool Value::is_tuple() const {
  const auto* l = std::get_if<std::shared_ptr<const List>>(&data_);
  return l != nullptr && (*l)->tuple;
}

Value Value::map(Map entries) {
  std::size_t deepest = 0;
  for (const auto& [key, value] : entries.entries()) deepest = std::max(deepest, value.depth());
  MapBox box{std::move(entries), nested_depth(deepest)};
  for (const auto& [key, value] : box.map.entries()) {
    summarise(box, key);
    summarise(box, value);
  }
  Value v;
  v.data_ = std::make_shared<const MapBox>(std::move(box));
  return v;
}

Value Value::object(std::shared_ptr<const Object> object) {
  Value v;
  if (object) v.data_ = std::move(object);
  return v;
}

void check_text_size(std::size_t size) {
  if (size > kMaxTextSize) {
    throw Error(ErrorKind::InvalidOperation,
                "text larger than " + std::to_string(kMaxTextSize >> 20) + " MiB");
  }
}

// ---- access ----

Kind Value::kind() const {
  switch (data_.index()) {
    case 0:
      return Kind::Undefined;
    case 1:
      return Kind::None;
    case 2:
      return Kind::Bool;
    case 3:
    case 4:
      return Kind::Int;
    case 5:
      return Kind::Float;
    case 6:
      return Kind::String;
    case 7:
      return Kind::List;
    case 8:
      return Kind::Map;
    default:
      return Kind::Object;
  }
}

bool Value::as_bool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

std::optional<Int128> Value::as_i128() const {
  if (const auto* n = std::get_if<Int128>(&data_)) return *n;
  if (const auto* b = std::get_if<bool>(&data_)) return *b ? 1 : 0;
  return std::nullopt;
}

std::optional<UInt128> Value::as_u128() const {
  if (const auto* w = std::get_if<Wide>(&data_)) return w->value;
  const auto n = as_i128();
  if (!n || *n < 0) return std::nullopt;
  return static_cast<UInt128>(*n);
}

std::optional<std::int64_t> Value::as_i64() const {
  const auto n = as_i128();
  if (!n || *n < INT64_MIN || *n > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(*n);
}

std::optional<double> Value::as_double() const {
  if (const auto* x = std::get_if<double>(&data_)) return *x;
  if (const auto* w = std::get_if<Wide>(&data_)) return static_cast<double>(w->value);
  if (const auto n = as_i128()) return static_cast<double>(*n);
  return std::nullopt;
}

double Value::as_float() const {
  const double* x = std::get_if<double>(&data_);
  return x != nullptr ? *x : 0.0;
}

const std::string& Value::as_string() const {
  const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_);
  return t != nullptr ? (*t)->text : kEmptyString;
}

bool Value::is_safe() const {
  const auto* t = std::get_if<std::shared_ptr<const Text>>(&data_);
  return t != nullptr && (*t)->safe;
}

const std::vector<Value>& Value::as_list() const {
  const auto* l = std::get_if<std::shared_ptr<const List>>(&data_);
  return l != nullptr ? (*l)->items : kEmptyList;
}

const Map& Value::as_map() const {
  const auto* m = std::get_if<std::shared_ptr<const MapBox>>(&data_);
  return m != nullptr ? (*m)->map : kEmptyMap;
}

const std::shared_ptr<const Object>& Value::as_object() const {
  const auto* o = std::get_if<std::shared_ptr<const Object>>(&data_);
  return o != nullptr ? *o : kNoObject;
}

bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return std::holds_alternative<Wide>(data_) || *as_i128() != 0;
    case Kind::Float:
      return as_float() != 0.0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
    case Kind::Object:
      return as_object()->truthy();
  }
  return false;
}

std::size_t Value::depth() const {
  if (const auto* l = std::get_if<std::shared_ptr<const List>>(&data_)) return (*l)->depth;
  if (const auto* m = std::get_if<std::shared_ptr<const MapBox>>(&data_)) return (*m)->depth;
  return 0;
}

std::optional<std::size_t> Value::length() const {
  switch (kind()) {
    case Kind::String:
      return code_points(as_string());
    case Kind::List:
      return as_list().size();
    case Kind::Map:
      return as_map().size();
    case Kind::Object:
      return as_object()->length();
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<Value>> Value::iterate() const {
  switch (kind()) {
    case Kind::Undefined:
      return std::vector<Value>{};
    case Kind::List:
      return as_list();
    case Kind::Map: {
      std::vector<Value> keys;
      keys.reserve(as_map().size());
      for (const auto& entry : as_map().entries()) keys.push_back(entry.first);
      return keys;
    }
    case Kind::String: {
      std::vector<Value> chars;
      for (std::string_view c : characters(as_string())) chars.emplace_back(c);
      return chars;
    }
    case Kind::Object:
      return as_object()->iterate();
    default:
      return std::nullopt;
  }
}

Value Value::item(const Value& key) const {
  switch (kind()) {
    case Kind::List:
    case Kind::String: {
      if (!key.is_int() && !key.is_bool()) return Value();
      const auto index = key.as_i128();
      if (!index) return Value();
      if (is_list()) {
        const auto& items = as_list();
        const Int128 size = static_cast<Int128>(items.size());
        const Int128 at = *index < 0 ? *index + size : *index;
        if (at < 0 || at >= size) return Value();
        return items[static_cast<std::size_t>(at)];
      }
      const auto chars = characters(as_string());
      const Int128 size = static_cast<Int128>(chars.size());
      const Int128 at = *index < 0 ? *index + size : *index;
      if (at < 0 || at >= size) return Value();
      return Value(chars[static_cast<std::size_t>(at)]);
    }
    case Kind::Map: {
      const Value* found = as_map().find(key);
      return found != nullptr ? *found : Value();
    }
    case Kind::Object:
      return as_object()->item(key);
    default:
      return Value();
  }
}

Value Value::attribute(std::string_view name) const {
  if (is_map()) {
    const Value* found = as_map().find(name);
    return found != nullptr ? *found : Value();
  }
  if (is_object()) return as_object()->attribute(name);
  return Value();
}

// ---- text forms ----

std::string integer_text(UInt128 n) {
  char buffer[48];
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  return std::string(p, end);
}

std::string integer_text(Int128 n) {
  const Integer i = integer_of(n);
  return (i.negative ? "-" : "") + integer_text(i.magnitude);
}

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // "-d.ddde+XX": collect the digits and the exponent of the first digit.
  const bool negative = text.front() == '-';
  const std::size_t e_at = text.find('e');
  std::string digits;
  for (char c : text.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::from_chars(text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  std::string out = negative ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (count > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += tail;
  } else if (exponent < 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else if (count > exponent + 1) {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
           digits.substr(static_cast<std::size_t>(exponent + 1));
  } else {
    out += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0') + ".0";
  }
  return out;
}

void string_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t cp = 0;
    const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i);
    const auto used = utf8proc_iterate(at, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (used <= 0) {
      // Not UTF-8: show the byte as Python shows an undecodable byte escaped.
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    const std::string_view bytes = text.substr(i, static_cast<std::size_t>(used));
    i += static_cast<std::size_t>(used);
    if (cp == quote || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (cp < 0x7F || printable(cp)) {
      out += bytes;
    } else if (cp <= 0xFF) {
      append_hex(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (cp <= 0xFFFF) {
      append_hex(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      append_hex(out, "\\U", static_cast<unsigned>(cp), 8);
    }
  }
  out.push_back(quote);
}

void Value::render(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined:
      return;
    case Kind::String:
      out += as_string();
      return;
    case Kind::Object:
      as_object()->render(out);
      return;
    default:
      repr(out);
  }
}

std::string Value::render() const {
  std::string out;
  render(out);
  return out;
}

void Value::repr(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined:
      out += "Undefined";
      return;
    case Kind::None:
      out += "None";
      return;
    case Kind::Bool:
      out += as_bool() ? "True" : "False";
      return;
    case Kind::Int:
      if (const auto* w = std::get_if<Wide>(&data_)) {
        out += integer_text(w->value);
      } else {
        out += integer_text(*as_i128());
      }
      return;
    case Kind::Float:
      out += float_repr(as_float());
      return;
    case Kind::String:
      string_repr(out, as_string());
      return;
    case Kind::List: {
      const bool tuple = is_tuple();
      out.push_back(tuple ? '(' : '[');
      bool first = true;
      for (const Value& item : as_list()) {
        if (!first) out += ", ";
        first = false;
        item.repr(out);
      }
      if (tuple && as_list().size() == 1) out.push_back(',');
      out.push_back(tuple ? ')' : ']');
      return;
    }
    case Kind::Map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : as_map().entries()) {
        if (!first) out += ", ";
        first = false;
        key.repr(out);
        out += ": ";
        value.repr(out);
      }
      out.push_back('}');
      return;
    }
    case Kind::Object:
      as_object()->repr(out);
      return;
  }
}

std::string Value::repr() const {
  std::string out;
  repr(out);
  return out;
}

std::string Object::debug() const {
  std::string out(type_name());
  out += "(";
  repr(out);
  return out + ")";
}

// ---- comparison ----

bool operator==(const Value& a, const Value& b) {
  const auto na = numeric(a);
  const auto nb = numeric(b);
  if (na && nb) return compare_numbers(*na, *nb) == std::partial_ordering::equivalent;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Undefined:
    case Kind::None:
      return true;
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::List:
      return a.as_list() == b.as_list();
    case Kind::Map: {
      const Map& ma = a.as_map();
      const Map& mb = b.as_map();
      if (ma.size() != mb.size()) return false;
      for (const auto& [key, value] : ma.entries()) {
        const Value* other = mb.find(key);
        if (other == nullptr || !(*other == value)) return false;
      }
      return true;
    }
    case Kind::Object: {
      const auto& oa = a.as_object();
      const auto& ob = b.as_object();
      return oa == ob || oa->equals(*ob);
    }
    default:
      return false;
  }
}

std::optional<std::partial_ordering> compare(const Value& a, const Value& b) {
  const auto na = numeric(a);
  const auto nb = numeric(b);
  if (na && nb) return compare_numbers(*na, *nb);
  if (a.is_string() && b.is_string()) return a.as_string().compare(b.as_string()) <=> 0;
  if (a.is_list() && b.is_list()) {
    if (a.is_tuple() != b.is_tuple()) return std::nullopt;
    const auto& la = a.as_list();
    const auto& lb = b.as_list();
    const std::size_t n = std::min(la.size(), lb.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (la[i] == lb[i]) continue;
      return compare(la[i], lb[i]);
    }
    return la.size() <=> lb.size();
  }
  return std::nullopt;
}

// ---- maps ----

namespace {
bool key_kind(const Value& key) {
  switch (key.kind()) {
    case Kind::None:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::String:
      return true;
    case Kind::Object:
      return key.as_object()->shape() == Object::Shape::Plain;
    default:
      return false;
  }
}
constexpr std::size_t kIndexFrom = 8;
}  // namespace

std::size_t* Map::indexed(std::string_view key) {
  const auto found = strings_.find(std::string(key));
  return found == strings_.end() ? nullptr : &found->second;
}

void Map::insert(Value key, Value value) {
  if (!key_kind(key)) {
    throw Error(ErrorKind::NotKeyType, "a value of this kind cannot be a map key");
  }
  if (key.is_string()) {
    if (!strings_.empty()) {
      if (std::size_t* at = indexed(key.as_string())) {
        entries_[*at].second = std::move(value);
        return;
      }
      strings_.emplace(key.as_string(), entries_.size());
      entries_.emplace_back(std::move(key), std::move(value));
      return;
    }
  }
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  if (strings_.empty() && entries_.size() >= kIndexFrom) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first.is_string()) strings_.emplace(entries_[i].first.as_string(), i);
    }
  }
}

const Value* Map::find(std::string_view key) const {
  if (!strings_.empty()) {
    const auto found = strings_.find(std::string(key));
    return found == strings_.end() ? nullptr : &entries_[found->second].second;
  }
  for (const Entry& entry : entries_) {
    if (entry.first.is_string() && entry.first.as_string() == key) return &entry.second;
  }
  return nullptr;
}

const Value* Map::find(const Value& key) const {
  if (key.is_string()) return find(std::string_view(key.as_string()));
  for (const Entry& entry : entries_) {
    if (!entry.first.is_string() && entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace vorn::text::templates
