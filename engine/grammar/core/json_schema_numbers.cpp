#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"

// Integer and number schemas: ranges of digit strings, multiples, decimal bounds.

namespace vorn::grammar {

namespace {

// Digit strings without leading zeros as numbers.
int compare_digits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string add_one(std::string s) {
  for (auto i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return s;
    }
    s[i] = '0';
  }
  return "1" + s;
}

std::string sub_one(std::string s) {  // s > 0
  for (auto i = s.size(); i-- > 0;) {
    if (s[i] != '0') {
      --s[i];
      break;
    }
    s[i] = '9';
  }
  auto nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

std::string without_leading_zeros(const std::string& s) {
  auto nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// The digits of a decimal string plus a small number.
std::string add_small(const std::string& s, std::uint64_t n) {
  std::string out;
  unsigned __int128 carry = n;
  for (auto i = s.size(); i-- > 0;) {
    carry += static_cast<unsigned>(s[i] - '0');
    out.push_back(static_cast<char>('0' + static_cast<int>(carry % 10)));
    carry /= 10;
  }
  for (; carry != 0; carry /= 10) out.push_back(static_cast<char>('0' + static_cast<int>(carry % 10)));
  std::reverse(out.begin(), out.end());
  return without_leading_zeros(out);
}

// The digits of a decimal string minus a small number no larger than it.
std::string sub_small(std::string s, std::uint64_t n) {
  int borrow = 0;
  for (auto i = s.size(); i-- > 0 && (n != 0 || borrow != 0); n /= 10) {
    int d = (s[i] - '0') - static_cast<int>(n % 10) - borrow;
    borrow = d < 0 ? 1 : 0;
    s[i] = static_cast<char>('0' + (d < 0 ? d + 10 : d));
  }
  return without_leading_zeros(s);
}

// The value of a digit string when it fits in 64 bits unsigned.
std::optional<std::uint64_t> small_value(const std::string& digits) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The exact value of a whole double of 2^53 or more as digits.
std::string exact_digits(double magnitude) {
  int exponent = 0;
  double m = std::frexp(magnitude, &exponent);  // magnitude = m * 2^exponent, m in [0.5, 1)
  auto digits = std::to_string(static_cast<std::uint64_t>(std::ldexp(m, 53)));
  for (exponent -= 53; exponent > 0; --exponent) {
    std::string doubled(digits.size(), '0');
    int carry = 0;
    for (auto i = digits.size(); i-- > 0;) {
      int d = (digits[i] - '0') * 2 + carry;
      doubled[i] = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    digits = carry != 0 ? "1" + doubled : doubled;
  }
  return digits;
}

}  // namespace

BigInteger BigInteger::of(std::int64_t v) {
  BigInteger out;
  out.negative = v < 0;
  out.digits = std::to_string(v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v));
  return out;
}

BigInteger BigInteger::of_unsigned(std::uint64_t v) {
  BigInteger out;
  out.digits = std::to_string(v);
  return out;
}

BigInteger BigInteger::ceil_of(double d, bool exclusive) {
  // Below 2^62 in size the value is found in 64 bits; above 2^53 every double is whole.
  constexpr double kTwo62 = 4611686018427387904.0;
  if (std::fabs(d) < kTwo62) {
    double c = std::ceil(d);
    auto x = static_cast<std::int64_t>(c);
    if (exclusive && c == d) ++x;  // in 64 bits: a double this large has no room for the 1
    return of(x);
  }
  BigInteger out;
  out.negative = d < 0;
  out.digits = exact_digits(std::fabs(d));
  return exclusive ? out.plus_one() : out;
}

BigInteger BigInteger::floor_of(double d, bool exclusive) {
  BigInteger out = ceil_of(-d, exclusive);
  if (out.digits != "0") out.negative = !out.negative;
  return out;
}

BigInteger BigInteger::plus_one() const {
  BigInteger out = *this;
  if (!negative) {
    out.digits = add_one(digits);
  } else {
    out.digits = sub_one(digits);
    out.negative = out.digits != "0";
  }
  return out;
}

BigInteger BigInteger::minus_one() const {
  BigInteger out = *this;
  if (negative || digits == "0") {
    out.negative = true;
    out.digits = add_one(digits);
  } else {
    out.digits = sub_one(digits);
  }
  return out;
}

std::optional<std::int64_t> BigInteger::to_int64() const {
  auto v = small_value(digits);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!v || *v > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(~*v + 1) : static_cast<std::int64_t>(*v);
}

std::int64_t BigInteger::mod(std::int64_t k) const {
  std::int64_t r = 0;
  for (char c : digits) r = (r * 10 + (c - '0')) % k;
  return negative && r != 0 ? k - r : r;
}

std::strong_ordering operator<=>(const BigInteger& a, const BigInteger& b) {
  if (a.negative != b.negative) return a.negative ? std::strong_ordering::less : std::strong_ordering::greater;
  int c = compare_digits(a.digits, b.digits);
  if (a.negative) c = -c;
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

namespace {

// A BigInteger plus a small non-negative number.
BigInteger plus(const BigInteger& x, std::uint64_t n) {
  BigInteger out = x;
  if (!x.negative) {
    out.digits = add_small(x.digits, n);
    return out;
  }
  auto small = small_value(x.digits);
  if (small && *small <= n) return BigInteger::of_unsigned(n - *small);  // crosses zero
  out.digits = sub_small(x.digits, n);
  return out;
}

}  // namespace

std::int32_t JSONSchemaConverter::digits_range(const std::string& sa, const std::string& sz) {
  auto& b = builder_;
  // Same-length digit strings from lo to hi, digit by digit.
  auto same_length = [&](auto&& self, const std::string& a, const std::string& z) -> std::int32_t {
    if (a.empty()) return b.AddEmpty();
    auto rest = a.size() - 1;
    auto any_digits = [&] { return b.AddRepeat(b.AddCharClass({{'0', '9'}}), static_cast<std::int32_t>(rest), static_cast<std::int32_t>(rest)); };
    // Long bounds (beyond 64 bits) nest too deep for one rule: every 32 digits the rest
    // is a rule of its own.
    auto inner = [&](const std::string& a2, const std::string& z2) {
      auto body = self(self, a2, z2);
      if (a2.empty() || a2.size() % 32 != 0) return body;
      auto rule = b.ReserveRule("integer_digits");
      b.SetRuleBody(rule, body);
      return Ref(rule);
    };
    if (a[0] == z[0]) return Seq({Str(std::string(1, a[0])), inner(a.substr(1), z.substr(1))});
    if (a.find_first_not_of('0', 1) == std::string::npos && z.find_first_not_of('9', 1) == std::string::npos) {
      return Seq({b.AddCharClass({{static_cast<std::uint32_t>(a[0]), static_cast<std::uint32_t>(z[0])}}), any_digits()});
    }
    std::vector<std::int32_t> alts;
    alts.push_back(Seq({Str(std::string(1, a[0])), inner(a.substr(1), std::string(rest, '9'))}));
    if (z[0] - a[0] > 1) {
      alts.push_back(Seq({b.AddCharClass({{static_cast<std::uint32_t>(a[0] + 1), static_cast<std::uint32_t>(z[0] - 1)}}), any_digits()}));
    }
    alts.push_back(Seq({Str(std::string(1, z[0])), inner(std::string(rest, '0'), z.substr(1))}));
    return Choice(std::move(alts));
  };
  std::vector<std::int32_t> alts;
  for (auto len = sa.size(); len <= sz.size(); ++len) {
    std::string from = len == sa.size() ? sa : "1" + std::string(len - 1, '0');
    std::string to = len == sz.size() ? sz : std::string(len, '9');
    alts.push_back(same_length(same_length, from, to));
  }
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::digits_from(const std::string& lo) {
  auto& b = builder_;
  // As many digits as lo, at least lo; or more digits, without a leading zero.
  return Choice({digits_range(lo, std::string(lo.size(), '9')),
                 Seq({b.AddCharClass({{'1', '9'}}),
                      b.AddRepeat(b.AddCharClass({{'0', '9'}}), static_cast<std::int32_t>(lo.size()), -1)})});
}

std::int32_t JSONSchemaConverter::integer_range(const std::optional<BigInteger>& lo,
                                                const std::optional<BigInteger>& hi) {
  if (lo && hi && *lo > *hi) return Choice({});
  std::vector<std::int32_t> parts;
  // Negative integers: "-" and magnitudes from |hi| (or 1) up to |lo| (or without end).
  if (!lo || lo->negative) {
    std::string from = hi && hi->negative ? hi->digits : "1";
    parts.push_back(Seq({Str("-"), lo ? digits_range(from, lo->digits) : digits_from(from)}));
  }
  // Non-negative ones: from lo (or 0) up to hi (or without end).
  if (!hi || !hi->negative) {
    std::string from = lo && !lo->negative ? lo->digits : "0";
    parts.push_back(hi ? digits_range(from, hi->digits) : digits_from(from));
  }
  return parts.size() == 1 ? parts[0] : Choice(std::move(parts));
}

std::int32_t JSONSchemaConverter::integer_multiples(const IntegerSpec& spec) {
  const std::int64_t k = spec.multiple_of;
  const auto& lo = spec.minimum;
  const auto& hi = spec.maximum;
  if (lo && hi) {
    if (*lo > *hi) return Choice({});
    // A range of few multiples: each one written out.
    auto v = plus(*lo, static_cast<std::uint64_t>((k - lo->mod(k)) % k));
    std::vector<std::int32_t> alts;
    for (; v <= *hi && static_cast<std::int64_t>(alts.size()) <= kMaxListedMultiples;
         v = plus(v, static_cast<std::uint64_t>(k))) {
      alts.push_back(Str(v.text()));
    }
    if (static_cast<std::int64_t>(alts.size()) <= kMaxListedMultiples) {
      return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
    }
  }
  // Otherwise bounds may only pick signs: a lower bound above -k leaves no negative
  // multiple, one above 0 not even 0 (likewise upper bounds).
  const auto above = BigInteger::of(k), below = BigInteger::of(-k), zero_value = BigInteger::of(0);
  // Other bounds: the digits checked against the bounds' digits and the remainder together,
  // a rule per digit position, remainder and bound still met exactly (bounded_multiples).
  const bool bounded =
      (lo && (*lo <= below || *lo > above)) || (hi && (*hi >= above || *hi < below));
  if (bounded) {
    const auto longest = std::max(lo ? lo->digits.size() : 0, hi ? hi->digits.size() : 0);
    if (static_cast<std::int64_t>(longest + 1) * k * 2 > kMaxMultipleRules) {
      // The keyword is held elsewhere: say what makes it too costly here.
      if (settings_.strict_mode) {
        throw CheckError(
            "grammar: multipleOf beside these bounds is too costly to enforce; narrow the bounds "
            "or use a smaller divisor");
      }
      Warn("multipleOf beside these bounds is not enforced");
      return GenerateInteger(IntegerSpec{lo, hi, 1}, "");
    }
  }
  const bool negative = !lo, positive = !hi,
             zero = (!lo || *lo <= zero_value) && (!hi || *hi >= zero_value);
  // The digits as an automaton of remainders: after digits of value v the rule for v mod k.
  auto& b = builder_;
  std::vector<std::int32_t> rest(static_cast<std::size_t>(k));
  for (auto& r : rest) r = b.ReserveRule("multiple_of_" + std::to_string(k));
  auto digits_to = [&](std::int64_t r, int first_digit) {
    std::map<std::int64_t, std::vector<CharRange>> by_target;
    for (int d = first_digit; d <= 9; ++d) {
      auto c = static_cast<std::uint32_t>('0' + d);
      by_target[(10 * r + d) % k].push_back({c, c});
    }
    std::vector<std::int32_t> alts;
    for (auto& [t, ranges] : by_target) {
      alts.push_back(Seq({b.AddCharClass(std::move(ranges)), Ref(rest[static_cast<std::size_t>(t)])}));
    }
    return alts;
  };
  for (std::int64_t r = 0; r < k; ++r) {
    CompileBudget::check_current();
    auto alts = digits_to(r, 0);
    if (r == 0) alts.push_back(b.AddEmpty());
    b.SetRuleBody(rest[static_cast<std::size_t>(r)], Choice(std::move(alts)));
  }
  if (bounded) {
    std::vector<std::int32_t> parts;
    // Negative multiples: "-" and magnitudes from |hi| (or 1) up to |lo| (or without end).
    if (!lo || lo->negative) {
      const std::string from = hi && hi->negative ? hi->digits : "1";
      const auto m = bounded_multiples(
          k, from, lo ? std::optional<std::string>(lo->digits) : std::nullopt, rest);
      if (m >= 0) parts.push_back(Seq({Str("-"), m}));
    }
    // Non-negative ones: from lo (or 0) up to hi (or without end).
    if (!hi || !hi->negative) {
      const std::string from = lo && !lo->negative ? lo->digits : "0";
      const auto m = bounded_multiples(
          k, from, hi ? std::optional<std::string>(hi->digits) : std::nullopt, rest);
      if (m >= 0) parts.push_back(m);
    }
    return parts.size() == 1 ? parts[0] : Choice(std::move(parts));
  }
  auto multiples = Choice(digits_to(0, 1));  // positive: no leading zero
  std::vector<std::int32_t> alts;
  if (zero) alts.push_back(Str("0"));
  if (positive) alts.push_back(multiples);
  if (negative) alts.push_back(Seq({Str("-"), multiples}));
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::bounded_multiples(std::int64_t k, const std::string& from,
                                                    const std::optional<std::string>& to,
                                                    const std::vector<std::int32_t>& rest) {
  auto& b = builder_;
  const auto digit = [](int d) { return static_cast<std::uint32_t>('0' + d); };
  // free[n][r]: n more digits of any value that leave remainder 0 after remainder r; -1
  // when none do (then nothing is written for it).
  const std::size_t longest = to ? to->size() : from.size();
  std::vector<std::vector<std::int32_t>> free(
      longest + 1, std::vector<std::int32_t>(static_cast<std::size_t>(k), -1));
  free[0][0] = b.AddEmpty();
  for (std::size_t n = 1; n <= longest; ++n) {
    for (std::int64_t r = 0; r < k; ++r) {
      CompileBudget::check_current();
      std::map<std::int64_t, std::vector<CharRange>> by_target;
      for (int d = 0; d <= 9; ++d) {
        const auto t = (10 * r + d) % k;
        if (free[n - 1][static_cast<std::size_t>(t)] >= 0)
          by_target[t].push_back({digit(d), digit(d)});
      }
      if (by_target.empty()) continue;
      std::vector<std::int32_t> alts;
      for (auto& [t, ranges] : by_target) {
        alts.push_back(
            Seq({b.AddCharClass(std::move(ranges)), free[n - 1][static_cast<std::size_t>(t)]}));
      }
      const auto rule = b.ReserveRule("multiple_of_" + std::to_string(k) + "_digits");
      b.SetRuleBody(rule, alts.size() == 1 ? alts[0] : Choice(std::move(alts)));
      free[n][static_cast<std::size_t>(r)] = Ref(rule);
    }
  }
  // The digits of one length from a to z (strings of that length) after remainder r at
  // position i, with each bound still met exactly or not; memoized by that state.
  std::map<std::tuple<std::size_t, bool, bool, std::int64_t>, std::int32_t> made;
  auto same_length = [&](auto&& self, const std::string& a, const std::string& z, std::size_t i,
                         bool low, bool high, std::int64_t r) -> std::int32_t {
    if (!low && !high) return free[a.size() - i][static_cast<std::size_t>(r)];
    if (i == a.size()) return r == 0 ? b.AddEmpty() : -1;
    const auto key = std::make_tuple(i, low, high, r);
    if (auto at = made.find(key); at != made.end()) return at->second;
    CompileBudget::check_current();
    std::vector<std::int32_t> alts;
    const int first = low ? a[i] - '0' : 0, last = high ? z[i] - '0' : 9;
    // Digits that lead to the same state share a class.
    std::map<std::tuple<bool, bool, std::int64_t>, std::vector<CharRange>> by_next;
    for (int d = first; d <= last; ++d) {
      by_next[{low && d == first, high && d == last, (10 * r + d) % k}].push_back(
          {digit(d), digit(d)});
    }
    for (auto& [next, ranges] : by_next) {
      const auto after =
          self(self, a, z, i + 1, std::get<0>(next), std::get<1>(next), std::get<2>(next));
      if (after >= 0) alts.push_back(Seq({b.AddCharClass(std::move(ranges)), after}));
    }
    std::int32_t out = -1;
    if (!alts.empty()) {
      const auto rule = b.ReserveRule("multiple_of_" + std::to_string(k) + "_bounded");
      b.SetRuleBody(rule, alts.size() == 1 ? alts[0] : Choice(std::move(alts)));
      out = Ref(rule);
    }
    made[key] = out;
    return out;
  };
  std::vector<std::int32_t> alts;
  const auto last = to ? to->size() : from.size();
  for (auto len = from.size(); len <= last; ++len) {
    const std::string a = len == from.size() ? from : "1" + std::string(len - 1, '0');
    const std::string z = to && len == to->size() ? *to : std::string(len, '9');
    if (a.size() == z.size() && a > z) continue;
    if (len > 1 && a == "1" + std::string(len - 1, '0') && z == std::string(len, '9')) {
      // Every length-digit string: a first digit of 1-9, then any digits.
      std::map<std::int64_t, std::vector<CharRange>> by_target;
      for (int d = 1; d <= 9; ++d) {
        if (free[len - 1][static_cast<std::size_t>(d % k)] >= 0)
          by_target[d % k].push_back({digit(d), digit(d)});
      }
      for (auto& [t, ranges] : by_target) {
        alts.push_back(
            Seq({b.AddCharClass(std::move(ranges)), free[len - 1][static_cast<std::size_t>(t)]}));
      }
      continue;
    }
    made.clear();
    const auto m = same_length(same_length, a, z, 0, true, true, 0);
    if (m >= 0) alts.push_back(m);
  }
  if (!to) {
    // Longer than `from`: a first digit of 1-9, then at least from.size() more digits.
    std::vector<std::int32_t> need(static_cast<std::size_t>(k));
    for (std::int64_t r = 0; r < k; ++r)
      need[static_cast<std::size_t>(r)] = Ref(rest[static_cast<std::size_t>(r)]);
    for (std::size_t j = 0; j < from.size(); ++j) {
      std::vector<std::int32_t> next(static_cast<std::size_t>(k));
      for (std::int64_t r = 0; r < k; ++r) {
        CompileBudget::check_current();
        std::map<std::int64_t, std::vector<CharRange>> by_target;
        for (int d = 0; d <= 9; ++d) by_target[(10 * r + d) % k].push_back({digit(d), digit(d)});
        std::vector<std::int32_t> choice;
        for (auto& [t, ranges] : by_target) {
          choice.push_back(
              Seq({b.AddCharClass(std::move(ranges)), need[static_cast<std::size_t>(t)]}));
        }
        const auto rule = b.ReserveRule("multiple_of_" + std::to_string(k) + "_longer");
        b.SetRuleBody(rule, choice.size() == 1 ? choice[0] : Choice(std::move(choice)));
        next[static_cast<std::size_t>(r)] = Ref(rule);
      }
      need = std::move(next);
    }
    std::map<std::int64_t, std::vector<CharRange>> by_target;
    for (int d = 1; d <= 9; ++d) by_target[d % k].push_back({digit(d), digit(d)});
    for (auto& [t, ranges] : by_target)
      alts.push_back(Seq({b.AddCharClass(std::move(ranges)), need[static_cast<std::size_t>(t)]}));
  }
  if (alts.empty()) return -1;
  return alts.size() == 1 ? alts[0] : Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::GenerateInteger(const IntegerSpec& spec, const std::string&) {
  if (spec.multiple_of > 1) return integer_multiples(spec);
  if (!spec.minimum && !spec.maximum) return Ref(BasicRule("basic_integer"));
  return integer_range(spec.minimum, spec.maximum);
}

namespace {

// A non-negative finite double as the digits of its shortest round-trip decimal form:
// the integer part without leading zeros ("0" for none) and the fraction without
// trailing zeros.
struct Decimal {
  std::string whole;
  std::string fraction;
};

Decimal decimal_of(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string text(buf, ec == std::errc() ? end : buf);
  auto e = text.find('e');
  long exponent = std::strtol(text.c_str() + e + 1, nullptr, 10);
  std::string digits = text.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // value = 0.digits * 10^(exponent + 1)
  long point = exponent + 1;
  Decimal d;
  if (point <= 0) {
    d.whole = "0";
    d.fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    d.whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    d.whole = digits.substr(0, static_cast<std::size_t>(point));
    d.fraction = digits.substr(static_cast<std::size_t>(point));
  }
  auto nz = d.whole.find_first_not_of('0');
  d.whole = nz == std::string::npos ? "0" : d.whole.substr(nz);
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  return d;
}

}  // namespace

std::int32_t JSONSchemaConverter::fraction_range(const std::string& lo, const std::string& hi, bool lo_tight,
                                                 bool hi_tight) {
  auto& b = builder_;
  auto digit = [&](char from, char to) { return b.AddCharClass({{static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)}}); };
  // Rules per (digit index, tight to lo, tight to hi): "rest" may end there, "more" takes
  // at least one digit. Past the end of a bound its digits are zeros; lo is met there.
  std::map<std::tuple<std::size_t, bool, bool>, std::pair<std::int32_t, std::int32_t>> rules;
  auto rule_of = [&](auto&& self, std::size_t i, bool lt, bool ht, bool more) -> std::int32_t {
    if (lt && i >= lo.size()) lt = false;
    if (!lt && !ht) return b.AddRepeat(digit('0', '9'), more ? 1 : 0, -1);
    i = std::min(i, std::max(lo.size(), hi.size()));
    auto key = std::make_tuple(i, lt, ht);
    auto found = rules.find(key);
    if (found == rules.end()) {
      auto r_more = builder_.ReserveRule("number_fraction");
      auto r_rest = builder_.ReserveRule("number_fraction");
      found = rules.emplace(key, std::make_pair(r_more, r_rest)).first;
      char la = lt ? lo[i] : '0';
      char hb = ht ? (i < hi.size() ? hi[i] : '0') : '9';
      std::vector<std::int32_t> alts;
      if (la <= hb) {
        if (la == hb) {
          alts.push_back(Seq({Str(std::string(1, la)), self(self, i + 1, lt, ht, false)}));
        } else {
          alts.push_back(Seq({Str(std::string(1, la)), self(self, i + 1, lt, false, false)}));
          if (hb - la > 1) alts.push_back(Seq({digit(static_cast<char>(la + 1), static_cast<char>(hb - 1)), b.AddRepeat(digit('0', '9'), 0, -1)}));
          alts.push_back(Seq({Str(std::string(1, hb)), self(self, i + 1, false, ht, false)}));
        }
      }
      builder_.SetRuleBody(r_more, Choice(alts));
      builder_.SetRuleBody(r_rest, lt ? Choice({Ref(r_more)}) : Choice({b.AddEmpty(), Ref(r_more)}));
    }
    return Ref(more ? found->second.first : found->second.second);
  };
  // The fraction part: none (when lo is met without one) or "." and at least one digit.
  std::vector<std::int32_t> alts;
  if (!lo_tight || lo.empty()) alts.push_back(b.AddEmpty());
  alts.push_back(Seq({Str("."), rule_of(rule_of, 0, lo_tight, hi_tight, true)}));
  return Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::magnitude_range(double lo, std::optional<double> hi) {
  auto& b = builder_;
  auto a = decimal_of(lo);
  auto free_fraction = [&] { return b.AddRepeat(Seq({Str("."), b.AddRepeat(b.AddCharClass({{'0', '9'}}), 1, -1)}), 0, 1); };
  std::vector<std::int32_t> alts;
  if (hi) {
    auto z = decimal_of(*hi);
    if (a.whole == z.whole) return Seq({Str(a.whole), fraction_range(a.fraction, z.fraction, true, true)});
    alts.push_back(Seq({Str(a.whole), fraction_range(a.fraction, "", true, false)}));
    auto from = add_one(a.whole);
    if (compare_digits(from, z.whole) < 0) alts.push_back(Seq({digits_range(from, sub_one(z.whole)), free_fraction()}));
    alts.push_back(Seq({Str(z.whole), fraction_range("", z.fraction, false, true)}));
  } else {
    alts.push_back(Seq({Str(a.whole), fraction_range(a.fraction, "", true, false)}));
    auto from = add_one(a.whole);
    alts.push_back(Seq({digits_range(from, std::string(from.size(), '9')), free_fraction()}));
    alts.push_back(Seq({b.AddCharClass({{'1', '9'}}), b.AddRepeat(b.AddCharClass({{'0', '9'}}), static_cast<std::int32_t>(from.size()), -1),
                        free_fraction()}));
  }
  return Choice(std::move(alts));
}

std::int32_t JSONSchemaConverter::GenerateNumber(const NumberSpec& spec, const std::string&) {
  if (spec.multiple_of > 1) {
    Unsupported("multipleOf", std::to_string(spec.multiple_of) +
                                  " of a number: only an integer's multiples are held");
  }
  if (!spec.minimum && !spec.maximum) return Ref(BasicRule("basic_number"));
  // A bound is met by the texts whose exact value is within the shortest decimal that
  // reads back as the bound (or as its neighbour toward the inside, when exclusive): any
  // such text reads back within the bound, since rounding keeps order.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double lo = -kInf, hi = kInf;
  if (spec.minimum) lo = spec.exclusive_minimum ? std::nextafter(*spec.minimum, kInf) : *spec.minimum;
  if (spec.maximum) hi = spec.exclusive_maximum ? std::nextafter(*spec.maximum, -kInf) : *spec.maximum;
  if (std::isnan(lo) || std::isnan(hi) || lo > hi || lo == kInf || hi == -kInf) return Choice({});
  std::vector<std::int32_t> parts;
  // Non-negative texts, then "-" and a magnitude ("-0" is zero).
  if (hi >= 0) parts.push_back(magnitude_range(lo > 0 ? lo : 0.0, hi == kInf ? std::nullopt : std::optional<double>(hi)));
  if (lo <= 0) {
    parts.push_back(Seq({Str("-"), magnitude_range(hi < 0 ? -hi : 0.0, lo == -kInf ? std::nullopt : std::optional<double>(-lo))}));
  }
  return parts.size() == 1 ? parts[0] : Choice(std::move(parts));
}

}  // namespace vorn::grammar
