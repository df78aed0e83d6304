#include <cstring>
#include <exception>
#include <stdexcept>

#include "transcriber/asr/cpu/arch/neon/neon_asr.hpp"
#include "transcriber/asr/cpu/portable.hpp"
#include "transcriber/asr/recognizer.hpp"

namespace vorn::asr {

std::unique_ptr<Backend> make_backend(std::string_view name, int threads) {
  if (name.empty() || name == "neon") return std::make_unique<backends::cpu::NeonAsr>(threads);
  if (name == "portable") return std::make_unique<backends::cpu::PortableAsr>(threads);
  throw std::invalid_argument("asr: this build has no backend " + std::string(name));
}

std::unique_ptr<vorn_asr_handle> open_recognizer(const vorn_asr_part* parts,
                                                 std::uint32_t part_count,
                                                 const vorn_asr_tensor* tensors,
                                                 std::uint32_t tensor_count, const char* backend,
                                                 int threads, const Geometry& geometry,
                                                 double seconds) {
  auto h = std::make_unique<vorn_asr_handle>();
  for (std::uint32_t i = 0; i < tensor_count; ++i) {
    const vorn_asr_tensor& t = tensors[i];
    const std::string name = t.name ? t.name : "";
    if (t.part >= part_count) throw std::invalid_argument("asr: " + name + " names a missing part");
    const Dtype dtype = dtype_of(t.dtype ? t.dtype : "");
    std::vector<std::int64_t> shape(t.shape, t.shape + (t.shape ? t.ndim : 0));
    if (!t.shape && t.ndim != 0) throw std::invalid_argument("asr: " + name + " has no shape");
    const vorn_asr_part& p = parts[t.part];
    h->bundle.add(name, dtype, std::move(shape), static_cast<const std::uint8_t*>(p.data), p.size,
                  t.offset);
  }
  h->backend = make_backend(backend ? backend : "", threads);
  h->backend_name = h->backend->name();
  h->model = std::make_unique<Parakeet>(h->bundle, *h->backend, seconds, geometry);
  return h;
}

void copy_error(std::string_view message, char* buffer, std::uint64_t size) {
  if (!buffer || size == 0) return;
  std::size_t n = message.size();
  if (n > size - 1) {
    n = static_cast<std::size_t>(size - 1);
    // Back off over continuation bytes so that no character is cut in half.
    while (n > 0 && (static_cast<unsigned char>(message[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buffer, message.data(), n);
  buffer[n] = '\0';
}

}  // namespace vorn::asr

extern "C" {

vorn_asr_handle* vorn_asr_open(const vorn_asr_part* parts, uint32_t part_count,
                               const vorn_asr_tensor* tensors, uint32_t tensor_count,
                               const char* backend, int32_t threads, char* error,
                               uint64_t error_size) {
  try {
    return vorn::asr::open_recognizer(parts, part_count, tensors, tensor_count, backend, threads,
                                      vorn::asr::Geometry{})
        .release();
  } catch (const std::exception& e) {
    vorn::asr::copy_error(e.what(), error, error_size);
  } catch (...) {
    vorn::asr::copy_error("asr: an unknown failure", error, error_size);
  }
  return nullptr;
}

const char* vorn_asr_backend(const vorn_asr_handle* handle) {
  return handle->backend_name.c_str();
}

int32_t vorn_asr_threads(const vorn_asr_handle* handle) {
  return handle->backend->threads();
}

int64_t vorn_asr_recognize(vorn_asr_handle* handle, const float* samples, int64_t count,
                           vorn_asr_step* steps, int64_t capacity, char* error,
                           uint64_t error_size) {
  try {
    const auto result = handle->model->recognize(samples, count);
    const auto n = static_cast<std::int64_t>(result.size());
    const std::int64_t copy = capacity < 0 || steps == nullptr ? 0 : std::min(capacity, n);
    for (std::int64_t i = 0; i < copy; ++i) {
      steps[i] = vorn_asr_step{result[static_cast<std::size_t>(i)].token,
                               result[static_cast<std::size_t>(i)].duration};
    }
    return n;
  } catch (const std::exception& e) {
    vorn::asr::copy_error(e.what(), error, error_size);
  } catch (...) {
    vorn::asr::copy_error("asr: an unknown failure", error, error_size);
  }
  return -1;
}

void vorn_asr_close(vorn_asr_handle* handle) {
  std::unique_ptr<vorn_asr_handle> owned(handle);
}

}  // extern "C"
