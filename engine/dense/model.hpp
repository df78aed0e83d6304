#pragma once
// The in-process dense model: its description, weights, compute backend and executor, built
// in that order from the options.

#include <memory>
#include <string>

#include "engine/dense/options.hpp"
#include "engine/runtime/executor.hpp"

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
  std::string description() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace vorn::engine::dense
