#pragma once
// What stands behind a vorn_asr handle, for the C interface and for tests that open a
// recogniser of another geometry.

#include <memory>
#include <string>
#include <string_view>

#include "transcriber/asr/backend.hpp"
#include "transcriber/asr/parakeet.hpp"
#include "transcriber/asr/tensor.hpp"
#include "transcriber/asr/vorn_asr.h"

struct vorn_asr_handle {
  vorn::asr::Bundle bundle;
  std::unique_ptr<vorn::asr::Backend> backend;
  std::unique_ptr<vorn::asr::Parakeet> model;
  std::string backend_name;

  ~vorn_asr_handle() {
    backend_name.clear();
    model.reset();
    backend.reset();
  }
};

namespace vorn::asr {

// Builds the backend named as the C interface names them: "" or "neon", "portable".
std::unique_ptr<Backend> make_backend(std::string_view name, int threads);

// vorn_asr_open with a model geometry; throws instead of filling an error buffer.
std::unique_ptr<vorn_asr_handle> open_recognizer(const vorn_asr_part* parts,
                                                 std::uint32_t part_count,
                                                 const vorn_asr_tensor* tensors,
                                                 std::uint32_t tensor_count, const char* backend,
                                                 int threads, const Geometry& geometry,
                                                 double seconds = 30.0);

// Copies `message` into a caller's buffer: cut to size - 1 bytes at a UTF-8 character
// boundary, with the NUL right after the copied bytes. Nothing for a null or empty buffer.
void copy_error(std::string_view message, char* buffer, std::uint64_t size);

}  // namespace vorn::asr
