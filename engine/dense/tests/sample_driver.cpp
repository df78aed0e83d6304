// Answers draw requests, one per line on standard input, for the oracle script:
//   S temperature top_p top_k seed offset min_p counter n logit...   -> chosen index
//   W (the same fields)                      -> candidate indices, "|", cumulative weights
//   P c0 c1 c2 c3 key0 key1                                          -> four output words
//   D n p pick total_lo total_hi lo0 hi0 lo1 hi1 ...                 -> decide_sorted result
// Floats travel as the hexadecimal bits of their IEEE single form, so nothing is rounded on the
// way.
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dense/sample.hpp"
#include "engine/runtime/nucleus.hpp"
#include "engine/runtime/philox.hpp"

namespace {

float read_float(std::istream& in) {
  std::uint32_t bits = 0;
  in >> std::hex >> bits >> std::dec;
  return std::bit_cast<float>(bits);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  const auto decimal = [](vorn::sampling::U128 v) {
    unsigned __int128 x = v.wide();
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(x % 10)));
      x /= 10;
    } while (x != 0);
    return digits;
  };
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    char kind = 0;
    in >> kind;
    if (kind == 'S' || kind == 'W') {
      vorn::runtime::Sampling s;
      s.temperature = read_float(in);
      s.top_p = read_float(in);
      in >> s.top_k >> s.seed >> s.offset;
      s.min_p = read_float(in);
      std::int64_t counter = 0;
      std::size_t n = 0;
      in >> counter >> n;
      std::vector<float> logits(n);
      for (auto& v : logits) v = read_float(in);
      if (!in) return 2;
      if (kind == 'S') {
        std::cout << vorn::engine::dense::sample(logits, s, counter) << '\n';
        continue;
      }
      const auto weighed = vorn::engine::dense::weigh(logits, s);
      for (auto i : weighed.indices) std::cout << i << ' ';
      std::cout << '|';
      for (auto c : weighed.cdf) std::cout << ' ' << decimal(c);
      std::cout << '\n';
    } else if (kind == 'P') {
      std::array<std::uint32_t, 4> block{};
      std::uint32_t k0 = 0, k1 = 0;
      in >> block[0] >> block[1] >> block[2] >> block[3] >> k0 >> k1;
      if (!in) return 2;
      vorn::math::philox(block, k0, k1);
      std::cout << block[0] << ' ' << block[1] << ' ' << block[2] << ' ' << block[3] << '\n';
    } else if (kind == 'D') {
      std::int32_t n = 0;
      std::uint64_t p = 0;
      std::uint32_t pick = 0;
      vorn::sampling::U128 total;
      in >> n >> p >> pick >> total.lo >> total.hi;
      std::vector<vorn::sampling::U128> cdf(static_cast<std::size_t>(n));
      for (auto& c : cdf) in >> c.lo >> c.hi;
      if (!in) return 2;
      std::cout << vorn::sampling::decide_sorted(cdf.data(), n, total, p, pick) << '\n';
    } else {
      return 2;
    }
  }
  std::cout.flush();
  return 0;
}
