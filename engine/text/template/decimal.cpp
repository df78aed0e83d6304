#include "engine/text/template/decimal.hpp"

#include <algorithm>
#include <vector>

#include "engine/text/template/error.hpp"

namespace vorn::text::templates::decimal {
namespace {

struct Signed {
  bool negative;
  std::string_view digits;
};

Signed split(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  return {negative && text != "0", text};
}

int compare_magnitudes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string finish(std::string digits, bool negative) {
  const std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (digits.size() > kMaxDigits) {
    throw Error(ErrorKind::InvalidOperation, "integer has more than 4300 digits");
  }
  return negative && digits != "0" ? "-" + digits : digits;
}

std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int sum = carry;
    if (i < a.size()) sum += a[a.size() - 1 - i] - '0';
    if (i < b.size()) sum += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + sum % 10));
    carry = sum / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for magnitudes with a >= b.
std::string subtract_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0 ? 1 : 0;
    out.push_back(static_cast<char>('0' + d + 10 * borrow));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string signed_add(Signed a, Signed b) {
  if (a.negative == b.negative) return finish(add_magnitudes(a.digits, b.digits), a.negative);
  const int order = compare_magnitudes(a.digits, b.digits);
  if (order == 0) return "0";
  if (order > 0) return finish(subtract_magnitudes(a.digits, b.digits), a.negative);
  return finish(subtract_magnitudes(b.digits, a.digits), b.negative);
}

}  // namespace

std::string add(std::string_view a, std::string_view b) {
  return signed_add(split(a), split(b));
}

std::string subtract(std::string_view a, std::string_view b) {
  Signed negated = split(b);
  negated.negative = !negated.negative && negated.digits != "0";
  return signed_add(split(a), negated);
}

std::string multiply(std::string_view a, std::string_view b) {
  const Signed x = split(a);
  const Signed y = split(b);
  if (x.digits.size() + y.digits.size() > kMaxDigits + 1) {
    throw Error(ErrorKind::InvalidOperation, "integer has more than 4300 digits");
  }
  std::vector<int> product(x.digits.size() + y.digits.size(), 0);
  for (std::size_t i = 0; i < x.digits.size(); ++i) {
    for (std::size_t j = 0; j < y.digits.size(); ++j) {
      product[i + j + 1] += (x.digits[i] - '0') * (y.digits[j] - '0');
    }
  }
  for (std::size_t k = product.size(); k-- > 1;) {
    product[k - 1] += product[k] / 10;
    product[k] %= 10;
  }
  std::string digits;
  for (int d : product) digits.push_back(static_cast<char>('0' + d));
  return finish(std::move(digits), x.negative != y.negative);
}

std::pair<std::string, std::string> divide(std::string_view a, std::string_view b) {
  const Signed x = split(a);
  const Signed y = split(b);
  if (y.digits == "0")
    throw Error(ErrorKind::InvalidOperation, "integer division or modulo by zero");
  // Long division of the magnitudes, one quotient digit at a time.
  std::string quotient;
  std::string remainder = "0";
  for (char digit : x.digits) {
    remainder = finish(remainder + digit, false);
    int q = 0;
    while (compare_magnitudes(remainder, y.digits) >= 0) {
      remainder = finish(subtract_magnitudes(remainder, y.digits), false);
      ++q;
    }
    quotient.push_back(static_cast<char>('0' + q));
  }
  std::string q = finish(quotient, x.negative != y.negative);
  std::string r = finish(remainder, x.negative);
  // Truncation toward zero becomes floor when the signs differ and something remains.
  if (x.negative != y.negative && r != "0") {
    q = subtract(q, "1");
    r = add(r, y.negative ? "-" + std::string(y.digits) : std::string(y.digits));
  }
  return {q, r};
}

int compare(std::string_view a, std::string_view b) {
  const Signed x = split(a);
  const Signed y = split(b);
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  const int order = compare_magnitudes(x.digits, y.digits);
  return x.negative ? -order : order;
}

}  // namespace vorn::text::templates::decimal
