// The emulated device and the context over it: what the compiler reads from the kernel
// sources (kept in step with the built kernels and with the bindings the backend makes), the
// preprocessor, source files that cannot be read, device facts by profile, buffers, pipelines
// and the checks made when a dispatch is encoded.

#include <gtest/gtest.h>
#if defined(__F16C__)
#include <immintrin.h>
#endif
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/backends/metal/context.hpp"
#include "engine/backends/metal/platform/compiler.hpp"
#include "engine/backends/metal/platform/device.hpp"
#include "engine/backends/metal/shim/numbers.hpp"

namespace {

namespace platform = vorn::metal::platform;
namespace fs = std::filesystem;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string executor_path() {
  return std::string(VORN_METAL_EXECUTOR_DIR) + "/executor.metal";
}
std::string matvec_path() {
  return std::string(VORN_METAL_MATVEC_DIR) + "/matvec.metal";
}

// A parameter as "index space type" with "*" for a pointer and "w" when written.
std::vector<std::string> describe(const platform::Signature& s) {
  std::vector<std::string> out;
  for (const platform::Param& p : s.params) {
    out.push_back(std::to_string(p.index) + " " + p.space + " " + p.type + (p.pointer ? "*" : "") +
                  (p.writable ? " w" : ""));
  }
  return out;
}

// The bindings the backend makes for each kernel, written out from its binding table.
const std::map<std::string, std::vector<std::string>>& expected_signatures() {
  static const std::map<std::string, std::vector<std::string>> kTable = {
      {"ex_copy", {"0 device float* w", "1 device float*", "2 constant CopyBlock"}},
      {"ex_store",
       {"0 device float* w", "1 device float*", "2 constant int*", "3 constant StoreBlock"}},
      {"ex_gather_rows",
       {"0 device float* w", "1 device uchar*", "2 device uchar*", "3 device float*",
        "4 constant GatherBlock"}},
      {"ex_argmax", {"0 device float* w", "1 device float*", "2 constant int"}},
      {"ex_rmsnorm",
       {"0 device float*", "1 device float* w", "2 device float*", "3 constant int",
        "4 constant float", "5 constant int", "6 device float* w", "7 constant int"}},
      {"ex_norm_add",
       {"0 device float* w", "1 device float*", "2 device float*", "3 constant int",
        "4 constant float", "5 constant NormFactor", "6 device float* w", "7 constant int"}},
      {"ex_rope",
       {"0 device float* w", "1 constant int*", "2 constant float*", "3 constant RopeBlock",
        "4 constant int"}},
      {"ex_gated",
       {"0 device float* w", "1 device float*", "2 device float*", "3 constant GatedStrides",
        "4 constant GatedRows", "5 device float* w", "6 constant int"}},
      {"ex_add", {"0 device float* w", "1 device float*", "2 constant int"}},
      {"ex_scale", {"0 device float* w", "1 constant float", "2 constant int"}},
      {"ex_softcap", {"0 device float* w", "1 constant float", "2 constant int"}},
      {"ex_transpose8",
       {"0 device float*", "1 device float* w", "2 constant int", "3 constant int",
        "4 constant int"}},
      {"ex_attention",
       {"0 device float* w", "1 device float*", "2 device float*", "3 device float*",
        "4 constant int*", "5 constant AttentionShape", "6 device float* w", "7 constant int"}},
      {"ex_attention_part",
       {"0 device float* w", "1 device float*", "2 device float*", "3 device float*",
        "4 constant int*", "5 constant AttentionShape", "6 constant SplitBlock"}},
      {"ex_attention_merge",
       {"0 device float* w", "1 device float*", "2 constant int*", "3 constant AttentionShape",
        "4 constant SplitBlock", "5 device float* w", "6 constant int"}},
      {"gemm_rows_tiles",
       {"0 device uint*", "1 device ushort*", "2 device float*", "3 device float* w",
        "4 constant int", "5 constant int", "6 constant int"}},
  };
  return kTable;
}

TEST(MetalSources, KernelsMatchTheBindingsAndTheBuiltKernels) {
  std::set<std::string> expected;
  for (const auto& [name, params] : expected_signatures()) expected.insert(name);
  for (const int async_copy : {0, 1}) {
    // Every source is built under both values, and each built module holds exactly its kernels.
    std::set<std::string> built;
    const vorn::metal::shim::Modules all = vorn::metal::shim::built_modules();
    for (std::size_t m = 0; m < all.count; ++m) {
      if (all.items[m]->async_copy != async_copy) continue;
      for (std::size_t k = 0; k < all.items[m]->count; ++k) {
        EXPECT_TRUE(built.insert(all.items[m]->kernels[k].name).second);
      }
    }
    EXPECT_EQ(built, expected) << "VORN_ASYNC_COPY=" << async_copy;
    std::set<std::string> found;
    for (const std::string& path : {executor_path(), matvec_path()}) {
      for (const platform::Signature& s :
           platform::compile(read_file(path), {{"VORN_ASYNC_COPY", async_copy}})) {
        EXPECT_TRUE(found.insert(s.name).second) << s.name << " defined twice";
        EXPECT_EQ(describe(s), expected_signatures().at(s.name)) << s.name;
        if (s.name == "gemm_rows_tiles") {
          std::vector<std::int32_t> indices;
          for (const auto& c : s.constants) indices.push_back(c.first);
          EXPECT_EQ(indices, (std::vector<std::int32_t>{2, 3, 4, 5, 6, 8, 9, 25}));
          EXPECT_EQ(s.threadgroup, (std::vector<std::int32_t>{0}));
        } else {
          EXPECT_TRUE(s.constants.empty()) << s.name;
        }
      }
    }
    EXPECT_EQ(found, expected) << "VORN_ASYNC_COPY=" << async_copy;
  }
}

TEST(MetalSources, ThePreprocessorHonoursConditionsAndErrors) {
  const std::map<std::string, std::int32_t> one = {{"M", 1}};
  const std::string body = "(device float* x [[buffer(0)]]) {}\n";
  struct Row {
    std::string source;
    std::string names_or_error;
  };
  const Row rows[] = {
      {"#if M\nkernel void ex_add" + body + "#else\nkernel void ex_scale" + body + "#endif\n",
       "ex_add"},
      {"#if !M\nkernel void ex_add" + body + "#elif M == 1\nkernel void ex_scale" + body +
           "#endif\n",
       "ex_scale"},
      {"#ifdef OTHER\n#error no\n#endif\n// kernel void ex_add" + body +
           "/* kernel void ex_copy */ kernel void ex_softcap" + body,
       "ex_softcap"},
      {"#if M && defined(M)\n#error stop here\n#endif\n", "line 2: #error stop here"},
      {"kernel void no_such" + body, "line 1: kernel no_such was not built into this program"},
      {"#if M\n", "line 1: #if without #endif"},
      {"#endif\n", "line 1: #endif without #if"},
      {"kernel void ex_add(device float* x) {}\n",
       "line 1: kernel ex_add: parameter 'device float* x' has no attribute"},
      {"kernel void ex_add(device float* x [[buffer(0)]], device float* y [[buffer(0)]]) {}\n",
       "line 1: kernel ex_add: bad or repeated buffer index 0"},
      {"/* never closed", "unterminated comment"},
      {"#if " + std::string(100000, '(') + "1" + std::string(100000, ')') + "\n#endif\n",
       "line 1: condition nested too deeply"},
      {"#if " + std::string(100000, '!') + "M\n#endif\n", "line 1: condition nested too deeply"},
      // Bytes that are no UTF-8 text, even in a comment.
      {"kernel void ex_add" + body + "// \xff\xfe\n",
       "the source is not UTF-8 text (invalid utf-8 sequence of 1 bytes from index 56)"},
      {"kernel void ex_add" + body + "\xe2\x82",
       "the source is not UTF-8 text (incomplete utf-8 byte sequence from index 53)"},
  };
  for (const Row& row : rows) {
    std::string got;
    try {
      for (const auto& s : platform::compile(row.source, one)) got += (got.empty() ? "" : " ") + s.name;
    } catch (const std::runtime_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, row.names_or_error) << row.source;
  }
}

class ProfileGuard {
 public:
  explicit ProfileGuard(const platform::Profile& p) : saved_(platform::profile()) {
    platform::set_profile(p);
  }
  ~ProfileGuard() { platform::set_profile(saved_); }
  ProfileGuard(const ProfileGuard&) = delete;
  ProfileGuard& operator=(const ProfileGuard&) = delete;

 private:
  platform::Profile saved_;
};

TEST(MetalContext, UnreadableSourcesAndCompileErrorsAddNothing) {
  vorn::metal::Context context;
  const fs::path dir = fs::temp_directory_path() / ("vorn-metal-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo.metal").string();
  mkfifo(fifo.c_str(), 0600);
  const std::string big = (dir / "big.metal").string();
  std::ofstream(big) << std::string(vorn::metal::kMaxSourceBytes + 1, ' ');
  const std::string bad = (dir / "bad.metal").string();
  std::ofstream(bad) << "#error broken\n";
  for (const std::string& path :
       {(dir / "missing.metal").string(), dir.string(), fifo, big, std::string("/dev/zero")}) {
    try {
      context.load(path);
      ADD_FAILURE() << path;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + path);
    }
  }
  try {
    context.load(bad);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), bad + ": line 1: #error broken");
  }
  // A source that compiles but is not the text the kernels were built from: the emulated
  // device would run other kernel bodies than it says, so it refuses it.
  const std::string changed = (dir / "executor.metal").string();
  std::string text = read_file(executor_path());
  text.replace(text.find("src[gid] + dst[gid]"), 19, "src[gid] - dst[gid]");
  std::ofstream(changed) << text;
  try {
    context.load(changed);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              changed + ": not a kernel source this program was built with (VORN_ASYNC_COPY 1)");
  }
  EXPECT_TRUE(context.libraries().empty());
  try {
    context.pipeline("ex_add", {});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no kernel ex_add");
  }
  fs::remove_all(dir);
}

TEST(MetalContext, TheCopyMacroFollowsTheSystemAndTheSwitch) {
  struct Row {
    std::int32_t os;
    const char* env;  // nullptr: unset
    std::int32_t want;
  };
  for (const Row row : {Row{15, nullptr, 1}, Row{15, "1", 1}, Row{15, "", 1}, Row{15, "0", 0},
                        Row{15, "00", 1}, Row{15, "false", 1}, Row{25, "0", 0}, Row{14, nullptr, 1},
                        Row{13, "0", 0},
                        Row{26, nullptr, 0}, Row{26, "1", 0}}) {
    platform::Profile p;
    p.os_level = row.os;
    const ProfileGuard guard(p);
    if (row.env != nullptr) {
      setenv("VORN_METAL_ASYNC_COPY", row.env, 1);
    } else {
      unsetenv("VORN_METAL_ASYNC_COPY");
    }
    vorn::metal::Context context;
    context.load(executor_path());
    const platform::CompileOptions options = context.options().at(0);
    EXPECT_EQ(options.macros.size(), 1U);
    EXPECT_EQ(options.macros.at("VORN_ASYNC_COPY"), row.want)
        << row.os << " " << (row.env != nullptr ? row.env : "unset");
    // Safe math with precise functions from macOS 15 on; before it only fast math turned off.
    EXPECT_EQ(options.safe_math, row.os >= 15) << row.os;
    EXPECT_FALSE(options.fast_math) << row.os;
  }
  unsetenv("VORN_METAL_ASYNC_COPY");
}

TEST(MetalContext, DeviceFactsByProfile) {
  {
    platform::Profile p;
    p.present = false;
    const ProfileGuard guard(p);
    try {
      vorn::metal::Context context;
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no Metal device");
    }
  }
  struct Row {
    std::int32_t os;
    std::string architecture;
    std::vector<std::int32_t> families;
    std::string key_start;
    std::int32_t generation;
    char revision;
    std::int32_t family;
  };
  const Row rows[] = {
      {13, "applegpu_g15s", {7, 8, 9}, "Apple M2 (emulated)-10c-", 0, '?', 9},
      {14, "applegpu_g15s", {7, 8, 9, 10}, "applegpu_g15s-10c-", 15, 's', 10},
      {15, "applegpu_g9p", {}, "applegpu_g9p-10c-", 9, 'p', 0},
      {25, "applegpu_g9", {7}, "applegpu_g9-10c-", 0, '?', 7},
      {26, "applegpu_g17x2", {8}, "applegpu_g17x2-10c-", 17, '2', 8},
  };
  for (const Row& row : rows) {
    platform::Profile p;
    p.os_level = row.os;
    p.architecture = row.architecture;
    p.families = row.families;
    const ProfileGuard guard(p);
    vorn::metal::Context context;
    const vorn::metal::DeviceInfo info = vorn::metal::query_device(context.device());
    EXPECT_EQ(info.key().rfind(row.key_start, 0), 0U) << info.key();
    EXPECT_EQ(info.generation, row.generation) << row.architecture;
    EXPECT_EQ(info.revision, row.revision) << row.architecture;
    EXPECT_EQ(info.family, row.family) << row.architecture;
    EXPECT_FALSE(info.os_version.empty());
    EXPECT_GT(info.memory, 0U);
  }
  vorn::metal::DeviceInfo info;
  info.name = "Apple M4";
  info.architecture = "applegpu_g15s";
  info.family = 9;
  info.gpu_cores = 10;
  info.memory = 17179869184ULL;
  info.working_set = 12700000000ULL;
  info.os_version = "24A335";
  EXPECT_EQ(info.key(), "applegpu_g15s-10c-24A335");
  EXPECT_EQ(info.summary(),
            "Apple M4 (applegpu_g15s, Apple9, 10 GPU cores, 17 GB, working set 12.7 GB, macOS "
            "24A335)");
  info.name = std::string(400, 'n');
  EXPECT_EQ(info.summary().size(), 255U);
}

TEST(MetalContext, BuffersAndPipelines) {
  platform::Profile p;
  p.max_buffer = 64;
  const ProfileGuard guard(p);
  vorn::metal::Context context;
  for (const std::uint64_t n : {0, 1, 16}) {
    const auto b = context.buffer(n);
    ASSERT_EQ(b->length(), 16U);
    for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(static_cast<char*>(b->contents())[i], 0);
  }
  try {
    context.buffer(100);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot allocate 100 bytes");
  }
  context.load(executor_path());
  context.load(matvec_path());
  EXPECT_EQ(context.pipeline("ex_add", {}), context.pipeline("ex_add", {}));
  const auto a = context.pipeline("gemm_rows_tiles", {{2, 1}, {3, 1}});
  EXPECT_EQ(a, context.pipeline("gemm_rows_tiles", {{2, 1}, {3, 1}}));
  EXPECT_NE(a, context.pipeline("gemm_rows_tiles", {{3, 1}, {2, 1}}));
  try {
    context.pipeline("ex_add", {{7, 1}});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ex_add: function ex_add has no function constant at index 7");
  }
}

TEST(MetalDevice, EncodingChecksTheBindings) {
  vorn::metal::Context context;
  context.load(executor_path());
  const auto pipeline = context.pipeline("ex_scale", {});
  const auto x = context.buffer(64);
  const float factor = 2.0F;
  const std::int32_t count = 16;
  auto encode = [&](auto&& bind, platform::Size3 threads) {
    const auto cb = context.queue()->command_buffer();
    auto& enc = cb->compute_encoder(true);
    enc.set_pipeline(pipeline);
    bind(enc);
    enc.dispatch_threadgroups({1, 1, 1}, threads);
  };
  auto full = [&](platform::ComputeEncoder& enc) {
    enc.set_buffer(x, 0, 0);
    enc.set_bytes(&factor, 4, 1);
    enc.set_bytes(&count, 4, 2);
  };
  EXPECT_NO_THROW(encode(full, {16, 1, 1}));
  EXPECT_THROW(encode(full, {2048, 1, 1}), std::logic_error);
  EXPECT_THROW(encode([&](auto& enc) { enc.set_buffer(x, 0, 0); enc.set_bytes(&factor, 4, 1); },
                      {16, 1, 1}),
               std::logic_error);
  EXPECT_THROW(encode([&](auto& enc) { full(enc); enc.set_bytes(&factor, 4, 0); }, {16, 1, 1}),
               std::logic_error);
  EXPECT_THROW(encode([&](auto& enc) { full(enc); enc.set_bytes(&factor, 2, 1); }, {16, 1, 1}),
               std::logic_error);
  const std::vector<char> large(4097);
  const auto cb = context.queue()->command_buffer();
  EXPECT_THROW(cb->compute_encoder(true).set_bytes(large.data(), large.size(), 1), std::logic_error);
}

// Poison reaches the part of an output that shares its buffer with an input but is not read:
// a copy inside one buffer whose grid covers only the first of its two rows leaves the second
// row NaN, while the source rows and the bytes outside the output keep their values.
TEST(MetalDevice, PoisonFillsTheUnreadOutputOfABufferThatIsAlsoRead) {
  setenv("VORN_GPU_EMULATOR", "poison", 1);
  vorn::metal::Context context;
  unsetenv("VORN_GPU_EMULATOR");
  context.load(executor_path());
  const auto pipeline = context.pipeline("ex_copy", {});
  std::vector<float> init(64);
  for (std::size_t i = 0; i < init.size(); ++i) init[i] = static_cast<float>(i + 1);
  const auto x = context.buffer(init.data(), 256);
  const std::int32_t block[4] = {8, 8, 2, 8};  // dst_stride, src_stride, rows, width
  const auto cb = context.queue()->command_buffer();
  auto& enc = cb->compute_encoder(true);
  enc.set_pipeline(pipeline);
  enc.set_buffer(x, 32 * 4, 0);  // rows at floats 32 and 40
  enc.set_buffer(x, 0, 1);       // from floats 0 and 8
  enc.set_bytes(block, sizeof block, 2);
  enc.dispatch_threadgroups({1, 1, 1}, {8, 1, 1});  // threads for the first row only
  enc.end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), platform::Status::Completed);
  const auto* v = static_cast<const float*>(x->contents());
  for (std::size_t i = 0; i < 64; ++i) {
    if (i >= 32 && i < 40) {
      EXPECT_EQ(v[i], init[i - 32]) << i;
    } else if (i >= 40 && i < 48) {
      EXPECT_TRUE(std::isnan(v[i])) << i << ": " << v[i];
    } else {
      EXPECT_EQ(v[i], init[i]) << i;
    }
  }
}

// The modes that change results come from the test programs' own reader; without it (as in the
// shipped engine) they are unknown words, while the diagnostic modes stay.
TEST(MetalDevice, ModesThatChangeResultsExistOnlyInTestBuilds) {
  const platform::Modes test = platform::parse_modes("reverse,fail=3,discard,shuffle=7");
  EXPECT_TRUE(test.reverse);
  EXPECT_EQ(test.fail, 3);
  EXPECT_TRUE(test.discard);
  EXPECT_EQ(test.shuffle, std::optional<std::uint64_t>(7));
  const platform::ModeReader reader = platform::installed_test_modes();
  ASSERT_NE(reader, nullptr);
  platform::install_test_modes(nullptr);
  for (const char* word : {"discard", "fail=1"}) {
    try {
      platform::parse_modes(std::string("poison,") + word);
      ADD_FAILURE() << word << " accepted without the test reader";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("VORN_GPU_EMULATOR: unknown mode ") + word);
    }
  }
  EXPECT_TRUE(platform::parse_modes("poison,late-handlers").late_handlers);
  platform::install_test_modes(reader);
  EXPECT_THROW(platform::parse_modes("fail=x"), std::invalid_argument);
}

// The shim's 16-bit floats against the processor's own conversions (F16C, or AArch64's
// __fp16) and, for bfloat, against the nearer of the two neighbouring bfloats found in double
// precision: a sweep over the float bit patterns with the edges among them.
TEST(MetalShim, SixteenBitFloatsRoundToNearestEven) {
  std::vector<std::uint32_t> patterns = {0x00000000U, 0x80000000U, 0x7F800000U, 0xFF800000U,
                                         0x7FC00001U, 0x7F800001U, 0x477FE000U, 0x477FF000U,
                                         0x477FEFFFU, 0x33800000U, 0x33000000U, 0x33000001U,
                                         0x387FC000U, 0x3F808000U, 0x3F818000U, 0x7F7FFFFFU};
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFULL; b += 4099) patterns.push_back(static_cast<std::uint32_t>(b));
  for (const std::uint32_t bits : patterns) {
    float x;
    std::memcpy(&x, &bits, 4);
#if defined(__F16C__)
    const auto want_half = static_cast<std::uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
    ASSERT_EQ(vorn::metal::shim::half_from_float(x), want_half) << std::hex << bits;
    const float back = vorn::metal::shim::half_to_float(want_half);
    const float want_back = _cvtsh_ss(want_half);
    ASSERT_EQ(std::memcmp(&back, &want_back, 4), 0) << std::hex << want_half;
#elif defined(__aarch64__)
    const __fp16 h = static_cast<__fp16>(x);
    std::uint16_t want_half;
    std::memcpy(&want_half, &h, 2);
    if (!std::isnan(x)) {
      ASSERT_EQ(vorn::metal::shim::half_from_float(x), want_half) << std::hex << bits;
    }
    ASSERT_EQ(vorn::metal::shim::half_to_float(want_half), static_cast<float>(h)) << std::hex << bits;
#endif
    const std::uint16_t got = vorn::metal::shim::bfloat_from_float(x);
    if (std::isnan(x)) {
      EXPECT_TRUE(std::isnan(vorn::metal::shim::bfloat_to_float(got))) << std::hex << bits;
      continue;
    }
    const std::uint16_t down = static_cast<std::uint16_t>(bits >> 16);
    const auto near_of = [&](std::uint16_t v) {
      return std::fabs(static_cast<double>(vorn::metal::shim::bfloat_to_float(v)) - x);
    };
    const std::uint16_t up = static_cast<std::uint16_t>(down + 1);
    std::uint16_t want = down;
    if ((bits & 0xFFFFU) != 0) {
      const double d = near_of(down);
      const double u = std::isinf(vorn::metal::shim::bfloat_to_float(up)) && !std::isinf(x)
                           ? std::ldexp(1.0, 128) - std::fabs(static_cast<double>(x))  // as 2^128
                           : near_of(up);
      want = u < d || (u == d && (down & 1U) != 0) ? up : down;
    }
    ASSERT_EQ(got, want) << std::hex << bits;
  }
}

}  // namespace
