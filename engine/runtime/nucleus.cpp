#include "engine/runtime/nucleus.hpp"

namespace vorn::sampling {

U128 mul_shift32(const U128& a, std::uint32_t m, bool rounded_up) {
  // a · m = hi·m·2^64 + lo·m; each partial product is below 2^96.
  const unsigned __int128 low = static_cast<unsigned __int128>(a.lo) * m;
  const unsigned __int128 high = static_cast<unsigned __int128>(a.hi) * m;
  unsigned __int128 result = (high << 32) + (low >> 32);
  if (rounded_up && (low & 0xFFFFFFFFu) != 0) result += 1;
  return U128::from(result);
}

std::int32_t decide_sorted(const U128* cdf, std::int32_t n, U128 total, std::uint64_t p,
                           std::uint32_t pick) {
  if (n < 1) return -1;
  const U128 limit = p >= (std::uint64_t{1} << 32)
                         ? total
                         : mul_shift32(total, static_cast<std::uint32_t>(p), true);
  if (cdf[n - 1] < limit) return -1;

  // First m with cdf[m] >= limit: the nucleus is candidates 0..m.
  std::int32_t lo = 0;
  std::int32_t hi = n - 1;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (cdf[mid] >= limit) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const std::int32_t m = lo;

  const U128 target = mul_shift32(cdf[m], pick, false);
  // First i in 0..m with cdf[i] > target. When the nucleus weighs nothing there is none, and the
  // last candidate of the nucleus stands.
  lo = 0;
  hi = m;
  while (lo < hi) {
    const std::int32_t mid = lo + (hi - lo) / 2;
    if (cdf[mid] > target) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace vorn::sampling
