#include "engine/dense/options.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/worker/values.hpp"
#include "engine/spec/model_spec.hpp"

namespace vorn::engine::dense {

Options options(const std::map<std::string, std::string>& env) {
  using worker::count;
  using worker::flag;
  using worker::number;
  Options o;
  o.env = env;
  const auto model = env.find("INFERENCE_MODEL");
  o.model = std::filesystem::absolute(model != env.end() ? model->second : "artifacts/model");
  if (!std::filesystem::is_regular_file(o.model / "config.json")) {
    throw std::invalid_argument("INFERENCE_MODEL: no config.json in " + o.model.string());
  }
  std::int64_t positions = spec::load(o.model / "config.json").max_position_embeddings;
  if (positions < 1) positions = 4096;

  const auto backend = env.find("INFERENCE_BACKEND");
  o.backend = backend != env.end() ? backend->second : "neon";
  o.threads = count(env, "INFERENCE_THREADS", 0);
  o.chunk = count(env, "INFERENCE_CHUNK", 128);
  o.capacity = count(env, "INFERENCE_CAPACITY",
                     static_cast<std::int32_t>(std::min<std::int64_t>(positions, 8192)));
  if (o.capacity < 2 || o.capacity > positions) {
    throw std::invalid_argument("INFERENCE_CAPACITY must be 2.." + std::to_string(positions) +
                                " (the model's positions)");
  }
  const auto max_output = env.find("INFERENCE_MAX_OUTPUT");
  o.max_output = static_cast<std::int32_t>(o.capacity);
  if (max_output != env.end() && !max_output->second.empty()) {
    o.max_output = count(env, "INFERENCE_MAX_OUTPUT", static_cast<std::int32_t>(o.capacity));
  }
  if (o.chunk < 1 || o.threads < 0 || o.max_output < 1) {
    throw std::invalid_argument(
        "INFERENCE_CHUNK and INFERENCE_MAX_OUTPUT must be positive, INFERENCE_THREADS "
        "nonnegative");
  }
  o.temperature = number(env, "INFERENCE_TEMPERATURE", 0.7, false);
  o.top_p = number(env, "INFERENCE_TOP_P", 0.9, false);
  o.min_p = number(env, "INFERENCE_MIN_P", 0.0, false);
  o.top_k = count(env, "INFERENCE_TOP_K", 40);
  o.repetition_penalty = number(env, "INFERENCE_REPETITION_PENALTY", 1.1, false);
  o.thinking = flag(env, "INFERENCE_THINKING", true);
  if (!(o.temperature >= 0) || !(o.top_p > 0 && o.top_p <= 1) || !(o.min_p >= 0 && o.min_p <= 1) ||
      o.top_k < 1 || o.top_k > 64 || !(o.repetition_penalty > 0 && o.repetition_penalty <= 2)) {
    throw std::invalid_argument(
        "default sampling: temperature >= 0, top_p in (0, 1], min_p in [0, 1], top_k 1..64, "
        "repetition penalty in (0, 2]");
  }
  // The weights the chosen format stands for: served as asked or not at all, never the folder's
  // unquantized ones in their place. Only container folders are read here; anything else (a
  // missing path, a file, a device, a folder of another layout) is refused before loading.
  const auto quantized = env.find("INFERENCE_QUANTIZED");
  if (quantized != env.end() && !quantized->second.empty()) {
    o.quantized = std::filesystem::absolute(quantized->second);
    std::error_code ec;
    if (!std::filesystem::is_directory(o.quantized, ec) ||
        !std::filesystem::is_regular_file(o.quantized / "manifest.json", ec)) {
      throw std::invalid_argument("INFERENCE_QUANTIZED: no weight container (manifest.json) in " +
                                  o.quantized.string());
    }
  }
  return o;
}

}  // namespace vorn::engine::dense
