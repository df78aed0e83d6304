// The executor's refusals (other families, bad checkpoints, shape disagreements), its
// behaviour when a pass fails part-way, and where a pinned crew's caller runs around its passes.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/cores.hpp"
#include "engine/backends/cpu/arch/kernels.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/slots.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/tests/narrowed_crew.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

namespace {

using vorn::backends::cpu::PortableBackend;
using vorn::runtime::Executor;
using vorn::runtime::ExecutorOptions;
using vorn::runtime::WeightSet;

// The sanitizer builds run the attention tables on fewer crews and spans: they look for races
// and memory faults, which the smaller crews meet too, at ten times the cost per step; the
// Release and cross builds run them all.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string refusal(const vorn::spec::ModelSpec& spec, const WeightSet& weights,
                    ExecutorOptions options = {64, 8, 1}) {
  PortableBackend backend(1);
  try {
    Executor executor(spec, weights, backend, options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "accepted";
}

std::filesystem::path spec_fixture(const std::string& name) {
  return std::filesystem::path(VORN_SOURCE_FALLBACK) / "engine/spec/tests/fixtures" / name;
}

TEST(ExecutorRefusals, OtherFamiliesAreRefusedByName) {
  const WeightSet empty(std::vector<std::filesystem::path>{});
  const std::string prefix = "portable executor: ";
  struct Row {
    const char* fixture;
    std::string message;
  } rows[] = {
      {"qwen3.5-text.json", prefix + "layer 0: only grouped-query attention mixers are supported"},
      {"qwen3.5-vl.json",
       prefix + "hyper-connections, vision, DSpark and gated residuals are not supported"},
      {"llava-onevision2.json",
       prefix + "hyper-connections, vision, DSpark and gated residuals are not supported"},
      {"glm-moe-dsa.json", prefix + "layer 0: only grouped-query attention mixers are supported"},
      {"deepseek-v4.1.json",
       prefix + "hyper-connections, vision, DSpark and gated residuals are not supported"},
      {"mimo-v2.json",
       prefix + "layer 0: output gates, sinks and other value widths are not supported"},
      {"qwen4-exp.json",
       prefix + "hyper-connections, vision, DSpark and gated residuals are not supported"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal(vorn::spec::load(spec_fixture(row.fixture)), empty), row.message)
        << row.fixture;
  }
}

vorn::spec::ModelSpec qwen3_spec() {
  return vorn::spec::from_config(vorn::test::qwen3_config(vorn::test::FixtureShape{}));
}

TEST(ExecutorRefusals, LayoutTable) {
  const WeightSet empty(std::vector<std::filesystem::path>{});
  const std::string prefix = "portable executor: ";
  using Edit = void (*)(vorn::spec::ModelSpec&);
  struct Row {
    Edit edit;
    std::string message;
  } rows[] = {
      {[](auto& s) { s.layers[1].mlp = vorn::spec::Moe{}; },
       prefix + "layer 1: only dense MLP layers are supported"},
      {[](auto& s) { s.layers[0].engram = vorn::spec::Engram{}; },
       prefix + "layer 0: engram and hashed PLE are not supported"},
      {[](auto& s) { std::get<vorn::spec::Gqa>(s.layers[0].mixer).value_dim = 4; },
       prefix + "layer 0: output gates, sinks and other value widths are not supported"},
      {[](auto& s) {
         auto& a = std::get<vorn::spec::Gqa>(s.layers[1].mixer);
         a.heads = 16;
         a.kv_heads = 6;
       },
       prefix + "layer 1: q heads must be a multiple of kv heads"},
      {[](auto& s) { std::get<vorn::spec::Gqa>(s.layers[0].mixer).rope.interleave = true; },
       prefix + "layer 0: only plain half-split RoPE is supported"},
      {[](auto& s) { std::get<vorn::spec::Gqa>(s.layers[1].mixer).kv_source = 1; },
       prefix + "layer 1: K/V must come from an earlier layer"},
  };
  for (const auto& row : rows) {
    auto spec = qwen3_spec();
    row.edit(spec);
    EXPECT_EQ(refusal(spec, empty), row.message);
  }
  EXPECT_EQ(refusal(qwen3_spec(), empty, {64, 8, 0}),
            prefix + "chunk, context and top_rows must be positive");
  // Positions reach context - 1 and travel as signed 32-bit numbers.
  EXPECT_EQ(refusal(qwen3_spec(), empty, {std::int64_t{1} << 31 | 1, 8, 1}),
            prefix + "context of 2147483649 positions exceeds the 32-bit position range");
}

class FixtureFolder : public ::testing::Test {
 protected:
  std::filesystem::path folder =
      vorn::test::scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }
};

TEST_F(FixtureFolder, NeitherLayoutIsRefusedBeforeAnyTensorLookup) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  auto spec = qwen3_spec();
  // A family whose layers are neither pre-norm nor sandwich-norm: its names have no sandwich
  // roles at all, so a lookup would fail with an unknown role first.
  spec.pre_norm = false;
  EXPECT_EQ(refusal(spec, weights),
            "portable executor: layer 0: only sandwich-norm (Gemma 4) and pre-norm (Qwen3) "
            "layers are supported");
}

TEST_F(FixtureFolder, CheckpointShapesMustMatchTheConfig) {
  struct Row {
    const char* tensor;
    std::vector<std::int64_t> shape;
    std::string message;
  } rows[] = {
      {"model.layers.1.self_attn.q_proj.weight",
       {8, 16},
       "portable executor: model.layers.1.self_attn.q_proj.weight: shape [8, 16] does not match "
       "the model's [16, 16]"},
      {"model.layers.0.mlp.down_proj.weight",
       {16, 20},
       "portable executor: model.layers.0.mlp.down_proj.weight: shape [16, 20] does not match "
       "the model's [16, 24]"},
      {"model.embed_tokens.weight",
       {40, 12},
       "portable executor: model.embed_tokens.weight: shape [40, 12] does not match the model's "
       "[vocabulary, 16]"},
      {"model.layers.0.input_layernorm.weight",
       {15},
       "portable executor: model.layers.0.input_layernorm.weight: 15 values, the model needs 16"},
      {"model.layers.1.self_attn.k_norm.weight",
       {16},
       "portable executor: model.layers.1.self_attn.k_norm.weight: 16 values, the model needs 8"},
  };
  for (const auto& row : rows) {
    vorn::test::qwen3_fixture(folder, {}, [&](auto& tensors) { tensors[row.tensor] = row.shape; });
    const WeightSet weights({folder});
    EXPECT_EQ(refusal(qwen3_spec(), weights), row.message) << row.tensor;
  }
}

TEST_F(FixtureFolder, AHeaderShapeLargerThanItsBytesIsRefused) {
  vorn::test::qwen3_fixture(folder);
  // Rewrite the header of the one file so that a matrix claims more rows than its bytes hold.
  const auto path = folder / "model.safetensors";
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  auto header = nlohmann::json::parse(bytes.substr(8, n));
  header["model.layers.0.mlp.up_proj.weight"]["shape"] = {48, 16};
  std::string text = header.dump();
  text.resize(n, ' ');
  bytes.replace(8, n, text);
  std::ofstream(path, std::ios::binary) << bytes;
  // The header reader already holds every shape to its byte range, so such a file never
  // reaches the executor.
  try {
    const WeightSet weights({folder});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tensor shape and byte count differ: model.layers.0.mlp.up_proj.weight");
  }
}

// A backend whose n-th linear call fails, to see what a pass that breaks part-way leaves.
class FailingBackend : public PortableBackend {
 public:
  FailingBackend() : PortableBackend(2) {}
  int fail_at = -1;
  int calls = 0;
  void linear(vorn::runtime::View out, std::int64_t out_stride, vorn::runtime::Matrix w,
              vorn::runtime::View in, std::int64_t in_stride, std::int32_t count) override {
    if (calls++ == fail_at) throw std::runtime_error("injected failure");
    PortableBackend::linear(out, out_stride, w, in, in_stride, count);
  }
};

TEST_F(FixtureFolder, ForwardChecksEveryIdBeforeTheFirstChunk) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  FailingBackend backend;
  Executor executor(qwen3_spec(), weights, backend, {64, 4, 1});
  std::vector<std::int32_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 40};
  EXPECT_THROW(
      {
        try {
          executor.forward(ids, false);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "portable executor: token id 40 out of the vocabulary");
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_EQ(executor.position(), 0);
  EXPECT_EQ(backend.calls, 0);
  ids.back() = 10;
  const auto before = executor.forward(ids, false);
  EXPECT_EQ(executor.position(), 10);
  // A backend failure in the second chunk leaves the first chunk counted.
  executor.set_position(0);
  backend.calls = 0;
  backend.fail_at = 20;  // 7 linear calls per layer and chunk, 2 layers: chunk 2's first layer
  EXPECT_THROW(executor.forward(ids, false), std::runtime_error);
  EXPECT_EQ(executor.position(), 4);
  // The sequence restarted from 0 gives the logits it gave before.
  backend.fail_at = -1;
  executor.set_position(0);
  EXPECT_EQ(executor.forward(ids, false), before);
  // A position moved below the start never reaches the backend.
  executor.set_position(-1);
  backend.calls = 0;
  EXPECT_THROW(executor.forward(ids, false), std::invalid_argument);
  EXPECT_EQ(backend.calls, 0);
}

// A backend whose crew covers every CPU of the process, pinned as the engine pins it, that notes
// the CPUs its calling thread may use inside a pass and fails its n-th linear call on request.
class PinnedProbe : public PortableBackend {
 public:
  explicit PinnedProbe(std::int32_t ranks) : PortableBackend(ranks) {}
  int fail_at = -1;
  int calls = 0;
  std::set<std::vector<std::int32_t>> seen;  // the caller's masks inside the pass
  void linear(vorn::runtime::View out, std::int64_t out_stride, vorn::runtime::Matrix w,
              vorn::runtime::View in, std::int64_t in_stride, std::int32_t count) override {
    seen.insert(vorn::platform::thread_cpus(vorn::platform::this_thread_id()));
    if (calls++ == fail_at) throw std::runtime_error("injected failure");
    PortableBackend::linear(out, out_stride, w, in, in_stride, count);
  }
};

// The CPUs this thread may use, as the kernel reports them.
std::vector<std::int32_t> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<std::int32_t> cpus;
  for (std::int32_t c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

TEST_F(FixtureFolder, APinnedPassHoldsItsThreadOnOneCpuOnlyWhileItRuns) {
  const auto mine = own_cpus();
  const auto n = static_cast<std::int32_t>(mine.size());
  if (n < 2) GTEST_SKIP() << "one CPU";
  if (const auto quota = vorn::platform::cgroup_cpu_limit(); quota && *quota < n) {
    GTEST_SKIP() << "a quota";
  }
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  PinnedProbe backend(n);
  if (!vorn::runtime::place_ranks(backend.team())) GTEST_SKIP() << "the kernel refused";
  const std::int32_t own = backend.team().pinned_cpus()[0];
  Executor executor(qwen3_spec(), weights, backend, {64, 4, 1});
  const std::vector<std::int32_t> ids = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto expect_unbound = [&](const char* after) {
    EXPECT_EQ(own_cpus(), mine) << after;
    // A thread started between passes runs wherever its starter may.
    std::vector<std::int32_t> started;
    std::thread([&] { started = own_cpus(); }).join();
    EXPECT_EQ(started, mine) << after;
  };
  expect_unbound("before any pass");
  executor.forward(ids, false);
  EXPECT_EQ(backend.seen, (std::set<std::vector<std::int32_t>>{{own}}));
  expect_unbound("after a pass");
  // A pass that fails part-way gives the thread its CPUs back too.
  backend.seen.clear();
  backend.calls = 0;
  backend.fail_at = 20;
  executor.set_position(0);
  EXPECT_THROW(executor.forward(ids, false), std::runtime_error);
  EXPECT_EQ(backend.seen, (std::set<std::vector<std::int32_t>>{{own}}));
  expect_unbound("after a failed pass");
  // So does a pass on another thread, and the first thread stays as it was meanwhile.
  backend.seen.clear();
  backend.fail_at = -1;
  executor.set_position(0);
  std::vector<std::int32_t> other_after;
  std::thread([&] {
    executor.forward(ids, false);
    other_after = own_cpus();
  }).join();
  EXPECT_EQ(backend.seen, (std::set<std::vector<std::int32_t>>{{own}}));
  EXPECT_EQ(other_after, mine);
  expect_unbound("after a pass on another thread");
}

TEST_F(FixtureFolder, SlotStartsOverWhenAPassBreaksPartWay) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  FailingBackend backend;
  Executor executor(qwen3_spec(), weights, backend, {64, 4, 1});
  vorn::engine::Progress progress;
  vorn::engine::dense::Slots slots(executor, progress, 64, 4);
  vorn::engine::StepInput input;
  input.tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  input.positions = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  backend.fail_at = 20;  // inside the second chunk
  EXPECT_THROW(slots.step({input}, 0, 0), std::runtime_error);
  // Length and position agree again: the slot holds an empty sequence.
  EXPECT_EQ(slots.length(0), 0);
  EXPECT_EQ(executor.position(), 0);
  backend.fail_at = -1;
  slots.step({input}, 0, 0);
  EXPECT_EQ(slots.length(0), 10);
  EXPECT_EQ(executor.position(), 10);
  // A failure before anything ran keeps the sequence as it was.
  input.tokens = {1};
  input.positions = {10};
  backend.calls = 0;
  backend.fail_at = 0;
  EXPECT_THROW(slots.step({input}, 0, 0), std::runtime_error);
  EXPECT_EQ(slots.length(0), 10);
  EXPECT_EQ(executor.position(), 10);
}

TEST_F(FixtureFolder, LlavaOneVisionWithoutVisionRunsAsItsQwen3TextModel) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  nlohmann::json llava = {{"model_type", "llava_onevision2"},
                          {"architectures", {"LlavaOnevision2ForConditionalGeneration"}},
                          {"tie_word_embeddings", true},
                          {"text_config", vorn::test::qwen3_config(vorn::test::FixtureShape{})}};
  const std::vector<std::int32_t> ids = {5, 9, 1, 30, 12, 7, 7, 2, 39, 0, 11};
  PortableBackend first(2), second(2);
  Executor qwen3(qwen3_spec(), weights, first, {64, 4, 1});
  Executor text_only(vorn::spec::from_config(llava), weights, second, {64, 4, 1});
  EXPECT_EQ(text_only.forward(ids, true), qwen3.forward(ids, true));
}

TEST_F(FixtureFolder, PlusOneNormWeightsGainOneWhenLoaded) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  for (const auto kind : {vorn::spec::NormWeight::plain, vorn::spec::NormWeight::plus_one}) {
    auto spec = qwen3_spec();
    spec.norm_weight = kind;
    PortableBackend backend(1);
    Executor executor(spec, weights, backend, {64, 8, 1});
    for (const char* name : {"model.norm.weight", "model.layers.1.self_attn.k_norm.weight"}) {
      const auto stored = weights.values(name);
      std::vector<float> loaded(stored.size());
      const auto buffer = executor.vector(name, true);
      backend.read({buffer, 0}, loaded.data(), static_cast<std::int64_t>(loaded.size()));
      for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(loaded[i],
                  kind == vorn::spec::NormWeight::plus_one ? stored[i] + 1.0F : stored[i]);
      }
    }
  }
}

TEST_F(FixtureFolder, TiedHeadIsPreparedOnce) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  PortableBackend backend(1);
  Executor executor(qwen3_spec(), weights, backend, {64, 8, 1});
  const vorn::test::FixtureShape s;
  const std::int64_t per_layer =
      4 * ((s.heads + 2 * s.kv_heads + s.heads) * s.head_dim * s.hidden +
           3 * s.intermediate * s.hidden + 2 * s.hidden + 2 * s.head_dim);
  EXPECT_EQ(executor.weight_bytes(), 4 * (s.vocab * s.hidden + s.hidden) + 2 * per_layer);
}

TEST_F(FixtureFolder, SlidingCachesKeepWindowPlusChunkRows) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  for (const auto& [window, rows] :
       std::vector<std::pair<int, std::int64_t>>{{512, 640}, {8192, 4096}, {0, 4096}}) {
    auto spec = qwen3_spec();
    std::get<vorn::spec::Gqa>(spec.layers[0].mixer).sliding_window = window;
    PortableBackend backend(1);
    Executor executor(spec, weights, backend, {4096, 128, 1});
    EXPECT_EQ(executor.caches()[0].rows, rows) << window;
  }
}

// Records which norms ride along with the products that read them.
class FusionRecorder : public PortableBackend {
 public:
  FusionRecorder() : PortableBackend(2) {}
  std::vector<std::int64_t> fused_rows;  // per norm_linears call, the rows of its products
  int model_norms = 0;                   // rmsnorm calls over the model's width
  int gated_products = 0;
  bool inside = false;
  void norm_linears(std::span<const vorn::runtime::Product> products, vorn::runtime::View normed,
                    vorn::runtime::View in, vorn::runtime::View weight, std::int32_t width,
                    float eps, std::int32_t count) override {
    std::int64_t rows = 0;
    for (const auto& p : products) rows += p.w.rows;
    fused_rows.push_back(rows);
    inside = true;  // the fused operation's own default runs rmsnorm
    PortableBackend::norm_linears(products, normed, in, weight, width, eps, count);
    inside = false;
  }
  void rmsnorm(vorn::runtime::View out, vorn::runtime::View in,
               std::optional<vorn::runtime::View> weight, std::int64_t rows, std::int32_t width,
               float eps) override {
    if (!inside && width == vorn::test::FixtureShape{}.hidden) ++model_norms;
    PortableBackend::rmsnorm(out, in, weight, rows, width, eps);
  }
  void gated_linear(const vorn::runtime::Gated& act, std::optional<vorn::runtime::View> residual,
                    vorn::runtime::View out, std::int64_t out_stride, vorn::runtime::Matrix w,
                    std::int32_t count) override {
    ++gated_products;
    PortableBackend::gated_linear(act, residual, out, out_stride, w, count);
  }
  void clear() {
    fused_rows.clear();
    model_norms = gated_products = 0;
  }
};

// Every norm of the model's width feeds only the products after it, and each activation only
// `down`, so they go to the backend with those products; the final norm does so only when one
// row of logits reads it. Rows read from the shared normed buffer give the bits of the row
// normed alone.
TEST_F(FixtureFolder, NormsRideAlongOnlyWithTheProductsThatAloneReadThem) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  const vorn::test::FixtureShape s;
  const std::int64_t qkv = (s.heads + 2 * s.kv_heads) * s.head_dim;
  FusionRecorder backend;
  Executor executor(qwen3_spec(), weights, backend, {64, 4, 1});
  const std::vector<std::int32_t> ids = {3, 17, 29};
  const auto every = executor.forward(ids, true);
  // Three logits rows read the final norm's buffer: normed apart, then one product per row.
  EXPECT_EQ(backend.model_norms, 1);
  EXPECT_EQ(backend.fused_rows,
            (std::vector<std::int64_t>{qkv, 2 * s.intermediate, qkv, 2 * s.intermediate}));
  EXPECT_EQ(backend.gated_products, s.layers);
  executor.set_position(0);
  backend.clear();
  const auto last = executor.forward(ids, false);
  EXPECT_EQ(backend.model_norms, 0);
  EXPECT_EQ(backend.fused_rows,
            (std::vector<std::int64_t>{qkv, 2 * s.intermediate, qkv, 2 * s.intermediate, s.vocab}));
  ASSERT_EQ(every.size(), 3 * last.size());
  EXPECT_EQ(std::memcmp(every.data() + 2 * last.size(), last.data(), last.size() * sizeof(float)),
            0);
}

// A backend buffer that holds `data`.
vorn::runtime::Buffer buffer_of(vorn::runtime::Backend& backend, const std::vector<float>& data) {
  const auto b = backend.alloc(static_cast<std::int64_t>(data.size()));
  backend.write(vorn::runtime::View{b, 0}, data.data(), static_cast<std::int64_t>(data.size()));
  return b;
}

// The per-head inputs over a test's own buffers; the query and key norms only where a case has
// them. The caller sets the rows, positions, rotary and epsilon.
struct HeadBuffers {
  vorn::runtime::Buffer q, k, v, q_norm, k_norm, key_cache, value_cache;
};
vorn::runtime::HeadInputs head_inputs(const HeadBuffers& b, std::int32_t heads,
                                      std::int32_t kv_heads, std::int32_t dim, bool qk_norm,
                                      bool keys, bool value_norm) {
  using vorn::runtime::View;
  vorn::runtime::HeadInputs in;
  in.q = View{b.q, 0};
  in.heads = heads;
  if (qk_norm) in.q_norm = View{b.q_norm, 0};
  in.keys = keys;
  in.k = View{b.k, 0};
  in.v = View{b.v, 0};
  in.kv_heads = kv_heads;
  if (qk_norm) in.k_norm = View{b.k_norm, 0};
  in.value_norm = value_norm;
  in.key_cache = View{b.key_cache, 0};
  in.value_cache = View{b.value_cache, 0};
  in.head_dim = dim;
  return in;
}

// The per-head steps in one call: the same bits as the separate operations, and the values a
// double-precision reference gives (norms, then rotary by single-precision angles).
TEST(AttentionInputs, OneCallGivesTheSeparateOperationsBits) {
  using vorn::runtime::Buffer;
  using vorn::runtime::View;
  constexpr std::int32_t kHeads = 4, kKvHeads = 2, kDim = 16, kRows = 6;
  constexpr float kEps = 1e-6F;
  struct Case {
    bool qk_norm, value_norm, keys;
    std::vector<std::int32_t> positions;
  };
  const Case cases[] = {
      {true, false, true, {5}},
      {false, false, true, {0, 1, 2}},
      {true, true, true, {7, 8, 9, 10}},  // ring rows wrap past the cache's 6
      {true, false, false, {3, 4}},       // a layer reading another layer's cache
  };
  vorn::spec::Rope rope;
  rope.theta = 10000.0;
  rope.dim = kDim;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const auto values = [&](std::size_t count) {
    std::vector<float> v(count);
    for (float& x : v) x = normal(rng);
    return v;
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::int32_t>(c.positions.size());
    const auto q = values(static_cast<std::size_t>(n * kHeads * kDim));
    const auto k = values(static_cast<std::size_t>(n * kKvHeads * kDim));
    const auto v = values(static_cast<std::size_t>(n * kKvHeads * kDim));
    const auto q_norm = values(kDim);
    const auto k_norm = values(kDim);
    std::vector<std::int32_t> slots;
    for (const std::int32_t p : c.positions) slots.push_back(p % kRows);
    // What each run leaves: queries, then the key and value caches.
    std::vector<std::vector<float>> results;
    for (const bool fused : {true, false}) {
      PortableBackend backend(3);
      const auto filled = [&backend](const std::vector<float>& data) {
        return buffer_of(backend, data);
      };
      const std::vector<float> zeros(kRows * kKvHeads * kDim, 0.0F);
      const Buffer bq = filled(q), bk = filled(k), bv = filled(v);
      const Buffer gq = filled(q_norm), gk = filled(k_norm);
      const Buffer key_cache = filled(zeros), value_cache = filled(zeros);
      if (fused) {
        auto in = head_inputs({bq, bk, bv, gq, gk, key_cache, value_cache}, kHeads, kKvHeads, kDim,
                              c.qk_norm, c.keys, c.value_norm);
        in.rows_at = slots.data();
        in.eps = kEps;
        in.positions = c.positions.data();
        in.rope = &rope;
        backend.attention_inputs(in, n);
      } else {
        if (c.qk_norm)
          backend.rmsnorm(View{bq, 0}, View{bq, 0}, View{gq, 0}, n * kHeads, kDim, kEps);
        backend.rope(View{bq, 0}, n, kHeads, kDim, c.positions.data(), rope);
        if (c.keys) {
          if (c.qk_norm) {
            backend.rmsnorm(View{bk, 0}, View{bk, 0}, View{gk, 0}, n * kKvHeads, kDim, kEps);
          }
          if (c.value_norm) {
            backend.rmsnorm(View{bv, 0}, View{bv, 0}, std::nullopt, n * kKvHeads, kDim, kEps);
          }
          backend.rope(View{bk, 0}, n, kKvHeads, kDim, c.positions.data(), rope);
          backend.store(View{key_cache, 0}, View{bk, 0}, kKvHeads * kDim, n, kKvHeads * kDim,
                        slots.data());
          backend.store(View{value_cache, 0}, View{bv, 0}, kKvHeads * kDim, n, kKvHeads * kDim,
                        slots.data());
        }
      }
      std::vector<float> out(q.size() + 2 * zeros.size());
      backend.read(View{bq, 0}, out.data(), static_cast<std::int64_t>(q.size()));
      backend.read(View{key_cache, 0}, out.data() + q.size(), kRows * kKvHeads * kDim);
      backend.read(View{value_cache, 0}, out.data() + q.size() + zeros.size(),
                   kRows * kKvHeads * kDim);
      results.push_back(out);
    }
    ASSERT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * 4), 0)
        << c.positions.size() << " tokens";
    // The reference: each head normed (by its weight) and turned, in doubles.
    const auto reference = [&](const std::vector<float>& x, std::int32_t t, std::int32_t h,
                               std::int32_t heads, const std::vector<float>* weight, bool turn) {
      const float* head = x.data() + (static_cast<std::size_t>(t) * heads + h) * kDim;
      std::vector<double> r(head, head + kDim);
      if (weight != nullptr) {
        double m = 0;
        for (const double e : r) m += e * e;
        const double f = 1.0 / std::sqrt(m / kDim + kEps);
        for (std::int32_t i = 0; i < kDim; ++i) r[i] *= f * (*weight)[static_cast<std::size_t>(i)];
      }
      if (turn) {
        for (std::int32_t j = 0; j < kDim / 2; ++j) {
          const float inv = 1.0F / std::pow(10000.0F, static_cast<float>(2 * j) / kDim);
          const double a = static_cast<float>(c.positions[static_cast<std::size_t>(t)]) * inv;
          const double x1 = r[j], x2 = r[j + kDim / 2];
          r[j] = x1 * std::cos(a) - x2 * std::sin(a);
          r[j + kDim / 2] = x2 * std::cos(a) + x1 * std::sin(a);
        }
      }
      return r;
    };
    const std::vector<float> unit(kDim, 1.0F);
    for (std::int32_t t = 0; t < n; ++t) {
      for (std::int32_t h = 0; h < kHeads; ++h) {
        const auto want = reference(q, t, h, kHeads, c.qk_norm ? &q_norm : nullptr, true);
        for (std::int32_t i = 0; i < kDim; ++i) {
          EXPECT_NEAR(results[0][(static_cast<std::size_t>(t) * kHeads + h) * kDim + i], want[i],
                      1e-5 * (1 + std::abs(want[i])));
        }
      }
      for (std::int32_t h = 0; h < kKvHeads && c.keys; ++h) {
        const std::size_t row = (static_cast<std::size_t>(slots[t]) * kKvHeads + h) * kDim;
        const auto key = reference(k, t, h, kKvHeads, c.qk_norm ? &k_norm : nullptr, true);
        const auto value = reference(v, t, h, kKvHeads, c.value_norm ? &unit : nullptr, false);
        for (std::int32_t i = 0; i < kDim; ++i) {
          EXPECT_NEAR(results[0][q.size() + row + i], key[i], 1e-5 * (1 + std::abs(key[i])));
          EXPECT_NEAR(results[0][q.size() + kRows * kKvHeads * kDim + row + i], value[i],
                      1e-5 * (1 + std::abs(value[i])));
        }
      }
    }
    if (!c.keys) {
      for (std::size_t i = q.size(); i < results[0].size(); ++i) ASSERT_EQ(results[0][i], 0.0F);
    }
  }
}

// A decoding token's attention whose input steps its pieces make: the bits of the steps made
// apart and then the attention, on crews of any size and on both CPU backends, for spans on both
// sides of a block of positions, a long one, a window over a wrapped ring and a layer that reads
// another's cache.
TEST(InputsAttention, PiecesGiveTheBitsOfTheSeparateSteps) {
  using vorn::runtime::Buffer;
  using vorn::runtime::View;
  constexpr std::int32_t kHeads = 16, kKvHeads = 8, kDim = 128;
  constexpr std::int64_t kRow = std::int64_t{kKvHeads} * kDim;
  struct Case {
    std::int32_t position;
    std::int64_t capacity;
    std::int32_t window;
    bool keys, qk_norm, value_norm;
  };
  // The caches start with other values in the token's own row, so a piece that read the row
  // before it was stored would change the output.
  const Case cases[] = {
      {0, 64, 0, true, true, false},        // a span of one position
      {30, 64, 0, true, true, false},       // one short of a block
      {31, 64, 0, true, false, true},       // one block
      {32, 64, 0, true, true, true},        // one past it
      {50, 64, 0, true, false, false},      // a block and most of another
      {2050, 2100, 0, true, true, false},   // 2048 + 3 positions
      {1000, 300, 280, true, true, false},  // a window that wraps the ring
      {700, 800, 0, false, true, false},    // no keys of its own
  };
  vorn::spec::Rope rope;
  rope.theta = 1000000.0;
  rope.dim = kDim;
  for (const Case& c : cases) {
    if (kSanitized && c.capacity > 1024) continue;
    std::mt19937 rng(static_cast<std::uint32_t>(c.position));
    std::normal_distribution<float> normal;
    const auto values = [&](std::int64_t count) {
      std::vector<float> v(static_cast<std::size_t>(count));
      for (float& x : v) x = normal(rng);
      return v;
    };
    const auto q = values(kHeads * kDim), k = values(kRow), v = values(kRow);
    const auto q_norm = values(kDim), k_norm = values(kDim);
    const auto keys = values(c.capacity * kRow), cache_values = values(c.capacity * kRow);
    const std::int32_t slot = static_cast<std::int32_t>(c.position % c.capacity);
    // The attention's output, then both caches.
    const auto run = [&](vorn::backends::cpu::PortableBackend& backend, bool pieces) {
      const auto filled = [&backend](const std::vector<float>& data) {
        return buffer_of(backend, data);
      };
      const Buffer bq = filled(q), bk = filled(k), bv = filled(v);
      const Buffer gq = filled(q_norm), gk = filled(k_norm);
      const Buffer key_cache = filled(keys), value_cache = filled(cache_values);
      const Buffer out = filled(std::vector<float>(kHeads * kDim, 9.0F));
      auto in = head_inputs({bq, bk, bv, gq, gk, key_cache, value_cache}, kHeads, kKvHeads, kDim,
                            c.qk_norm, c.keys, c.value_norm);
      in.rows_at = &slot;
      in.eps = 1e-6F;
      in.positions = &c.position;
      in.rope = &rope;
      const vorn::runtime::AttentionShape shape{kHeads,   kKvHeads,   kDim,
                                                c.window, c.capacity, 0.088F};
      if (pieces) {
        backend.inputs_attention(in, View{out, 0}, View{key_cache, 0}, View{value_cache, 0}, shape,
                                 1);
      } else {
        backend.attention_inputs(in, 1);
        backend.attention(View{out, 0}, View{bq, 0}, View{key_cache, 0}, View{value_cache, 0},
                          shape, &c.position, 1);
      }
      std::vector<float> all(static_cast<std::size_t>(kHeads * kDim + 2 * c.capacity * kRow));
      backend.read(View{out, 0}, all.data(), kHeads * kDim);
      backend.read(View{key_cache, 0}, all.data() + kHeads * kDim, c.capacity * kRow);
      backend.read(View{value_cache, 0}, all.data() + kHeads * kDim + c.capacity * kRow,
                   c.capacity * kRow);
      return all;
    };
    PortableBackend reference(1);
    const auto want = run(reference, false);
    for (const std::int32_t ranks : {1, 2, 3, 8}) {
      if (kSanitized && ranks == 2) continue;
      PortableBackend portable(ranks);
      const auto got = run(portable, true);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << "position " << c.position << " on " << ranks << " ranks";
      // Pieces that ask for their heads' lines and all of their rows first, in fewer of them,
      // and for the rows they read next in address order, scoring with the short-row kernel.
      PortableBackend fetching(ranks);
      PortableBackend::AttentionTuning tuning;
      tuning.fetch_inputs = true;
      tuning.fetch_in_order = true;
      tuning.short_kernel = true;
      tuning.fetch_piece_bytes = std::int64_t{1} << 20;
      tuning.least_piece_bytes = std::int64_t{64} << 10;
      tuning.short_span_blocks = 0;  // short spans in pieces of blocks too
      fetching.set_attention_tuning(tuning);
      const auto fetched = run(fetching, true);
      ASSERT_EQ(std::memcmp(fetched.data(), want.data(), want.size() * sizeof(float)), 0)
          << "position " << c.position << " on " << ranks << " ranks fetching ahead";
      // Pieces that take a short last block with the one before it, storing the token's own row
      // between the two, and pieces that score the rows before the token's own first.
      for (const bool late : {false, true}) {
        PortableBackend merging(ranks);
        PortableBackend::AttentionTuning merged;
        merged.short_tail_rows = 32;
        merged.store_row_late = late;
        merged.short_span_blocks = 0;  // the short spans' last blocks are the ones merged
        merging.set_attention_tuning(merged);
        const auto joined = run(merging, true);
        ASSERT_EQ(std::memcmp(joined.data(), want.data(), want.size() * sizeof(float)), 0)
            << "position " << c.position << " on " << ranks
            << " ranks, short last blocks merged, own row stored late: " << late;
      }
      // Short spans in pieces of span blocks as well as (by default) of whole heads, with the
      // next block's keys fetched a few rows at a time between the sums of the values.
      PortableBackend blocked(ranks);
      PortableBackend::AttentionTuning by_blocks;
      by_blocks.short_span_blocks = 0;
      by_blocks.value_fetch_rows = 3;
      blocked.set_attention_tuning(by_blocks);
      const auto got_blocked = run(blocked, true);
      ASSERT_EQ(std::memcmp(got_blocked.data(), want.data(), want.size() * sizeof(float)), 0)
          << "position " << c.position << " on " << ranks
          << " ranks, short spans by blocks, keys fetched by 3 rows";
      vorn::backends::cpu::NeonBackend neon(ranks);
      const auto neon_got = run(neon, true);
      ASSERT_EQ(std::memcmp(neon_got.data(), want.data(), want.size() * sizeof(float)), 0)
          << "position " << c.position << " on " << ranks << " NEON ranks";
    }
  }
}

// A decoding token whose span is a few blocks is cut by key/value heads alone: one piece per
// rank (the fewest heads that give each rank one), each joining its own heads, where pieces of
// one block and one head were three times as many at a span of 96 on 8 ranks.
TEST(DecodingAttention, ShortSpansTakeOnePiecePerRank) {
  using vorn::runtime::View;
  constexpr std::int32_t kHeads = 16, kKvHeads = 8, kDim = 128;
  constexpr std::int64_t kCapacity = 256, kRow = std::int64_t{kKvHeads} * kDim;
  struct Case {
    std::int32_t ranks, span;
    bool by_heads;
    std::int64_t pieces;  // 0: more than the ranks
    std::int32_t width = 0;  // the ranks called, when fewer than all
  };
  const Case cases[] = {
      {8, 33, true, 8},
      {8, 96, true, 8},
      {8, 128, true, 8},
      {3, 96, true, 4},
      {8, 96, false, 0},
      {8, 129, true, 0},  // five blocks: pieces of blocks as before
      // Cut for the ranks called: two heads a piece on 4 of 8 (one each would leave a rank two).
      {8, 96, true, 4, 4},
  };
  const std::vector<float> q(kHeads * kDim, 0.5F), rows(kCapacity * kRow, 0.25F);
  for (const Case& c : cases) {
    PortableBackend backend(c.ranks);
    if (c.width > 0) vorn::runtime::testing::narrow(backend.team(), c.width);
    if (!c.by_heads) {
      PortableBackend::AttentionTuning tuning;
      tuning.short_span_blocks = 0;
      backend.set_attention_tuning(tuning);
    }
    const auto bq = buffer_of(backend, q), keys = buffer_of(backend, rows),
               values = buffer_of(backend, rows);
    const auto out = buffer_of(backend, std::vector<float>(kHeads * kDim));
    const vorn::runtime::AttentionShape shape{kHeads, kKvHeads, kDim, 0, kCapacity, 0.088F};
    const std::int32_t position = c.span - 1;
    PortableBackend::trace_attention_phases(true);
    backend.attention(View{out, 0}, View{bq, 0}, View{keys, 0}, View{values, 0}, shape, &position,
                      1);
    const std::int64_t pieces = PortableBackend::attention_phases().pieces;
    PortableBackend::trace_attention_phases(false);
    if (c.pieces > 0) {
      EXPECT_EQ(pieces, c.pieces) << "span " << c.span << " on " << c.ranks << " ranks";
    } else {
      EXPECT_GT(pieces, c.ranks) << "span " << c.span << " on " << c.ranks << " ranks";
    }
    // Equal values everywhere: every output is the value itself.
    std::vector<float> got(kHeads * kDim);
    backend.read(View{out, 0}, got.data(), kHeads * kDim);
    for (const float x : got) ASSERT_EQ(x, 0.25F) << "span " << c.span;
  }
}

// Counts which attention steps a decoding step asks of the backend.
class AttentionRecorder : public PortableBackend {
 public:
  AttentionRecorder() : PortableBackend(2) {}
  int together = 0, inputs_apart = 0, attention_apart = 0;
  bool inside = false;
  void inputs_attention(const vorn::runtime::HeadInputs& in, vorn::runtime::View out,
                        vorn::runtime::View k, vorn::runtime::View v,
                        const vorn::runtime::AttentionShape& shape, std::int32_t count) override {
    ++together;
    inside = true;
    PortableBackend::inputs_attention(in, out, k, v, shape, count);
    inside = false;
  }
  void attention_inputs(const vorn::runtime::HeadInputs& in, std::int32_t count) override {
    if (!inside) ++inputs_apart;
    PortableBackend::attention_inputs(in, count);
  }
  void attention(vorn::runtime::View out, vorn::runtime::View q, vorn::runtime::View k,
                 vorn::runtime::View v, const vorn::runtime::AttentionShape& shape,
                 const std::int32_t* positions, std::int32_t count) override {
    if (!inside) ++attention_apart;
    PortableBackend::attention(out, q, k, v, shape, positions, count);
  }
};

// Each layer's head steps go to the backend with the attention that reads them, so that a
// backend may make them in the attention's own pass.
TEST_F(FixtureFolder, HeadStepsGoWithTheAttentionThatReadsThem) {
  vorn::test::qwen3_fixture(folder);
  const WeightSet weights({folder});
  AttentionRecorder backend;
  Executor executor(qwen3_spec(), weights, backend, {64, 4, 1});
  const std::vector<std::int32_t> prompt = {3, 17, 29};
  executor.forward(prompt, false);
  const std::vector<std::int32_t> token = {5};
  executor.forward(token, false);
  const vorn::test::FixtureShape s;
  EXPECT_EQ(backend.together, 2 * s.layers);
  EXPECT_EQ(backend.inputs_apart, 0);
  EXPECT_EQ(backend.attention_apart, 0);
}

// The same over head shapes of other group sizes, narrower heads and partial rotary, on crews of
// 5 ranks among others and with every kernel set this processor has, two tokens in a row: a
// piece's query heads kept from one call must never serve the next. Key/value head counts with
// no divisor at the crew's size (3, 7) and crews larger than the heads meet short spans cut by
// heads; the separate steps are cut by span blocks.
TEST(InputsAttention, EveryHeadShapeKernelSetAndCrewGivesTheBitsOfTheSeparateSteps) {
  namespace arch = vorn::backends::cpu::arch;
  using vorn::runtime::Buffer;
  using vorn::runtime::View;
  struct Heads {
    std::int32_t heads, kv_heads, dim, rope_dim, frequency_dim;
  };
  struct Span {
    std::int32_t position;
    std::int64_t capacity;
    std::int32_t window;
  };
  const Heads shapes[] = {{8, 8, 64, 64, 0},      // one query head per key/value head
                          {16, 4, 64, 32, 64},    // four, half of each head turned
                          {8, 1, 48, 16, 0},      // all on one key/value head
                          {12, 3, 128, 128, 0},   // a group of four that no power of two splits
                          {40, 8, 128, 128, 0},   // five
                          {64, 8, 64, 64, 0},     // eight
                          {14, 7, 128, 128, 0}};  // seven key/value heads
  const Span spans[] = {{0, 3, 0},   {31, 34, 0},     {32, 35, 0},   {33, 36, 0},
                        {95, 98, 0}, {1000, 300, 33}, {300, 300, 31}};
  const arch::KernelSet before = arch::kernels().set;
  std::vector<arch::KernelSet> sets;
  for (const auto set : {arch::KernelSet::Generic, arch::KernelSet::Avx2, arch::KernelSet::Avx512})
    if (arch::available(set)) sets.push_back(set);
  constexpr std::int32_t kRanks[] = {1, 2, 3, 5, 8, 9, 16};
  constexpr std::size_t kRankCount = std::size(kRanks);
  std::uint32_t seed = 70;
  for (std::size_t shape_at = 0; shape_at < std::size(shapes); ++shape_at) {
    const Heads& h = shapes[shape_at];
    for (std::size_t span_at = 0; span_at < std::size(spans); ++span_at) {
      const Span& c = spans[span_at];
      // The sanitizer builds give each shape and span one kernel set and one crew, turning
      // through them so that every shape and every span still meets every set and crew size.
      const std::size_t turn = shape_at * std::size(spans) + span_at;
      const arch::KernelSet sanitized_set = sets[turn % sets.size()];
      const std::int32_t sanitized_ranks = kRanks[(shape_at + span_at) % kRankCount];
      const std::int64_t row = std::int64_t{h.kv_heads} * h.dim;
      const std::int64_t width = std::int64_t{h.heads} * h.dim;
      vorn::spec::Rope rope;
      rope.theta = 10000.0;
      rope.dim = h.rope_dim;
      rope.frequency_dim = h.frequency_dim;
      std::mt19937 rng(seed++);
      std::normal_distribution<float> normal;
      const auto values = [&](std::int64_t count) {
        std::vector<float> v(static_cast<std::size_t>(count));
        for (float& x : v) x = normal(rng);
        return v;
      };
      const auto q = values(width), k = values(row), v = values(row);
      const auto q_norm = values(h.dim), k_norm = values(h.dim);
      const auto keys = values(c.capacity * row), cache_values = values(c.capacity * row);
      const bool norms = c.position % 2 == 0, value_norm = c.position % 3 == 0;
      // Two tokens, the second with other heads; then the output and both caches.
      const auto run = [&](PortableBackend& backend, bool pieces) {
        const auto filled = [&backend](const std::vector<float>& data) {
          return buffer_of(backend, data);
        };
        const Buffer bq = filled(q), bk = filled(k), bv = filled(v);
        const Buffer gq = filled(q_norm), gk = filled(k_norm);
        const Buffer key_cache = filled(keys), value_cache = filled(cache_values);
        const Buffer out = filled(std::vector<float>(static_cast<std::size_t>(width), 9.0F));
        const vorn::runtime::AttentionShape shape{h.heads,  h.kv_heads, h.dim,
                                                  c.window, c.capacity, 0.1F};
        for (std::int32_t step = 0; step < 2; ++step) {
          const std::int32_t position = c.position + step;
          const auto slot = static_cast<std::int32_t>(position % c.capacity);
          if (step == 1) {
            backend.write(View{bq, 0}, q.data(), width);
            backend.write(View{bk, 0}, v.data(), row);
            backend.write(View{bv, 0}, k.data(), row);
          }
          auto in = head_inputs({bq, bk, bv, gq, gk, key_cache, value_cache}, h.heads, h.kv_heads,
                                h.dim, norms, true, value_norm);
          in.rows_at = &slot;
          in.eps = 1e-6F;
          in.positions = &position;
          in.rope = &rope;
          if (pieces) {
            backend.inputs_attention(in, View{out, 0}, View{key_cache, 0}, View{value_cache, 0},
                                     shape, 1);
          } else {
            backend.attention_inputs(in, 1);
            backend.attention(View{out, 0}, View{bq, 0}, View{key_cache, 0}, View{value_cache, 0},
                              shape, &position, 1);
          }
        }
        std::vector<float> all(static_cast<std::size_t>(width + 2 * c.capacity * row));
        backend.read(View{out, 0}, all.data(), width);
        backend.read(View{key_cache, 0}, all.data() + width, c.capacity * row);
        backend.read(View{value_cache, 0}, all.data() + width + c.capacity * row, c.capacity * row);
        return all;
      };
      arch::force(arch::KernelSet::Generic);
      PortableBackend reference(1);
      PortableBackend::AttentionTuning by_blocks;
      by_blocks.short_span_blocks = 0;
      reference.set_attention_tuning(by_blocks);
      const auto want = run(reference, false);
      for (const auto set : sets) {
        if (kSanitized && set != sanitized_set) continue;
        arch::force(set);
        for (const std::int32_t ranks : kRanks) {
          if (kSanitized && ranks != sanitized_ranks) continue;
          const std::string where = std::to_string(h.heads) + "/" + std::to_string(h.kv_heads) +
                                    " heads of " + std::to_string(h.dim) + ", position " +
                                    std::to_string(c.position) + ", " + arch::set_name(set) + ", " +
                                    std::to_string(ranks) + " ranks";
          PortableBackend portable(ranks);
          const auto got = run(portable, true);
          ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0) << where;
          vorn::backends::cpu::NeonBackend neon(ranks);
          const auto neon_got = run(neon, true);
          ASSERT_EQ(std::memcmp(neon_got.data(), want.data(), want.size() * sizeof(float)), 0)
              << "NEON, " << where;
        }
      }
    }
  }
  arch::force(before);
}

// Decoding steps whose bfloat16 products between one attention and the next go to the crew as
// one chain give the bits of the products run one by one, for every crew size, a prompt's
// chunk and the head included; the chain hands the crew fewer runs for the same steps.
TEST_F(FixtureFolder, ChainedProductsGiveTheBitsOfTheProductsRunOneByOne) {
  const vorn::test::FixtureShape shape = vorn::test::larger_shape(3);
  vorn::test::qwen3_fixture(folder, shape, {}, true);
  const WeightSet weights({folder});
  const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
  const std::vector<std::int32_t> prompt = {3, 5, 7, 9, 11};
  struct Steps {
    std::vector<std::vector<float>> logits;
    std::uint64_t runs = 0;  // crew runs over the single-token steps
  };
  const auto decode = [&](std::int32_t threads, bool chained) {
    PortableBackend backend(threads);
    backend.set_chaining(chained);
    Executor executor(spec, weights, backend, {64, 8, 1});
    Steps steps;
    steps.logits.push_back(executor.forward(prompt, false));
    const std::uint64_t before = backend.team().roll().runs;
    std::int32_t token = 2;
    for (int i = 0; i < 12; ++i) {
      token = (token * 7 + 3) % shape.vocab;
      steps.logits.push_back(executor.forward(std::span<const std::int32_t>(&token, 1), false));
    }
    steps.runs = backend.team().roll().runs - before;
    return steps;
  };
  const Steps reference = decode(1, false);
  for (const std::int32_t threads : {1, 3, 8}) {
    const Steps one_by_one = decode(threads, false);
    const Steps chained = decode(threads, true);
    ASSERT_EQ(chained.logits.size(), reference.logits.size());
    for (std::size_t i = 0; i < reference.logits.size(); ++i) {
      ASSERT_EQ(reference.logits[i].size(), chained.logits[i].size());
      EXPECT_EQ(std::memcmp(reference.logits[i].data(), chained.logits[i].data(),
                            reference.logits[i].size() * sizeof(float)),
                0)
          << threads << " threads, step " << i;
      EXPECT_EQ(std::memcmp(reference.logits[i].data(), one_by_one.logits[i].data(),
                            reference.logits[i].size() * sizeof(float)),
                0)
          << threads << " threads, step " << i;
    }
    if (threads > 1) {
      EXPECT_LT(chained.runs, one_by_one.runs) << threads << " threads";
    }
  }
}

// The fixture's weights as the engine serves them: copied into huge pages, bf16 in tiles.
WeightSet tiled_weights(const std::filesystem::path& folder) {
  vorn::runtime::Residency residency{true, std::int64_t{1} << 40, 3};
  residency.tiled_bf16 = true;
  return WeightSet({folder}, std::nullopt, residency);
}

// A prompt of `n` tokens spread over a vocabulary of `vocab`.
std::vector<std::int32_t> spread_prompt(std::size_t n, std::int64_t vocab) {
  std::vector<std::int32_t> prompt(n);
  for (std::size_t i = 0; i < n; ++i)
    prompt[i] = static_cast<std::int32_t>((i * 37 + 5) % static_cast<std::size_t>(vocab));
  return prompt;
}

// Decoding steps whose attention goes inside the pass of its query, key and value products (each
// key/value head attended to by the rank that makes its last rows) give the bits of the separate
// operations, for every crew size, over weights in row order and in tiles, chained or not, with
// spans on both sides of the most blocks fused (so that one run of steps meets both ways), and
// every layer of every step within that span is attended to so.
TEST_F(FixtureFolder, AttentionInsideTheProductsPassGivesTheBitsOfTheSeparateOperations) {
  const vorn::test::FixtureShape shape = vorn::test::larger_shape(3);
  vorn::test::qwen3_fixture(folder, shape, {}, true);
  const WeightSet weights({folder});
  const WeightSet tiled = tiled_weights(folder);
  ASSERT_GT(tiled.tiled_bytes(), 0);
  const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
  // Spans 21 .. 44 over the steps: one block up to step 11, two after.
  const std::vector<std::int32_t> prompt = spread_prompt(20, shape.vocab);
  constexpr int kSteps = 24;
  struct Steps {
    std::vector<std::vector<float>> logits;
    std::vector<std::uint64_t> fused;  // layers of each single-token step attended to so
  };
  const auto decode = [&](const WeightSet& from, std::int32_t threads, std::int64_t fused,
                          bool chained) {
    PortableBackend backend(threads);
    backend.set_fused_attention_blocks(fused);
    backend.set_chaining(chained);
    Executor executor(spec, from, backend, {64, 8, 1});
    Steps steps;
    steps.logits.push_back(executor.forward(prompt, false));
    std::int32_t token = 2;
    for (int i = 0; i < kSteps; ++i) {
      token = (token * 7 + 3) % shape.vocab;
      const std::uint64_t before = backend.fused_attentions();
      steps.logits.push_back(executor.forward(std::span<const std::int32_t>(&token, 1), false));
      steps.fused.push_back(backend.fused_attentions() - before);
    }
    return steps;
  };
  const Steps reference = decode(weights, 1, 0, false);
  const std::vector<std::int32_t> crews =
      kSanitized ? std::vector<std::int32_t>{3} : std::vector<std::int32_t>{2, 3, 8};
  for (const WeightSet* from : {&weights, &tiled}) {
    for (const std::int32_t threads : crews) {
      for (const bool chained : {false, true}) {
        for (const std::int64_t fused : {1, 64}) {
          const Steps got = decode(*from, threads, fused, chained);
          ASSERT_EQ(got.logits.size(), reference.logits.size());
          for (std::size_t i = 0; i < reference.logits.size(); ++i) {
            ASSERT_EQ(got.logits[i].size(), reference.logits[i].size());
            EXPECT_EQ(std::memcmp(got.logits[i].data(), reference.logits[i].data(),
                                  reference.logits[i].size() * sizeof(float)),
                      0)
                << threads << " threads, fused up to " << fused << " blocks, chained " << chained
                << ", tiled " << (from == &tiled) << ", step " << i;
          }
          for (int i = 0; i < kSteps; ++i) {
            const std::int64_t span = static_cast<std::int64_t>(prompt.size()) + i + 1;
            const std::uint64_t layers = span <= 32 * fused ? shape.layers : 0;
            EXPECT_EQ(got.fused[static_cast<std::size_t>(i)], layers)
                << threads << " threads, fused up to " << fused << " blocks, chained " << chained
                << ", step " << i;
          }
        }
      }
    }
  }
}

// The MLP's activation made block by block inside the gate and up pass gives the bits of the
// separate operations: decoding steps against one rank with it off, on several crews, weights in
// row order and in tiles, an activation of whole blocks and one with a short last block, and the
// separate operations still taken while products are chained.
TEST_F(FixtureFolder, ActivationMadeInsideTheGateAndUpPassGivesTheBitsOfTheSeparateOperations) {
  for (const std::int64_t intermediate : {512, 200}) {
    vorn::test::FixtureShape shape = vorn::test::larger_shape(2);
    shape.intermediate = intermediate;
    const std::filesystem::path model = folder / std::to_string(intermediate);
    vorn::test::qwen3_fixture(model, shape, {}, true);
    const WeightSet weights({model});
    const WeightSet tiled = tiled_weights(model);
    ASSERT_GT(tiled.tiled_bytes(), 0);
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
    const std::vector<std::int32_t> prompt = spread_prompt(20, shape.vocab);
    constexpr int kSteps = 12;
    struct Steps {
      std::vector<std::vector<float>> logits;
      std::uint64_t inside = 0;  // passes that made the activation inside
    };
    const auto decode = [&](const WeightSet& from, std::int32_t threads, bool inside,
                            bool chained) {
      PortableBackend backend(threads);
      backend.set_bf16_gated_inside(inside);
      backend.set_chaining(chained);
      Executor executor(spec, from, backend, {64, 8, 1});
      Steps steps;
      steps.logits.push_back(executor.forward(prompt, false));
      std::int32_t token = 2;
      for (int i = 0; i < kSteps; ++i) {
        token = (token * 7 + 3) % shape.vocab;
        steps.logits.push_back(executor.forward(std::span<const std::int32_t>(&token, 1), false));
      }
      steps.inside = backend.gated_inside_passes();
      return steps;
    };
    const Steps reference = decode(weights, 1, false, false);
    EXPECT_EQ(reference.inside, 0U);
    const std::vector<std::int32_t> crews =
        kSanitized ? std::vector<std::int32_t>{3} : std::vector<std::int32_t>{1, 2, 3, 8};
    for (const WeightSet* from : {&weights, &tiled}) {
      for (const std::int32_t threads : crews) {
        for (const bool chained : {false, true}) {
          const Steps got = decode(*from, threads, true, chained);
          // Every decoding step's layers, unless the products are chained.
          EXPECT_EQ(got.inside, chained ? 0U : static_cast<std::uint64_t>(kSteps * shape.layers))
              << threads << " threads, chained " << chained;
          ASSERT_EQ(got.logits.size(), reference.logits.size());
          for (std::size_t i = 0; i < reference.logits.size(); ++i) {
            ASSERT_EQ(got.logits[i].size(), reference.logits[i].size());
            EXPECT_EQ(std::memcmp(got.logits[i].data(), reference.logits[i].data(),
                                  reference.logits[i].size() * sizeof(float)),
                      0)
                << "intermediate " << intermediate << ", " << threads << " threads, chained "
                << chained << ", tiled " << (from == &tiled) << ", step " << i;
          }
        }
      }
    }
  }
}

// Weights interleaved in tiles of eight rows give the bits of the rows read in place, whether
// the backend copies them so at prepare or the weight set holds them so in its huge-page copy
// (then also with the backend's copying on, which must leave them as they are): a prompt's
// products, decoding steps one by one and chained, the head and the embedding rows (tied to the
// head) read through the layout, for every crew size and kernel set.
TEST_F(FixtureFolder, InterleavedWeightsGiveTheBitsOfTheRowsInPlace) {
  namespace arch = vorn::backends::cpu::arch;
  const vorn::test::FixtureShape shape = vorn::test::larger_shape(3);
  vorn::test::qwen3_fixture(folder, shape, {}, true);
  const WeightSet weights({folder});
  const WeightSet tiled = tiled_weights(folder);
  ASSERT_GT(tiled.tiled_bytes(), 0);
  ASSERT_TRUE(tiled.matrix("model.embed_tokens.weight").tiled);
  const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
  const std::vector<std::int32_t> prompt = {3,  5,  7, 9, 11, 13, 2,  4,  6,  8,
                                            10, 12, 1, 0, 14, 15, 16, 17, 18, 19};
  const auto decode = [&](const WeightSet& from, std::int32_t threads, bool interleaved,
                          bool chained) {
    PortableBackend backend(threads);
    backend.set_interleave_bf16(interleaved);
    backend.set_chaining(chained);
    Executor executor(spec, from, backend, {64, 8, 1});
    std::vector<std::vector<float>> logits;
    logits.push_back(executor.forward(prompt, false));
    std::int32_t token = 2;
    for (int i = 0; i < 6; ++i) {
      token = (token * 7 + 3) % shape.vocab;
      logits.push_back(executor.forward(std::span<const std::int32_t>(&token, 1), false));
    }
    return logits;
  };
  const arch::KernelSet before = arch::kernels().set;
  for (const arch::KernelSet set :
       {arch::KernelSet::Generic, arch::KernelSet::Avx2, arch::KernelSet::Avx512}) {
    if (!arch::available(set)) continue;
    arch::force(set);
    const auto reference = decode(weights, 1, false, false);
    // The backend's copy, the weight set's tiles, and both settings at once.
    const std::pair<const WeightSet*, bool> ways[] = {
        {&weights, true}, {&tiled, false}, {&tiled, true}};
    // The sanitizer builds take one crew of several ranks, at ten times the cost per step.
    const std::vector<std::int32_t> crews =
        kSanitized ? std::vector<std::int32_t>{3} : std::vector<std::int32_t>{1, 3, 8};
    for (const auto& [set_of_weights, interleaved] : ways) {
      for (const std::int32_t threads : crews) {
        for (const bool chained : {false, true}) {
          const auto got = decode(*set_of_weights, threads, interleaved, chained);
          ASSERT_EQ(got.size(), reference.size());
          for (std::size_t i = 0; i < reference.size(); ++i) {
            ASSERT_EQ(got[i].size(), reference[i].size());
            EXPECT_EQ(std::memcmp(got[i].data(), reference[i].data(),
                                  reference[i].size() * sizeof(float)),
                      0)
                << arch::set_name(set) << ", " << threads << " threads, chained " << chained
                << ", tiled at load " << (set_of_weights == &tiled) << ", copied at prepare "
                << interleaved << ", step " << i;
          }
        }
      }
    }
  }
  arch::force(before);
}

// Every setting the benchmarks weigh, on at once (products chained, fetched ahead across
// operations, cut in shrinking pieces, over weights interleaved in tiles (fetched ahead) or taken
// row by row;
// attention's pieces asking for their inputs and rows early, scoring one position at a time with
// keys fetched far ahead, short last blocks merged, the token's own row stored late, the block
// maxima kept head by head, each head scored, weighed and summed in turn and, where the own row
// is stored late, the values summed a few rows of every head in turn; waiting workers giving way
// and spinning through the rest of their run; the ranks pinned as the engine pins them, where the
// machine allows), gives the bits of one rank's defaults over a prompt and steps whose spans
// pass five blocks.
TEST_F(FixtureFolder, EveryWeighedSettingOnAtOnceGivesTheBitsOfTheDefaults) {
  // Row by row is a setting of the process's kernels: back to tiles when the test ends.
  struct TilesAgain {
    ~TilesAgain() {
      vorn::backends::cpu::arch::set_stream_by_row(false);
      vorn::backends::cpu::arch::set_packed_fetch(false);
    }
  } tiles_again;
  const vorn::test::FixtureShape shape = vorn::test::larger_shape(2);
  vorn::test::qwen3_fixture(folder, shape, {}, true);
  const WeightSet weights({folder});
  const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
  const std::vector<std::int32_t> prompt = spread_prompt(150, shape.vocab);
  const auto decode = [&](PortableBackend& backend) {
    Executor executor(spec, weights, backend, {200, 8, 1});
    std::vector<std::vector<float>> logits{executor.forward(prompt, false)};
    std::int32_t token = 2;
    for (int i = 0; i < 12; ++i) {
      token = (token * 7 + 3) % shape.vocab;
      logits.push_back(executor.forward(std::span<const std::int32_t>(&token, 1), false));
    }
    return logits;
  };
  PortableBackend reference(1);
  const auto want = decode(reference);
  const auto cpus = static_cast<std::int32_t>(vorn::platform::process_cpus().size());
  for (const std::int32_t threads : {3, std::max(cpus, 2)}) {
    PortableBackend backend(threads);
    backend.set_chaining(true);
    backend.set_read_ahead(std::int64_t{64} << 10);
    backend.set_read_ahead_across(true);
    backend.set_bf16_piece_bytes(std::int64_t{16} << 10);
    backend.set_bf16_shrink(4);
    backend.set_bf16_row_group(threads == 3 ? 8 : 24);
    backend.set_bf16_ranged(threads != 3);
    backend.team().share_fronts(true);
    backend.set_bf16_gated_inside(true);
    PortableBackend::AttentionTuning tuning;
    tuning.pieces_per_rank = 3;
    tuning.scored_rows = 1;
    tuning.fetch_level = 1;
    tuning.fetch_inputs = true;
    tuning.fetch_piece_bytes = std::int64_t{1} << 20;
    tuning.short_tail_rows = 32;
    tuning.store_row_late = true;
    tuning.value_fetch_rows = 3;
    tuning.key_fetch_rows = 9;
    tuning.maxima_by_block = false;
    tuning.value_level = 2;
    tuning.value_rows = 5;
    tuning.heads_in_turn = true;
    backend.set_attention_tuning(tuning);
    // Interleaved weights take no other layout: the products of the other crew go row by row.
    backend.set_interleave_bf16(threads == 3);
    vorn::backends::cpu::arch::set_packed_fetch(threads == 3);
    vorn::backends::cpu::arch::set_stream_by_row(threads != 3);
    backend.team().give_way(true);
    backend.team().set_spread_takers(true);
    backend.team().set_tail_spin_time(std::chrono::microseconds(50));
    vorn::runtime::place_ranks(backend.team());
    const auto got = decode(backend);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i].size(), want[i].size());
      EXPECT_EQ(std::memcmp(got[i].data(), want[i].data(), want[i].size() * sizeof(float)), 0)
          << threads << " threads, step " << i;
    }
  }
}

// Only the portable backend itself chains: a derived backend that makes some products its own
// way would run them past the kept ones.
TEST(Chaining, OnlyThePortableBackendItselfChains) {
  PortableBackend portable(2);
  portable.set_chaining(true);
  EXPECT_TRUE(portable.chaining());
  portable.set_chaining(false);
  EXPECT_FALSE(portable.chaining());
  vorn::backends::cpu::NeonBackend neon(2);
  neon.set_chaining(true);
  EXPECT_FALSE(neon.chaining());
}

}  // namespace
