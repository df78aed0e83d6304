#pragma once
// The integer arithmetic of the NEON kernels written out one element at a time, with nothing
// vectorised and the codes unpacked by the registry's own row reader: the kernels must match it
// bit for bit.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/quant/row_codec.hpp"

namespace vorn::test::neon_reference {

enum class Order { Plain, EvenOdd, FourWay };
enum class Encoding { Int4, Int6, Int8 };

inline int position(Order order, int k) {
  if (order == Order::EvenOdd) return 32 * (k / 32) + 16 * (k % 2) + (k % 32) / 2;
  if (order == Order::FourWay) return 64 * (k / 64) + 16 * (k % 4) + (k % 64) / 4;
  return k;
}

inline Order order_of(Encoding e) {
  return e == Encoding::Int4 ? Order::EvenOdd : e == Encoding::Int6 ? Order::FourWay : Order::Plain;
}

struct Quantized {
  std::vector<std::int8_t> codes;  // e * K
  std::vector<float> scales;       // blocks * f
  std::vector<std::int32_t> sums;  // blocks * f
  std::int64_t e = 0, f = 0;
};

inline float finite_inverse(float scale) {
  const float inv = 1.0F / scale;
  return inv > FLT_MAX ? FLT_MAX : inv;
}

inline Quantized quantize(const float* x0, std::int64_t stride, std::int64_t n, std::int64_t k,
                          int levels, Order order) {
  Quantized q;
  q.e = n * levels;
  q.f = (q.e + 3) / 4 * 4;
  const std::int64_t blocks = k / 128;
  q.codes.assign(static_cast<std::size_t>(q.e * k), 0);
  q.scales.assign(static_cast<std::size_t>(blocks * q.f), 0.0F);
  q.sums.assign(static_cast<std::size_t>(blocks * q.f), 0);
  for (std::int64_t t = 0; t < n; ++t) {
    const std::int64_t a = t * levels;
    for (std::int64_t j = 0; j < blocks; ++j) {
      const float* x = x0 + t * stride + 128 * j;
      bool finite = true;
      float m = 0.0F;
      for (int i = 0; i < 128; ++i) {
        if (!std::isfinite(x[i])) finite = false;
        m = std::fmax(m, std::fabs(x[i]));
      }
      if (!finite) {
        for (int l = 0; l < levels; ++l)
          q.scales[j * q.f + a + l] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const float scale = m > 0 ? m / 127.0F : m;
      const float inv = m > 0 ? finite_inverse(scale) : 1.0F;
      q.scales[j * q.f + a] = scale;
      float r[128];
      std::int32_t sum = 0;
      for (int i = 0; i < 128; ++i) {
        const float qi = std::nearbyint(inv * x[i]);
        q.codes[a * k + 128 * j + position(order, i)] = static_cast<std::int8_t>(qi);
        sum += static_cast<std::int32_t>(qi);
        r[i] = std::fma(-qi, scale, x[i]);
      }
      q.sums[j * q.f + a] = sum;
      if (levels != 2) continue;
      float m2 = 0.0F;
      for (float v : r) {
        if (m2 < std::fabs(v)) m2 = std::fabs(v);
      }
      const float scale2 = m2 > 0 ? m2 / 127.0F : 0.0F;
      const float inv2 = m2 > 0 ? finite_inverse(scale2) : 1.0F;
      q.scales[j * q.f + a + 1] = scale2;
      std::int32_t sum2 = 0;
      for (int i = 0; i < 128; ++i) {
        const float qi = std::nearbyint(inv2 * r[i]);
        q.codes[(a + 1) * k + 128 * j + position(order, i)] = static_cast<std::int8_t>(qi);
        sum2 += static_cast<std::int32_t>(qi);
      }
      q.sums[j * q.f + a + 1] = sum2;
    }
  }
  return q;
}

inline float bf16(const std::uint8_t* scales, std::int64_t index) {
  const std::uint32_t bits =
      (std::uint32_t{scales[2 * index + 1]} << 24) | (std::uint32_t{scales[2 * index]} << 16);
  float v = 0.0F;
  std::memcpy(&v, &bits, 4);
  return v;
}

// out[t * out_stride + r] for every input row t and weight row r. Weight codes: int8 one signed
// byte per weight (row_bytes = K); int4 and int6 the stored row-lsb rows with code + lo.
inline void multiply(Encoding enc, const std::uint8_t* codes, std::int64_t row_bytes,
                     const std::uint8_t* scales, int lo, std::int64_t rows, std::int64_t k,
                     const Quantized& q, int levels, float* out, std::int64_t out_stride) {
  const std::int64_t blocks = k / 128;
  const Order order = order_of(enc);
  std::vector<std::uint8_t> unpacked(static_cast<std::size_t>(k));
  for (std::int64_t w = 0; w < rows; ++w) {
    const std::uint8_t* row = codes + w * row_bytes;
    if (enc != Encoding::Int8)
      quant::unpack_row_lsb(row, enc == Encoding::Int4 ? 4 : 6, k, unpacked.data());
    for (std::int64_t c = 0; c < q.e; ++c) {
      float acc = 0.0F;
      for (std::int64_t j = 0; j < blocks; ++j) {
        std::int32_t d = 0;
        for (int i = 0; i < 128; ++i) {
          const std::int64_t col = 128 * j + i;
          const std::int32_t wc = enc == Encoding::Int8 ? static_cast<std::int8_t>(row[col])
                                                        : static_cast<std::int32_t>(unpacked[col]);
          d += wc * q.codes[c * k + 128 * j + position(order, i)];
        }
        if (enc != Encoding::Int8) d += lo * q.sums[j * q.f + c];
        const float pair = q.scales[j * q.f + c] * bf16(scales, w * blocks + j);
        acc = std::fma(static_cast<float>(d), pair, acc);
      }
      float& o = out[(c / levels) * out_stride + w];
      if (c % levels == 0) {
        o = acc;
      } else {
        o += acc;
      }
    }
  }
}

}  // namespace vorn::test::neon_reference
