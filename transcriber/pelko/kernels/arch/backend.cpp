#include "transcriber/pelko/kernels/arch/backend.hpp"

#include <atomic>

#include "transcriber/pelko/kernels/arch/neon/neon.hpp"
#include "transcriber/pelko/kernels/arch/x86/avx2.hpp"

namespace vorn::kernels::arch {

namespace {
std::atomic<const Backend*> g_pinned{nullptr};
}  // namespace

const Backend& active() {
  if (const Backend* b = g_pinned.load(std::memory_order_acquire)) return *b;
#if defined(__aarch64__)
  static const Backend& chosen = neon();
#else
  static const Backend& chosen = vnni_runs() ? vnni() : avx2_runs() ? avx2() : portable();
#endif
  return chosen;
}

bool select(std::string_view name) {
  const Backend* b = by_name(name);
  if (!b) return false;
  g_pinned.store(b, std::memory_order_release);
  return true;
}

const Backend* by_name(std::string_view name) {
  if (name == "portable") return &portable();
  if (name == "neon") return &neon();
  if (name == "avx2" && avx2_runs()) return &avx2();
  if (name == "avx512vnni" && vnni_runs()) return &vnni();
  return nullptr;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  return active().dot_f32(a, b);
}

std::array<float, 4> dot_f32_many(std::span<const float> a,
                                  const std::array<std::span<const float>, 4>& b) {
  return active().dot_f32_many(a, b);
}

}  // namespace vorn::kernels::arch
