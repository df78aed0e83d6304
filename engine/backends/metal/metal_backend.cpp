#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/test_access.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/backends/metal/context.hpp"
#include "engine/backends/metal/gemm.hpp"
#include "engine/backends/metal/shim/numbers.hpp"
#include "engine/backends/metal/tuner.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace vorn::backends::metal {
namespace {

namespace gpu = vorn::metal::platform;
using runtime::Buffer;
using runtime::Matrix;
using runtime::View;
using vorn::metal::GemmVariant;

constexpr std::int64_t kMaxFloats = std::int64_t{1} << 40;
constexpr std::int32_t kTransposeRows = 8;

bool env_set(const char* name) {
  return std::getenv(name) != nullptr;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Floats a block of `rows` rows of `width` floats `stride` apart reaches from its first one.
std::int64_t reach(std::int64_t rows, std::int64_t stride, std::int64_t width) {
  if (rows <= 0 || width <= 0) return 0;
  if (stride < 0 || width > kMaxFloats || stride > kMaxFloats || rows > kMaxFloats / std::max<std::int64_t>(stride, 1)) {
    throw std::out_of_range("metal: view outside its buffer");
  }
  return (rows - 1) * stride + width;
}

// What the handlers of committed command buffers share with the backend. It outlives the
// backend when a handler runs late; the backend's destructor waits until none is pending.
struct Tracker {
  std::mutex lock;
  std::condition_variable idle;
  std::int64_t pending = 0;
  double gpu_busy = 0;  // guarded by `lock`
  struct Cost {
    double seconds = 0;
    std::int64_t count = 0;
  };
  std::map<std::string, Cost> costs;
};

}  // namespace

struct MetalBackend::Impl {
  struct Gemm {
    std::array<GemmVariant, 5> variants;
    std::array<gpu::Pipeline, 5> pipeline_states;
  };
  struct Mat {
    runtime::StoredMatrix stored;
    gpu::Buffer tile_buffer;
    gpu::Buffer scale_buffer;
    std::int32_t bits = 0;
    std::int64_t padded_rows = 0;  // rows of the layout: the rows rounded up to 8
    Gemm* gemm = nullptr;
    gpu::Buffer row_codes;
    gpu::Buffer row_scales;
  };
  struct XtKey {
    std::int32_t buffer = -1;
    std::int64_t offset = 0, stride = 0, cols = 0, rows = 0;
    std::uint64_t version = 0;
    bool operator==(const XtKey&) const = default;
  };

  vorn::metal::Context context;
  vorn::metal::DeviceInfo device_info;
  std::vector<gpu::Buffer> buffers;
  std::map<std::string, std::unique_ptr<Gemm>> gemms;
  std::unique_ptr<vorn::metal::Tuner> tuner;
  std::vector<Mat> mats;
  gpu::Buffer xt;
  gpu::Buffer attention_scratch;
  gpu::CommandBuffer command_buffer;
  gpu::CommandBuffer in_flight;
  gpu::ComputeEncoder* current_encoder = nullptr;
  std::int32_t count = 0;
  std::int32_t capacity = 8;
  bool stats = env_set("VORN_METAL_STATS");
  double cpu_waited = 0;
  std::int64_t dispatches = 0, waits = 0, command_buffers = 0;
  std::vector<gpu::Buffer> keep_alive;
  std::map<std::string, gpu::Pipeline> kernels;
  bool profile = env_set("VORN_METAL_PROFILE");
  std::string label;
  bool concurrent = !env_set("VORN_METAL_SERIAL");
  std::string only = env_text("VORN_METAL_ONLY");
  std::vector<const gpu::BufferObject*> read_set, written_set, pending_reads, pending_writes;
  std::int64_t barriers = 0;
  std::int64_t commits = 0;
  std::vector<std::uint64_t> versions;
  XtKey xt_key;

  std::shared_ptr<Tracker> tracker = std::make_shared<Tracker>();
  // Command buffers committed since the last `finish` looked at them.
  std::vector<gpu::CommandBuffer> unchecked;
  // The first failure of a command buffer, reported by every `finish` until new work is
  // committed after it was reported.
  std::string failure;
  bool failure_reported = false;

  Impl(const std::string& executor_dir, const std::string& matvec_dir) {
    device_info = vorn::metal::query_device(context.device());
    context.load(executor_dir + "/executor.metal");
    context.load(matvec_dir + "/matvec.metal");
    // Timings of the emulated device say nothing about a real GPU: it tunes only when asked.
    const char* tune = std::getenv("VORN_METAL_TUNE");
    if (tune != nullptr && std::string(tune) != "0") {
      tuner = std::make_unique<vorn::metal::Tuner>(
          vorn::metal::Tuner::default_path(device_info.key()));
    }
  }

  gpu::BufferObject* buffer_of(View v) const {
    return buffers.at(static_cast<std::size_t>(v.buffer.id)).get();
  }

  // Checks that `extent` floats from the view lie inside its buffer.
  void check(View v, std::int64_t extent) const {
    const gpu::BufferObject* b = buffer_of(v);
    const auto floats = static_cast<std::int64_t>(b->length() / 4);
    if (v.offset < 0 || v.offset > floats || extent > floats - v.offset) {
      throw std::out_of_range("metal: view outside its buffer");
    }
  }

  gpu::ComputeEncoder& encoder() {
    if (current_encoder != nullptr) return *current_encoder;
    command_buffer = context.queue()->command_buffer();
    current_encoder = &command_buffer->compute_encoder(concurrent);
    read_set.clear();
    written_set.clear();
    return *current_encoder;
  }

  const gpu::Pipeline& kernel(const std::string& name) {
    label = name;
    auto it = kernels.find(name);
    if (it == kernels.end()) it = kernels.emplace(name, context.pipeline(name, {})).first;
    return it->second;
  }

  void set(View v, std::int32_t index) {
    const gpu::Buffer& b = buffers.at(static_cast<std::size_t>(v.buffer.id));
    pending_reads.push_back(b.get());
    current_encoder->set_buffer(b, static_cast<std::uint64_t>(v.offset) * 4, index);
  }

  void out(View v, std::int32_t index) {
    const gpu::Buffer& b = buffers.at(static_cast<std::size_t>(v.buffer.id));
    ++versions[static_cast<std::size_t>(v.buffer.id)];
    pending_writes.push_back(b.get());
    current_encoder->set_buffer(b, static_cast<std::uint64_t>(v.offset) * 4, index);
  }

  void bytes(const void* data, std::uint64_t size, std::int32_t index) {
    if (size <= 4096) {
      current_encoder->set_bytes(data, size, index);
      return;
    }
    gpu::Buffer b = context.buffer(data, size);
    current_encoder->set_buffer(b, 0, index);
    keep_alive.push_back(std::move(b));
  }
  template <class T>
  void value(const T& v, std::int32_t index) {
    bytes(&v, sizeof v, index);
  }

  static bool contains(const std::vector<const gpu::BufferObject*>& set,
                       const gpu::BufferObject* b) {
    return std::find(set.begin(), set.end(), b) != set.end();
  }

  void fence() {
    bool conflict = false;
    for (const auto* b : pending_reads) conflict = conflict || contains(written_set, b);
    for (const auto* b : pending_writes) {
      conflict = conflict || contains(written_set, b) || contains(read_set, b);
    }
    if (conflict && concurrent) {
      current_encoder->memory_barrier();
      ++barriers;
      read_set.clear();
      written_set.clear();
    }
    read_set.insert(read_set.end(), pending_reads.begin(), pending_reads.end());
    written_set.insert(written_set.end(), pending_writes.begin(), pending_writes.end());
    pending_reads.clear();
    pending_writes.clear();
  }

  void dispatch(const gpu::Pipeline& pipeline, std::int64_t n) {
    if (n < 1) {
      pending_reads.clear();
      pending_writes.clear();
      return;
    }
    fence();
    const std::uint32_t t = std::min<std::uint32_t>(pipeline->max_total_threads, 256);
    if (only != "gemm") {
      const auto groups = static_cast<std::uint32_t>((n + t - 1) / t);
      current_encoder->dispatch_threadgroups({groups, 1, 1}, {t, 1, 1});
    }
    step();
  }

  // A dispatch with its own grid; `skip` leaves it out (it is still counted).
  void dispatch_grid(gpu::Size3 groups, gpu::Size3 threads, bool skip) {
    fence();
    if (!skip) current_encoder->dispatch_threadgroups(groups, threads);
    step();
  }

  void step() {
    ++dispatches;
    ++count;
    if (count >= capacity || profile) {
      commit();
      capacity = std::min(2 * capacity, 256);
    }
  }

  void commit() {
    if (current_encoder == nullptr) return;
    current_encoder->end_encoding();
    if (failure_reported) {
      failure.clear();
      failure_reported = false;
    }
    if (stats) ++command_buffers;
    ++commits;
    {
      const std::lock_guard<std::mutex> guard(tracker->lock);
      ++tracker->pending;
    }
    // One handler for every command buffer: statistics, profile and the pending count.
    command_buffer->add_completed_handler(
        [shared = tracker, stats = stats, profile = profile,
         label = profile ? label : std::string()](gpu::CommandBufferObject& cb) {
          const double seconds = cb.gpu_end_time() - cb.gpu_start_time();
          {
            const std::lock_guard<std::mutex> guard(shared->lock);
            if (stats) shared->gpu_busy += seconds;
            if (profile) {
              Tracker::Cost& cost = shared->costs[label];
              cost.seconds += seconds;
              cost.count += 1;
            }
            --shared->pending;
          }
          shared->idle.notify_all();
        });
    command_buffer->commit();
    unchecked.push_back(command_buffer);
    in_flight = std::move(command_buffer);
    command_buffer.reset();
    current_encoder = nullptr;
    count = 0;
  }

  void finish() {
    commit();
    if (in_flight) {
      const auto start = std::chrono::steady_clock::now();
      in_flight->wait_until_completed();
      cpu_waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ++waits;
      // The queue completes in commit order: every earlier command buffer is done as well.
      for (const gpu::CommandBuffer& cb : unchecked) {
        if (failure.empty() && cb->status() == gpu::Status::Error) failure = cb->error();
      }
      unchecked.clear();
      if (!failure.empty()) {
        failure_reported = true;
        throw std::runtime_error("metal: command buffer failed: " + failure);
      }
      in_flight.reset();
    } else if (!failure.empty()) {
      throw std::runtime_error("metal: command buffer failed: " + failure);
    }
    keep_alive.clear();
    capacity = 8;
  }

  // The side output of an element-wise kernel: the transposed rows for the next product.
  void side_xt(View view, std::int64_t stride, std::int64_t cols, std::int64_t rows, bool allowed,
               std::int32_t index) {
    const bool taken = cols % 128 == 0 && allowed && rows <= kTransposeRows && xt &&
                       xt->length() >= static_cast<std::uint64_t>(32 * cols);
    if (taken) {
      current_encoder->set_buffer(xt, 0, index);
      value(std::int32_t{1}, index + 1);
      pending_writes.push_back(xt.get());
      xt_key = {view.buffer.id, view.offset, stride, cols, rows,
                versions[static_cast<std::size_t>(view.buffer.id)]};
    } else {
      current_encoder->set_buffer(buffers.at(static_cast<std::size_t>(view.buffer.id)), 0, index);
      value(std::int32_t{0}, index + 1);
    }
  }

  void write_rows(View view, std::int64_t dst_stride, const float* src, std::int64_t rows,
                  std::int64_t cols) {
    check(view, reach(rows, dst_stride, cols));
    if (rows <= 0 || cols <= 0) return;
    if (current_encoder == nullptr && !in_flight) {
      auto* base = static_cast<float*>(buffer_of(view)->contents()) + view.offset;
      for (std::int64_t i = 0; i < rows; ++i) {
        std::memcpy(base + i * dst_stride, src + i * cols, static_cast<std::size_t>(cols) * 4);
      }
      ++versions[static_cast<std::size_t>(view.buffer.id)];
      return;
    }
    gpu::Buffer staging =
        context.buffer(src, static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4);
    encoder();
    const gpu::Pipeline& p = kernel("ex_copy");
    current_encoder->set_pipeline(p);
    out(view, 0);
    current_encoder->set_buffer(staging, 0, 1);
    pending_reads.push_back(staging.get());
    const std::int32_t block[4] = {static_cast<std::int32_t>(dst_stride),
                                   static_cast<std::int32_t>(cols), static_cast<std::int32_t>(rows),
                                   static_cast<std::int32_t>(cols)};
    bytes(block, sizeof block, 2);
    keep_alive.push_back(std::move(staging));
    dispatch(p, rows * cols);
  }

  // Matrix product -------------------------------------------------------------------------

  gpu::Pipeline gemm_pipeline(const GemmVariant& v, std::int32_t bits) {
    vorn::metal::Context::Constants constants = {{2, v.b}, {3, v.s},   {4, 0}, {5, bits},
                                                 {6, v.fma}, {8, v.pf}, {9, 0}};
    if (v.lo != 0) constants.emplace_back(25, v.lo);
    return context.pipeline("gemm_rows_tiles", constants);
  }

  Gemm* gemm_for(const Mat& mat) {
    const std::string key = "I" + std::to_string(mat.bits) + " n" +
                            std::to_string(mat.padded_rows) + " k" +
                            std::to_string(mat.stored.cols);
    const auto it = gemms.find(key);
    if (it != gemms.end()) return it->second.get();
    auto gemm = std::make_unique<Gemm>();
    GemmVariant first{2, 4, 1, 1, 0, 0};
    GemmVariant eight{2, 4, 1, 0, 0, 0};
    if (tuner) tune(mat, key, first, eight);
    gemm->variants[0] = first;
    for (std::int32_t i = 1; i <= 3; ++i) {
      gemm->variants[static_cast<std::size_t>(i)] =
          first.fma != 0 ? GemmVariant{first.b, first.sg, first.s, i + 1, 0, 0} : first;
    }
    gemm->variants[4] = eight;
    for (std::size_t i = 0; i < 5; ++i) {
      gemm->pipeline_states[i] = gemm_pipeline(gemm->variants[i], mat.bits);
    }
    Gemm* raw = gemm.get();
    gemms.emplace(key, std::move(gemm));
    return raw;
  }

  // Times the candidates of both buckets on the device through the tuner.
  void tune(const Mat& mat, const std::string& key, GemmVariant& first, GemmVariant& eight) {
    const gpu::Buffer input = context.buffer(static_cast<std::uint64_t>(32 * mat.stored.cols));
    const gpu::Buffer output = context.buffer(static_cast<std::uint64_t>(32 * mat.padded_rows));
    const double w = static_cast<double>(mat.tile_buffer->length() + mat.scale_buffer->length());
    const auto copies = static_cast<std::int64_t>(std::clamp(std::ceil(6.4e7 / w), 1.0, 8.0));
    const std::int64_t repeats =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::clamp(std::floor(6e8 / w), 2.0, 16.0)), copies);
    std::vector<gpu::Buffer> tiles = {mat.tile_buffer}, scales = {mat.scale_buffer};
    for (std::int64_t i = 1; i < copies; ++i) {
      tiles.push_back(context.buffer(mat.tile_buffer->contents(), mat.tile_buffer->length()));
      scales.push_back(context.buffer(mat.scale_buffer->contents(), mat.scale_buffer->length()));
    }
    auto measure = [&](const GemmVariant& v, std::int32_t rows) {
      Gemm single;
      single.variants[0] = v;
      single.pipeline_states[0] = gemm_pipeline(v, mat.bits);
      const gpu::CommandBuffer cb = context.queue()->command_buffer();
      gpu::ComputeEncoder& enc = cb->compute_encoder(false);
      for (std::int64_t i = 0; i < repeats; ++i) {
        const auto c = static_cast<std::size_t>(i % copies);
        encode_gemm(enc, mat, single, 0, input, output, 0, rows, false, &tiles[c], &scales[c]);
      }
      enc.end_encoding();
      cb->commit();
      cb->wait_until_completed();
      if (cb->status() == gpu::Status::Error) throw std::runtime_error("metal: tuning " + cb->error());
      return (cb->gpu_end_time() - cb->gpu_start_time()) / static_cast<double>(repeats);
    };
    const GemmVariant warm{2, 4, 1, 0, 0, 0};
    for (int i = 0; i < 3; ++i) measure(warm, 8);
    for (const std::int32_t rows : {1, 8}) {
      std::vector<GemmVariant> candidates;
      for (const GemmVariant& v : vorn::metal::gemm_variants(rows, false, mat.bits)) {
        if (rows == 8 && v.fma != 0) continue;
        candidates.push_back(v);
        if (rows == 1 && v.fma == 1 && v.pf == 0 && (mat.bits == 8 || mat.bits == 4)) {
          GemmVariant twin = v;
          twin.lo = 1;
          candidates.push_back(twin);
        }
      }
      std::vector<std::string> names;
      for (const GemmVariant& v : candidates) names.push_back(v.name());
      const std::string want = rows == 1 ? "fma-b2-sg4-s1" : "b2-sg4-s1";
      const auto preferred = static_cast<std::uint64_t>(
          std::find(names.begin(), names.end(), want) - names.begin());
      const std::uint64_t chosen = tuner->pick(
          "executor gemm2 " + key + (rows == 1 ? " x1" : " x8"), names,
          [&](std::uint64_t i) { return measure(candidates[i], rows); }, preferred, 0.03);
      (rows == 1 ? first : eight) = candidates[chosen];
    }
    try {
      tuner->save();
    } catch (const std::exception& e) {
      // The choices stay in use for this run; the next start times them again.
      std::fprintf(stderr, "metal: tuning file not saved: %s\n", e.what());
    }
  }

  void encode_gemm(gpu::ComputeEncoder& enc, const Mat& mat, const Gemm& gemm, std::size_t slot,
                   const gpu::Buffer& input, const gpu::Buffer& output, std::uint64_t offset,
                   std::int32_t rows, bool own, const gpu::Buffer* tiles = nullptr,
                   const gpu::Buffer* scales = nullptr) {
    const GemmVariant& v = gemm.variants[slot];
    if (profile) {
      label = "gemm I" + std::to_string(mat.bits) + " n" + std::to_string(mat.stored.rows) +
              " k" + std::to_string(mat.stored.cols) + " x" + std::to_string(slot);
    }
    enc.set_pipeline(gemm.pipeline_states[slot]);
    enc.set_buffer(tiles != nullptr ? *tiles : mat.tile_buffer, 0, 0);
    enc.set_buffer(scales != nullptr ? *scales : mat.scale_buffer, 0, 1);
    enc.set_buffer(input, 0, 2);
    enc.set_buffer(output, offset, 3);
    const auto n = static_cast<std::int32_t>(mat.padded_rows);
    const auto k = static_cast<std::int32_t>(mat.stored.cols);
    enc.set_bytes(&n, 4, 4);
    enc.set_bytes(&k, 4, 5);
    enc.set_bytes(&rows, 4, 6);
    if (v.s > 1) enc.set_threadgroup_memory(static_cast<std::uint32_t>(v.b * v.sg * 256), 0);
    const std::int64_t per_group = static_cast<std::int64_t>(v.sg / v.s) * v.b;
    const auto groups = static_cast<std::uint32_t>((mat.padded_rows / 8 + per_group - 1) / per_group);
    if (!(own && only == "rest")) {
      enc.dispatch_threadgroups({groups, 1, 1}, {static_cast<std::uint32_t>(32 * v.sg), 1, 1});
    }
  }
};

namespace {

// Runs body(begin, end) over [0, count) on up to the machine's threads, the caller taking the
// first share.
template <class F>
void parallel_rows(std::int64_t count, F body) {
  const std::int64_t threads = std::max<std::int64_t>(
      1, std::min<std::int64_t>(std::thread::hardware_concurrency(), count));
  std::vector<std::thread> crew;
  for (std::int64_t t = 1; t < threads; ++t) {
    crew.emplace_back(body, t * count / threads, (t + 1) * count / threads);
  }
  body(std::int64_t{0}, count / threads);
  for (auto& th : crew) th.join();
}

}  // namespace

MetalBackend::MetalBackend(const std::string& executor_dir, const std::string& matvec_dir)
    : impl(std::make_unique<Impl>(executor_dir, matvec_dir)) {}

MetalBackend::~MetalBackend() {
  try {
    impl->finish();
  } catch (...) {  // NOLINT(bugprone-empty-catch): destruction never throws
  }
  // Completed handlers may still be running on the device's handler thread.
  Tracker& t = *impl->tracker;
  std::unique_lock<std::mutex> guard(t.lock);
  t.idle.wait(guard, [&] { return t.pending == 0; });
  if (impl->stats) {
    std::fprintf(stderr,
                 "metal: GPU busy %.2f s, CPU waited %.2f s, %lld dispatches, %lld command "
                 "buffers, %lld waits, %lld barriers\n",
                 t.gpu_busy, impl->cpu_waited, static_cast<long long>(impl->dispatches),
                 static_cast<long long>(impl->command_buffers),
                 static_cast<long long>(impl->waits), static_cast<long long>(impl->barriers));
  }
  if (impl->profile) {
    std::vector<std::pair<std::string, Tracker::Cost>> list(t.costs.begin(), t.costs.end());
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    double total = 0;
    for (const auto& [label, cost] : list) total += cost.seconds;
    for (const auto& [label, cost] : list) {
      std::fprintf(stderr, "metal profile: %7.3f s %5.1f%% %8lld x %7.1f us  %s\n", cost.seconds,
                   total > 0 ? cost.seconds * 100 / total : 0.0,
                   static_cast<long long>(cost.count),
                   cost.count > 0 ? cost.seconds * 1e6 / static_cast<double>(cost.count) : 0.0,
                   label.c_str());
    }
  }
}

std::string MetalBackend::device() const {
  return impl->device_info.summary();
}

vorn::metal::platform::DeviceObject& MetalTestAccess::gpu() {
  return *backend_.impl->context.device();
}

MetalTestAccess::Counters MetalTestAccess::counters() const {
  const MetalBackend::Impl& impl = *backend_.impl;
  return {impl.dispatches, impl.commits, impl.barriers, impl.waits};
}

bool MetalTestAccess::has_layout(Matrix w) const {
  return backend_.impl->mats.at(static_cast<std::size_t>(w.id)).tile_buffer != nullptr;
}

std::vector<std::string> MetalTestAccess::variants(Matrix w) const {
  const MetalBackend::Impl::Mat& m = backend_.impl->mats.at(static_cast<std::size_t>(w.id));
  std::vector<std::string> names;
  if (m.gemm != nullptr) {
    for (const GemmVariant& v : m.gemm->variants) names.push_back(v.name());
  }
  return names;
}

void MetalTestAccess::use_variant(Matrix w, const std::string& name) {
  using Impl = MetalBackend::Impl;
  const std::unique_ptr<Impl>& impl = backend_.impl;
  Impl::Mat& mat = impl->mats.at(static_cast<std::size_t>(w.id));
  if (mat.gemm == nullptr) throw std::invalid_argument("metal: no GPU layout");
  std::vector<GemmVariant> all = vorn::metal::gemm_variants(1, false, mat.bits);
  for (GemmVariant v : vorn::metal::gemm_variants(1, false, mat.bits)) {
    v.lo = 1;
    all.push_back(v);
  }
  const auto it = std::find_if(all.begin(), all.end(),
                               [&](const GemmVariant& v) { return v.name() == name; });
  if (it == all.end()) throw std::invalid_argument("metal: no variant " + name);
  auto gemm = std::make_unique<Impl::Gemm>(*mat.gemm);
  gemm->variants[0] = *it;
  for (std::int32_t i = 1; i <= 3; ++i) {
    gemm->variants[static_cast<std::size_t>(i)] =
        it->fma != 0 ? GemmVariant{it->b, it->sg, it->s, i + 1, 0, 0} : *it;
  }
  if (it->fma == 0) gemm->variants[4] = *it;
  for (std::size_t i = 0; i < 5; ++i) {
    gemm->pipeline_states[i] = impl->gemm_pipeline(gemm->variants[i], mat.bits);
  }
  mat.gemm = gemm.get();
  impl->gemms.emplace("forced " + std::to_string(impl->gemms.size()) + " " + name, std::move(gemm));
}

std::string MetalBackend::name() const {
  return "metal";
}

Buffer MetalBackend::alloc(std::int64_t count) {
  if (count < 0 || count > kMaxFloats) throw std::length_error("metal: alloc");
  impl->buffers.push_back(
      impl->context.buffer(4 * static_cast<std::uint64_t>(std::max<std::int64_t>(count, 1))));
  impl->versions.push_back(0);
  return Buffer{static_cast<std::int32_t>(impl->buffers.size() - 1)};
}

void MetalBackend::write(View dst, const float* src, std::int64_t count) {
  impl->write_rows(dst, count, src, 1, count);
}

void MetalBackend::read(View src, float* dst, std::int64_t count) {
  impl->buffer_of(src);
  impl->finish();
  impl->check(src, std::max<std::int64_t>(count, 0));
  if (count > 0) {
    std::memcpy(dst, static_cast<const float*>(impl->buffer_of(src)->contents()) + src.offset,
                static_cast<std::size_t>(count) * 4);
  }
}

Matrix MetalBackend::prepare(const runtime::StoredMatrix& stored) {
  impl->mats.push_back(Impl::Mat{stored, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr});
  const auto id = static_cast<std::int32_t>(impl->mats.size() - 1);
  const Matrix handle{id, stored.rows, stored.cols};
  const std::int64_t rows = stored.rows, cols = stored.cols;
  // Rows are padded up to a multiple of 8 with zero weights; columns must fill whole groups.
  const std::int64_t padded = (rows + 7) / 8 * 8;
  if (rows < 1 || cols < 128 || cols % 128 != 0 || padded * cols > (std::int64_t{1} << 29)) {
    return handle;
  }
  const std::int64_t groups = cols / 128;
  const std::int64_t blocks = padded / 8;  // tile rows
  std::int32_t bits = 0;
  std::vector<std::uint16_t> scales;  // padded rows × groups
  const bool dense = stored.format == "BF16" || stored.format == "F16" || stored.format == "F32";
  if (dense) {
    if (stored.codes == nullptr ||
        stored.code_bytes != rows * cols * runtime::dense_width(stored.format)) {
      return handle;
    }
    bits = 8;
  } else {
    if (stored.format.empty() || stored.format[0] != 'I' || stored.scale_dtype != "bf16") {
      return handle;
    }
    const vorn::quant::Format* format = nullptr;
    try {
      format = &vorn::quant::format(stored.format);
    } catch (const std::invalid_argument&) {
      return handle;
    }
    if (format->family != "integer" || format->bits < 1 || format->bits > 8 ||
        format->lo != -(1 << (format->bits - 1))) {
      return handle;
    }
    bits = format->bits;
    if (stored.codes == nullptr || stored.scales == nullptr ||
        stored.code_bytes < rows * (cols * bits / 8) || stored.scale_bytes < rows * groups * 2) {
      return handle;
    }
  }
  const std::int64_t row_bytes = cols * bits / 8;
  scales.assign(static_cast<std::size_t>(padded * groups), 0);
  Impl::Mat& mat = impl->mats.back();
  gpu::Buffer tiles = impl->context.buffer(static_cast<std::uint64_t>(bits * padded * cols / 8));
  auto* words = static_cast<std::uint32_t*>(tiles->contents());
  auto block_words = [&](std::int64_t block) { return words + block * groups * 32 * bits; };
  if (dense) {
    // Each thread quantizes 8 rows at a time and lays them out as tiles at once; padding rows
    // have zero weights (code 128, scale 0).
    parallel_rows(blocks, [&](std::int64_t begin, std::int64_t end) {
      std::vector<float> row(static_cast<std::size_t>(cols));
      std::vector<std::uint8_t> block(static_cast<std::size_t>(8 * cols));
      for (std::int64_t b = begin; b < end; ++b) {
        for (std::int64_t i = 0; i < 8; ++i) {
          const std::int64_t r = 8 * b + i;
          std::uint8_t* to = block.data() + i * cols;
          if (r >= rows) {
            std::fill(to, to + cols, std::uint8_t{128});
            continue;
          }
          runtime::decode_row(stored, r, row.data());
          for (std::int64_t g = 0; g < groups; ++g) {
            const float* x = row.data() + g * 128;
            // The largest magnitude (a NaN never wins), over eight running maxima: the largest
            // value of a set does not depend on the order it is looked for in.
            float part[8] = {};
            for (std::int64_t c = 0; c < 128; c += 8) {
              for (std::int64_t e = 0; e < 8; ++e) {
                const float v = std::fabs(x[c + e]);
                part[e] = v > part[e] ? v : part[e];
              }
            }
            float m = 0.0F;
            for (const float v : part) m = v > m ? v : m;
            const float s = m / 127.0F;
            const std::uint16_t h = vorn::metal::shim::bfloat_from_float(s);
            scales[static_cast<std::size_t>(r * groups + g)] = h;
            const float s2 = vorn::metal::shim::bfloat_to_float(h);
            const float inv = s2 > 0.0F ? 1.0F / s2 : 0.0F;
            for (std::int64_t c = 0; c < 128; ++c) {
              // A NaN (or an infinite weight beside a zero factor) has no code: it becomes 0.
              const float r = std::nearbyint(inv * x[c]);
              const float q = std::isnan(r) ? 0.0F : std::clamp(r, -127.0F, 127.0F);
              to[g * 128 + c] = static_cast<std::uint8_t>(static_cast<std::int32_t>(q) + 128);
            }
          }
        }
        vorn::metal::repack_tiles(block.data(), 8, cols, bits, block_words(b));
      }
    });
  } else {
    std::memcpy(scales.data(), stored.scales, static_cast<std::size_t>(rows * groups * 2));
    // Whole tile rows straight from the stored codes; a last, partial one through a copy padded
    // with zero codes.
    const std::int64_t whole = rows / 8;
    parallel_rows(blocks, [&](std::int64_t begin, std::int64_t end) {
      const std::int64_t direct_end = std::min(end, whole);
      if (begin < direct_end) {
        vorn::metal::repack_tiles(stored.codes + 8 * begin * row_bytes, 8 * (direct_end - begin),
                                  cols, bits, block_words(begin));
      }
      for (std::int64_t b = std::max(begin, whole); b < end; ++b) {
        std::vector<std::uint8_t> block(static_cast<std::size_t>(8 * row_bytes), 0);
        const std::int64_t present = rows - 8 * b;
        std::memcpy(block.data(), stored.codes + 8 * b * row_bytes,
                    static_cast<std::size_t>(present * row_bytes));
        vorn::metal::repack_tiles(block.data(), 8, cols, bits, block_words(b));
      }
    });
  }
  mat.tile_buffer = std::move(tiles);
  mat.scale_buffer = impl->context.buffer(scales.data(), scales.size() * 2);
  mat.bits = bits;
  mat.padded_rows = padded;
  mat.gemm = impl->gemm_for(mat);
  return handle;
}

Matrix MetalBackend::prepare_rows(const runtime::StoredMatrix& stored) {
  impl->mats.push_back(Impl::Mat{stored, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr});
  Impl::Mat& mat = impl->mats.back();
  if (stored.code_bytes > 0 && stored.codes != nullptr) {
    mat.row_codes = impl->context.buffer(stored.codes, static_cast<std::uint64_t>(stored.code_bytes));
  }
  if (stored.scale_bytes > 0 && stored.scales != nullptr) {
    mat.row_scales =
        impl->context.buffer(stored.scales, static_cast<std::uint64_t>(stored.scale_bytes));
  }
  return Matrix{static_cast<std::int32_t>(impl->mats.size() - 1), stored.rows, stored.cols};
}

void MetalBackend::linear(View out, std::int64_t out_stride, Matrix w, View in,
                          std::int64_t in_stride, std::int32_t count) {
  Impl& s = *impl;
  const Impl::Mat& mat = s.mats.at(static_cast<std::size_t>(w.id));
  if (!mat.tile_buffer) {
    throw std::invalid_argument("metal: " + mat.stored.name + " (" + mat.stored.format +
                                ") has no GPU layout for linear()");
  }
  const std::int64_t n = mat.padded_rows, k = mat.stored.cols, rows = mat.stored.rows;
  s.check(out, reach(count, out_stride, rows));
  s.check(in, reach(count, in_stride, k));
  if (count <= 0) return;
  if (!s.xt || s.xt->length() < static_cast<std::uint64_t>(32 * k)) {
    s.finish();
    s.xt = s.context.buffer(static_cast<std::uint64_t>(32 * k));
    s.xt_key = {};
  }
  gpu::Buffer temp;
  const bool direct = out_stride == n && n == rows;
  if (!direct) {
    temp = s.context.buffer(static_cast<std::uint64_t>(n * std::min(count, 8)) * 4);
    s.keep_alive.push_back(temp);
  }
  const gpu::Buffer& in_buffer = s.buffers.at(static_cast<std::size_t>(in.buffer.id));
  const gpu::Buffer& out_buffer = s.buffers.at(static_cast<std::size_t>(out.buffer.id));
  for (std::int32_t c = 0; c * 8 < count; ++c) {
    const std::int32_t m = std::min(8, count - 8 * c);
    const View chunk_in{in.buffer, in.offset + std::int64_t{8} * c * in_stride};
    const View chunk_out{out.buffer, out.offset + std::int64_t{8} * c * out_stride};
    const Impl::XtKey want{in.buffer.id, chunk_in.offset, in_stride, k, m,
                           s.versions[static_cast<std::size_t>(in.buffer.id)]};
    if (!(s.xt_key == want)) {
      s.encoder();
      const gpu::Pipeline& p = s.kernel("ex_transpose8");
      s.current_encoder->set_pipeline(p);
      s.set(chunk_in, 0);
      s.current_encoder->set_buffer(s.xt, 0, 1);
      s.pending_writes.push_back(s.xt.get());
      s.value(static_cast<std::int32_t>(k), 2);
      s.value(static_cast<std::int32_t>(in_stride), 3);
      s.value(m, 4);
      s.dispatch(p, 8 * k);
      s.xt_key = want;
    }
    gpu::ComputeEncoder& enc = s.encoder();
    if (direct) ++s.versions[static_cast<std::size_t>(out.buffer.id)];
    s.pending_reads.push_back(s.xt.get());
    s.pending_writes.push_back(direct ? out_buffer.get() : temp.get());
    s.fence();
    const std::size_t slot = static_cast<std::size_t>(std::min(m, 5) - 1);
    s.encode_gemm(enc, mat, *mat.gemm, slot, s.xt, direct ? out_buffer : temp,
                  direct ? static_cast<std::uint64_t>(chunk_out.offset) * 4 : 0, m, true);
    s.step();
    if (!direct) {
      s.encoder();
      const gpu::Pipeline& p = s.kernel("ex_copy");
      s.current_encoder->set_pipeline(p);
      s.out(chunk_out, 0);
      s.current_encoder->set_buffer(temp, 0, 1);
      s.pending_reads.push_back(temp.get());
      const std::int32_t block[4] = {static_cast<std::int32_t>(out_stride),
                                     static_cast<std::int32_t>(n), m,
                                     static_cast<std::int32_t>(rows)};
      s.bytes(block, sizeof block, 2);
      s.dispatch(p, rows * m);
    }
  }
  (void)in_buffer;
}

void MetalBackend::gather(View out, std::int64_t out_stride, Matrix table, const std::int32_t* ids,
                          std::int32_t count, std::int64_t first, std::int64_t width,
                          float factor) {
  const runtime::StoredMatrix& m = impl->mats.at(static_cast<std::size_t>(table.id)).stored;
  if (first < 0 || width < 0 || first > m.cols || width > m.cols - first) {
    throw std::out_of_range("metal: gather columns outside the matrix");
  }
  impl->check(out, reach(count, out_stride, width));
  if (count <= 0 || width <= 0) return;
  std::vector<float> rows(static_cast<std::size_t>(count) * static_cast<std::size_t>(width));
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= m.rows) throw std::out_of_range(m.name + ": row out of range");
    runtime::decode_row(m, ids[i], row.data());
    for (std::int64_t c = 0; c < width; ++c) {
      rows[static_cast<std::size_t>(i * width + c)] = row[static_cast<std::size_t>(first + c)] * factor;
    }
  }
  impl->write_rows(out, out_stride, rows.data(), count, width);
}

void MetalBackend::gather_at(View out, std::int64_t out_stride, Matrix table, View ids,
                             std::int32_t count, float factor) {
  Impl& s = *impl;
  const Impl::Mat& mat = s.mats.at(static_cast<std::size_t>(table.id));
  const runtime::StoredMatrix& m = mat.stored;
  const bool dense = m.format == "BF16" || m.format == "F16" || m.format == "F32";
  bool gpu_path = count > 0 && mat.row_codes != nullptr;
  const vorn::quant::Format* format = nullptr;
  if (gpu_path && !dense) {
    try {
      format = &vorn::quant::format(m.format);
    } catch (const std::invalid_argument&) {
      format = nullptr;
    }
    gpu_path = format != nullptr && format->family == "integer" &&
               (m.scale_dtype == "bf16" || m.scale_dtype == "fp16" || m.scale_dtype == "fp32") &&
               mat.row_scales != nullptr;
  }
  if (!gpu_path || m.rows < 1) {
    Backend::gather_at(out, out_stride, table, ids, count, factor);
    return;
  }
  s.check(out, reach(count, out_stride, m.cols));
  s.check(ids, count);
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_gather_rows");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.current_encoder->set_buffer(mat.row_codes, 0, 1);
  s.current_encoder->set_buffer(mat.row_scales ? mat.row_scales : mat.row_codes, 0, 2);
  s.set(ids, 3);
  struct {
    std::int32_t words[11];
    float factor;
  } block{};
  block.words[0] = static_cast<std::int32_t>(out_stride);
  block.words[1] = static_cast<std::int32_t>(m.cols);
  block.words[2] = count;
  block.words[3] = dense ? 0 : format->bits;
  block.words[4] = static_cast<std::int32_t>(m.code_bytes / m.rows);
  block.words[5] = dense ? 0 : static_cast<std::int32_t>(m.scale_bytes / m.rows);
  block.words[6] = vorn::quant::group_size();
  block.words[7] = m.format == "BF16" ? 2 : m.format == "F16" ? 3 : m.format == "F32" ? 4 : 0;
  block.words[8] = m.scale_dtype == "fp16" ? 1 : m.scale_dtype == "fp32" ? 2 : 0;
  block.words[9] = dense ? 0 : vorn::quant::scale_bytes(m.scale_dtype);
  block.words[10] = dense ? 0 : format->lo;
  block.factor = factor;
  s.bytes(&block, sizeof block, 4);
  s.dispatch(p, std::int64_t{count} * m.cols);
}

void MetalBackend::argmax(View out, View in, std::int64_t count) {
  Impl& s = *impl;
  if (count < 1 || count > (std::int64_t{1} << 24)) {
    Backend::argmax(out, in, count);
    return;
  }
  s.check(out, 1);
  s.check(in, count);
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_argmax");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.set(in, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  const std::uint32_t t = std::min<std::uint32_t>(p->max_total_threads, 1024) / 32 * 32;
  s.dispatch_grid({1, 1, 1}, {t, 1, 1}, s.only == "gemm");
}

namespace {
std::uint32_t norm_threads(std::int32_t width) {
  const std::int64_t t = (std::int64_t{width} + 31) / 32 * 32;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 32, 256));
}
}  // namespace

void MetalBackend::rmsnorm(View out, View in, std::optional<View> weight, std::int64_t rows,
                           std::int32_t width, float eps) {
  Impl& s = *impl;
  const std::int64_t extent = width > 0 ? reach(rows, width, width) : 0;
  s.check(out, extent);
  s.check(in, extent);
  if (weight) s.check(*weight, std::max(width, 0));
  if (rows < 1 || width < 1) return;
  if (rows > std::numeric_limits<std::uint32_t>::max()) throw std::out_of_range("metal: rmsnorm rows");
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_rmsnorm");
  s.current_encoder->set_pipeline(p);
  s.set(in, 0);
  s.out(out, 1);
  s.set(weight ? *weight : in, 2);
  s.value(width, 3);
  s.value(eps, 4);
  s.value(std::int32_t{weight ? 1 : 0}, 5);
  const bool allowed = out.buffer.id != in.buffer.id || out.offset != in.offset;
  s.side_xt(out, width, width, rows, allowed, 6);
  s.dispatch_grid({static_cast<std::uint32_t>(rows), 1, 1}, {norm_threads(width), 1, 1},
                  s.only == "gemm");
}

void MetalBackend::norm_add(View residual, View x, View weight, std::int32_t rows,
                            std::int32_t width, float eps, float factor) {
  Impl& s = *impl;
  const std::int64_t extent = width > 0 ? reach(rows, width, width) : 0;
  s.check(residual, extent);
  s.check(x, extent);
  s.check(weight, std::max(width, 0));
  if (rows < 1 || width < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_norm_add");
  s.current_encoder->set_pipeline(p);
  s.out(residual, 0);
  s.set(x, 1);
  s.set(weight, 2);
  s.value(width, 3);
  s.value(eps, 4);
  const float apply[2] = {factor != 1.0F ? 1.0F : 0.0F, factor};
  s.bytes(apply, sizeof apply, 5);
  s.side_xt(residual, width, width, rows, true, 6);
  s.dispatch_grid({static_cast<std::uint32_t>(rows), 1, 1}, {norm_threads(width), 1, 1},
                  s.only == "gemm");
}

void MetalBackend::rope(View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
                        const std::int32_t* positions, const spec::Rope& rope) {
  Impl& s = *impl;
  const std::int32_t dim = rope.dim;
  const std::int32_t freq = rope.frequency_dim != 0 ? rope.frequency_dim : dim;
  const std::int32_t half = freq / 2;
  const std::int32_t pairs = dim / 2;
  if (freq > head_stride || pairs > half) {
    throw std::invalid_argument("metal: rope wider than the head");
  }
  s.check(x, reach(std::int64_t{tokens} * std::max(heads, 0), head_stride, head_stride));
  if (tokens < 1 || dim < 2 || heads < 1) return;
  std::vector<float> inv(static_cast<std::size_t>(pairs));
  const auto theta = static_cast<float>(rope.theta);
  for (std::int32_t j = 0; j < pairs; ++j) {
    inv[static_cast<std::size_t>(j)] =
        1.0F / std::pow(theta, static_cast<float>(2 * j) / static_cast<float>(freq));
  }
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_rope");
  s.current_encoder->set_pipeline(p);
  s.out(x, 0);
  s.bytes(positions, static_cast<std::uint64_t>(tokens) * 4, 1);
  s.bytes(inv.data(), inv.size() * 4, 2);
  const std::int32_t block[4] = {tokens, heads, head_stride, pairs};
  s.bytes(block, sizeof block, 3);
  s.value(half, 4);
  s.dispatch(p, std::int64_t{tokens} * heads * pairs);
}

void MetalBackend::gated(View out, std::int64_t out_stride, View gate, std::int64_t gate_stride,
                         View up, std::int64_t up_stride, std::int32_t rows, std::int32_t width,
                         spec::Activation act) {
  Impl& s = *impl;
  s.check(out, reach(rows, out_stride, width));
  s.check(gate, reach(rows, gate_stride, width));
  s.check(up, reach(rows, up_stride, width));
  if (rows < 1 || width < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_gated");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.set(gate, 1);
  s.set(up, 2);
  const std::int32_t strides[4] = {static_cast<std::int32_t>(out_stride),
                                   static_cast<std::int32_t>(gate_stride),
                                   static_cast<std::int32_t>(up_stride), width};
  s.bytes(strides, sizeof strides, 3);
  const std::int32_t rows_act[2] = {rows, act == spec::Activation::silu ? 0 : 1};
  s.bytes(rows_act, sizeof rows_act, 4);
  s.side_xt(out, out_stride, width, rows, true, 5);
  s.dispatch(p, std::int64_t{rows} * width);
}

void MetalBackend::add(View dst, View src, std::int64_t count) {
  Impl& s = *impl;
  s.check(dst, std::max<std::int64_t>(count, 0));
  s.check(src, std::max<std::int64_t>(count, 0));
  if (count < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_add");
  s.current_encoder->set_pipeline(p);
  s.out(dst, 0);
  s.set(src, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  s.dispatch(p, count);
}

void MetalBackend::scale(View x, std::int64_t count, float factor) {
  Impl& s = *impl;
  s.check(x, std::max<std::int64_t>(count, 0));
  if (count < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_scale");
  s.current_encoder->set_pipeline(p);
  s.out(x, 0);
  s.value(factor, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  s.dispatch(p, count);
}

void MetalBackend::softcap(View x, std::int64_t count, float cap) {
  Impl& s = *impl;
  s.check(x, std::max<std::int64_t>(count, 0));
  if (count < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_softcap");
  s.current_encoder->set_pipeline(p);
  s.out(x, 0);
  s.value(cap, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  s.dispatch(p, count);
}

void MetalBackend::copy(View dst, std::int64_t dst_stride, View src, std::int64_t src_stride,
                        std::int32_t rows, std::int64_t width) {
  Impl& s = *impl;
  const std::int64_t dst_reach = reach(rows, dst_stride, width);
  const std::int64_t src_reach = reach(rows, src_stride, width);
  s.check(dst, dst_reach);
  s.check(src, src_reach);
  if (rows < 1 || width < 1) return;
  auto encode = [&](View to, std::int64_t to_stride, const gpu::Buffer& from_buffer,
                    std::int64_t from_offset, std::int64_t from_stride, bool from_is_view) {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_copy");
    s.current_encoder->set_pipeline(p);
    s.out(to, 0);
    if (from_is_view) {
      s.set(View{src.buffer, from_offset}, 1);
    } else {
      s.current_encoder->set_buffer(from_buffer, static_cast<std::uint64_t>(from_offset) * 4, 1);
      s.pending_reads.push_back(from_buffer.get());
    }
    const std::int32_t block[4] = {static_cast<std::int32_t>(to_stride),
                                   static_cast<std::int32_t>(from_stride), rows,
                                   static_cast<std::int32_t>(width)};
    s.bytes(block, sizeof block, 2);
    s.dispatch(p, std::int64_t{rows} * width);
  };
  const bool overlap = dst.buffer.id == src.buffer.id && dst.offset < src.offset + src_reach &&
                       src.offset < dst.offset + dst_reach;
  if (!overlap) {
    encode(dst, dst_stride, nullptr, src.offset, src_stride, true);
    return;
  }
  // Threads of one dispatch run in no defined order: overlapping rows go through a copy.
  gpu::Buffer temp = s.context.buffer(static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width) * 4);
  s.keep_alive.push_back(temp);
  {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_copy");
    s.current_encoder->set_pipeline(p);
    s.current_encoder->set_buffer(temp, 0, 0);
    s.pending_writes.push_back(temp.get());
    s.set(src, 1);
    const std::int32_t block[4] = {static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(src_stride), rows,
                                   static_cast<std::int32_t>(width)};
    s.bytes(block, sizeof block, 2);
    s.dispatch(p, std::int64_t{rows} * width);
  }
  encode(dst, dst_stride, temp, 0, width, false);
}

void MetalBackend::store(View cache, View src, std::int64_t src_stride, std::int32_t rows,
                         std::int64_t width, const std::int32_t* rows_at) {
  Impl& s = *impl;
  s.check(src, reach(rows, src_stride, width));
  s.check(cache, 0);
  if (rows < 1 || width < 1) return;
  std::int64_t top = 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    if (rows_at[i] < 0) throw std::out_of_range("metal: cache row is negative");
    top = std::max<std::int64_t>(top, rows_at[i]);
  }
  s.check(cache, reach(top + 1, width, width));
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_store");
  s.current_encoder->set_pipeline(p);
  s.out(cache, 0);
  s.set(src, 1);
  s.bytes(rows_at, static_cast<std::uint64_t>(rows) * 4, 2);
  const std::int32_t block[4] = {static_cast<std::int32_t>(src_stride), rows,
                                 static_cast<std::int32_t>(width), 0};
  s.bytes(block, sizeof block, 3);
  s.dispatch(p, std::int64_t{rows} * width);
}

void MetalBackend::attention(View out, View q, View k, View v, const runtime::AttentionShape& shape,
                             const std::int32_t* positions, std::int32_t count) {
  Impl& s = *impl;
  if (shape.head_dim % 32 != 0 || shape.head_dim > 512 || shape.head_dim < 32) {
    throw std::invalid_argument("metal: attention needs head_dim a multiple of 32, at most 512");
  }
  if (shape.heads < 1 || shape.kv_heads < 1 || shape.heads % shape.kv_heads != 0) {
    throw std::invalid_argument("metal: heads must be a multiple of kv heads");
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t p = positions[i];
    const std::int64_t checked = shape.window > 0 ? std::min<std::int64_t>(p, shape.window - 1) : p;
    if (checked >= shape.capacity) {
      throw std::out_of_range("metal: attention span exceeds the cache");
    }
  }
  if (shape.capacity > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("metal: attention span exceeds the cache");
  }
  const std::int64_t token_width = std::int64_t{shape.heads} * shape.head_dim;
  const std::int64_t row_width = std::int64_t{shape.kv_heads} * shape.head_dim;
  s.check(out, std::int64_t{std::max(count, 0)} * token_width);
  s.check(q, std::int64_t{std::max(count, 0)} * token_width);
  s.check(k, shape.capacity * row_width);
  s.check(v, shape.capacity * row_width);
  if (count < 1) return;
  struct {
    std::int32_t heads, kv_heads, head_dim, window, capacity;
    float scale;
  } block{shape.heads, shape.kv_heads, shape.head_dim, shape.window,
          static_cast<std::int32_t>(shape.capacity), shape.scale};
  const bool skip = s.only == "gemm" || s.only == "noattn";
  const std::int32_t ratio = shape.heads / shape.kv_heads;
  const bool split = count <= 8 && ratio <= 32 && shape.head_dim % 64 == 0;
  if (!split) {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_attention");
    s.current_encoder->set_pipeline(p);
    s.out(out, 0);
    s.set(q, 1);
    s.set(k, 2);
    s.set(v, 3);
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 4);
    s.bytes(&block, sizeof block, 5);
    s.side_xt(out, token_width, token_width, count, true, 6);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.heads), static_cast<std::uint32_t>(count), 1},
                    {256, 1, 1}, skip);
    return;
  }
  const std::uint64_t need = static_cast<std::uint64_t>(shape.heads) *
                             static_cast<std::uint64_t>(count) * 32 *
                             static_cast<std::uint64_t>(shape.head_dim + 2) * 4;
  if (!s.attention_scratch || s.attention_scratch->length() < need) {
    if (s.attention_scratch) s.keep_alive.push_back(s.attention_scratch);
    s.attention_scratch = s.context.buffer(std::max<std::uint64_t>(need, 1 << 20));
  }
  const std::int32_t split_block[2] = {4, 32};
  s.encoder();
  {
    const gpu::Pipeline& p = s.kernel("ex_attention_part");
    s.current_encoder->set_pipeline(p);
    s.current_encoder->set_buffer(s.attention_scratch, 0, 0);
    s.pending_writes.push_back(s.attention_scratch.get());
    s.set(q, 1);
    s.set(k, 2);
    s.set(v, 3);
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 4);
    s.bytes(&block, sizeof block, 5);
    s.bytes(split_block, sizeof split_block, 6);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.kv_heads), static_cast<std::uint32_t>(count), 32},
                    {static_cast<std::uint32_t>(32 * ratio), 1, 1}, skip);
  }
  s.encoder();
  {
    const gpu::Pipeline& p = s.kernel("ex_attention_merge");
    s.current_encoder->set_pipeline(p);
    s.out(out, 0);
    s.current_encoder->set_buffer(s.attention_scratch, 0, 1);
    s.pending_reads.push_back(s.attention_scratch.get());
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 2);
    s.bytes(&block, sizeof block, 3);
    s.bytes(split_block, sizeof split_block, 4);
    s.side_xt(out, token_width, token_width, count, true, 5);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.heads), static_cast<std::uint32_t>(count),
                     static_cast<std::uint32_t>(shape.head_dim / 64)},
                    {64, 1, 1}, skip);
  }
}

}  // namespace vorn::backends::metal
