#include "engine/text/template/operators.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/arguments.hpp"
#include "engine/text/template/decimal.hpp"
#include "engine/text/template/environment.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/template/python_text.hpp"

namespace vorn::text::templates {
namespace {

[[noreturn]] void unsupported(std::string_view op, const Value& a, const Value& b) {
  throw Error(ErrorKind::InvalidOperation, "unsupported operand type(s) for " + std::string(op) +
                                               ": '" + std::string(python_type(a)) + "' and '" +
                                               std::string(python_type(b)) + "'");
}

void check_defined(const Value& a, const Value& b) {
  if (a.is_undefined() || b.is_undefined()) {
    throw Error(ErrorKind::UndefinedError, "an undefined value was used in an operation");
  }
}

bool integral(const Value& v) {
  return v.is_int() || v.is_bool();
}

// The decimal text of an integer value, an integer object included; nothing for others.
std::optional<std::string> integer_digits(const Value& v) {
  if (const auto n = v.as_i128()) return integer_text(*n);
  if (const auto u = v.as_u128()) return integer_text(*u);
  if (v.is_object()) return v.as_object()->integer_literal();
  return std::nullopt;
}

// Lists built by + and * stay below a million items for the same reason texts stay small.
void check_list_size(std::size_t size) {
  if (size > (std::size_t{1} << 20))
    throw Error(ErrorKind::InvalidOperation, "list longer than 1048576 items");
}


// The digits of a non-negative decimal text in base 8 or 16.
std::string digits_in_base(std::string decimal_text, int base, bool upper) {
  const char* const symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const std::string divisor = std::to_string(base);
  std::string out;
  do {
    auto [quotient, remainder] = decimal::divide(decimal_text, divisor);
    out.push_back(symbols[std::stoi(remainder)]);
    decimal_text = std::move(quotient);
  } while (decimal_text != "0");
  std::reverse(out.begin(), out.end());
  return out;
}

Value from_literal(const std::string& literal) {
  return json::from_json(json::Value(json::Number{literal}));
}

[[noreturn]] void overflow() {
  throw Error(ErrorKind::InvalidOperation, "integer overflow");
}

// + - * on integers of any size, exactly, as Python computes them; nothing for other values.
std::optional<Value> exact_integer(std::string_view op, const Value& a, const Value& b) {
  if (op != "+" && op != "-" && op != "*") return std::nullopt;
  const auto x = integer_digits(a);
  const auto y = integer_digits(b);
  if (!x || !y) return std::nullopt;
  if (op == "+") return from_literal(decimal::add(*x, *y));
  if (op == "-") return from_literal(decimal::subtract(*x, *y));
  return from_literal(decimal::multiply(*x, *y));
}

// base ** exponent exactly, by squaring on decimal text (the digit limit stops huge results).
Value exact_power(const std::string& base_text, Int128 exponent) {
  std::string result = "1";
  std::string base = base_text;
  while (exponent > 0) {
    if (exponent & 1) result = decimal::multiply(result, base);
    exponent >>= 1;
    if (exponent > 0) base = decimal::multiply(base, base);
  }
  return from_literal(result);
}

// Machine arithmetic while it fits; results past 128 bits are computed on decimal text.
Value integer_result(const Value& a, const Value& b, std::string_view op) {
  const auto x = a.as_i128();
  const auto y = b.as_i128();
  Int128 r = 0;
  const bool fits = x && y &&
                    !(op == "+"   ? __builtin_add_overflow(*x, *y, &r)
                      : op == "-" ? __builtin_sub_overflow(*x, *y, &r)
                                  : __builtin_mul_overflow(*x, *y, &r));
  if (fits) return Value::from_i128(r);
  return *exact_integer(op, a, b);
}

Int128 floor_div(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Value repeat(const Value& sequence, const Value& count) {
  const auto n = count.as_i128();
  // Clamped first, so that the size product below cannot overflow.
  const Int128 times = n && *n > 0 ? std::min<Int128>(*n, Int128{1} << 40) : 0;
  if (sequence.is_string()) {
    check_text_size(
        static_cast<std::size_t>(times * static_cast<Int128>(sequence.as_string().size())));
    std::string out;
    for (Int128 i = 0; i < times; ++i) out += sequence.as_string();
    return Value(std::move(out));
  }
  check_list_size(static_cast<std::size_t>(times * static_cast<Int128>(sequence.as_list().size())));
  std::vector<Value> out;
  for (Int128 i = 0; i < times; ++i) {
    out.insert(out.end(), sequence.as_list().begin(), sequence.as_list().end());
  }
  return sequence.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
}

Value arithmetic(std::string_view op, const Value& a, const Value& b) {
  const bool big = (a.is_object() && a.as_object()->integer_literal()) ||
                   (b.is_object() && b.as_object()->integer_literal());
  if (big) {
    if (auto exact = exact_integer(op, a, b)) return std::move(*exact);
    const auto x = integer_digits(a);
    const auto y = integer_digits(b);
    if (x && y && (op == "//" || op == "%")) {
      auto [quotient, remainder] = decimal::divide(*x, *y);
      return from_literal(op == "//" ? quotient : remainder);
    }
    if ((x || a.is_float()) && (y || b.is_float()) && (a.is_float() || b.is_float())) {
      // Python turns the integer into a float for mixed arithmetic.
      const Value fx = x ? Value(std::strtod(x->c_str(), nullptr)) : a;
      const Value fy = y ? Value(std::strtod(y->c_str(), nullptr)) : b;
      return arithmetic(op, fx, fy);
    }
    if (x && y && op == "**" && !y->empty() && y->front() != '-') {
      const auto exponent = b.as_i128();
      if (exponent) return exact_power(*x, *exponent);
    }
    if (op == "/" && (b.is_number() || b.is_bool() || b.is_object()) &&
        (a.is_number() || a.is_bool() || a.is_object())) {
      const auto x = integer_digits(a);
      const auto y = integer_digits(b);
      const double dx = x ? std::strtod(x->c_str(), nullptr) : a.as_float();
      const double dy = y ? std::strtod(y->c_str(), nullptr) : b.as_float();
      if (dy == 0) throw Error(ErrorKind::InvalidOperation, "division by zero");
      return Value(dx / dy);
    }
    throw Error(ErrorKind::InvalidOperation,
                "operator " + std::string(op) + " is not supported on integers beyond 128 bits");
  }
  const bool numbers = (a.is_number() || a.is_bool()) && (b.is_number() || b.is_bool());
  if (!numbers) {
    if (op == "+" && a.is_string() && b.is_string()) {
      check_text_size(a.as_string().size() + b.as_string().size());
      return Value(a.as_string() + b.as_string());
    }
    if (op == "+" && a.is_list() && b.is_list() && a.is_tuple() != b.is_tuple())
      unsupported(op, a, b);
    if (op == "+" && a.is_list() && b.is_list()) {
      check_list_size(a.as_list().size() + b.as_list().size());
      std::vector<Value> items = a.as_list();
      items.insert(items.end(), b.as_list().begin(), b.as_list().end());
      return a.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    if (op == "*" && (a.is_string() || a.is_list()) && integral(b)) return repeat(a, b);
    if (op == "*" && (b.is_string() || b.is_list()) && integral(a)) return repeat(b, a);
    unsupported(op, a, b);
  }
  if (integral(a) && integral(b)) {
    const auto x = a.as_i128();
    const auto y = b.as_i128();
    if (op == "+" || op == "-" || op == "*") return integer_result(a, b, op);
    if (!x || !y) overflow();
    if (op == "/") {
      if (*y == 0) throw Error(ErrorKind::InvalidOperation, "division by zero");
      return Value(static_cast<double>(*x) / static_cast<double>(*y));
    }
    if (op == "//" || op == "%") {
      if (*y == 0) throw Error(ErrorKind::InvalidOperation, "integer division or modulo by zero");
      if (*x == std::numeric_limits<Int128>::min() && *y == -1) overflow();
      const Int128 q = floor_div(*x, *y);
      return Value::from_i128(op == "//" ? q : *x - q * *y);
    }
    if (op == "**") {
      if (*y < 0) return Value(std::pow(static_cast<double>(*x), static_cast<double>(*y)));
      Int128 result = 1;
      Int128 base = *x;
      Int128 exponent = *y;
      bool fits = true;
      while (exponent > 0 && fits) {
        if ((exponent & 1) && __builtin_mul_overflow(result, base, &result)) fits = false;
        exponent >>= 1;
        if (fits && exponent > 0 && __builtin_mul_overflow(base, base, &base)) fits = false;
      }
      if (fits) return Value::from_i128(result);
      return exact_power(integer_text(*x), *y);
    }
  }
  const double x = *a.as_double();
  const double y = *b.as_double();
  if (op == "+") return Value(x + y);
  if (op == "-") return Value(x - y);
  if (op == "*") return Value(x * y);
  if (op == "/") {
    if (y == 0) throw Error(ErrorKind::InvalidOperation, "float division by zero");
    return Value(x / y);
  }
  if (op == "//" || op == "%") {
    if (y == 0) throw Error(ErrorKind::InvalidOperation, "float modulo");
    // CPython's float_divmod.
    double mod = std::fmod(x, y);
    double div = (x - mod) / y;
    if (mod != 0) {
      if ((y < 0) != (mod < 0)) {
        mod += y;
        div -= 1.0;
      }
    } else {
      mod = std::copysign(0.0, y);
    }
    double floordiv = 0;
    if (div != 0) {
      floordiv = std::floor(div);
      if (div - floordiv > 0.5) floordiv += 1.0;
    } else {
      floordiv = std::copysign(0.0, x / y);
    }
    return Value(op == "%" ? mod : floordiv);
  }
  if (op == "**") return Value(std::pow(x, y));
  unsupported(op, a, b);
}

// One field's value as text, before its sign flag and width: the conversion `type` with the
// field's flags and precision (precision keeps its leading dot; empty when none was given).
std::string convert_field(char type, const std::string& flags, const std::string& precision,
                          const Value& value) {
  std::string text;
  if (type == 's' || type == 'r' || type == 'a') {
    text = type == 's' ? value.render() : value.repr();
    if (precision.size() > 1) {
      // Precision counts characters, so the cut never splits one.
      auto characters = python::decode(text);
      characters.resize(
          std::min(characters.size(), saturating_digits(std::string_view(precision).substr(1))));
      text = python::encode(characters);
    }
  } else if (type == 'd' || type == 'i' || type == 'u') {
    if (value.is_float()) {
      text = float_integer_text(value.as_float());
    } else if (const auto digits = integer_digits(value)) {
      text = *digits;
    } else {
      throw Error(ErrorKind::InvalidOperation, "%d format: a real number is required");
    }
  } else if (type == 'x' || type == 'X' || type == 'o') {
    const auto digits = value.is_float() ? std::nullopt : integer_digits(value);
    if (!digits) {
      throw Error(ErrorKind::InvalidOperation, std::string("%") + type +
                                                   " format: an integer is required, not " +
                                                   std::string(python_type(value)));
    }
    const bool negative = (*digits)[0] == '-';
    text = digits_in_base(negative ? digits->substr(1) : *digits, type == 'o' ? 8 : 16,
                          type == 'X');
    if (flags.find('#') != std::string::npos)
      text = (type == 'o' ? "0o" : type == 'X' ? "0X" : "0x") + text;
    if (negative) text = "-" + text;
  } else if (type == 'f' || type == 'F' || type == 'e' || type == 'E' || type == 'g' ||
             type == 'G') {
    const auto x = value.as_double();
    if (!x || value.is_string()) throw Error(ErrorKind::InvalidOperation, "must be real number");
    const std::size_t digits =
        precision.empty() ? 6 : saturating_digits(std::string_view(precision).substr(1));
    check_text_size(digits);
    const std::string spec = "%." + std::to_string(digits) + type;
    const int size = std::snprintf(nullptr, 0, spec.c_str(), *x);
    check_text_size(static_cast<std::size_t>(size));
    text.resize(static_cast<std::size_t>(size) + 1);
    std::snprintf(text.data(), text.size(), spec.c_str(), *x);
    text.pop_back();
  } else {
    throw Error(ErrorKind::InvalidOperation,
                std::string("unsupported format character '") + type + "'");
  }
  return text;
}

// The sign flags and the width of a field applied to its converted text.
void pad_field(std::string& text, char type, const std::string& flags, const std::string& width) {
  const bool numeric = type != 's' && type != 'r' && type != 'a';
  if (numeric && !text.empty() && text[0] != '-') {
    if (flags.find('+') != std::string::npos)
      text = "+" + text;
    else if (flags.find(' ') != std::string::npos)
      text = " " + text;
  }
  // A width beyond the text limit is refused before any padding is built.
  const std::size_t wanted = width.empty() ? 0 : saturating_digits(width);
  check_text_size(wanted);
  const std::size_t length = text.size();
  if (length < wanted) {
    const bool left_align = flags.find('-') != std::string::npos;
    const bool zeros = !left_align && flags.find('0') != std::string::npos && type != 's' &&
                       type != 'r' && type != 'a';
    if (zeros) {
      // Zeros go after the sign and after a 0x or 0o prefix.
      std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ');
      if (flags.find('#') != std::string::npos && (type == 'x' || type == 'X' || type == 'o'))
        sign += 2;
      text.insert(sign, std::string(wanted - length, '0'));
    } else {
      text = left_align ? text + std::string(wanted - length, ' ')
                        : std::string(wanted - length, ' ') + text;
    }
  }
}

// Python's printf-style formatting: str % value. A tuple gives the arguments in order; a map
// (or any value Python treats as one: a list) may feed %(name)s fields; any other value is
// the one argument.
Value percent_format(const std::string& pattern, const Value& arguments) {
  const bool tuple = arguments.is_tuple();
  // Python takes anything with item lookup for a mapping, Jinja's undefined included.
  const bool mapping =
      !tuple && (arguments.is_map() || arguments.is_list() || arguments.is_undefined());
  const std::vector<Value> single{arguments};
  const std::vector<Value>& items = tuple ? arguments.as_list() : single;
  std::size_t next = 0;
  std::string out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i >= pattern.size()) throw Error(ErrorKind::InvalidOperation, "incomplete format");
    Value value;
    bool have_value = false;
    if (pattern[i] == '(') {
      const std::size_t close = pattern.find(')', i);
      if (close == std::string::npos)
        throw Error(ErrorKind::InvalidOperation, "incomplete format key");
      if (!mapping) throw Error(ErrorKind::InvalidOperation, "format requires a mapping");
      value = arguments.item(Value(pattern.substr(i + 1, close - i - 1)));
      if (value.is_undefined()) throw Error(ErrorKind::InvalidOperation, "format key not found");
      have_value = true;
      i = close + 1;
    }
    std::string flags;
    while (i < pattern.size() &&
           std::string_view("-+ #0").find(pattern[i]) != std::string_view::npos) {
      flags.push_back(pattern[i++]);
    }
    std::string width;
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
      width.push_back(pattern[i++]);
    std::string precision;
    if (i < pattern.size() && pattern[i] == '.') {
      precision = ".";
      ++i;
      while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9')
        precision.push_back(pattern[i++]);
    }
    if (i >= pattern.size()) throw Error(ErrorKind::InvalidOperation, "incomplete format");
    const char type = pattern[i++];
    if (type == '%') {
      out.push_back('%');
      continue;
    }
    if (!have_value) {
      if (next >= items.size()) {
        throw Error(ErrorKind::InvalidOperation, "not enough arguments for format string");
      }
      value = items[next++];
    }
    std::string text = convert_field(type, flags, precision, value);
    pad_field(text, type, flags, width);
    out += text;
    check_text_size(out.size());
  }
  if (!mapping && next < items.size() && (tuple || next == 0)) {
    throw Error(ErrorKind::InvalidOperation,
                "not all arguments converted during string formatting");
  }
  return Value(std::move(out));
}

}  // namespace

Value integer_from_text(const std::string& digits) {
  return from_literal(digits);
}

std::string float_integer_text(double x) {
  if (std::isnan(x)) throw Error(ErrorKind::InvalidOperation, "cannot convert float NaN to integer");
  if (std::isinf(x))
    throw Error(ErrorKind::InvalidOperation, "cannot convert float infinity to integer");
  const double whole = std::trunc(x);
  if (std::fabs(whole) < 0x1p126) return integer_text(static_cast<Int128>(whole));
  // Beyond 2**126 a double is an integer: its 53-bit significand times a power of two.
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(whole), &exponent);
  const auto significand = static_cast<Int128>(std::ldexp(fraction, 53));
  std::string power = "1";
  for (int i = 0; i < exponent - 53; ++i) power = decimal::multiply(power, "2");
  const std::string digits = decimal::multiply(integer_text(significand), power);
  return whole < 0 ? "-" + digits : digits;
}

Value binary_operation(std::string_view op, const Value& left, const Value& right) {
  if (op == "~") {
    std::string out = left.render();
    right.render(out);
    check_text_size(out.size());
    return Value(std::move(out));
  }
  if (op == "%" && left.is_string()) return percent_format(left.as_string(), right);
  check_defined(left, right);
  return arithmetic(op, left, right);
}

bool contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Kind::Undefined:
      return false;
    case Kind::String:
      if (!item.is_string()) {
        throw Error(
            ErrorKind::InvalidOperation,
            "'in <string>' requires string as left operand, not " + std::string(python_type(item)));
      }
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Kind::List:
      for (const Value& element : container.as_list()) {
        if (element == item) return true;
      }
      return false;
    case Kind::Map:
      if (item.is_list() || item.is_map()) {
        throw Error(ErrorKind::InvalidOperation,
                    "unhashable type: '" + std::string(python_type(item)) + "'");
      }
      return container.as_map().find(item) != nullptr;
    case Kind::Object: {
      const auto items = container.iterate();
      if (items) {
        for (const Value& element : *items) {
          if (element == item) return true;
        }
        return false;
      }
      break;
    }
    default:
      break;
  }
  throw Error(ErrorKind::InvalidOperation,
              "argument of type '" + std::string(python_type(container)) + "' is not iterable");
}

bool comparison(std::string_view op, const Value& left, const Value& right) {
  if (op == "==") return left == right;
  if (op == "!=") return !(left == right);
  if (op == "in") return contains(right, left);
  if (op == "not in") return !contains(right, left);
  const auto order = compare(left, right);
  if (!order) {
    throw Error(ErrorKind::InvalidOperation, "'" + std::string(op) +
                                                 "' not supported between instances of '" +
                                                 std::string(python_type(left)) + "' and '" +
                                                 std::string(python_type(right)) + "'");
  }
  if (op == "<") return *order < 0;
  if (op == ">") return *order > 0;
  if (op == "<=") return *order <= 0;
  return *order >= 0;
}

Value negate(const Value& value) {
  if (integral(value)) {
    const auto n = value.as_i128();
    if (n && *n != std::numeric_limits<Int128>::min()) return Value::from_i128(-*n);
    // Past the signed range the negated integer is carried as its digits.
    const std::string digits = n ? integer_text(*n).substr(1) : integer_text(*value.as_u128());
    return from_literal(n ? digits : "-" + digits);
  }
  if (const auto* big = json::big_integer(value)) {
    const std::string& text = big->text();
    return from_literal(text.front() == '-' ? text.substr(1) : "-" + text);
  }
  if (value.is_float()) return Value(-value.as_float());
  if (value.is_undefined())
    throw Error(ErrorKind::UndefinedError, "an undefined value was negated");
  throw Error(ErrorKind::InvalidOperation,
              "bad operand type for unary -: '" + std::string(python_type(value)) + "'");
}

namespace {
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::optional<Int128> slice_index(const Value& v) {
  if (v.is_undefined() || v.is_none()) return std::nullopt;
  const auto n = v.as_i128();
  if (!n || (!v.is_int() && !v.is_bool())) {
    throw Error(ErrorKind::InvalidOperation, "slice indices must be integers or None");
  }
  return n;
}
}  // namespace

Value slice(const Value& value, const Value& start_value, const Value& stop_value,
            const Value& step_value) {
  if (!value.is_list() && !value.is_string()) {
    throw Error(ErrorKind::InvalidOperation,
                "'" + std::string(python_type(value)) + "' object is not subscriptable");
  }
  const auto chars =
      value.is_string() ? characters(value.as_string()) : std::vector<std::string_view>{};
  const Int128 length = value.is_string() ? static_cast<Int128>(chars.size())
                                          : static_cast<Int128>(value.as_list().size());
  const Int128 step = slice_index(step_value).value_or(1);
  if (step == 0) throw Error(ErrorKind::InvalidOperation, "slice step cannot be zero");
  // Python's PySlice_AdjustIndices.
  auto adjust = [&](std::optional<Int128> index, Int128 fallback) {
    if (!index) return fallback;
    Int128 i = *index;
    if (i < 0) {
      i += length;
      if (i < 0) i = step < 0 ? -1 : 0;
    } else if (i >= length) {
      i = step < 0 ? length - 1 : length;
    }
    return i;
  };
  const Int128 start = adjust(slice_index(start_value), step < 0 ? length - 1 : 0);
  const Int128 stop = adjust(slice_index(stop_value), step < 0 ? -1 : length);
  std::vector<Value> items;
  std::string text;
  for (Int128 i = start; step > 0 ? i < stop : i > stop; i += step) {
    const auto at = static_cast<std::size_t>(i);
    if (value.is_string()) {
      text += chars[at];
    } else {
      items.push_back(value.as_list()[at]);
    }
  }
  if (value.is_string()) return Value(std::move(text));
  return value.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
}

}  // namespace vorn::text::templates
