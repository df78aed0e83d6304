#pragma once

#include <cstdint>

namespace vorn::sampling {

// An unsigned 128-bit number as two 64-bit words. Sampling weights are sums of up to 64 terms
// below 2^80, and every decision on them is made in exact integer arithmetic, so a draw gives
// the same token on every machine.
struct U128 {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;

  static U128 from(unsigned __int128 v) {
    return {static_cast<std::uint64_t>(v), static_cast<std::uint64_t>(v >> 64)};
  }
  unsigned __int128 wide() const { return (static_cast<unsigned __int128>(hi) << 64) | lo; }

  friend bool operator==(const U128& a, const U128& b) { return a.lo == b.lo && a.hi == b.hi; }
  friend bool operator<(const U128& a, const U128& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  }
  friend bool operator>(const U128& a, const U128& b) { return b < a; }
  friend bool operator<=(const U128& a, const U128& b) { return !(b < a); }
  friend bool operator>=(const U128& a, const U128& b) { return !(a < b); }
  friend U128 operator+(const U128& a, const U128& b) {
    const std::uint64_t lo = a.lo + b.lo;
    return {lo, a.hi + b.hi + (lo < a.lo ? 1u : 0u)};
  }
  friend U128 operator-(const U128& a, const U128& b) {
    return {a.lo - b.lo, a.hi - b.hi - (a.lo < b.lo ? 1u : 0u)};
  }
};

// ⌊a · m / 2^32⌋ for a 32-bit multiplier, exact (the 160-bit product never leaves 128 bits once
// shifted). `rounded_up` gives ⌈a · m / 2^32⌉ instead.
U128 mul_shift32(const U128& a, std::uint32_t m, bool rounded_up);

// Picks a candidate from cumulative weights cdf[0..n-1] (n >= 1) whose total is `total`: the
// nucleus is the shortest prefix whose weight reaches ⌈total · p / 2^32⌉ (p in 32.32 fixed
// point, at most 2^32), and `pick` / 2^32 chooses inside it by weight. Returns -1 when that limit
// exceeds cdf[n-1]. A candidate of weight 0 is never chosen while the nucleus weighs more than 0.
std::int32_t decide_sorted(const U128* cdf, std::int32_t n, U128 total, std::uint64_t p,
                           std::uint32_t pick);

}  // namespace vorn::sampling
