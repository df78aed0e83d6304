#include "engine/dense/model.hpp"

#include <stdexcept>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

namespace vorn::engine::dense {
namespace {

std::unique_ptr<runtime::Backend> make_backend(const Options& options, std::string& description) {
  if (options.backend == "portable") {
    auto backend = std::make_unique<backends::cpu::PortableBackend>(options.threads);
    description = "portable " + std::to_string(backend->ranks()) + " threads";
    return backend;
  }
  // NEON backend: integer kernels for container matrices; safetensors weights take its
  // portable path.
  if (options.backend == "neon") {
    auto backend = std::make_unique<backends::cpu::NeonBackend>(options.threads);
    description = "neon " + std::to_string(backend->ranks()) + " threads";
    return backend;
  }
  // The Metal backend is not part of this build; say so rather than fall back to another
  // backend behind the user's back.
  if (options.backend == "metal") {
    throw std::invalid_argument("INFERENCE_BACKEND " + options.backend +
                                " is not built here (portable, neon)");
  }
  throw std::invalid_argument("INFERENCE_BACKEND " + options.backend +
                              " is not built here (portable, neon, metal)");
}

}  // namespace

struct Model::Impl {
  // Filled while the backend is made, before `description` itself exists.
  std::string backend_description;
  spec::ModelSpec spec;
  runtime::WeightSet weights;
  std::unique_ptr<runtime::Backend> backend;
  std::unique_ptr<runtime::Executor> executor;
  std::string description;

  explicit Impl(const Options& options)
      : spec(spec::load(options.model / "config.json")),
        weights(std::vector<std::filesystem::path>{options.model}),
        backend(make_backend(options, backend_description)),
        executor(std::make_unique<runtime::Executor>(
            spec, weights, *backend, runtime::ExecutorOptions{options.capacity, options.chunk, 1})),
        description(std::move(backend_description)) {}

  ~Impl() {
    description.clear();
    executor.reset();
    backend.reset();
  }
};

Model::Model(const Options& options) : impl(std::make_unique<Impl>(options)) {}
Model::~Model() = default;

runtime::Executor& Model::executor() {
  return *impl->executor;
}
std::string Model::description() const {
  return impl->description;
}

}  // namespace vorn::engine::dense
