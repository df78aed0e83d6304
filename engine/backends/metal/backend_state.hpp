#pragma once
// The Metal backend's state and the encoding steps its operations share (private to
// engine/backends/metal): buffers and their versions, prepared matrices and their kernel
// variants, the command buffer being filled, fences, commits and the tuner. The operations
// themselves live in metal_backend.cpp (memory, life), metal_matrices.cpp (prepare, linear),
// metal_operations.cpp (element-wise, norms, gathers) and metal_attention.cpp.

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
#include <string>
#include <thread>
#include <vector>

#include "engine/backends/metal/context.hpp"
#include "engine/backends/metal/gemm.hpp"
#include "engine/backends/metal/metal_backend.hpp"
#include "engine/backends/metal/tuner.hpp"

namespace vorn::backends::metal {

namespace gpu = vorn::metal::platform;
using runtime::Buffer;
using runtime::Matrix;
using runtime::View;
using vorn::metal::GemmVariant;

constexpr std::int64_t kMaxFloats = std::int64_t{1} << 40;
constexpr std::int32_t kTransposeRows = 8;

inline bool env_set(const char* name) {
  return std::getenv(name) != nullptr;
}

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Floats a block of `rows` rows of `width` floats `stride` apart reaches from its first one.
inline std::int64_t reach(std::int64_t rows, std::int64_t stride, std::int64_t width) {
  if (rows <= 0 || width <= 0) return 0;
  if (stride < 0 || width > kMaxFloats || stride > kMaxFloats ||
      rows > kMaxFloats / std::max<std::int64_t>(stride, 1)) {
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
      tuner =
          std::make_unique<vorn::metal::Tuner>(vorn::metal::Tuner::default_path(device_info.key()));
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

  // An element-wise kernel over `count` values of `x` in place, with one float beside them
  // (scale, softcap).
  void in_place(const char* name, View x, std::int64_t count, float argument) {
    check(x, std::max<std::int64_t>(count, 0));
    if (count < 1) return;
    encoder();
    const gpu::Pipeline& p = kernel(name);
    current_encoder->set_pipeline(p);
    out(x, 0);
    value(argument, 1);
    value(static_cast<std::int32_t>(count), 2);
    dispatch(p, count);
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
      xt_key = {view.buffer.id, view.offset, stride,
                cols,           rows,        versions[static_cast<std::size_t>(view.buffer.id)]};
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
    gpu::Buffer staging = context.buffer(
        src, static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 4);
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
    vorn::metal::Context::Constants constants = {{2, v.b},   {3, v.s},  {4, 0}, {5, bits},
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
    const std::int64_t repeats = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::clamp(std::floor(6e8 / w), 2.0, 16.0)), copies);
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
      if (cb->status() == gpu::Status::Error)
        throw std::runtime_error("metal: tuning " + cb->error());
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
      const auto preferred =
          static_cast<std::uint64_t>(std::find(names.begin(), names.end(), want) - names.begin());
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
      label = "gemm I" + std::to_string(mat.bits) + " n" + std::to_string(mat.stored.rows) + " k" +
              std::to_string(mat.stored.cols) + " x" + std::to_string(slot);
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
    const auto groups =
        static_cast<std::uint32_t>((mat.padded_rows / 8 + per_group - 1) / per_group);
    if (!(own && only == "rest")) {
      enc.dispatch_threadgroups({groups, 1, 1}, {static_cast<std::uint32_t>(32 * v.sg), 1, 1});
    }
  }
};

// Runs body(begin, end) over [0, count) on up to the machine's threads, the caller taking the
// first share.
template <class F>
void parallel_rows(std::int64_t count, F body) {
  const std::int64_t threads =
      std::max<std::int64_t>(1, std::min<std::int64_t>(std::thread::hardware_concurrency(), count));
  std::vector<std::thread> crew;
  for (std::int64_t t = 1; t < threads; ++t) {
    crew.emplace_back(body, t * count / threads, (t + 1) * count / threads);
  }
  body(std::int64_t{0}, count / threads);
  for (auto& th : crew) th.join();
}

}  // namespace vorn::backends::metal
