#include "engine/entry/capabilities.hpp"

namespace vorn::engine {
namespace {

#if defined(__APPLE__)
constexpr const char* kOs = "Darwin";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#endif

#if defined(__APPLE__) && defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
#error "the engine is built for x86_64 and aarch64"
#endif

}  // namespace

nlohmann::json capabilities() {
  return nlohmann::json{
      {"schema", "vorn.engine.capabilities"},
      {"version", 1},
      {"backend", "portable"},
      {"model_adapter", "dense"},
      {"qualified", false},
      {"stage", "native worker integration"},
      {"worker_protocol", 1},
      {"compatibility",
       {{"os", kOs}, {"arch", kArch}, {"cuda_architectures", nlohmann::json::array()}}},
      {"commands",
       {"capabilities", "prepare", "generate", "run-ids", "calibrate", "worker", "serve", "release",
        "cuda-probe", "draft-vocab"}},
      {"features",
       {"text_preparation", "raw_ids", "greedy", "sampling", "mtp", "calibration_plan",
        "calibration_assembly", "signed_native_release"}},
  };
}

}  // namespace vorn::engine
