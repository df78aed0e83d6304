#pragma once
// The dense model's settings, read from the environment map the worker passes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace vorn::engine::dense {

struct Options {
  std::map<std::string, std::string> env;
  std::filesystem::path model;  // absolute
  std::string backend;          // exactly as read
  std::int32_t threads = 0;     // 0 lets the crew choose
  std::int32_t chunk = 0;
  std::int32_t max_output = 0;
  std::int64_t capacity = 0;
  double temperature = 0;
  double top_p = 0;
  double min_p = 0;
  double repetition_penalty = 0;
  std::int32_t top_k = 0;
  bool thinking = false;
  // The weight container that replaces the folder's matrices, made absolute; empty for none.
  std::filesystem::path quantized;
};

// Reads INFERENCE_MODEL, INFERENCE_BACKEND, INFERENCE_THREADS, INFERENCE_CHUNK,
// INFERENCE_CAPACITY, INFERENCE_MAX_OUTPUT, the sampling defaults and INFERENCE_QUANTIZED.
// Throws std::invalid_argument for values out of range and for a quantized path that is not a
// weight container folder, and passes on the model description's errors.
Options options(const std::map<std::string, std::string>& env);

}  // namespace vorn::engine::dense
