// The dense model serves the weight container INFERENCE_QUANTIZED names, or refuses to start:
// never the folder's unquantized weights in its place. A tiny random-weight Qwen3 model and its
// I4 container (tools/modelgen) are made once per build tree; the served logits are checked
// against the same backend run directly on the container, and against the NumPy reference pass
// over the container's weights decoded by a separate NumPy reader.
#include <sys/stat.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/tests/tiny_models.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"
#include "engine/worker/format.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::test::message_of;
using Env = std::map<std::string, std::string>;
using vorn::engine::dense::Model;

constexpr std::int64_t kCapacity = 64;
constexpr int kThreads = 2;

fs::path model_folder() {
  return vorn::test::tiny_model("quantized-qwen3",
                                "--arch qwen3 --dtype bf16 --layers 2 --seed 11");
}

fs::path container() {
  static const fs::path kFolder = vorn::test::i4_container(model_folder(), "quantized-qwen3-i4");
  return kFolder;
}

// The calibration fixture of the model: I8 ("Q8") and Hadamard-rotated I4 ("i4") variants as
// weight containers, and the same variants as folders of packed tensor files.
fs::path calibration() {
  static const fs::path kFolder = [] {
    const fs::path out = vorn::test::work_dir() / "quantized-qwen3-calibration";
    if (!fs::exists(out / "container" / "table.json")) {
      fs::remove_all(out);
      vorn::test::run(vorn::test::python() + " " +
                      (vorn::test::source_dir() / "tools/modelgen/modelgen.py").string() +
                      " calibration --from " + model_folder().string() + " --out " + out.string() +
                      " >/dev/null");
    }
    return out;
  }();
  return kFolder;
}

Env env_for(const std::string& backend, Env extra = {}) {
  extra.emplace("INFERENCE_MODEL", model_folder().string());
  extra.emplace("INFERENCE_BACKEND", backend);
  extra.emplace("INFERENCE_THREADS", std::to_string(kThreads));
  extra.emplace("INFERENCE_CAPACITY", std::to_string(kCapacity));
  return extra;
}

// A prompt in one pass, then single tokens as decoding feeds them: the last row's logits of
// each pass, one after the other.
const std::vector<std::vector<std::int32_t>> kPasses = {
    {3, 141, 59, 26, 5, 358, 97, 93, 238, 462, 64, 33, 83, 279, 50, 288, 41, 97, 169, 399},
    {37},
    {510},
    {58}};

std::vector<float> logits(vorn::runtime::Executor& executor) {
  std::vector<float> all;
  for (const auto& ids : kPasses) {
    const std::vector<float> row = executor.forward(ids, false);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

std::unique_ptr<vorn::runtime::Backend> backend_named(const std::string& name) {
  if (name == "neon") return std::make_unique<vorn::backends::cpu::NeonBackend>(kThreads);
  return std::make_unique<vorn::backends::cpu::PortableBackend>(kThreads);
}

// The backend run directly over the model folder and the container, as the benches load them.
std::vector<float> direct_logits(const std::string& backend_name,
                                 const std::optional<fs::path>& with) {
  const vorn::spec::ModelSpec spec = vorn::spec::load(model_folder() / "config.json");
  const vorn::runtime::WeightSet weights(std::vector<fs::path>{model_folder()}, with);
  const auto backend = backend_named(backend_name);
  vorn::runtime::Executor executor(spec, weights, *backend, {kCapacity, 128, 1});
  return logits(executor);
}

std::vector<float> served_logits(const Env& env, std::string* description = nullptr) {
  Model model(vorn::engine::dense::options(env));
  if (description != nullptr) *description = model.description();
  return logits(model.executor());
}

double worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

// A fresh folder under the build tree for paths that are no container.
fs::path scratch(const std::string& name) {
  const fs::path folder = vorn::test::work_dir() / ("quantized-scratch-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(QuantizedOptions, AnEmptyOrMissingValueIsNoneAndAPathIsMadeAbsolute) {
  const fs::path relative = fs::relative(container(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  struct Case {
    const char* what;
    std::optional<std::string> value;
    fs::path want;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"empty", std::string(), {}},
      {"absolute", container().string(), container()},
      {"relative", relative.string(), container()},
  };
  for (const Case& c : cases) {
    Env env = env_for("neon");
    if (c.value) env["INFERENCE_QUANTIZED"] = *c.value;
    const auto options = vorn::engine::dense::options(env);
    EXPECT_TRUE(options.quantized.empty() || options.quantized.is_absolute()) << c.what;
    if (c.want.empty()) {
      EXPECT_TRUE(options.quantized.empty()) << c.what;
    } else {
      EXPECT_TRUE(fs::equivalent(options.quantized, c.want)) << c.what;
    }
  }
}

TEST(QuantizedOptions, WhatIsNoContainerFolderIsRefusedNamingTheVariableAndThePath) {
  const fs::path dir = scratch("options");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir / "fifo-manifest");
  ASSERT_EQ(::mkfifo((dir / "fifo-manifest" / "manifest.json").c_str(), 0600), 0);
  fs::create_directories(dir / "folder-manifest" / "manifest.json");
  std::ofstream(dir / "file") << "{}";
  const std::string paths[] = {
      (dir / "missing").string(),
      "/dev/zero",
      fifo.string(),
      (dir / "file").string(),
      model_folder().string(),  // a folder of safetensors: no layout read as quantized weights
      (dir / "fifo-manifest").string(),
      (dir / "folder-manifest").string(),
      (calibration() / "vrq" / "sources" / "i4").string(),  // packed tensor files: not read here
  };
  for (const std::string& path : paths) {
    const Env env = env_for("neon", {{"INFERENCE_QUANTIZED", path}});
    EXPECT_EQ(message_of([&] { vorn::engine::dense::options(env); }),
              "INFERENCE_QUANTIZED: no weight container (manifest.json) in " +
                  fs::absolute(path).string());
  }
}

struct Served {
  const char* backend;
  const char* variant;  // "i4": modelgen's I4 container; else the calibration fixture's
  const char* bits;
};

fs::path variant_folder(const std::string& variant) {
  return variant == "i4" ? container() : calibration() / "container" / "sources" / variant;
}

class ServedContainer : public ::testing::TestWithParam<Served> {};

TEST_P(ServedContainer, LogitsAreThoseOfTheBackendRunOnTheContainer) {
  const std::string backend = GetParam().backend;
  const fs::path folder = variant_folder(GetParam().variant);
  std::string description;
  const auto served =
      served_logits(env_for(backend, {{"INFERENCE_QUANTIZED", folder.string()}}), &description);
  const auto direct = direct_logits(backend, folder);
  ASSERT_EQ(served.size(), direct.size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    ASSERT_EQ(served[i], direct[i]) << "logit " << i;  // the same operations, the same bits
  }
  // Quantized weights move the logits well beyond rounding: the container is what ran.
  EXPECT_GT(worst_difference(served, direct_logits(backend, std::nullopt)), 1e-3);
  EXPECT_EQ(description, backend + " " + std::to_string(kThreads) + " threads, " + GetParam().bits +
                             "-bit container " + folder.string());
}

INSTANTIATE_TEST_SUITE_P(Variants, ServedContainer,
                         ::testing::Values(Served{"neon", "i4", "4"}, Served{"portable", "i4", "4"},
                                           Served{"neon", "Q8", "8"},
                                           Served{"portable", "Q8", "8"}));

// The portable backend decodes each row to floats exactly, so its logits follow the reference
// pass over the decoded weights as closely as those of the unquantized model follow theirs.
TEST(ServedContainerOracle, PortableLogitsMatchTheReferenceOverTheDecodedWeights) {
  const fs::path decoded = vorn::test::work_dir() / "quantized-qwen3-i4-decoded";
  if (!fs::exists(decoded / "model.safetensors")) {
    fs::remove_all(decoded);
    vorn::test::run(vorn::test::python() + " " +
                    (vorn::test::source_dir() / "engine/dense/tests/dequantize.py").string() + " " +
                    model_folder().string() + " " + container().string() + " " + decoded.string());
  }
  Model model(vorn::engine::dense::options(
      env_for("portable", {{"INFERENCE_QUANTIZED", container().string()}})));
  std::vector<std::int64_t> ids;
  for (const auto& pass : kPasses) {
    ids.insert(ids.end(), pass.begin(), pass.end());
  }
  const auto want = vorn::test::reference(decoded, ids, 0, true)["logits"];
  std::size_t row = 0;
  for (const auto& pass : kPasses) {
    row += pass.size();
    const std::vector<float> ours = model.executor().forward(pass, false);
    const auto& theirs = want[row - 1];
    ASSERT_EQ(ours.size(), theirs.size());
    double worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      worst = std::max(worst, std::abs(static_cast<double>(ours[i]) - theirs[i].get<double>()));
    }
    EXPECT_LT(worst, 1e-3) << "row " << row - 1;
  }
}

TEST(ContainerChecks, ContainersOfAnotherModelOrThatCannotBeDecodedAreRefused) {
  const fs::path narrow = vorn::test::i4_container(
      vorn::test::tiny_model("quantized-qwen3-narrow",
                             "--arch qwen3 --dtype bf16 --layers 2 --seed 12 --intermediate 256"),
      "quantized-qwen3-narrow-i4");
  const fs::path gemma = vorn::test::i4_container(
      vorn::test::tiny_model("quantized-gemma4", "--arch gemma4 --dtype bf16 --seed 13"),
      "quantized-gemma4-i4");
  const fs::path rotated = calibration() / "container" / "sources" / "i4";
  const fs::path empty = scratch("empty");
  std::ofstream(empty / "manifest.json")
      << R"({"schema":"vorn.weights","version":2,"registry_version":1,"shards":[],"tensors":{}})";
  struct Case {
    fs::path container;
    std::string detail;
  };
  const std::string in_model = " in the model in " + model_folder().string();
  const Case cases[] = {
      {narrow, "tensor model.layers.0.mlp.down_proj.weight is 256x256 but 256x512" + in_model},
      {gemma, "tensor model.embed_tokens_per_layer.weight is not a tensor of the model in " +
                  model_folder().string()},
      {rotated,
       "model.embed_tokens.weight: rotated matrices are not supported by the portable "
       "executor"},
      {empty, "holds none of the matrices of the model in " + model_folder().string()},
  };
  for (const Case& c : cases) {
    for (const char* backend : {"neon", "portable"}) {
      const auto options =
          vorn::engine::dense::options(env_for(backend, {{"INFERENCE_QUANTIZED", c.container}}));
      EXPECT_EQ(message_of([&] { Model model(options); }),
                "INFERENCE_QUANTIZED " + c.container.string() + ": " + c.detail)
          << backend;
    }
  }
}

// A container that leaves a matrix of the model out (as writers leave some unquantized) serves
// the rest; the weight set takes that one from the model folder, as it does for any name the
// container does not hold.
TEST(ContainerChecks, AMatrixTheContainerLeavesOutComesFromTheFolder) {
  const fs::path partial = scratch("partial");
  fs::copy_file(container() / "shard-000.bin", partial / "shard-000.bin");
  nlohmann::json manifest = nlohmann::json::parse(std::ifstream(container() / "manifest.json"));
  ASSERT_EQ(manifest["tensors"].erase("model.layers.0.mlp.down_proj.weight"), 1u);
  std::ofstream(partial / "manifest.json") << manifest.dump();
  for (const char* backend : {"neon", "portable"}) {
    std::string description;
    const auto served =
        served_logits(env_for(backend, {{"INFERENCE_QUANTIZED", partial.string()}}), &description);
    EXPECT_EQ(served, direct_logits(backend, partial)) << backend;
    EXPECT_NE(served, direct_logits(backend, container())) << backend;
    EXPECT_NE(served, direct_logits(backend, std::nullopt)) << backend;
    EXPECT_EQ(description, std::string(backend) + " " + std::to_string(kThreads) +
                               " threads, 4-bit container " + partial.string());
  }
}

// The serving process resolves INFERENCE_FORMAT into the folders its worker reads; the worker's
// model then loads exactly those: the compact format's container, the exact format's folder.
TEST(WorkerFormat, TheChosenFormatsWeightsAreWhatTheWorkersModelServes) {
  const fs::path installed = scratch("installed");
  fs::create_directory_symlink(model_folder(), installed / "base");
  fs::create_directories(installed / "compact");
  fs::create_directory_symlink(container(), installed / "compact" / "container");
  fs::create_directory_symlink(model_folder(), installed / "exact");
  struct Case {
    const char* format;
    std::string quantized;
    std::optional<fs::path> weights;
  };
  const Case cases[] = {
      {"compact", (installed / "compact" / "container").string(), container()},
      {"exact", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Env env = env_for("neon", {{"INFERENCE_FORMAT", c.format}});
    env["INFERENCE_MODEL"] = installed.string();
    vorn::engine::worker::resolve_format(env);
    ASSERT_EQ(env["INFERENCE_QUANTIZED"], c.quantized) << c.format;
    std::string description;
    const auto served = served_logits(env, &description);
    EXPECT_EQ(served, direct_logits("neon", c.weights)) << c.format;
    const std::string plain = "neon " + std::to_string(kThreads) + " threads";
    EXPECT_EQ(description, c.quantized.empty() ? plain : plain + ", 4-bit container " + c.quantized)
        << c.format;
  }
}

}  // namespace
