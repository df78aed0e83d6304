#pragma once
// The in-process dense model: its description, weights, compute backend and executor, built
// in that order from the options. The weights are copied into huge pages when they fit the
// memory available with a margin, unless INFERENCE_HUGE_PAGES is "0"; else they are mapped.

#include <memory>
#include <string>

#include "engine/dense/options.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"

namespace vorn::engine::dense {

class Model {
 public:
  // Throws what the description, weight set, backend or executor throws, and
  // std::invalid_argument for a backend name this build cannot run.
  explicit Model(const Options& options);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  runtime::Executor& executor();
  // The backend the executor runs on, for benchmarks that weigh its settings.
  runtime::Backend& backend();
  std::string description() const;
  // The weight set, for how it was loaded (copied into huge pages or mapped).
  const runtime::WeightSet& weights() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vorn::engine::dense
