// The NEON backend's choice of packed entries and its linear on them.

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "engine/backends/cpu/arch/neon/kernels.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/tests/backend_cases.hpp"
#include "engine/backends/tests/matrices.hpp"
#include "engine/runtime/tests/narrowed_crew.hpp"

namespace {

using vorn::backends::cpu::NeonBackend;
using vorn::backends::cpu::PortableBackend;
using vorn::runtime::at;
using vorn::test::random_matrix;

// The sanitizer builds look for races and memory faults, at many times the cost per step: the
// largest table runs a share of its cases there, turning so that each kind is still met.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(NeonBackend, NameIsCpuNeon) {
  EXPECT_EQ(NeonBackend(1).name(), "cpu-neon");
}

struct KindCase {
  const char* format;
  const char* scale;
  std::int64_t cols;
  std::int32_t kind;
};

TEST(NeonBackend, PacksOnlyWholeBlockIntegerMatricesOfFourToEightBitsWithBf16Scales) {
  const KindCase table[] = {
      {"I4", "bf16", 256, NeonBackend::Packed::Int4},
      {"I6", "bf16", 256, NeonBackend::Packed::Int6},
      {"I5", "bf16", 256, NeonBackend::Packed::Int8},
      {"I7", "bf16", 256, NeonBackend::Packed::Int8},
      {"I8", "bf16", 256, NeonBackend::Packed::Int8},
      {"I4", "fp16", 256, NeonBackend::Packed::Portable},
      {"I4", "bf16", 4000, NeonBackend::Packed::Portable},
      {"I1", "bf16", 256, NeonBackend::Packed::Portable},
      {"I2", "bf16", 256, NeonBackend::Packed::Portable},
      {"I3", "bf16", 256, NeonBackend::Packed::Portable},
      {"L4", "fp16", 256, NeonBackend::Packed::Portable},
      {"BF16", "", 256, NeonBackend::Packed::Portable},
      {"F32", "", 256, NeonBackend::Packed::Portable},
  };
  NeonBackend backend(2);
  std::int32_t expected_id = 0;
  for (const KindCase& c : table) {
    const auto m = random_matrix(c.format, c.scale, 3, c.cols, 5);
    const auto handle = backend.prepare(m.stored);
    EXPECT_EQ(handle.id, expected_id++);
    EXPECT_EQ(handle.rows, 3);
    EXPECT_EQ(handle.cols, c.cols);
    const auto& entry = backend.packed_entry(handle.id);
    EXPECT_EQ(entry.kind, c.kind) << c.format << " " << c.scale << " " << c.cols;
    EXPECT_EQ(entry.rows, 3);
    EXPECT_EQ(entry.cols, c.cols);
    if (entry.kind == NeonBackend::Packed::Int4 || entry.kind == NeonBackend::Packed::Int6) {
      EXPECT_EQ(entry.codes, m.stored.codes);  // used in place, not copied
    }
  }
}

// Widened codes are the signed weights: code + lo in 8 bits.
TEST(NeonBackend, WidensFiveSevenAndEightBitCodesToTheirWeights) {
  NeonBackend backend(3);
  for (const auto* format : {"I5", "I7", "I8"}) {
    const auto m = random_matrix(format, "bf16", 130, 384, 9);  // 130 rows: several widening chunks
    const auto& f = vorn::quant::format(format);
    const auto& entry = backend.packed_entry(backend.prepare(m.stored).id);
    ASSERT_EQ(entry.kind, NeonBackend::Packed::Int8);
    ASSERT_EQ(entry.row_bytes, 384);
    ASSERT_EQ(entry.owned_codes.size(), 130U * 384U);
    std::vector<std::uint8_t> codes(384);
    for (std::int64_t r = 0; r < 130; ++r) {
      vorn::quant::unpack_row_lsb(m.stored.codes + r * (384 * f.bits / 8), f.bits, 384,
                                  codes.data());
      for (int c = 0; c < 384; ++c) {
        ASSERT_EQ(entry.owned_codes[static_cast<std::size_t>(r * 384 + c)], codes[c] + f.lo)
            << format;
      }
    }
  }
  // The extremes: I8 code 0 is -128 and 255 is 127; I5 code 31 is 15.
  auto i8 = random_matrix("I8", "bf16", 1, 128, 1);
  i8.codes[0] = 0;
  i8.codes[1] = 255;
  const auto& e8 = backend.packed_entry(backend.prepare(i8.stored).id);
  EXPECT_EQ(e8.owned_codes[0], -128);
  EXPECT_EQ(e8.owned_codes[1], 127);
  auto i5 = random_matrix("I5", "bf16", 1, 128, 1);
  i5.codes[0] = 0x1F;
  EXPECT_EQ(backend.packed_entry(backend.prepare(i5.stored).id).owned_codes[0], 15);
}

TEST(NeonBackend, WideningStopsAtTwoToTheTwentyNinthWeights) {
  // One row past the cap: never read, so a small buffer that claims the size is enough.
  std::vector<std::uint8_t> bytes(16);
  vorn::runtime::StoredMatrix m;
  m.name = "big";
  m.format = "I8";
  m.scale_dtype = "bf16";
  m.rows = 16385;
  m.cols = 32768;
  m.codes = bytes.data();
  m.code_bytes = m.rows * m.cols;
  m.scales = bytes.data();
  m.scale_bytes = m.rows * 256 * 2;
  NeonBackend backend(1);
  EXPECT_EQ(backend.packed_entry(backend.prepare(m).id).kind, NeonBackend::Packed::Portable);
  // Widening the exact limit would need half a gigabyte, so the decision is checked on the shape.
  EXPECT_FALSE(NeonBackend::too_large_to_widen(16384, 32768));  // exactly 2^29 weights
  EXPECT_TRUE(NeonBackend::too_large_to_widen(16385, 32768));
  EXPECT_FALSE(NeonBackend::too_large_to_widen(1, std::int64_t{1} << 29));
  EXPECT_TRUE(NeonBackend::too_large_to_widen(1, (std::int64_t{1} << 29) + 128));
  EXPECT_FALSE(NeonBackend::too_large_to_widen(0, 0));
}

TEST(NeonBackend, DenseLinearIsExactlyThePortableOne) {
  const auto m = random_matrix("BF16", "", 37, 300, 3);
  const auto x = vorn::test::normal_values(4 * 300, 4);
  std::vector<float> results[2];
  for (int which = 0; which < 2; ++which) {
    std::unique_ptr<vorn::runtime::Backend> b;
    if (which == 0)
      b = std::make_unique<PortableBackend>(2);
    else
      b = std::make_unique<NeonBackend>(2);
    const auto w = b->prepare(m.stored);
    const auto in = vorn::test::filled(*b, x);
    const auto out = b->alloc(4 * 37);
    b->linear(at(out), 37, w, at(in), 300, 4);
    results[which] = vorn::test::contents(*b, out, 4 * 37);
  }
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0);
}

TEST(NeonBackend, ZeroColumnsWriteZerosAndZeroRowsWriteNothing) {
  NeonBackend backend(2);
  const auto m = random_matrix("I4", "bf16", 6, 0, 1);
  const auto w = backend.prepare(m.stored);
  EXPECT_EQ(backend.packed_entry(w.id).kind, NeonBackend::Packed::Int4);
  const auto in = backend.alloc(4);
  const auto out = vorn::test::filled(backend, std::vector<float>(12, 3.0F));
  backend.linear(at(out), 6, w, at(in), 0, 2);
  for (float v : vorn::test::contents(backend, out, 12)) EXPECT_EQ(v, 0.0F);

  const auto m2 = random_matrix("I6", "bf16", 6, 128, 1);
  const auto w2 = backend.prepare(m2.stored);
  const auto untouched = vorn::test::filled(backend, std::vector<float>(6, 3.0F));
  backend.linear(at(untouched), 6, w2, at(in), 128, 0);
  for (float v : vorn::test::contents(backend, untouched, 6)) EXPECT_EQ(v, 3.0F);
}

// A row's value does not depend on the tile it falls in or on the number of threads.
TEST(NeonBackend, RowsAreTheSameWhateverTheTileAndTheCrew) {
  for (const auto* format : {"I4", "I6", "I8"}) {
    auto eight = random_matrix(format, "bf16", 8, 256, 11);
    auto five = random_matrix(format, "bf16", 8, 256, 11);  // the first five rows of `eight`
    five.stored.rows = 5;
    five.stored.code_bytes = five.stored.code_bytes / 8 * 5;
    five.stored.scale_bytes = five.stored.scale_bytes / 8 * 5;
    const auto x = vorn::test::normal_values(3 * 256, 12);
    std::vector<float> outs[3];
    int i = 0;
    for (auto [m, threads] : {std::pair{&eight, 1}, std::pair{&five, 1}, std::pair{&five, 4}}) {
      NeonBackend b(threads);
      const auto w = b.prepare(m->stored);
      const auto in = vorn::test::filled(b, x);
      const auto out = b.alloc(3 * 8);
      b.linear(at(out), 8, w, at(in), 256, 3);
      outs[i++] = vorn::test::contents(b, out, 3 * 8);
    }
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < 5; ++r) {
        EXPECT_EQ(outs[0][t * 8 + r], outs[1][t * 8 + r]) << format;
        EXPECT_EQ(outs[1][t * 8 + r], outs[2][t * 8 + r]) << format;
      }
    }
  }
}

// Products over one input in one operation: each exactly as its own product gives it, whether
// the input is quantized once for all (same code layout), once per product (other layouts) or
// not at all (a bfloat16 matrix among them).
TEST(NeonBackend, ProductsOverOneInputAreEachTheirOwnProduct) {
  struct Mix {
    std::vector<const char*> formats;
    std::vector<std::int64_t> rows;
  };
  const Mix mixes[] = {{{"I4", "I4", "I4"}, {21, 6, 13}},
                       {{"I6", "I6"}, {9, 0}},
                       {{"I8", "I5"}, {5, 11}},
                       {{"I4", "I6", "I8"}, {7, 7, 7}},
                       {{"I4", "BF16"}, {8, 3}},
                       // Enough weight bytes that the crew's workers take pieces of them,
                       // cut across the matrices' borders.
                       {{"I4", "I4", "I4"}, {640, 180, 222}}};
  std::uint32_t seed = 40;
  for (const Mix& mix : mixes) {
    std::vector<vorn::test::MatrixBytes> ms;
    for (std::size_t i = 0; i < mix.formats.size(); ++i) {
      const std::string format = mix.formats[i];
      ms.push_back(random_matrix(format, format[0] == 'I' ? "bf16" : "", mix.rows[i], 256, seed++));
    }
    for (const std::int32_t count : {1, 3}) {
      const auto x = vorn::test::normal_values(count * 260, seed++);
      for (const std::int32_t threads : {1, 4}) {
        NeonBackend b(threads);
        const auto in = vorn::test::filled(b, x);
        std::vector<vorn::runtime::Product> products;
        std::vector<vorn::runtime::Buffer> alone;
        for (const auto& m : ms) {
          const auto w = b.prepare(m.stored);
          const std::int64_t size = count * (m.stored.rows + 2);
          products.push_back({at(b.alloc(size)), m.stored.rows + 2, w});
          alone.push_back(b.alloc(size));
          b.linear(at(alone.back()), m.stored.rows + 2, w, at(in), 260, count);
        }
        b.linears(products, at(in), 260, count);
        for (std::size_t i = 0; i < ms.size(); ++i) {
          const std::int64_t size = count * (ms[i].stored.rows + 2);
          const auto got = vorn::test::contents(b, products[i].out.buffer, size);
          const auto want = vorn::test::contents(b, alone[i], size);
          EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
              << mix.formats[i] << " product " << i << " count " << count << " threads " << threads;
        }
      }
    }
  }
}

TEST(NeonBackend, LargeProductsAreTheSameOnOneThreadAndOnMany) {
  const auto m = random_matrix("I4", "bf16", 1000, 1024, 21);
  const auto x = vorn::test::normal_values(7 * 1024, 22);
  std::vector<float> outs[2];
  for (int i = 0; i < 2; ++i) {
    NeonBackend b(i == 0 ? 1 : 5);
    const auto w = b.prepare(m.stored);
    const auto in = vorn::test::filled(b, x);
    const auto out = b.alloc(7 * 1000);
    b.linear(at(out), 1000, w, at(in), 1024, 7);
    outs[i] = vorn::test::contents(b, out, 7 * 1000);
  }
  EXPECT_EQ(std::memcmp(outs[0].data(), outs[1].data(), outs[0].size() * 4), 0);
}

// A decoding step's one or two rows are quantized inside the product's crew run, and the crew
// cuts its pieces unevenly (down to empty ones for few wide rows; runs that end in short pieces
// fetched ahead across their ends for many rows): every crew size gives the one-thread bits, a
// non-finite row stays NaN, and linear_add is exactly the residual plus the product.
TEST(NeonBackend, DecodingRowsGiveTheSameBitsOnEveryCrew) {
  struct Shape {
    const char* format;
    std::int64_t rows, cols;
  };
  const Shape shapes[] = {{"I4", 1000, 1024}, {"I4", 96, 16384},  {"I6", 300, 512},
                          {"I8", 260, 1024},  {"I4", 4102, 1024}, {"I8", 2050, 1024}};
  std::uint32_t seed = 60;
  for (const Shape& shape : shapes) {
    const auto m = random_matrix(shape.format, "bf16", shape.rows, shape.cols, seed);
    const bool int4 = std::string(shape.format) == "I4";
    // The int4 matrix laid out in lane tiles in place, as a weight set holds it.
    const auto laid = int4 ? vorn::test::in_lanes(
                                 random_matrix(shape.format, "bf16", shape.rows, shape.cols, seed))
                           : random_matrix(shape.format, "bf16", 1, 128, seed);
    ++seed;
    for (const std::int32_t count : {1, 2}) {
      auto x = vorn::test::normal_values(count * shape.cols, seed++);
      if (count == 2) x[static_cast<std::size_t>(shape.cols + 5)] = std::nanf("");
      const auto residual = vorn::test::normal_values(count * shape.rows, seed++);
      std::vector<float> first;
      // Int4 rows read from their lane tiles too, the input made once for the ranks that start
      // late, crews that call only some of their ranks, and ranges the ranks size as they take
      // them (of whole lane tiles where the tiles read them): the same bits.
      struct Crewing {
        std::int32_t threads;
        bool lanes;
        std::int32_t width = 0;  // 0: every rank called
        bool shared = false;
        bool ranged = false;
      };
      for (const auto& [threads, lanes, width, shared, ranged] :
           {Crewing{1, false}, Crewing{3, false}, Crewing{8, false}, Crewing{1, true},
            Crewing{3, true}, Crewing{8, true}, Crewing{3, false, 0, true},
            Crewing{8, true, 0, true}, Crewing{8, false, 6}, Crewing{8, true, 5},
            Crewing{3, true, 0, false, true}, Crewing{8, false, 0, false, true},
            Crewing{8, true, 5, true, true}}) {
        if (lanes && !int4) continue;
        NeonBackend b(threads);
        b.set_shared_inputs(shared);
        b.set_ranged(ranged);
        if (width > 0) vorn::runtime::testing::narrow(b.team(), width);
        const auto w = b.prepare(lanes ? laid.stored : m.stored);
        EXPECT_EQ(b.packed_entry(w.id).lane_codes == nullptr, !lanes);
        ASSERT_NE(b.packed_entry(w.id).kind, NeonBackend::Packed::Portable);
        const auto in = vorn::test::filled(b, x);
        const auto out = b.alloc(count * shape.rows);
        b.linear(at(out), shape.rows, w, at(in), shape.cols, count);
        const auto y = vorn::test::contents(b, out, count * shape.rows);
        if (first.empty()) first = y;
        EXPECT_EQ(std::memcmp(y.data(), first.data(), y.size() * sizeof(float)), 0)
            << shape.format << " " << shape.cols << " count " << count << " threads " << threads
            << " (" << width << " called)" << (lanes ? " lanes" : "") << (shared ? " shared" : "")
            << (ranged ? " ranged" : "");
        for (std::int64_t r = 0; r < shape.rows; ++r) {
          EXPECT_EQ(std::isnan(y[static_cast<std::size_t>((count - 1) * shape.rows + r)]),
                    count == 2);
        }

        const auto sum = vorn::test::filled(b, residual);
        const auto made = b.alloc(count * shape.rows);
        b.linear_add(at(sum), at(made), shape.rows, w, at(in), shape.cols, count);
        const auto got = vorn::test::contents(b, sum, count * shape.rows);
        for (std::size_t i = 0; i < got.size(); ++i) {
          const float want = residual[i] + first[i];
          ASSERT_EQ(std::memcmp(&got[i], &want, sizeof want), 0)
              << shape.format << " count " << count << " threads " << threads << " at " << i;
        }
        const auto product = vorn::test::contents(b, made, count * shape.rows);
        EXPECT_EQ(std::memcmp(product.data(), first.data(), product.size() * sizeof(float)), 0);
      }
    }
  }
}

// A decoding step's input may share memory with the product's output or its residual: the
// input is still read as it was when the call began, on every crew (a rank must not quantize it
// after another one has written outputs over it).
TEST(NeonBackend, DecodingRowsOverTheirOwnOutputsGiveTheSameBits) {
  const std::int64_t n = 1024;
  const auto m = random_matrix("I4", "bf16", n, n, 70);
  const auto x = vorn::test::normal_values(n, 71);
  const auto residual = vorn::test::normal_values(n, 72);
  for (const std::int32_t threads : {1, 4, 8}) {
    NeonBackend b(threads);
    const auto w = b.prepare(m.stored);
    const auto in = vorn::test::filled(b, x);
    const auto out = b.alloc(n);
    b.linear(at(out), n, w, at(in), n, 1);
    const auto want = vorn::test::contents(b, out, n);

    const auto shared = vorn::test::filled(b, x);
    b.linear(at(shared), n, w, at(shared), n, 1);  // the output over its input
    const auto got = vorn::test::contents(b, shared, n);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << threads;

    const auto sum = vorn::test::filled(b, x);  // the residual over the input
    const auto made = b.alloc(n);
    b.linear_add(at(sum), at(made), n, w, at(sum), n, 1);
    const auto added = vorn::test::contents(b, sum, n);
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at_i = static_cast<std::size_t>(i);
      const float expected = x[at_i] + want[at_i];
      ASSERT_EQ(std::memcmp(&added[at_i], &expected, sizeof expected), 0) << threads << " " << i;
    }
  }
}

// An int4 decoding step (its own kernels on x86) gives the bits of the same row in a prompt,
// step after step.
TEST(NeonBackend, Int4DecodingStepGivesThePromptsBits) {
  const std::int64_t rows = 37, cols = 256;
  const auto m = random_matrix("I4", "bf16", rows, cols, 71);
  const auto x = vorn::test::normal_values(3 * cols, 72);
  NeonBackend b(3);
  const auto w = b.prepare(m.stored);
  const auto in = vorn::test::filled(b, x);
  const auto out = b.alloc(3 * rows);
  b.linear(at(out), rows, w, at(in), cols, 3);
  const auto prompt = vorn::test::contents(b, out, 3 * rows);

  const auto one = b.alloc(rows);
  b.linear(at(one), rows, w, at(in), cols, 1);
  const auto step = vorn::test::contents(b, one, rows);
  EXPECT_EQ(std::memcmp(step.data(), prompt.data(), step.size() * sizeof(float)), 0);
  b.linear(at(one), rows, w, at(in), cols, 1);
  const auto again = vorn::test::contents(b, one, rows);
  EXPECT_EQ(std::memcmp(again.data(), prompt.data(), again.size() * sizeof(float)), 0);
}

// Ranks fetch ahead the product that followed this one last time: products in a repeating
// order, then in another, on every read-ahead size, give the one-thread bits each time
// (bfloat16 matrices go the portable backend's way).
TEST(NeonBackend, ProductsInAChangingOrderGiveTheOneThreadBits) {
  const std::int64_t cols = 1024;
  struct Mat {
    const char* format;
    std::int64_t rows;
  };
  const Mat mats[] = {{"I4", 1000},  {"I4", 640},   {"I4", 384},
                      {"BF16", 700}, {"BF16", 300}, {"BF16", 260}};
  std::vector<vorn::test::MatrixBytes> ms;
  std::uint32_t seed = 90;
  for (const Mat& m : mats) {
    ms.push_back(random_matrix(m.format, m.format[0] == 'I' ? "bf16" : "", m.rows, cols, seed++));
  }
  const auto x = vorn::test::normal_values(cols, seed++);
  const auto residual = vorn::test::normal_values(1000, seed++);
  // Calls: 0 linear of I4 0, 1 linears of I4 1 and 2, 2 linear_add of BF16 3, 3 linears of
  // BF16 4 and 5. Each call's outputs, one after the other.
  const auto call = [&](NeonBackend& b, const std::vector<vorn::runtime::Matrix>& w,
                        vorn::runtime::View in, int which) {
    std::vector<float> got;
    const auto take = [&](const vorn::runtime::Buffer& out, std::int64_t n) {
      const auto y = vorn::test::contents(b, out, n);
      got.insert(got.end(), y.begin(), y.end());
    };
    if (which == 0 || which == 2) {
      const std::size_t i = which == 0 ? 0 : 3;
      const auto out = b.alloc(ms[i].stored.rows);
      if (which == 0) {
        b.linear(at(out), ms[i].stored.rows, w[i], in, cols, 1);
      } else {
        const auto sum = vorn::test::filled(
            b, std::vector<float>(residual.begin(), residual.begin() + ms[i].stored.rows));
        b.linear_add(at(sum), at(out), ms[i].stored.rows, w[i], in, cols, 1);
        take(sum, ms[i].stored.rows);
      }
      take(out, ms[i].stored.rows);
      return got;
    }
    const std::size_t i = which == 1 ? 1 : 4;
    const vorn::runtime::Product products[] = {
        {at(b.alloc(ms[i].stored.rows)), ms[i].stored.rows, w[i]},
        {at(b.alloc(ms[i + 1].stored.rows)), ms[i + 1].stored.rows, w[i + 1]}};
    b.linears(products, in, cols, 1);
    take(products[0].out.buffer, ms[i].stored.rows);
    take(products[1].out.buffer, ms[i + 1].stored.rows);
    return got;
  };
  std::vector<std::vector<float>> want;
  {
    NeonBackend one(1);
    std::vector<vorn::runtime::Matrix> w;
    for (const auto& m : ms) w.push_back(one.prepare(m.stored));
    const auto in = vorn::test::filled(one, x);
    for (int which = 0; which < 4; ++which) want.push_back(call(one, w, at(in), which));
  }
  const int orders[][12] = {{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3},
                            {0, 1, 2, 3, 0, 1, 2, 3, 3, 2, 1, 0},
                            {2, 0, 2, 1, 3, 3, 1, 0, 2, 0, 2, 1}};
  for (const std::int64_t ahead : {std::int64_t{0}, std::int64_t{4096}, std::int64_t{1} << 20}) {
    for (const auto& order : orders) {
      NeonBackend b(5);
      b.set_read_ahead(ahead);
      std::vector<vorn::runtime::Matrix> w;
      for (const auto& m : ms) w.push_back(b.prepare(m.stored));
      const auto in = vorn::test::filled(b, x);
      for (int step = 0; step < 12; ++step) {
        const int which = order[step];
        const auto got = call(b, w, at(in), which);
        const auto& expected = want[static_cast<std::size_t>(which)];
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
            << "read ahead " << ahead << ", call " << which << " at step " << step;
      }
    }
  }
}

// A NaN or an infinity of either sign has no int8 form: its whole input row gives NaN, on every
// packed kind, and the finite rows around it are untouched.
TEST(NeonBackend, NonFiniteInputRowsGiveNaNRows) {
  const float bad[] = {std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::infinity()};
  for (const auto* format : {"I4", "I6", "I8"}) {
    NeonBackend b(2);
    const auto m = random_matrix(format, "bf16", 9, 256, 2);
    const auto w = b.prepare(m.stored);
    ASSERT_NE(b.packed_entry(w.id).kind, NeonBackend::Packed::Portable) << format;
    // Rows 1, 3 and 5 each hold one non-finite value (columns 17, 117, 217); 0, 2, 4, 6 are finite.
    auto x = vorn::test::normal_values(7 * 256, 3);
    for (int i = 0; i < 3; ++i)
      x[static_cast<std::size_t>((2 * i + 1) * 256 + 17 + 100 * i)] = bad[i];
    const auto in = vorn::test::filled(b, x);
    const auto out = b.alloc(7 * 9);
    b.linear(at(out), 9, w, at(in), 256, 7);
    const auto y = vorn::test::contents(b, out, 7 * 9);
    for (int t = 0; t < 7; ++t) {
      for (int r = 0; r < 9; ++r) {
        const float v = y[static_cast<std::size_t>(t * 9 + r)];
        if (t % 2 == 1) {
          EXPECT_TRUE(std::isnan(v)) << format << " row " << t << " output " << r;
        } else {
          EXPECT_TRUE(std::isfinite(v)) << format << " row " << t << " output " << r;
        }
      }
    }
  }
}

template <typename Error, typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(NeonBackend, UnknownMatrixAndBadViewsFail) {
  NeonBackend b(1);
  const auto m = random_matrix("I4", "bf16", 4, 128, 2);
  const auto w = b.prepare(m.stored);
  const auto buf = b.alloc(128);
  EXPECT_THROW(b.linear(at(buf), 4, vorn::runtime::Matrix{5, 4, 128}, at(buf), 128, 1),
               std::out_of_range);
  EXPECT_EQ(message_of<std::out_of_range>([&] { b.linear(at(buf, 129), 4, w, at(buf), 128, 1); }),
            "cpu-portable: view outside its buffer");
  EXPECT_EQ(message_of<std::out_of_range>([&] { b.linear(at(buf), 4, w, at(buf, -1), 128, 1); }),
            "cpu-portable: view outside its buffer");
  // The start is inside, but 128 inputs from offset 1 are not.
  EXPECT_EQ(message_of<std::out_of_range>([&] { b.linear(at(buf), 4, w, at(buf, 1), 128, 1); }),
            "cpu-portable: view runs past its buffer");
  // linear_add checks its residual as it checks its output, before anything is written.
  const auto residual = vorn::test::filled(b, std::vector<float>(4, 2.0F));
  EXPECT_THROW(
      b.linear_add(at(residual), at(buf), 4, vorn::runtime::Matrix{5, 4, 128}, at(buf), 128, 1),
      std::out_of_range);
  EXPECT_EQ(message_of<std::out_of_range>(
                [&] { b.linear_add(at(residual, 1), at(buf), 4, w, at(buf), 128, 1); }),
            "cpu-portable: view runs past its buffer");
  for (float v : vorn::test::contents(b, residual, 4)) EXPECT_EQ(v, 2.0F);
  auto unknown = random_matrix("I4", "bf16", 1, 128, 1);
  unknown.stored.format = "I9";
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.prepare(unknown.stored); }),
            "unknown weight format I9");
}

// MXFP4 has no row decoder, so the portable backend refuses it when it is prepared, and NEON,
// which prepares through the portable backend first, refuses it the same way before choosing
// an entry (its name does not start with "I", so it would not be packed anyway).
TEST(NeonBackend, Mxfp4IsRefusedAsThePortableBackendRefusesIt) {
  std::vector<std::uint8_t> codes(64 * 64, 0), scales(64 * 4, 0);
  vorn::runtime::StoredMatrix fp4;
  fp4.name = "experts";
  fp4.format = "MXFP4";
  fp4.scale_dtype = "ue8m0";
  fp4.rows = 64;
  fp4.cols = 128;
  fp4.codes = codes.data();
  fp4.code_bytes = static_cast<std::int64_t>(codes.size());
  fp4.scales = scales.data();
  fp4.scale_bytes = static_cast<std::int64_t>(scales.size());
  NeonBackend b(1);
  EXPECT_EQ(message_of<std::invalid_argument>([&] { b.prepare(fp4); }),
            "cpu-portable: matrix experts: format MXFP4 cannot be decoded by row");
  // No entry was left behind: the next matrix takes id 0.
  const auto m = random_matrix("I4", "bf16", 2, 128, 1);
  EXPECT_EQ(b.prepare(m.stored).id, 0);
  EXPECT_THROW(b.packed_entry(1), std::out_of_range);
}

// A packed product over more groups of four rows than a crew run counts in its units (a head
// of 262144 rows) with ranges asked for: the pieces the crew streams instead, the same bits.
TEST(NeonBackend, RangedProductLongerThanACrewRunGivesTheSameBits) {
  const std::int64_t rows = 4 * vorn::runtime::kMostPieces + 8, cols = 128;
  const auto m = random_matrix("I4", "bf16", rows, cols, 140);
  const auto x = vorn::test::normal_values(cols, 141);
  std::vector<float> first;
  for (const bool ranged : {false, true}) {
    NeonBackend b(3);
    b.set_ranged(ranged);
    const auto w = b.prepare(m.stored);
    ASSERT_EQ(b.packed_entry(w.id).kind, NeonBackend::Packed::Int4);
    const auto in = vorn::test::filled(b, x);
    const auto out = b.alloc(rows);
    b.linear(at(out), rows, w, at(in), cols, 1);
    const auto y = vorn::test::contents(b, out, rows);
    if (first.empty()) first = y;
    EXPECT_EQ(std::memcmp(y.data(), first.data(), y.size() * sizeof(float)), 0)
        << (ranged ? "ranged" : "streamed");
  }
}

// Packed products of awkward sizes (a single row, rows not in whole groups of four, more rows than
// a crew run counts) on crews of 1, 2, 3, 5 and 8 ranks with every integer form this processor
// has, in equal pieces and in runs that end in short ones (whose ranks look for more work from
// the rank after their own, and whose ranks ask for their input's lines first), in equal pieces
// a whole number per rank and in ranges the ranks size as they take them (both with the input
// made once for the ranks that start late), for one to three input rows, alone and two at once,
// three times over: the bits of one rank with the Arm tiles.
TEST(NeonBackend, PackedProductsOfAwkwardSizesGiveTheSameBitsOnEveryFormAndCrew) {
  namespace neon = vorn::backends::cpu::neon;
  const neon::IntegerForm before = neon::active_form();
  struct Shape {
    const char* format;
    std::int64_t rows, cols;
  };
  const Shape shapes[] = {{"I4", 1, 1024},    {"I4", 3, 512},     {"I4", 5, 1024},
                          {"I4", 17, 2048},   {"I4", 4097, 1024}, {"I4", 2051, 3072},
                          {"I8", 1027, 1024}, {"I6", 515, 512},   {"I4", 33, 16384},
                          {"I4", 6000, 256}};
  std::uint32_t seed = 90;
  int turn = 0;  // shape, input rows and form, for the sanitizer builds' share
  for (const Shape& shape : shapes) {
    const std::int64_t rows2 = shape.rows / 2 + 1;
    const auto m = random_matrix(shape.format, "bf16", shape.rows, shape.cols, seed++);
    const auto m2 = random_matrix(shape.format, "bf16", rows2, shape.cols, seed++);
    for (const std::int32_t count : {1, 2, 3}) {
      const auto x = vorn::test::normal_values(count * shape.cols, seed++);
      std::vector<float> want;
      for (const auto form :
           {neon::IntegerForm::Neon, neon::IntegerForm::Avx2, neon::IntegerForm::Vnni}) {
        if (!neon::form_available(form)) continue;
        neon::force_form(form);
        ++turn;
        const std::int32_t crews[] = {1, 2, 3, 5, 8};
        for (int crew_at = 0; crew_at < 5; ++crew_at) {
          const std::int32_t threads = crews[crew_at];
          for (const int cut : {0, 1, 2, 3}) {
            // Ranges on an uneven crew and a full one: a crew of one runs every product alone.
            if (cut == 3 && threads != 3 && threads != 8) continue;
            // Under the sanitizers: the first (the one rank the others must equal) and one cut
            // in three per crew, turning with the shape, the input rows and the form.
            if (kSanitized && !want.empty() && (turn + crew_at + cut) % 3 != 0) continue;
            const bool even = cut != 1;
            NeonBackend b(threads);
            b.set_even_pieces(even);
            b.set_whole_runs(cut == 2);
            b.set_ranged(cut == 3);
            b.team().set_spread_takers(!even);
            b.set_fetch_inputs(!even);
            b.set_shared_inputs(cut >= 2);
            const auto w = b.prepare(m.stored);
            const auto w2 = b.prepare(m2.stored);
            const auto in = vorn::test::filled(b, x);
            const auto out = b.alloc(count * shape.rows);
            const auto out2 = b.alloc(count * rows2);
            const vorn::runtime::Product products[] = {{at(out), shape.rows, w},
                                                       {at(out2), rows2, w2}};
            std::vector<float> got;
            for (int round = 0; round < (kSanitized ? 2 : 3); ++round) {
              b.linears(products, at(in), shape.cols, count);
              for (const auto& [buffer, n] : {std::pair{out, shape.rows}, std::pair{out2, rows2}}) {
                const auto part = vorn::test::contents(b, buffer, count * n);
                got.insert(got.end(), part.begin(), part.end());
              }
              b.linear(at(out), shape.rows, w, at(in), shape.cols, count);
              const auto alone = vorn::test::contents(b, out, count * shape.rows);
              got.insert(got.end(), alone.begin(), alone.end());
            }
            if (want.empty()) want = got;
            ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
                << shape.format << " " << shape.rows << "x" << shape.cols << ", " << count
                << " rows, " << neon::form_name(form) << ", " << threads << " threads"
                << (cut == 1   ? ", short pieces"
                    : cut == 2 ? ", whole runs, shared inputs"
                    : cut == 3 ? ", ranged, shared inputs"
                               : "");
          }
        }
      }
    }
  }
  neon::force_form(before);
}

// With whole runs, a decoding step's product over a model's shapes is cut into a whole number of
// pieces per rank: no rank's run is a piece longer than the others', which one rank would stream
// alone after they have finished. Counted by the crew's own record of the pieces each rank ran.
TEST(NeonBackend, WholeRunsCutEveryProductIntoAWholeNumberOfPiecesPerRank) {
  const struct {
    std::int64_t rows, cols;
  } shapes[] = {{6144, 1024}, {4096, 1024}, {1024, 2048}, {1024, 3072}, {4100, 1024}};
  std::uint32_t seed = 300;
  // A crew that calls six of its eight ranks: whole runs for those six.
  for (const auto& [ranks, threads] : {std::pair{3, 3}, std::pair{8, 8}, std::pair{8, 6}}) {
    NeonBackend b(ranks);
    if (threads < ranks) vorn::runtime::testing::narrow(b.team(), threads);
    b.set_whole_runs(true);
    b.team().trace_streams(true);
    for (const auto& shape : shapes) {
      const auto m = random_matrix("I4", "bf16", shape.rows, shape.cols, seed++);
      const auto w = b.prepare(m.stored);
      const auto in = vorn::test::filled(b, vorn::test::normal_values(shape.cols, seed++));
      const auto out = b.alloc(shape.rows);
      b.linear(at(out), shape.rows, w, at(in), shape.cols, 1);
      std::int64_t pieces = 0;
      for (const auto& span : b.team().streams_trace()) pieces += span.pieces;
      EXPECT_GT(pieces, threads) << shape.rows << "x" << shape.cols;
      EXPECT_EQ(pieces % threads, 0) << shape.rows << "x" << shape.cols << " on " << threads
                                     << " ranks: " << pieces << " pieces";
    }
  }
}

// A decoding step's product cut into more pieces a rank (set_pieces_per_rank) on eight ranks:
// counts worked out by hand from each shape's bytes a group of four rows (codes and bf16 scales),
// the piece at most 1/n of a rank's share and at least 32 KiB. Counted by the crew's own record.
TEST(NeonBackend, PiecesPerRankCutEachRanksShareIntoThatManyWhereTheLeastPieceAllows) {
  const struct {
    std::int64_t rows, cols;
    std::int32_t per_rank;
    std::int64_t pieces;
  } cases[] = {
      // 2112 bytes a group, 1536 groups: 96 a piece, then 48.
      {6144, 1024, 2, 16},
      {6144, 1024, 4, 32},
      // 4224 bytes a group, 256 groups: 16, then 8 (the least, 32 KiB, is 8 groups).
      {1024, 2048, 2, 16},
      {1024, 2048, 4, 32},
      // 6336 bytes a group, 256 groups: 16, 8, then 4 raised to the least, 6 groups: 43 pieces.
      {1024, 3072, 2, 16},
      {1024, 3072, 4, 32},
      {1024, 3072, 8, 43},
  };
  std::uint32_t seed = 320;
  for (const auto& c : cases) {
    NeonBackend b(8);
    b.set_pieces_per_rank(c.per_rank);
    b.team().trace_streams(true);
    const auto m = random_matrix("I4", "bf16", c.rows, c.cols, seed++);
    const auto w = b.prepare(m.stored);
    const auto in = vorn::test::filled(b, vorn::test::normal_values(c.cols, seed++));
    const auto out = b.alloc(c.rows);
    b.linear(at(out), c.rows, w, at(in), c.cols, 1);
    std::int64_t pieces = 0;
    for (const auto& span : b.team().streams_trace()) pieces += span.pieces;
    EXPECT_EQ(pieces, c.pieces) << c.rows << "x" << c.cols << ", " << c.per_rank << " a rank";
  }
}

}  // namespace

// A crew that comes to call fewer of its ranks (others hold some of its CPUs) fetches ahead what
// a crew narrowed from the start fetches: the starts of the runs its ranks take next, cut over
// them alone, nothing on the ranks past its width; and both differ from the plan for all ranks.
TEST(NeonBackend, ReadAheadFollowsTheRanksTheCrewCalls) {
  constexpr std::int64_t kCols = 1024;
  const auto first = random_matrix("I4", "bf16", 256, kCols, 33);
  const auto next = random_matrix("I4", "bf16", 4000, kCols, 34);
  // Steps of the two products, the crew narrowed to `width` before step `narrowed_at`.
  const auto plan = [&](NeonBackend& b, int steps, int narrowed_at, std::int32_t width) {
    const auto a = b.prepare(first.stored), c = b.prepare(next.stored);
    const auto x = b.alloc(kCols), out_a = b.alloc(256), out_c = b.alloc(4000);
    for (int step = 0; step < steps; ++step) {
      if (step == narrowed_at) vorn::runtime::testing::narrow(b.team(), width);
      b.linear(at(out_a), 256, a, at(x), kCols, 1);
      b.linear(at(out_c), 4000, c, at(x), kCols, 1);
    }
    b.linear(at(out_a), 256, a, at(x), kCols, 1);
    return b.planned_ahead();
  };
  NeonBackend all(4), narrowed(4), fresh(4);
  const auto wide = plan(all, 2, -1, 4);
  const auto after = plan(narrowed, 3, 2, 3);
  const auto want = plan(fresh, 2, 0, 3);
  ASSERT_EQ(after.size(), 4U);
  ASSERT_EQ(want.size(), 4U);
  for (std::size_t r = 0; r < 4; ++r) {
    ASSERT_EQ(after[r].size(), want[r].size()) << "rank " << r;
    for (std::size_t i = 0; i < want[r].size(); ++i) {
      EXPECT_EQ(after[r][i].begin, want[r][i].begin) << "rank " << r << ", range " << i;
      EXPECT_EQ(after[r][i].bytes, want[r][i].bytes) << "rank " << r << ", range " << i;
    }
  }
  for (const auto& range : want[3]) EXPECT_EQ(range.bytes, 0);
  // The case moves something: the plan for three ranks is not the one for four.
  bool differs = false;
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_FALSE(want[r].empty()) << "rank " << r;
    ASSERT_FALSE(wide[r].empty()) << "rank " << r;
    EXPECT_GT(want[r][0].bytes, 0) << "rank " << r;
    differs = differs || want[r][0].begin != wide[r][0].begin;
  }
  EXPECT_TRUE(differs);
}

// A product hands the crew the starts of the one that followed it last time, worked out once:
// when the one after moves its starts (two input rows cut it into other pieces than one), the
// product before it hands the moved ones at once, as a backend that only ever saw the new cut.
TEST(NeonBackend, ReadAheadFollowsTheNextProductsMovedStarts) {
  constexpr std::int64_t kCols = 1024;
  const auto first = random_matrix("I4", "bf16", 256, kCols, 31);
  const auto next = random_matrix("I4", "bf16", 4000, kCols, 32);
  const auto plan_after_steps = [&](NeonBackend& b, std::initializer_list<std::int32_t> counts) {
    const auto a = b.prepare(first.stored), c = b.prepare(next.stored);
    const auto x = b.alloc(2 * kCols), out_a = b.alloc(2 * 256), out_c = b.alloc(2 * 4000);
    std::int32_t n = 1;
    for (const std::int32_t count : counts) {
      n = count;
      b.linear(at(out_a), 256, a, at(x), kCols, n);
      b.linear(at(out_c), 4000, c, at(x), kCols, n);
    }
    b.linear(at(out_a), 256, a, at(x), kCols, n);
    return b.planned_ahead();
  };
  NeonBackend one_row(3), moved(3), two_rows(3);
  const auto before = plan_after_steps(one_row, {1, 1});
  const auto after = plan_after_steps(moved, {1, 1, 2});
  const auto fresh = plan_after_steps(two_rows, {2, 2});
  ASSERT_EQ(after.size(), 3U);
  ASSERT_EQ(fresh.size(), 3U);
  for (std::size_t r = 0; r < 3; ++r) {
    ASSERT_EQ(after[r].size(), fresh[r].size()) << "rank " << r;
    for (std::size_t i = 0; i < fresh[r].size(); ++i) {
      EXPECT_EQ(after[r][i].begin, fresh[r][i].begin) << "rank " << r << ", range " << i;
      EXPECT_EQ(after[r][i].bytes, fresh[r][i].bytes) << "rank " << r << ", range " << i;
    }
  }
  // The case moves something: one input row's plan is not two rows'.
  bool differs = false;
  for (std::size_t r = 0; r < 3; ++r) {
    differs = differs || before[r].size() != fresh[r].size();
    for (std::size_t i = 0; !differs && i < fresh[r].size(); ++i) {
      differs = before[r][i].begin != fresh[r][i].begin || before[r][i].bytes != fresh[r][i].bytes;
    }
  }
  EXPECT_TRUE(differs);
}
