#include "common/jsonl/decoder.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/jsonl/escape.hpp"
#include "common/jsonl/text.hpp"

namespace vorn::jsonl {
namespace {

// Powers of ten as the peers' reader uses them (products rounded at each step, which
// is what its literal table holds too: every entry up to 1e22 is exact, and the rest
// are the nearest doubles of the same literals).
const std::array<double, 309> kPow10 = [] {
  std::array<double, 309> p{};
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::stod("1e" + std::to_string(i));
  return p;
}();

bool overflows(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return a >= kMax / 10 && (a > kMax / 10 || b > kMax % 10);
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void push_utf8(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string float_unexpected(double f) {
  std::string s = float_plain(f);
  if (s.find('.') == std::string::npos) s += ".0";
  return "floating point `" + s + "`";
}

std::string number_unexpected(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed:
      return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float:
      return float_unexpected(n.f);
  }
  return "";
}

}  // namespace

Decoder::Decoder(std::string_view text, std::size_t depth_limit)
    : text_(text), remaining_depth_(depth_limit) {}

namespace {
JsonError make_error(std::string_view text, std::size_t index, ErrorCode code, std::string msg) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return JsonError(code, std::move(msg), line, column);
}
}  // namespace

void Decoder::error(ErrorCode code) const {
  throw make_error(text_, index_, code, std::string(error_code_text(code)));
}

void Decoder::peek_error(ErrorCode code) const {
  throw make_error(text_, std::min(text_.size(), index_ + 1), code,
                   std::string(error_code_text(code)));
}

void Decoder::custom(std::string message) const {
  throw make_error(text_, index_, ErrorCode::Custom, std::move(message));
}

void Decoder::fail(std::string message) const {
  custom(std::move(message));
}

int Decoder::skip_white() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

void Decoder::take_colon() {
  if (!colon_pending_) return;
  colon_pending_ = false;
  const int c = skip_white();
  if (c == ':') {
    eat();
    return;
  }
  peek_error(c < 0 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedColon);
}

void Decoder::enter() {
  if (--remaining_depth_ == 0) peek_error(ErrorCode::RecursionLimitExceeded);
}

void Decoder::ident(std::string_view rest) {
  for (char expected : rest) {
    const int c = next();
    if (c < 0) error(ErrorCode::EofWhileParsingValue);
    if (c != static_cast<unsigned char>(expected)) error(ErrorCode::ExpectedSomeIdent);
  }
}

Number Decoder::number(bool positive) {
  const int first = next();
  if (first < 0) error(ErrorCode::EofWhileParsingValue);
  if (first == '0') {
    const int c = peek_or_null();
    if (c >= '0' && c <= '9') peek_error(ErrorCode::InvalidNumber);
    return parse_number(positive, 0);
  }
  if (first < '1' || first > '9') error(ErrorCode::InvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(first - '0');
  for (;;) {
    const int c = peek_or_null();
    if (c < '0' || c > '9') return parse_number(positive, significand);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows(significand, digit)) {
      Number n;
      n.kind = Number::Kind::Float;
      n.f = parse_long_integer(positive, significand);
      return n;
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Number Decoder::parse_number(bool positive, std::uint64_t significand) {
  Number n;
  const int c = peek_or_null();
  if (c == '.') {
    n.kind = Number::Kind::Float;
    n.f = parse_decimal(positive, significand, 0);
  } else if (c == 'e' || c == 'E') {
    n.kind = Number::Kind::Float;
    n.f = parse_exponent(positive, significand, 0);
  } else if (positive) {
    n.kind = Number::Kind::Unsigned;
    n.u = significand;
  } else {
    const auto neg = static_cast<std::int64_t>(0 - significand);
    if (neg >= 0) {  // below i64's range, or -0
      n.kind = Number::Kind::Float;
      n.f = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::Signed;
      n.i = neg;
    }
  }
  return n;
}

double Decoder::parse_long_integer(bool positive, std::uint64_t significand) {
  int exponent = 0;
  for (;;) {
    const int c = peek_or_null();
    if (c >= '0' && c <= '9') {
      eat();
      ++exponent;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

double Decoder::parse_decimal(bool positive, std::uint64_t significand, int exponent_before) {
  eat();  // '.'
  int after = 0;
  for (;;) {
    const int c = peek_or_null();
    if (c < '0' || c > '9') break;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflows(significand, digit))
      return parse_decimal_overflow(positive, significand, exponent_before + after);
    eat();
    significand = significand * 10 + digit;
    --after;
  }
  if (after == 0)
    peek_error(peek() < 0 ? ErrorCode::EofWhileParsingValue : ErrorCode::InvalidNumber);
  const int exponent = exponent_before + after;
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

double Decoder::parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) eat();
  const int c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

double Decoder::parse_exponent(bool positive, std::uint64_t significand, int starting_exp) {
  eat();  // 'e'
  bool positive_exp = true;
  const int sign = peek_or_null();
  if (sign == '+') {
    eat();
  } else if (sign == '-') {
    eat();
    positive_exp = false;
  }
  const int first = next();
  if (first < 0) error(ErrorCode::EofWhileParsingValue);
  if (first < '0' || first > '9') error(ErrorCode::InvalidNumber);
  std::int32_t exp = first - '0';
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) {
    eat();
    const int digit = c - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10))
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    exp = exp * 10 + digit;
  }
  const std::int64_t wide =
      positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
  const auto final_exp = static_cast<int>(std::clamp<std::int64_t>(
      wide, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  return f64_from_parts(positive, significand, final_exp);
}

double Decoder::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  if (positive_exp && !zero_significand) error(ErrorCode::NumberOutOfRange);
  for (int c = peek_or_null(); c >= '0' && c <= '9'; c = peek_or_null()) eat();
  return positive ? 0.0 : -0.0;
}

double Decoder::f64_from_parts(bool positive, std::uint64_t significand, int exponent) {
  double f = static_cast<double>(significand);
  for (;;) {
    const auto magnitude =
        static_cast<std::size_t>(exponent < 0 ? -static_cast<std::int64_t>(exponent) : exponent);
    if (magnitude < kPow10.size()) {
      if (exponent >= 0) {
        f *= kPow10[magnitude];
        if (std::isinf(f)) error(ErrorCode::NumberOutOfRange);
      } else {
        f /= kPow10[magnitude];
      }
      break;
    }
    if (f == 0) break;
    if (exponent >= 0) error(ErrorCode::NumberOutOfRange);
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

std::uint16_t Decoder::hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    error(ErrorCode::EofWhileParsingString);
  }
  int value = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h =
        hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]));
    if (h < 0) ok = false;
    value = (value << 4) | (h < 0 ? 0 : h);
  }
  index_ += 4;
  if (!ok) error(ErrorCode::InvalidEscape);
  return static_cast<std::uint16_t>(value);
}

void Decoder::parse_escape(std::string& out) {
  const int c = next();
  if (c == -1) error(ErrorCode::EofWhileParsingString);
  if (c != 'u') {
    const int plain = short_escape(c);
    if (plain < 0) error(ErrorCode::InvalidEscape);
    out.push_back(static_cast<char>(plain));
    return;
  }
  const std::uint16_t n1 = hex_escape();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error(ErrorCode::LoneLeadingSurrogateInHexEscape);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_utf8(n1, out);
    return;
  }
  if (peek() < 0) error(ErrorCode::EofWhileParsingString);
  if (peek() != '\\') {
    eat();
    error(ErrorCode::UnexpectedEndOfHexEscape);
  }
  eat();
  if (peek() < 0) error(ErrorCode::EofWhileParsingString);
  if (peek() != 'u') {
    eat();
    error(ErrorCode::UnexpectedEndOfHexEscape);
  }
  eat();
  const std::uint16_t n2 = hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error(ErrorCode::LoneLeadingSurrogateInHexEscape);
  push_utf8(((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000, out);
}

std::string Decoder::parse_str() {
  std::string out;
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) error(ErrorCode::EofWhileParsingString);
    const char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!is_utf8(out)) error(ErrorCode::InvalidUnicodeCodePoint);
      return out;
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      parse_escape(out);
      start = index_;
      continue;
    }
    ++index_;
    error(ErrorCode::ControlCharacterWhileParsingString);
  }
}

Json Decoder::value() {
  take_colon();
  const int c = skip_white();
  switch (c) {
    case -1:
      peek_error(ErrorCode::EofWhileParsingValue);
    case 'n':
      eat();
      ident("ull");
      return nullptr;
    case 't':
      eat();
      ident("rue");
      return true;
    case 'f':
      eat();
      ident("alse");
      return false;
    case '"':
      eat();
      return parse_str();
    case '[': {
      enter();
      eat();
      Json arr = Json::array();
      bool first = true;
      for (;;) {
        int p = skip_white();
        if (p == ']') break;
        if (p == ',' && !first) {
          eat();
          p = skip_white();
        } else if (p < 0) {
          peek_error(ErrorCode::EofWhileParsingList);
        } else if (!first) {
          peek_error(ErrorCode::ExpectedListCommaOrEnd);
        }
        first = false;
        if (p == ']') peek_error(ErrorCode::TrailingComma);
        if (p < 0) peek_error(ErrorCode::EofWhileParsingValue);
        arr.push_back(value());
      }
      eat();
      leave();
      return arr;
    }
    case '{': {
      enter();
      eat();
      Json obj = Json::object();
      std::string key;
      while (next_key(key)) {
        take_colon();
        obj[key] = value();
      }
      eat();
      leave();
      return obj;
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    if (c == '-') eat();
    const Number n = number(c != '-');
    switch (n.kind) {
      case Number::Kind::Unsigned:
        return n.u;
      case Number::Kind::Signed:
        return n.i;
      case Number::Kind::Float:
        return n.f;
    }
  }
  peek_error(ErrorCode::ExpectedSomeValue);
}

// Used by value() and by typed records: returns false at the closing brace (not eaten).
bool Decoder::next_key(std::string& key) {
  if (colon_pending_) {  // the caller skipped the value: read and drop it
    ignore();
  }
  int p = skip_white();
  // The first member follows the opening brace directly (no value ends with one).
  const bool is_first = follows('{');
  if (p == '}') return false;
  if (p == ',' && !is_first) {
    eat();
    p = skip_white();
  } else if (p < 0) {
    peek_error(ErrorCode::EofWhileParsingObject);
  } else if (!is_first) {
    peek_error(ErrorCode::ExpectedObjectCommaOrEnd);
  }
  if (p == '"') {
    eat();
    key = parse_str();
    colon_pending_ = true;
    return true;
  }
  if (p == '}') peek_error(ErrorCode::TrailingComma);
  if (p < 0) peek_error(ErrorCode::EofWhileParsingValue);
  peek_error(ErrorCode::KeyMustBeAString);
}

void Decoder::end() {
  if (skip_white() >= 0) peek_error(ErrorCode::TrailingCharacters);
}

void Decoder::ignore() {
  (void)value();
}

bool Decoder::null() {
  take_colon();
  if (skip_white() != 'n') return false;
  eat();
  ident("ull");
  return true;
}

void Decoder::invalid_type(std::string_view expected) {
  const int c = peek_or_null();
  std::string unexpected;
  switch (c) {
    case 'n':
      eat();
      ident("ull");
      unexpected = "null";
      break;
    case 't':
      eat();
      ident("rue");
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      ident("alse");
      unexpected = "boolean `false`";
      break;
    case '"':
      eat();
      unexpected = "string " + jsonl::quoted(parse_str());
      break;
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') eat();
        unexpected = number_unexpected(number(c != '-'));
      } else {
        peek_error(ErrorCode::ExpectedSomeValue);
      }
  }
  custom("invalid type: " + unexpected + ", expected " + std::string(expected));
}

void Decoder::invalid_integer(const Number& n, std::string_view expected, bool wrong_type) {
  custom(std::string(wrong_type ? "invalid type: " : "invalid value: ") + number_unexpected(n) +
         ", expected " + std::string(expected));
}

Number Decoder::any_number() {
  const int c = peek();
  if (c == '-') {
    eat();
    return number(false);
  }
  return number(true);
}

std::string Decoder::string(std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '"') invalid_type(expected);
  eat();
  return parse_str();
}

bool Decoder::boolean(std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c == 't') {
    eat();
    ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    ident("alse");
    return false;
  }
  invalid_type(expected);
}

double Decoder::f64(std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) invalid_type(expected);
  const Number n = any_number();
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n.u);
    case Number::Kind::Signed:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      return n.f;
  }
  return 0;
}

std::uint64_t Decoder::unsigned_value(std::uint64_t max, std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) invalid_type(expected);
  const Number n = any_number();
  if (n.kind == Number::Kind::Float) invalid_integer(n, expected, true);
  if (n.kind == Number::Kind::Signed || n.u > max) invalid_integer(n, expected, false);
  return n.u;
}

std::int64_t Decoder::signed_value(std::int64_t min, std::int64_t max, std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) invalid_type(expected);
  const Number n = any_number();
  if (n.kind == Number::Kind::Float) invalid_integer(n, expected, true);
  if (n.kind == Number::Kind::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(max)) invalid_integer(n, expected, false);
    return static_cast<std::int64_t>(n.u);
  }
  if (n.i < min || n.i > max) invalid_integer(n, expected, false);
  return n.i;
}

std::string Decoder::variant(std::initializer_list<std::string_view> names,
                             std::string_view expected) {
  std::string v = string(expected);
  for (auto n : names)
    if (n == v) return v;
  custom(unknown_variant(v, names));
}

void Decoder::begin_object(std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '{') invalid_type(expected);
  enter();
  eat();
}

void Decoder::end_object() {
  if (colon_pending_) ignore();
  eat();  // next_key stopped at the closing brace
  leave();
}

void Decoder::begin_array(std::string_view expected) {
  take_colon();
  const int c = skip_white();
  if (c < 0) peek_error(ErrorCode::EofWhileParsingValue);
  if (c != '[') invalid_type(expected);
  enter();
  eat();
}

bool Decoder::follows(char c) const {
  std::size_t back = index_;
  while (back > 0 && (text_[back - 1] == ' ' || text_[back - 1] == '\n' ||
                      text_[back - 1] == '\t' || text_[back - 1] == '\r'))
    --back;
  return back > 0 && text_[back - 1] == c;
}

bool Decoder::next_element() {
  int p = skip_white();
  const bool first = follows('[');
  if (p == ']') return false;
  if (p == ',' && !first) {
    eat();
    p = skip_white();
  } else if (p < 0) {
    peek_error(ErrorCode::EofWhileParsingList);
  } else if (!first) {
    peek_error(ErrorCode::ExpectedListCommaOrEnd);
  }
  if (p == ']') peek_error(ErrorCode::TrailingComma);
  if (p < 0) peek_error(ErrorCode::EofWhileParsingValue);
  return true;
}

void Decoder::end_array() {
  eat();
  leave();
}

Json parse(std::string_view text, std::size_t depth_limit) {
  Decoder d(text, depth_limit);
  Json v = d.value();
  d.end();
  return v;
}

}  // namespace vorn::jsonl
