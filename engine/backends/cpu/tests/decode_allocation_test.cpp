// A decoding step through the CPU backends takes no memory from the heap once the first steps
// have run: every operation reuses buffers it already holds. Counted by replacing the
// program's global allocation functions.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "common/platform/cores.hpp"
#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/tests/backend_cases.hpp"
#include "engine/backends/tests/matrices.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

// Heap allocations of single-token steps at positions [from, to), after the first eight
// steps (which may size buffers) one token at a time over spans short enough to stay on the
// calling thread.
long allocations_of_steps(vorn::runtime::Executor& executor, std::int64_t from, std::int64_t to) {
  std::int32_t token = 2;
  for (std::int64_t at = 0; at < 8; ++at) {
    executor.set_position(at);
    executor.chunk(&token, 1);
  }
  counting = true;
  for (std::int64_t at = from; at < to; ++at) {
    token = (token * 7 + 3) % 40;
    executor.set_position(at);
    executor.chunk(&token, 1);
  }
  counting = false;
  return allocations.exchange(0);
}

// Heap allocations of 20 single-token steps after a five-token prompt and three steps (which may
// size buffers), the tokens drawn below `vocab`.
long allocations_after_prompt(vorn::runtime::Executor& executor, std::int32_t vocab) {
  const std::vector<std::int32_t> prompt = {3, 5, 7, 9, 11};
  executor.forward(prompt, false);
  std::int32_t token = 2;
  for (int i = 0; i < 3; ++i) executor.forward_last(std::span<const std::int32_t>(&token, 1));
  counting = true;
  for (int i = 0; i < 20; ++i) {
    token = (token * 7 + 3) % vocab;
    executor.forward_last(std::span<const std::int32_t>(&token, 1));
  }
  counting = false;
  return allocations.exchange(0);
}

// A narrow model (64 wide) whose attention has 8 query heads over 4 key/value heads of 64.
vorn::test::FixtureShape heads_shape() {
  vorn::test::FixtureShape shape;
  shape.hidden = 64;
  shape.heads = 8;
  shape.kv_heads = 4;
  shape.head_dim = 64;
  return shape;
}

namespace {

TEST(DecodeStep, TakesNoHeapMemoryAfterTheFirstSteps) {
  const auto folder = vorn::test::scratch_folder("decode-allocation");
  vorn::test::qwen3_fixture(folder);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(vorn::test::FixtureShape{}));
    for (const std::int32_t threads : {1, 3}) {
      vorn::backends::cpu::PortableBackend backend(threads);
      vorn::runtime::Executor executor(spec, weights, backend, {64, 8, 1});
      // A prompt chunk, then steps of one token; the first ones may size the buffers. (`chunk`
      // leaves the position where it was: each step moves it on, as the decoding slots do.)
      const auto step = [&](const std::int32_t* ids, std::int32_t n) {
        executor.chunk(ids, n);
        executor.set_position(executor.position() + n);
      };
      const std::vector<std::int32_t> prompt = {3, 5, 7, 9, 11};
      step(prompt.data(), static_cast<std::int32_t>(prompt.size()));
      std::int32_t token = 2;
      for (int i = 0; i < 3; ++i) step(&token, 1);
      counting = true;
      for (int i = 0; i < 20; ++i) {
        token = (token * 7 + 3) % 40;
        step(&token, 1);
      }
      counting = false;
      EXPECT_EQ(allocations.exchange(0), 0) << threads << " threads";
      // Whole steps, the head and the logits included: they are read where the backend made
      // them, and agree with the copy that forward returns.
      std::vector<float> copied;
      for (int i = 0; i < 3; ++i) executor.forward_last(std::span<const std::int32_t>(&token, 1));
      counting = true;
      for (int i = 0; i < 20; ++i) {
        token = (token * 7 + 3) % 40;
        const std::int64_t at = executor.position();
        const auto logits = executor.forward_last(std::span<const std::int32_t>(&token, 1));
        counting = false;
        if (i % 5 == 0) {
          executor.set_position(at);
          copied = executor.forward(std::span<const std::int32_t>(&token, 1), false);
          EXPECT_TRUE(std::equal(logits.begin(), logits.end(), copied.begin(), copied.end()));
        }
        counting = true;
      }
      counting = false;
      EXPECT_EQ(allocations.exchange(0), 0) << threads << " threads, whole steps";
    }
  }
  std::filesystem::remove_all(folder.parent_path());
}

// With the ranks pinned as the engine places them on request, every pass binds its calling
// thread to the crew's CPU and gives the thread its own CPUs back at the end: whole steps still
// take no heap memory.
TEST(DecodeStep, PinnedStepsTakeNoHeapMemoryAfterTheFirstSteps) {
  const auto cpus = static_cast<std::int32_t>(vorn::platform::process_cpus().size());
  if (cpus < 2) GTEST_SKIP() << "one CPU";
  vorn::backends::cpu::PortableBackend backend(cpus);
  if (!vorn::runtime::place_ranks(backend.team())) GTEST_SKIP() << "the ranks were not pinned";
  const auto folder = vorn::test::scratch_folder("decode-allocation-pinned");
  vorn::test::qwen3_fixture(folder);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(vorn::test::FixtureShape{}));
    vorn::runtime::Executor executor(spec, weights, backend, {64, 8, 1});
    EXPECT_EQ(allocations_after_prompt(executor, 40), 0);
  }
  std::filesystem::remove_all(folder.parent_path());
}

// Steps whose bfloat16 products go to the crew as chains keep them in slots held once made.
TEST(DecodeStep, ChainedProductsTakeNoHeapMemoryAfterTheFirstSteps) {
  const auto folder = vorn::test::scratch_folder("decode-allocation-chained");
  const vorn::test::FixtureShape shape = vorn::test::larger_shape();
  vorn::test::qwen3_fixture(folder, shape, {}, true);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
    for (const std::int32_t threads : {1, 3}) {
      vorn::backends::cpu::PortableBackend backend(threads);
      backend.set_chaining(true);
      vorn::runtime::Executor executor(spec, weights, backend, {64, 8, 1});
      EXPECT_EQ(allocations_after_prompt(executor, shape.vocab), 0) << threads << " threads";
    }
  }
  std::filesystem::remove_all(folder.parent_path());
}

// One token's attention is cut into pieces of span blocks whose results wait to be joined: that
// room too is held once, not grown as the span grows step by step.
TEST(DecodeStep, TakesNoHeapMemoryOverALongSpan) {
  const auto folder = vorn::test::scratch_folder("decode-allocation-long");
  vorn::test::qwen3_fixture(folder);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(vorn::test::FixtureShape{}));
    vorn::backends::cpu::PortableBackend backend(3);
    vorn::runtime::Executor executor(spec, weights, backend, {400, 8, 1});
    // Prompt chunks up to 300 positions (many span blocks), then steps of one token
    // (`chunk` leaves the position where it was).
    std::int32_t token = 2;
    std::vector<std::int32_t> chunk(8);
    const auto step = [&](const std::int32_t* ids, std::int32_t n) {
      executor.chunk(ids, n);
      executor.set_position(executor.position() + n);
    };
    while (executor.position() < 300) {
      for (std::int32_t& t : chunk) t = token = (token * 7 + 3) % 40;
      step(chunk.data(), static_cast<std::int32_t>(chunk.size()));
    }
    for (int i = 0; i < 3; ++i) step(&token, 1);
    counting = true;
    for (int i = 0; i < 40; ++i) {
      token = (token * 7 + 3) % 40;
      step(&token, 1);
    }
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0);
  }
  std::filesystem::remove_all(folder.parent_path());
}

// Short spans stay on the calling thread; from a few dozen positions on, every key/value head
// is a piece that any rank may claim, in whatever step it first does: each rank's attention
// scratch is held before then.
TEST(DecodeStep, TakesNoHeapMemoryWhenTheRanksFirstShareAttention) {
  const auto folder = vorn::test::scratch_folder("decode-allocation-heads");
  const vorn::test::FixtureShape shape = heads_shape();
  vorn::test::qwen3_fixture(folder, shape);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
    vorn::backends::cpu::PortableBackend backend(3);
    vorn::runtime::Executor executor(spec, weights, backend, {240, 8, 1});
    // No rank but the calling one has run attention before the steps far enough on that the
    // heads go to the crew (the rows between are the cache's zeros).
    EXPECT_EQ(allocations_of_steps(executor, 160, 200), 0);
  }
  std::filesystem::remove_all(folder.parent_path());
}

// Spans of two to four blocks go to the ranks a piece of whole key/value heads each, every piece
// joining its own heads: on both CPU backends, the first steps that share attention among the
// ranks are such spans, and they too take no heap memory.
TEST(DecodeStep, TakesNoHeapMemoryWhenShortSpansAreCutByHeads) {
  const auto folder = vorn::test::scratch_folder("decode-allocation-short");
  const vorn::test::FixtureShape shape = heads_shape();
  vorn::test::qwen3_fixture(folder, shape);
  {
    const vorn::runtime::WeightSet weights({folder});
    const auto spec = vorn::spec::from_config(vorn::test::qwen3_config(shape));
    for (const bool neon : {false, true}) {
      for (const std::int32_t threads : {3, 6}) {
        std::unique_ptr<vorn::backends::cpu::PortableBackend> backend;
        if (neon) {
          backend = std::make_unique<vorn::backends::cpu::NeonBackend>(threads);
        } else {
          backend = std::make_unique<vorn::backends::cpu::PortableBackend>(threads);
        }
        vorn::runtime::Executor executor(spec, weights, *backend, {240, 8, 1});
        EXPECT_EQ(allocations_of_steps(executor, 40, 128), 0)
            << (neon ? "neon" : "portable") << ", " << threads << " threads";
      }
    }
  }
  std::filesystem::remove_all(folder.parent_path());
}

// The products of a decoding step on packed integer matrices (the NEON backend), the fused
// norm and activation included, for one and two input rows: quantized inputs, piece layouts and
// the ranks' read-ahead plans are held once sized.
TEST(DecodeStep, PackedProductsTakeNoHeapMemoryAfterTheFirstSteps) {
  using vorn::runtime::at;
  using vorn::runtime::Buffer;
  using vorn::runtime::Product;
  using vorn::test::filled;
  using vorn::test::normal_values;
  constexpr std::int64_t kHidden = 256, kInner = 384, kVocab = 1001;
  for (const std::int32_t threads : {1, 3}) {
    vorn::backends::cpu::NeonBackend b(threads);
    std::vector<vorn::test::MatrixBytes> kept;
    kept.reserve(8);
    const auto matrix = [&](std::int64_t rows, std::int64_t cols) {
      kept.push_back(vorn::test::random_matrix("I4", "bf16", rows, cols,
                                               static_cast<std::uint32_t>(kept.size() + 1)));
      return b.prepare(kept.back().stored);
    };
    const auto q = matrix(kHidden, kHidden), k = matrix(128, kHidden), v = matrix(128, kHidden);
    const auto o = matrix(kHidden, kHidden), gate_w = matrix(kInner, kHidden);
    const auto up_w = matrix(kInner, kHidden), down = matrix(kHidden, kInner);
    const auto head = matrix(kVocab, kHidden);
    const Buffer x = filled(b, normal_values(2 * kHidden, 1));
    const Buffer norm = filled(b, normal_values(kHidden, 2));
    const Buffer normed = b.alloc(2 * kHidden), out = b.alloc(2 * kHidden);
    const Buffer qb = b.alloc(2 * kHidden), kb = b.alloc(2 * 128), vb = b.alloc(2 * 128);
    const Buffer gate = b.alloc(2 * kInner), up = b.alloc(2 * kInner);
    const Buffer logits = b.alloc(2 * kVocab);
    const auto step = [&](std::int32_t n) {
      const Product qkv[] = {{at(qb), kHidden, q}, {at(kb), 128, k}, {at(vb), 128, v}};
      b.norm_linears(qkv, at(normed), at(x), at(norm), kHidden, 1e-6F, n);
      b.linear_add(at(x), at(out), kHidden, o, at(qb), kHidden, n);
      const Product gate_up[] = {{at(gate), kInner, gate_w}, {at(up), kInner, up_w}};
      b.norm_linears(gate_up, at(normed), at(x), at(norm), kHidden, 1e-6F, n);
      const vorn::runtime::Gated act{at(gate), kInner, at(gate), kInner, at(up),
                                     kInner,   kInner, vorn::spec::Activation::silu};
      b.gated_linear(act, at(x), at(out), kHidden, down, n);
      const Product logits_row{at(logits), kVocab, head};
      b.norm_linears({&logits_row, 1}, at(normed), at(x), at(norm), kHidden, 1e-6F, n);
    };
    for (int i = 0; i < 3; ++i) {
      step(1);
      step(2);
    }
    counting = true;
    for (int i = 0; i < 20; ++i) step(1 + i % 2);
    counting = false;
    EXPECT_EQ(allocations.exchange(0), 0) << threads << " threads";
  }
}

// A decoding step's token row gathered from a 4-bit table, in row order and in lane tiles (a
// container's embedding, which a tied head shares), once the first gathers have run.
TEST(DecodeStep, GathersFromPackedTablesTakeNoHeapMemory) {
  using vorn::runtime::at;
  constexpr std::int64_t kHidden = 256, kVocab = 1001;
  for (const bool lanes : {false, true}) {
    for (const std::int32_t threads : {1, 3}) {
      vorn::backends::cpu::NeonBackend b(threads);
      auto table = vorn::test::random_matrix("I4", "bf16", kVocab, kHidden, 7);
      if (lanes) table = vorn::test::in_lanes(std::move(table));
      const auto embed = b.prepare(table.stored);
      const vorn::runtime::Buffer x = b.alloc(kHidden);
      std::int32_t token = 5;
      for (int i = 0; i < 3; ++i) b.gather(at(x), kHidden, embed, &token, 1, 0, kHidden, 1.0F);
      counting = true;
      for (int i = 0; i < 20; ++i) {
        token = (token * 7 + 3) % static_cast<std::int32_t>(kVocab);
        b.gather(at(x), kHidden, embed, &token, 1, 0, kHidden, 1.0F);
      }
      counting = false;
      EXPECT_EQ(allocations.exchange(0), 0)
          << threads << " threads, " << (lanes ? "lane tiles" : "row order");
    }
  }
}

// Whether thread `tid` of this process is asleep in the kernel ("S" in its stat line), read
// without heap memory.
bool asleep(std::int32_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  const std::string_view line(text, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t close = line.rfind(')');
  return close != std::string_view::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A decoding step's caller that hands its CPU to a worker found off its processor inside a run's
// last piece reads and sets the worker's CPUs without heap memory. The worker sleeps inside the
// last piece (as one the machine took the processor from stands still) until the caller has
// blocked after its look; the second hand-over is counted.
TEST(DecodeStep, HandingTheCallersCpuToALateWorkerTakesNoHeapMemory) {
  namespace platform = vorn::platform;
  const std::int32_t self = platform::this_thread_id();
  if (platform::thread_cpus(self).size() < 2 || platform::this_cpu() < 0 ||
      platform::thread_processor_ns(self) < 0)
    GTEST_SKIP() << "needs two CPUs, the current CPU and threads' processor times";
  vorn::runtime::Crew crew(2, nullptr);
  crew.set_caller_spin_time(std::chrono::nanoseconds(0));
  std::atomic<std::int32_t> worker{0};
  crew.run([&](std::int32_t rank) {
    if (rank == 1) worker.store(platform::this_thread_id());
  });
  struct Context {
    std::int32_t caller = 0, worker = 0;
    std::atomic<std::uint32_t> go{0};
    std::atomic<bool> inside{false};
  } context;
  context.caller = self;
  context.worker = worker.load();
  for (int round = 0; round < 2; ++round) {
    context.go.store(0);
    context.inside.store(false);
    const std::uint64_t blocked = crew.blocks().caller;
    std::thread releaser([&] {
      while (crew.blocks().caller == blocked) std::this_thread::yield();
      context.go.store(1);
      context.go.notify_all();
    });
    counting = round == 1;
    crew.pieces(
        2,
        [](void* c, std::int64_t) {
          auto& x = *static_cast<Context*>(c);
          if (vorn::platform::this_thread_id() == x.caller) {
            while (!x.inside.load() || !asleep(x.worker)) std::this_thread::yield();
          } else {
            x.inside.store(true);
            x.go.wait(0);
          }
        },
        &context);
    counting = false;
    releaser.join();
  }
  EXPECT_EQ(crew.handovers(), 2U);
  EXPECT_EQ(allocations.exchange(0), 0);
}

}  // namespace
