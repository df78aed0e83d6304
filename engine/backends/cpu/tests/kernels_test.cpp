// The matrix kernels of every instruction set against the summation order they promise, written
// out here as plain scalar code.

#include "engine/backends/cpu/arch/kernels.hpp"

#include "engine/backends/cpu/tests/approx_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vorn::backends::cpu::arch {
namespace {

// 16 lanes, each a chain of fused multiply-adds over its columns in ascending order with zero
// products past the end, then the lanes added as l + (l + 8), + 4, + 2, + 1.
float reference(const float* w, const float* x, std::int64_t n) {
  float lane[16] = {};
  const std::int64_t padded = (n + 15) / 16 * 16;
  for (std::int64_t k = 0; k < padded; ++k) {
    const float a = k < n ? w[k] : 0.0F;
    const float b = k < n ? x[k] : 0.0F;
    lane[k % 16] = std::fma(a, b, lane[k % 16]);
  }
  for (int width = 8; width >= 1; width /= 2) {
    for (int l = 0; l < width; ++l) lane[l] = lane[l] + lane[l + width];
  }
  return lane[0];
}

std::vector<KernelSet> available_sets() {
  std::vector<KernelSet> sets;
  for (KernelSet s : {KernelSet::Generic, KernelSet::Avx2, KernelSet::Avx512}) {
    if (available(s)) sets.push_back(s);
  }
  return sets;
}

// Restores the set chosen at start, and the tiles of rows side by side, when a test ends.
struct ForcedSet {
  KernelSet before = kernels().set;
  ~ForcedSet() {
    force(before);
    set_stream_by_row(false);
  }
};

std::uint16_t bf16_bits(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

float from_bf16(std::uint16_t b) {
  const std::uint32_t bits = static_cast<std::uint32_t>(b) << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

TEST(Kernels, EverySetFollowsTheDocumentedOrderForEveryTileShape) {
  ForcedSet restore;
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0F, 3.0F);
  // Column counts around the 16-lane groups; rows and inputs around every tile edge (the tall
  // tiles of one or two inputs too). 130 rows of the widest columns take the tiles that fetch
  // rows ahead, and stop fetching before the last ones; told that the caller reads on past its
  // rows, the kernel fetches to the end and must still give the same bits. One or two inputs are
  // also taken row by row.
  // The short-row kernel (an attention head's) takes the same cases, 128 and 32 columns too.
  for (std::int64_t n : {0, 1, 15, 16, 17, 32, 100, 128, 1031}) {
    for (std::int64_t rows : {1, 3, 4, 5, 7, 8, 9, 17, 130}) {
      for (std::int32_t count : {1, 2, 5, 6, 7, 8, 9, 13, 16}) {
        const std::int64_t ws = n + 3;  // strides wider than a row
        const std::int64_t xs = n + 5;
        std::vector<std::uint16_t> wb(static_cast<std::size_t>(rows * ws));
        std::vector<float> w(wb.size());
        std::vector<float> x(static_cast<std::size_t>(count * xs));
        for (std::size_t i = 0; i < wb.size(); ++i) {
          wb[i] = bf16_bits(normal(gen));
          w[i] = from_bf16(wb[i]);
        }
        for (float& v : x) v = normal(gen);
        for (const bool by_row : {false, true}) {
          set_stream_by_row(by_row);
          for (KernelSet s : available_sets()) {
            force(s);
            const std::int64_t os = rows + 2;
            std::vector<float> out(static_cast<std::size_t>(count * os), -7.0F);
            std::vector<float> out_bf16(out.size(), -7.0F);
            std::vector<float> out_ahead(out.size(), -7.0F);
            std::vector<float> out_short(out.size(), -7.0F);
            std::vector<float> out_fetching(out.size(), -7.0F);
            kernels().linear_f32(w.data(), ws, rows, x.data(), xs, count, n, out.data(), os);
            kernels().linear_f32_short(w.data(), ws, rows, x.data(), xs, count, n, out_short.data(),
                                       os);
            kernels().linear_bf16(wb.data(), ws, rows, x.data(), xs, count, n, out_bf16.data(), os);
            // Asking for other lines as it goes changes no bit; it asks for none past a run's end.
            FetchLines lines;
            lines.at[0] = reinterpret_cast<const char*>(x.data());
            lines.left[0] = 64;
            lines.at[1] = reinterpret_cast<const char*>(w.data());
            lines.left[1] = static_cast<std::int64_t>(w.size() * sizeof(float));
            const FetchLines given = lines;
            kernels().linear_f32_fetching(w.data(), ws, rows, x.data(), xs, count, n,
                                          out_fetching.data(), os, lines);
            for (int run = 0; run < 2; ++run) {
              const std::int64_t asked = lines.at[run] - given.at[run];
              ASSERT_TRUE(asked % 64 == 0 && asked >= 0 && asked < given.left[run] + 64 &&
                          lines.left[run] == given.left[run] - asked)
                  << set_name(s) << " n " << n << " rows " << rows << " count " << count;
            }
            kernels().linear_bf16_ahead(wb.data(), ws, rows, rows + 1000, x.data(), xs, count, n,
                                        out_ahead.data(), os);
            for (std::int32_t t = 0; t < count; ++t) {
              for (std::int64_t r = 0; r < os; ++r) {
                const std::size_t at = static_cast<std::size_t>(t * os + r);
                const float want = r < rows ? reference(&w[static_cast<std::size_t>(r * ws)],
                                                        &x[static_cast<std::size_t>(t * xs)], n)
                                            : -7.0F;  // outside the rows: untouched
                ASSERT_EQ(std::memcmp(&out[at], &want, 4), 0)
                    << set_name(s) << " n " << n << " rows " << rows << " count " << count << ": "
                    << out[at] << " vs " << want;
                ASSERT_EQ(std::memcmp(&out_bf16[at], &want, 4), 0)
                    << set_name(s) << " bf16 n " << n << " rows " << rows << " count " << count
                    << " by row " << by_row;
                ASSERT_EQ(std::memcmp(&out_short[at], &want, 4), 0)
                    << set_name(s) << " short n " << n << " rows " << rows << " count " << count;
                ASSERT_EQ(std::memcmp(&out_fetching[at], &want, 4), 0)
                    << set_name(s) << " fetching n " << n << " rows " << rows << " count " << count;
                ASSERT_EQ(std::memcmp(&out_ahead[at], &want, 4), 0)
                    << set_name(s) << " ahead n " << n << " rows " << rows << " count " << count
                    << " by row " << by_row;
              }
            }
          }
        }
      }
    }
  }
}

// Where row r's column k sits in the interleaved layout, written out from its description:
// tiles of 8 rows (the last one h rows), groups of 16 columns (the last one g), the tile's rows'
// parts of a group one after the other.
std::int64_t interleaved_at(std::int64_t height, std::int64_t n, std::int64_t r, std::int64_t k) {
  const std::int64_t t0 = r / 8 * 8, h = std::min<std::int64_t>(8, height - t0);
  const std::int64_t k0 = k / 16 * 16, g = std::min<std::int64_t>(16, n - k0);
  return t0 * n + k0 * h + (r - t0) * g + (k - k0);
}

TEST(Kernels, InterleavedTilesGiveTheRowOrderSumsForAnyRangeOfRows) {
  ForcedSet restore;
  std::mt19937 gen(13);
  std::normal_distribution<float> normal(0.0F, 3.0F);
  // Heights around the tiles of 8 rows, columns around the groups of 16, ranges that begin and
  // end inside a tile, on a tile's edge, and a single row; one to three inputs and a prompt's
  // (which take other tiles); every set,
  // its tiles fetching ahead or not.
  std::vector<std::pair<KernelSet, bool>> sets_and_fetch;
  for (KernelSet s : available_sets()) {
    sets_and_fetch.emplace_back(s, false);
    sets_and_fetch.emplace_back(s, true);
  }
  for (std::int64_t n : {1, 15, 16, 17, 100, 1031}) {
    for (std::int64_t height : {1, 5, 8, 9, 16, 23, 130}) {
      std::vector<std::uint16_t> rows(static_cast<std::size_t>(height * n));
      for (auto& b : rows) b = bf16_bits(normal(gen));
      std::vector<std::uint16_t> packed(rows.size(), 0xffff);
      pack_bf16_tiles(rows.data(), n, height, n, packed.data());
      std::vector<std::uint16_t> row(static_cast<std::size_t>(n));
      for (std::int64_t r = 0; r < height; ++r) {
        for (std::int64_t k = 0; k < n; ++k) {
          ASSERT_EQ(packed[static_cast<std::size_t>(interleaved_at(height, n, r, k))],
                    rows[static_cast<std::size_t>(r * n + k)])
              << "n " << n << " height " << height << " row " << r << " column " << k;
        }
        unpack_bf16_row(packed.data(), height, n, r, row.data());
        ASSERT_TRUE(std::equal(row.begin(), row.end(), rows.begin() + r * n)) << "row " << r;
      }
      std::vector<float> w(rows.size());
      for (std::size_t i = 0; i < w.size(); ++i) w[i] = from_bf16(rows[i]);
      const std::int64_t xs = n + 5;
      std::vector<float> x(static_cast<std::size_t>(37 * xs));
      for (float& v : x) v = normal(gen);
      const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, height},
                                                              {height - 1, height},
                                                              {height / 2, height},
                                                              {0, (height + 1) / 2},
                                                              {3, height - 2},
                                                              {8, 16},
                                                              {7, 9}};
      for (const auto& [begin, end] : ranges) {
        if (begin < 0 || end > height || begin >= end) continue;
        for (std::int32_t count : {1, 2, 3, 7, 13, 37}) {
          for (const auto& [s, fetch] : sets_and_fetch) {
            force(s);
            set_packed_fetch(fetch);
            const std::int64_t os = end - begin + 2;
            std::vector<float> out(static_cast<std::size_t>(count * os), -7.0F);
            kernels().linear_bf16_packed(packed.data(), height, begin, end, x.data(), xs, count, n,
                                         out.data(), os);
            set_packed_fetch(false);
            for (std::int32_t t = 0; t < count; ++t) {
              for (std::int64_t i = 0; i < os; ++i) {
                const std::int64_t r = begin + i;
                const float want = r < end ? reference(&w[static_cast<std::size_t>(r * n)],
                                                       &x[static_cast<std::size_t>(t * xs)], n)
                                           : -7.0F;  // past the range: untouched
                const float got = out[static_cast<std::size_t>(t * os + i)];
                ASSERT_EQ(std::memcmp(&got, &want, 4), 0)
                    << set_name(s) << (fetch ? " fetching" : "") << " n " << n << " height "
                    << height << " rows " << begin << ".." << end << " count " << count << " row "
                    << r << ": " << got << " vs " << want;
              }
            }
          }
        }
      }
    }
  }
}

TEST(Kernels, WeightedRowSumsAreOneFmaChainPerOutputInEverySet) {
  ForcedSet restore;
  std::mt19937 gen(11);
  std::normal_distribution<float> normal(0.0F, 2.0F);
  // Columns around the blocks of 16, 32, 64 and 128, outputs around the tiles of 1, 2 and 4.
  for (std::int64_t n : {0, 1, 15, 16, 31, 32, 33, 48, 64, 80, 112, 128, 131, 150, 255}) {
    for (std::int32_t outputs : {1, 2, 3, 4, 5, 7}) {
      for (std::int64_t count : {0, 1, 2, 9, 40}) {
        const std::int64_t os = n + 2, ws = count + 3, vs = n + 5;
        std::vector<float> w(static_cast<std::size_t>(outputs * ws));
        std::vector<float> v(static_cast<std::size_t>(std::max<std::int64_t>(count, 1) * vs));
        std::vector<float> start(static_cast<std::size_t>(outputs * os));
        for (float& f : w) f = normal(gen);
        for (float& f : v) f = normal(gen);
        for (float& f : start) f = normal(gen);
        std::vector<float> want = start;
        for (std::int32_t j = 0; j < outputs; ++j) {
          for (std::int64_t c = 0; c < n; ++c) {
            float& sum = want[static_cast<std::size_t>(j * os + c)];
            for (std::int64_t i = 0; i < count; ++i)
              sum = std::fma(w[static_cast<std::size_t>(j * ws + i)],
                             v[static_cast<std::size_t>(i * vs + c)], sum);
          }
        }
        for (KernelSet s : available_sets()) {
          force(s);
          std::vector<float> out = start;
          kernels().accumulate(out.data(), os, outputs, w.data(), ws, v.data(), vs, count, n);
          ASSERT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0)
              << set_name(s) << " n " << n << " outputs " << outputs << " count " << count;
          // The same sums while asking for other lines; a line of a run per vector of a row read.
          out = start;
          FetchLines lines;
          lines.at[0] = reinterpret_cast<const char*>(v.data());
          lines.left[0] = static_cast<std::int64_t>(v.size() * sizeof(float));
          const FetchLines given = lines;
          kernels().accumulate_fetching(out.data(), os, outputs, w.data(), ws, v.data(), vs, count,
                                        n, lines);
          ASSERT_EQ(std::memcmp(out.data(), want.data(), out.size() * sizeof(float)), 0)
              << set_name(s) << " fetching n " << n << " outputs " << outputs << " count " << count;
          const std::int64_t asked = lines.at[0] - given.at[0];
          ASSERT_TRUE(asked >= 0 && asked < given.left[0] + 64 &&
                      lines.left[0] == given.left[0] - asked && lines.left[1] == 0)
              << set_name(s) << " fetching n " << n << " outputs " << outputs;
          if (n >= 16 && count > 0) {
            ASSERT_GT(asked, 0) << set_name(s);
          }
        }
      }
    }
  }
}

// A sample of every range: every 4099th bit pattern (overflow, underflow into subnormals, NaNs
// and infinities included) and every float within 2^16 steps of either branch edge of the
// tangent, in every set against the plain steps bit for bit and against the exact function.
// (approx_test sweeps whole binades.)
TEST(Kernels, ExpAndTanhGiveTheBitsOfTheirStepsInEverySet) {
  std::vector<float> inputs = approx_test::edges();
  for (std::uint64_t b = 0; b <= 0xffffffffULL; b += 4099) {
    inputs.push_back(approx_test::bits_float(static_cast<std::uint32_t>(b)));
  }
  for (std::uint32_t sign : {0U, 0x80000000U}) {
    for (std::uint32_t b = 0x3f200000U - 65536; b < 0x3f200000U + 65536; ++b) {
      inputs.push_back(approx_test::bits_float(sign | b));
    }
  }
  approx_test::check_every_set(inputs);
}

TEST(Kernels, SetNamesAndRefusals) {
  EXPECT_EQ(parse_set("generic"), KernelSet::Generic);
  EXPECT_EQ(parse_set("avx2"), KernelSet::Avx2);
  EXPECT_EQ(parse_set("avx512"), KernelSet::Avx512);
  try {
    parse_set("sse9");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cpu-portable: unknown kernel set sse9 (generic, avx2, avx512)");
  }
  EXPECT_TRUE(available(KernelSet::Generic));
  ForcedSet restore;
  for (KernelSet s : {KernelSet::Generic, KernelSet::Avx2, KernelSet::Avx512}) {
    if (available(s)) {
      force(s);
      EXPECT_EQ(kernels().set, s);
    } else {
      EXPECT_THROW(force(s), std::invalid_argument);
    }
  }
}

}  // namespace
}  // namespace vorn::backends::cpu::arch
