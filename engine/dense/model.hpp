#pragma once
// The in-process dense model: its description, weights, compute backend and executor, built
// in that order from the options. The matrices of the options' weight container, when one is
// named, replace the folder's; a container that does not fit the model is refused. The weights
// are copied into huge pages when they fit the memory available with a margin, unless
// INFERENCE_HUGE_PAGES is "0"; else they are mapped. With INFERENCE_TILED_BF16=1 the CPU
// backends' copies hold the bf16 matrices in tiles of rows (runtime::Residency::tiled_bf16).
// The NEON backend's copies hold the container's 4-bit matrices in lane tiles
// (runtime::Residency::int4_lanes) unless INFERENCE_INT4_LANES is "0".

#include <memory>
#include <string>

#include "engine/dense/options.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"

namespace vorn::engine::dense {

class Model {
 public:
  // Throws what the description, weight set, backend or executor throws, and
  // std::invalid_argument for a backend name this build cannot run and for a weight container
  // made for another model, holding matrices that cannot be decoded, or replaced while the
  // model loaded (the message begins with "INFERENCE_QUANTIZED " and the container's folder).
  explicit Model(const Options& options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  runtime::Executor& executor();
  // The backend the executor runs on, for benchmarks that weigh its settings.
  runtime::Backend& backend();
  // The backend and, with a container, the weights: "neon 8 threads, 4-bit container <folder>".
  std::string description() const;
  // The weight set, for how it was loaded (copied into huge pages or mapped).
  const runtime::WeightSet& weights() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vorn::engine::dense
