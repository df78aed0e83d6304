// The Metal backend and its emulated device: command buffers, the first failure, handlers that
// run late, the commit schedule, the host-write paths, checks that throw before encoding, and
// the weight quantization of dense matrices.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/metal/gemm.hpp"
#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/test_access.hpp"
#include "engine/backends/metal/platform/device.hpp"
#include "engine/backends/tests/backend_cases.hpp"

using vorn::backends::metal::MetalTestAccess;

namespace {

using vorn::backends::metal::MetalBackend;
using vorn::runtime::at;
using vorn::runtime::Buffer;
namespace platform = vorn::metal::platform;

// Environment switches set for one backend's construction.
class Env {
 public:
  Env(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      setenv(name, value, 1);
    }
  }
  ~Env() {
    for (const char* name : names_) unsetenv(name);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::vector<const char*> names_;
};

std::unique_ptr<MetalBackend> make() {
  return std::make_unique<MetalBackend>(VORN_METAL_EXECUTOR_DIR, VORN_METAL_MATVEC_DIR);
}

std::vector<float> read_all(MetalBackend& b, Buffer buffer, std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(count));
  b.read(at(buffer), v.data(), count);
  return v;
}

TEST(MetalBackend, CommitsAfterGrowingBatchesOfDispatches) {
  auto b = make();
  auto log = std::make_shared<platform::Log>();
  MetalTestAccess(*b).gpu().set_log(log);
  const Buffer x = b->alloc(4);
  for (int i = 0; i < 600; ++i) b->scale(at(x), 4, 1.0F);
  std::vector<int> commits;
  int dispatches = 0;
  for (const std::string& line : log->lines) {
    if (line.rfind("dispatch", 0) == 0) ++dispatches;
    if (line.rfind("commit", 0) == 0) commits.push_back(dispatches);
  }
  EXPECT_EQ(commits, (std::vector<int>{8, 24, 56, 120, 248, 504}));
  float v = 0;
  b->read(at(x), &v, 1);
  EXPECT_EQ(MetalTestAccess(*b).counters().commits, 7);
  EXPECT_EQ(MetalTestAccess(*b).counters().dispatches, 600);
}

// A failed command buffer that is not the last one committed still fails the next wait, and
// every wait after it until new work is committed.
TEST(MetalBackend, AnEarlierFailedCommandBufferFailsTheRead) {
  const Env env{{"VORN_GPU_EMULATOR", "fail=1"}};
  auto b = make();
  const Buffer x = b->alloc(16);
  const std::vector<float> ones(16, 1.0F);
  b->write(at(x), ones.data(), 16);
  for (int i = 0; i < 20; ++i) b->scale(at(x), 16, 2.0F);  // buffers 1 (fails), 2 and 3
  float v = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      b->read(at(x), &v, 1);
      FAIL() << "the failed command buffer was not reported";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("metal: command buffer failed: ", 0), 0U) << e.what();
    }
  }
  b->scale(at(x), 16, 0.5F);
  EXPECT_NO_THROW(b->read(at(x), &v, 1));
}

// Completed handlers that run long after the waiter woke still find their state: the
// backend's end waits for them (run under the address and thread sanitizers).
TEST(MetalBackend, LateHandlersOutliveNothing) {
  const Env env{{"VORN_GPU_EMULATOR", "late-handlers"},
                {"VORN_METAL_STATS", ""},
                {"VORN_METAL_PROFILE", ""}};
  testing::internal::CaptureStderr();
  {
    auto b = make();
    const Buffer x = b->alloc(8);
    for (int i = 0; i < 3; ++i) b->scale(at(x), 8, 2.0F);
    float v = 0;
    b->read(at(x), &v, 1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("3 dispatches, 3 command buffers, 1 waits"), std::string::npos) << err;
  EXPECT_NE(err.find("metal profile:"), std::string::npos) << err;
  EXPECT_NE(err.find("100.0%"), std::string::npos) << err;
}

// A kernel reaching outside its buffer fails its command buffer instead of touching memory:
// row ids come from a GPU buffer, so the host cannot check them.
TEST(MetalBackend, AnOutOfBoundsKernelAccessFailsTheCommandBuffer) {
  auto b = make();
  const auto m = vorn::test::random_matrix("BF16", "", 4, 128, 3);
  const auto table = b->prepare_rows(m.stored);
  // Only ids that reach outside: the kernel's 32-bit index arithmetic wraps a NaN or a huge id
  // (converted to 0x80000000 or 0x7fffffff rows) back into the table, as it would on a GPU.
  for (const float row : {1000.0F, -5.0F, 4.0F}) {
    const Buffer ids = b->alloc(1);
    b->write(at(ids), &row, 1);
    const Buffer out = b->alloc(128);
    b->gather_at(at(out), 128, table, at(ids), 1, 1.0F);
    std::vector<float> v(128);
    try {
      b->read(at(out), v.data(), 128);
      ADD_FAILURE() << "an access outside the table succeeded for row " << row;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("ex_gather_rows: access out of bounds"),
                std::string::npos)
          << e.what();
    }
    b->scale(at(out), 1, 1.0F);  // new work clears the failure
    EXPECT_NO_THROW(b->read(at(out), v.data(), 1));
  }
}

TEST(MetalBackend, HostWritesAreDirectWhenIdleAndOrderedOtherwise) {
  auto b = make();
  auto log = std::make_shared<platform::Log>();
  MetalTestAccess(*b).gpu().set_log(log);
  const Buffer x = b->alloc(4);
  const std::vector<float> first = {1, 2, 3, 4};
  b->write(at(x), first.data(), 4);
  EXPECT_TRUE(log->lines.empty());
  EXPECT_EQ(read_all(*b, x, 4), first);
  b->scale(at(x), 4, 10.0F);
  const std::vector<float> second = {5, 6};
  b->write(at(x, 1), second.data(), 2);  // staged after the scale
  b->scale(at(x), 4, 2.0F);
  EXPECT_EQ(read_all(*b, x, 4), (std::vector<float>{20, 10, 12, 80}));
  EXPECT_EQ(MetalTestAccess(*b).counters().waits, 1);  // the first read had nothing to wait for
  read_all(*b, x, 4);                  // nothing new: no wait
  EXPECT_EQ(MetalTestAccess(*b).counters().waits, 1);
}

// Grids of many threadgroups run spread over threads; every element is still done once.
TEST(MetalBackend, LargeGridsRunWhole) {
  const Env env{{"VORN_GPU_EMULATOR", "shuffle=5"}};
  auto b = make();
  const std::int64_t n = 300000;
  const auto a = vorn::test::normal_values(n, 1);
  const auto c = vorn::test::normal_values(n, 2);
  const Buffer x = vorn::test::filled(*b, a);
  const Buffer y = vorn::test::filled(*b, c);
  b->add(at(x), at(y), n);
  b->scale(at(x), n, 0.5F);
  const auto got = read_all(*b, x, n);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    ASSERT_EQ(got[k], 0.5F * (c[k] + a[k])) << i;
  }
}

TEST(MetalBackend, ViewsAreCheckedBeforeAnythingIsEncoded) {
  auto b = make();
  const Buffer x = b->alloc(10);
  float v[12] = {};
  EXPECT_THROW(b->read(at(x, 5), v, 6), std::out_of_range);
  EXPECT_THROW(b->write(at(x, 11), v, 0), std::out_of_range);
  EXPECT_THROW(b->read(at(Buffer{7}), v, 1), std::out_of_range);
  EXPECT_THROW(b->scale(at(x, 2), 9, 1.0F), std::out_of_range);
  vorn::runtime::AttentionShape shape{2, 1, 48, 0, 4, 1.0F};
  const std::int32_t positions[] = {0};
  try {
    b->attention(at(x), at(x), at(x), at(x), shape, positions, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "metal: attention needs head_dim a multiple of 32, at most 512");
  }
  shape.head_dim = 544;
  EXPECT_THROW(b->attention(at(x), at(x), at(x), at(x), shape, positions, 1), std::invalid_argument);
  shape = {2, 1, 64, 0, 4, 1.0F};
  const std::int32_t far[] = {4};
  try {
    b->attention(at(x), at(x), at(x), at(x), shape, far, 1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "metal: attention span exceeds the cache");
  }
  vorn::spec::Rope rope;
  rope.dim = 64;
  rope.theta = 10000;
  EXPECT_THROW(b->rope(at(x), 1, 1, 32, positions, rope), std::invalid_argument);
  EXPECT_EQ(MetalTestAccess(*b).counters().dispatches, 0);
}

// Weights are quantized per group of 128 to the nearest of 255 levels of peak / 127 (the scale
// rounded to bfloat16); multiplying by unit vectors reads the levels back.
TEST(MetalBackend, DenseWeightsBecomeInt8Levels) {
  auto b = make();
  std::vector<float> w(8 * 128, 0.0F);
  w[0] = 127.0F;
  w[1] = -127.4F;
  w[2] = 50.2F;  // level 50
  w[128 + 5] = 3.0F;  // row 1: scale bf16(3/127)
  vorn::test::MatrixBytes bytes;
  bytes.stored.name = "w";
  bytes.stored.format = "F32";
  bytes.stored.rows = 8;
  bytes.stored.cols = 128;
  bytes.codes.resize(w.size() * 4);
  std::memcpy(bytes.codes.data(), w.data(), bytes.codes.size());
  bytes.stored.codes = bytes.codes.data();
  bytes.stored.code_bytes = static_cast<std::int64_t>(bytes.codes.size());
  const auto m = b->prepare(bytes.stored);
  ASSERT_TRUE(MetalTestAccess(*b).has_layout(m));
  EXPECT_EQ(MetalTestAccess(*b).variants(m),
            (std::vector<std::string>{"fma-b2-sg4-s1", "fma2-b2-sg4-s1", "fma3-b2-sg4-s1",
                                      "fma4-b2-sg4-s1", "b2-sg4-s1"}));
  std::vector<float> x(3 * 128, 0.0F);
  x[0] = 1;
  x[128 + 1] = 1;
  x[256 + 2] = 1;
  const Buffer in = b->alloc(3 * 128);
  b->write(at(in), x.data(), 3 * 128);
  const Buffer out = b->alloc(3 * 8);
  b->linear(at(out), 8, m, at(in), 128, 3);
  const auto y = read_all(*b, out, 24);
  EXPECT_EQ(y[0], 127.0F);
  EXPECT_EQ(y[8], -127.0F);
  EXPECT_EQ(y[16], 50.0F);
  for (const int i : {1, 9, 17}) EXPECT_EQ(y[i], 0.0F);
}

TEST(MetalBackend, MatricesWithoutALayoutAreRefusedByName) {
  auto b = make();
  const auto m = vorn::test::random_matrix("F32", "", 12, 200, 4);
  const auto w = b->prepare(m.stored);
  EXPECT_FALSE(MetalTestAccess(*b).has_layout(w));
  const Buffer x = b->alloc(200);
  const Buffer y = b->alloc(12);
  try {
    b->linear(at(y), 12, w, at(x), 200, 1);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "metal: F32-matrix (F32) has no GPU layout for linear()");
  }
  const auto i4 = vorn::test::random_matrix("I4", "fp16", 8, 128, 5);
  EXPECT_FALSE(MetalTestAccess(*b).has_layout(b->prepare(i4.stored)));
  const auto i4b = vorn::test::random_matrix("I4", "bf16", 8, 128, 5);
  EXPECT_TRUE(MetalTestAccess(*b).has_layout(b->prepare(i4b.stored)));
}

// The transposed input of a product is made once for the same rows, and again after a write.
TEST(MetalBackend, ProductsReuseTheTransposedInputUntilItIsWritten) {
  auto b = make();
  auto log = std::make_shared<platform::Log>();
  MetalTestAccess(*b).gpu().set_log(log);
  const auto m = vorn::test::random_matrix("I8", "bf16", 16, 256, 6);
  const auto w = b->prepare(m.stored);
  const Buffer x = vorn::test::filled(*b, vorn::test::normal_values(3 * 256, 7));
  const Buffer y = b->alloc(3 * 16);
  b->linear(at(y), 16, w, at(x), 256, 3);
  b->linear(at(y), 16, w, at(x), 256, 3);
  b->scale(at(x), 1, 1.0F);
  b->linear(at(y), 16, w, at(x), 256, 3);
  int transposes = 0;
  for (const std::string& line : log->lines) {
    if (line.rfind("dispatch ex_transpose8", 0) == 0) ++transposes;
  }
  EXPECT_EQ(transposes, 2);
}

// One case run in every encoding form: the serial dispatch type and profiling (a commit after
// every dispatch) give the same bits as the plain form; serial encoding needs no barriers.
TEST(MetalBackend, EncodingFormsGiveTheSameBits) {
  const auto cases = vorn::test::backend_cases();
  for (const auto& c : cases) {
    if (c.name != "block_chain" && c.name != "attention_8_tokens_ratio4" &&
        c.name != "linear_BF16_16x256_n11")
      continue;
    const auto plain = c.run(*make());
    for (const char* form : {"VORN_METAL_SERIAL", "VORN_METAL_PROFILE"}) {
      testing::internal::CaptureStderr();
      std::vector<float> got;
      std::int64_t barriers = 0;
      {
        const Env env{{form, "1"}};
        auto b = make();
        got = c.run(*b);
        barriers = MetalTestAccess(*b).counters().barriers;
      }
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(got.size(), plain.size());
      EXPECT_EQ(std::memcmp(got.data(), plain.data(), got.size() * 4), 0) << c.name << " " << form;
      if (std::string(form) == "VORN_METAL_SERIAL") {
        EXPECT_EQ(barriers, 0) << c.name;
      }
    }
  }
}

// The diagnostic switches: with only the products encoded the dispatch count is unchanged, and
// profiling commits every dispatch in a command buffer of its own.
TEST(MetalBackend, DiagnosticSwitchesKeepTheCounts) {
  const auto cases = vorn::test::backend_cases();
  for (const auto& c : cases) {
    if (c.name != "block_chain") continue;
    auto plain = make();
    c.run(*plain);
    {
      const Env env{{"VORN_METAL_ONLY", "gemm"}};
      auto b = make();
      c.run(*b);
      EXPECT_EQ(MetalTestAccess(*b).counters().dispatches,
                MetalTestAccess(*plain).counters().dispatches);
    }
    testing::internal::CaptureStderr();
    {
      const Env env{{"VORN_METAL_PROFILE", ""}, {"VORN_METAL_STATS", ""}};
      auto b = make();
      c.run(*b);
      EXPECT_EQ(MetalTestAccess(*b).counters().commits, MetalTestAccess(*b).counters().dispatches);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const auto dispatches = std::to_string(MetalTestAccess(*plain).counters().dispatches);
    EXPECT_NE(err.find(dispatches + " dispatches, " + dispatches + " command buffers"),
              std::string::npos)
        << err;
    // Percentages of the profile add up to 100, the largest first.
    double sum = 0, last = 101;
    std::istringstream lines(err);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("metal profile:", 0) != 0) continue;
      const double percent = std::stod(line.substr(line.find('%') - 5, 5));
      EXPECT_LE(percent, last);
      last = percent;
      sum += percent;
    }
    EXPECT_NEAR(sum, 100.0, 0.5);
  }
}

// argmax runs on the GPU up to 2^24 values; beyond, or for none, the default body answers.
TEST(MetalBackend, ArgmaxSizes) {
  auto b = make();
  auto log = std::make_shared<platform::Log>();
  MetalTestAccess(*b).gpu().set_log(log);
  const std::int64_t big = std::int64_t{1} << 24;
  const Buffer in = b->alloc(big + 1);
  const Buffer out = b->alloc(1);
  const float top = 5.0F;
  b->write(at(in, big - 3), &top, 1);
  for (const std::int64_t n : {big, big + 1, std::int64_t{0}}) {
    log->lines.clear();
    b->argmax(at(out), at(in), n);
    float v = -1;
    b->read(at(out), &v, 1);
    EXPECT_EQ(v, n == 0 ? 0.0F : static_cast<float>(big - 3)) << n;
    bool gpu = false;
    for (const auto& line : log->lines) gpu = gpu || line.rfind("dispatch ex_argmax", 0) == 0;
    EXPECT_EQ(gpu, n == big) << n;
  }
}

// Without barriers, dispatches that depend on each other run in the wrong order.
TEST(MetalBackend, DroppedBarriersAreCaught) {
  const auto cases = vorn::test::backend_cases();
  for (const auto& c : cases) {
    if (c.name != "block_chain") continue;
    const auto plain = c.run(*make());
    const Env env{{"VORN_GPU_EMULATOR", "reverse,poison"}};
    auto b = make();
    MetalTestAccess(*b).gpu().set_drop_barriers(true);
    const auto got = c.run(*b);
    EXPECT_NE(std::memcmp(got.data(), plain.data(), got.size() * 4), 0);
  }
}

}  // namespace

namespace {

TEST(MetalGemm, VariantListsAndNames) {
  using vorn::metal::gemm_variants;
  const auto one = gemm_variants(1, false, 4);
  ASSERT_EQ(one.size(), 90U);
  EXPECT_EQ(one[0].name(), "b1-sg1-s1");
  EXPECT_EQ(one[30].name(), "fma-b1-sg1-s1");
  EXPECT_EQ(one[60].name(), "fma-b1-sg1-s1-pf");
  EXPECT_EQ(gemm_variants(8, false, 4).size(), 30U);
  EXPECT_EQ(gemm_variants(1, false, 2).size(), 60U);
  const auto even = gemm_variants(1, true, 2);
  EXPECT_EQ(even.size(), 40U);
  for (const auto& v : even) EXPECT_NE(v.b, 1);
  EXPECT_EQ((vorn::metal::GemmVariant{4, 8, 2, 3, 1, 1}).name(), "fma3-b4-sg8-s2-pf-lo");
}

// Every variant the tuner can choose computes the product, from the kernel source compiled
// with and without the asynchronous copy (which changes only the tiled path, so the
// multiply-add variants run once): 4- and 8-bit weights, one to eight input rows, against the
// portable backend.
TEST(MetalGemm, EveryCandidateAgreesWithThePortableBackend) {
  for (const char* async_copy : {"1", "0"}) {
    const Env env{{"VORN_METAL_ASYNC_COPY", async_copy}};
    for (const auto& [format, bits] : {std::pair{"I4", 4}, std::pair{"I8", 8}}) {
      const auto m = vorn::test::random_matrix(format, "bf16", 40, 256, 50 + bits);
      const auto x = vorn::test::normal_values(8 * 256, 60);
      vorn::backends::cpu::PortableBackend portable(1);
      auto b = make();
      std::vector<std::string> names;
      for (auto v : vorn::metal::gemm_variants(1, false, bits)) {
        names.push_back(v.name());
        if (v.fma == 1 && v.pf == 0) {
          v.lo = 1;
          names.push_back(v.name());
        }
      }
      ASSERT_EQ(names.size(), 120U);
      for (const std::int32_t n : {1, 3, 8}) {
        const auto tol = vorn::test::linear_tolerance(m.stored, x, 256, 40, n, false);
        const auto pw = portable.prepare(m.stored);
        const Buffer pin = vorn::test::filled(portable, x);
        const Buffer pout = portable.alloc(8 * 40);
        portable.linear(at(pout), 40, pw, at(pin), 256, n);
        const auto want = vorn::test::contents(portable, pout, n * 40);
        for (const std::string& name : names) {
          if (*async_copy == '0' && name.rfind("fma", 0) == 0) continue;
          const auto w = b->prepare(m.stored);
          MetalTestAccess(*b).use_variant(w, name);
          const Buffer in = vorn::test::filled(*b, x);
          const Buffer out = b->alloc(8 * 40);
          b->linear(at(out), 40, w, at(in), 256, n);
          const auto got = read_all(*b, out, n * 40);
          for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_LE(std::fabs(got[i] - want[i]), tol[i])
                << format << " " << name << " rows " << n << " element " << i
                << " VORN_METAL_ASYNC_COPY=" << async_copy;
          }
        }
      }
    }
  }
}

// A system where the sources compile without the copy macro runs the same products: within
// the case's tolerance of the portable backend, and bit for bit what the asynchronous copy
// gives (both load the same elements into each lane).
TEST(MetalGemm, ProductsUnderTheNewestSystem) {
  const platform::Profile saved = platform::profile();
  platform::Profile newest = saved;
  newest.os_level = 26;
  std::size_t checked = 0;
  for (const auto& c : vorn::test::backend_cases()) {
    if (c.name != "linear_I8_bf16_16x256_n11" && c.name != "block_chain") continue;
    ++checked;
    vorn::backends::cpu::PortableBackend portable(1);
    const auto want = c.run(portable);
    const auto copied = c.run(*make());
    platform::set_profile(newest);
    auto b = make();
    platform::set_profile(saved);
    const auto got = c.run(*b);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    ASSERT_EQ(copied.size(), want.size()) << c.name;
    EXPECT_EQ(std::memcmp(got.data(), copied.data(), got.size() * sizeof(float)), 0) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float tol = c.tolerance.empty() ? 2e-6F * std::max(1.0F, std::fabs(want[i]))
                                            : c.tolerance[i];
      ASSERT_LE(std::fabs(got[i] - want[i]), tol) << c.name << " element " << i;
    }
  }
  EXPECT_EQ(checked, 2U);
}

}  // namespace
