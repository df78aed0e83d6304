#include "engine/dense/model.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/backends/metal/metal_backend.hpp"
#include "engine/quant/container.hpp"
#include "engine/quant/formats.hpp"
#include "engine/runtime/crew.hpp"
#include "engine/runtime/platform/cores.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"
#include "engine/worker/executable.hpp"
#include "engine/worker/platform/meminfo.hpp"

namespace vorn::engine::dense {
namespace {

// The two folders the Metal backend compiles its kernels from: INFERENCE_METAL_KERNELS when
// set and not empty, else the "kernels" folder beside the engine. Developer builds may fall back
// to the source tree when that folder lacks the kernels; a shipped engine never looks at paths
// of the machine it was built on, so its error names the folder beside the engine.
std::pair<std::string, std::string> metal_kernel_folders(const Options& options) {
  const auto set = options.env.find("INFERENCE_METAL_KERNELS");
  if (set != options.env.end() && !set->second.empty()) return {set->second, set->second};
  const std::string beside = (worker_executable().parent_path() / "kernels").string();
#ifdef VORN_METAL_SOURCE_EXECUTOR_DIR
  std::error_code ec;
  const auto entry = std::filesystem::symlink_status(beside + "/executor.metal", ec);
  if (ec || !std::filesystem::exists(entry)) {
    return {VORN_METAL_SOURCE_EXECUTOR_DIR, VORN_METAL_SOURCE_MATVEC_DIR};
  }
#endif
  return {beside, beside};
}

// Huge-page copies unless switched off, within the memory the system has available now.
runtime::Residency residency(const Options& options) {
  runtime::Residency r;
  const auto off = options.env.find("INFERENCE_HUGE_PAGES");
  r.huge_pages = off == options.env.end() || off->second != "0";
  if (const auto memory = platform::meminfo("/proc/meminfo")) {
    r.budget = static_cast<std::int64_t>(
        std::min<std::uint64_t>(memory->available, std::uint64_t{1} << 62));
  }
  r.readers = std::clamp(runtime::crew_size(options.threads), 1, 8);
  // The CPU backends read BF16 matrices held in tiles of rows as they are in row order (same
  // bits), and decode faster from tiles held in huge pages; in 4 KiB pages tiles read slower at
  // full thread counts. So the copies are made in tiles when the kernel gives huge pages on
  // advice, unless INFERENCE_TILED_BF16 says otherwise ("1" tiles, "0" keeps the row order).
  const auto tiled = options.env.find("INFERENCE_TILED_BF16");
  const bool cpu = options.backend == "portable" || options.backend == "neon";
  r.tiled_bf16 =
      cpu && (tiled != options.env.end() ? tiled->second == "1"
                                         : r.huge_pages && platform::huge_pages_on_advice());
  // Every product form of the NEON backend reads 4-bit matrices laid out in lane tiles (same
  // bits) and a decoding step reads them faster; INFERENCE_INT4_LANES=0 keeps the row order.
  const auto lanes = options.env.find("INFERENCE_INT4_LANES");
  r.int4_lanes = options.backend == "neon" && (lanes == options.env.end() || lanes->second != "0");
  return r;
}

// A CPU backend's ranks each on a CPU of their own (see runtime::place_ranks) when
// INFERENCE_PIN_THREADS is "1". Off by default: pinned ranks decode no faster on a quiet machine
// and slower beside busy processes, which the scheduler otherwise moves them away from.
void place(const Options& options, backends::cpu::PortableBackend& backend) {
  const auto on = options.env.find("INFERENCE_PIN_THREADS");
  if (on != options.env.end() && on->second == "1") runtime::place_ranks(backend.team());
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text;
  for (const auto d : shape) text += (text.empty() ? "" : "x") + std::to_string(d);
  return text.empty() ? "scalar" : text;
}

// Every tensor name the model description gives: the global roles and each layer's roles.
std::set<std::string> described_tensors(const spec::ModelSpec& spec) {
  std::set<std::string> names;
  for (const auto& [role, name] : spec.names.globals) names.insert(name);
  const auto layers = static_cast<int>(spec.layers.size() + spec.mtp_layers.size());
  for (int layer = 0; layer < layers; ++layer) {
    for (const auto& [role, suffix] : spec.names.layer_roles) {
      names.insert(spec.tensor(role, layer));
    }
  }
  return names;
}

// The container of INFERENCE_QUANTIZED, checked against the model before any weight is copied.
// A container made for another model (names or shapes the model folder does not have), one
// holding none of the matrices the model reads, or one whose matrices cannot be decoded is
// refused: the folder's own weights would otherwise be served in its place without a word.
// Gives the container's bits for the description ("4-bit container <folder>") and the model's
// matrices it holds as checked, which the loaded weight set must serve (see `confirm_loaded`).
struct Checked {
  std::string name;
  std::string format;
  std::vector<std::int64_t> shape;
};

struct Quantized {
  std::optional<std::filesystem::path> folder;
  std::string words;
  std::vector<Checked> matrices;
};

constexpr const char* kChanged = "the container changed while the model was loading";

// Whether the set serves the checked matrix from the container: its format and shape.
bool serves(const runtime::WeightSet& weights, const Checked& checked) {
  const runtime::StoredMatrix m = weights.matrix(checked.name);
  return m.format == checked.format && checked.shape.size() == 2 && m.rows == checked.shape[0] &&
         m.cols == checked.shape[1];
}

Quantized check_quantized(const Options& options, const spec::ModelSpec& spec) {
  if (options.quantized.empty()) return {};
  const std::string where = "INFERENCE_QUANTIZED " + options.quantized.string() + ": ";
  try {
    std::vector<Checked> listed;
    {
      // Released before the manifest is read again below: a large manifest's parsed form is
      // held once at a time, not once per reader.
      const quant::Container container(options.quantized);
      for (const quant::TensorEntry& entry : container.tensors()) {
        listed.push_back({entry.name, entry.format, entry.shape});
      }
    }
    // The folder's headers and the container, mapped only, for names, shapes and decoding.
    const runtime::WeightSet probe(std::vector<std::filesystem::path>{options.model},
                                   options.quantized);
    const std::set<std::string> described = described_tensors(spec);
    Quantized checked;
    std::set<std::int32_t> bits;
    for (Checked& entry : listed) {
      const auto shape = probe.shape(entry.name);
      const bool read = described.count(entry.name) != 0;
      if (!shape && !read) {
        throw std::invalid_argument("tensor " + entry.name + " is not a tensor of the model in " +
                                    options.model.string());
      }
      if (shape && *shape != entry.shape) {
        throw std::invalid_argument("tensor " + entry.name + " is " + shape_text(entry.shape) +
                                    " but " + shape_text(*shape) + " in the model in " +
                                    options.model.string());
      }
      if (!read) continue;
      // Decodes the matrix, and finds it in the container the probe read.
      if (!serves(probe, entry)) throw std::invalid_argument(kChanged);
      bits.insert(quant::format(entry.format).bits);
      checked.matrices.push_back(std::move(entry));
    }
    if (bits.empty()) {
      throw std::invalid_argument("holds none of the matrices of the model in " +
                                  options.model.string());
    }
    const std::string kind =
        bits.size() == 1 ? std::to_string(*bits.begin()) + "-bit container " : "mixed container ";
    checked.folder = options.quantized;
    checked.words = kind + options.quantized.string();
    return checked;
  } catch (const std::exception& e) {
    throw std::invalid_argument(where + e.what());
  }
}

// The weight set reads the manifest once more. A container replaced since the check is refused
// rather than served under the checked one's name: every checked matrix must come from it as
// checked, and every other matrix of the model from the folder.
bool confirm_loaded(const Options& options, const spec::ModelSpec& spec, const Quantized& quantized,
                    const runtime::WeightSet& weights) {
  if (!quantized.folder) return true;
  const std::string changed = "INFERENCE_QUANTIZED " + options.quantized.string() + ": " + kChanged;
  std::set<std::string> checked;
  for (const Checked& matrix : quantized.matrices) {
    checked.insert(matrix.name);
    bool same = false;
    try {
      same = serves(weights, matrix);
    } catch (const std::invalid_argument&) {
    }
    if (!same) throw std::invalid_argument(changed);
  }
  for (const std::string& name : described_tensors(spec)) {
    if (checked.count(name) != 0 || !weights.has(name)) continue;
    std::string format;
    try {
      format = weights.matrix(name).format;
    } catch (const std::invalid_argument&) {
      continue;  // a vector, or what the executor refuses by itself
    }
    if (runtime::dense_width(format) == 0) throw std::invalid_argument(changed);
  }
  return true;
}

std::unique_ptr<runtime::Backend> make_backend(const Options& options, std::string& description) {
  if (options.backend == "portable") {
    auto backend = std::make_unique<backends::cpu::PortableBackend>(options.threads);
    description = "portable " + std::to_string(backend->ranks()) + " threads";
    place(options, *backend);
    return backend;
  }
  // NEON backend: integer kernels for container matrices; safetensors weights take its
  // portable path.
  if (options.backend == "neon") {
    auto backend = std::make_unique<backends::cpu::NeonBackend>(options.threads);
    description = "neon " + std::to_string(backend->ranks()) + " threads";
    place(options, *backend);
    return backend;
  }
  if (options.backend == "metal") {
    const auto [executor_dir, matvec_dir] = metal_kernel_folders(options);
    auto backend = std::make_unique<backends::metal::MetalBackend>(executor_dir, matvec_dir);
    description = "metal " + backend->device();
    return backend;
  }
  throw std::invalid_argument("INFERENCE_BACKEND " + options.backend +
                              " is not built here (portable, neon, metal)");
}

}  // namespace

struct Model::Impl {
  // Filled while the backend is made, before `description` itself exists.
  std::string backend_description;
  spec::ModelSpec spec;
  Quantized quantized;
  runtime::WeightSet weights;
  bool confirmed = false;
  std::unique_ptr<runtime::Backend> backend;
  std::unique_ptr<runtime::Executor> executor;
  std::string description;

  explicit Impl(const Options& options)
      : spec(spec::load(options.model / "config.json")),
        quantized(check_quantized(options, spec)),
        weights(std::vector<std::filesystem::path>{options.model}, quantized.folder,
                residency(options)),
        confirmed(confirm_loaded(options, spec, quantized, weights)),
        backend(make_backend(options, backend_description)),
        executor(std::make_unique<runtime::Executor>(
            spec, weights, *backend, runtime::ExecutorOptions{options.capacity, options.chunk, 1})),
        description(quantized.words.empty() ? std::move(backend_description)
                                            : backend_description + ", " + quantized.words) {}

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
runtime::Backend& Model::backend() {
  return *impl->backend;
}
std::string Model::description() const {
  return impl->description;
}
const runtime::WeightSet& Model::weights() const {
  return impl->weights;
}

}  // namespace vorn::engine::dense
