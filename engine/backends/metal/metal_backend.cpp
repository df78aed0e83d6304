// The Metal backend's life (construction, the statistics and profile report at the end),
// its memory operations and the test access.

#include "engine/backends/metal/metal_backend.hpp"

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

#include "engine/backends/metal/backend_state.hpp"
#include "engine/backends/metal/test_access.hpp"

namespace vorn::backends::metal {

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

}  // namespace vorn::backends::metal
