// A weight container whose manifest is replaced while the dense model loads: the model reads the
// manifest more than once (the check against the model, then the weight set), and whatever it
// finds the second time must either be what it checked or stop the start. Never the folder's
// own weights, or another container's, under the checked container's name.
//
// The replacement is made exactly between two reads: this program's own `open` hands out a
// second manifest once the watched one has been opened a given number of times.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/tests/tiny_models.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::test::message_of;
using Env = std::map<std::string, std::string>;

// The open that is swapped: reads of `watched` after the first `kept` go to `replacement`.
struct Swap {
  std::mutex lock;
  std::string watched;
  std::string replacement;
  int kept = 0;
  int opened = 0;
};

Swap& swap() {
  static Swap s;
  return s;
}

using OpenFunction = int (*)(const char*, int, ...);

OpenFunction next_open() {
  static const OpenFunction kNext = [] {
    void* symbol = dlsym(RTLD_NEXT, "open");
    OpenFunction f = nullptr;
    std::memcpy(&f, &symbol, sizeof f);
    return f;
  }();
  return kNext;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  std::string target = path;
  {
    Swap& s = swap();
    const std::lock_guard guard(s.lock);
    if (!s.watched.empty() && s.watched == path && ++s.opened > s.kept) target = s.replacement;
  }
  return next_open()(target.c_str(), flags, mode);
}

namespace {

fs::path model_folder() {
  return vorn::test::tiny_model("quantized-swap-qwen3",
                                "--arch qwen3 --dtype bf16 --layers 2 --seed 11");
}

// The model's I4 container, made once per build tree.
fs::path container() {
  static const fs::path kFolder = vorn::test::i4_container(model_folder(), "quantized-swap-i4");
  return kFolder;
}

// Replacement manifests, written beside the container (not read as its manifest otherwise).
fs::path replacement(const std::string& name, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json manifest = nlohmann::json::parse(std::ifstream(container() / "manifest.json"));
  edit(manifest);
  const fs::path path = vorn::test::work_dir() / ("quantized-swap-" + name + ".json");
  std::ofstream(path) << manifest.dump();
  return path;
}

TEST(ContainerSwap, AManifestReplacedBetweenItsReadsStopsTheStart) {
  const std::string down = "model.layers.0.mlp.down_proj.weight";
  // Holds no matrix of the model: the folder's weights would be served under its name.
  const fs::path none = replacement("none", [](nlohmann::json& m) { m["tensors"] = {}; });
  // One matrix fewer: that one would come from the folder.
  const fs::path fewer = replacement("fewer", [&](nlohmann::json& m) { m["tensors"].erase(down); });
  struct Case {
    const char* what;
    fs::path with;
    int kept;
  };
  const Case cases[] = {
      {"none, after the first read", none, 1},
      {"none, after the second read", none, 2},
      {"fewer, after the first read", fewer, 1},
      {"fewer, after the second read", fewer, 2},
  };
  const Env env{{"INFERENCE_MODEL", model_folder().string()},
                {"INFERENCE_BACKEND", "portable"},
                {"INFERENCE_THREADS", "2"},
                {"INFERENCE_CAPACITY", "64"},
                {"INFERENCE_HUGE_PAGES", "0"},
                {"INFERENCE_QUANTIZED", container().string()}};
  const auto options = vorn::engine::dense::options(env);
  for (const Case& c : cases) {
    {
      const std::lock_guard guard(swap().lock);
      swap().watched = (container() / "manifest.json").string();
      swap().replacement = c.with.string();
      swap().kept = c.kept;
      swap().opened = 0;
    }
    const std::string message = message_of([&] { vorn::engine::dense::Model model(options); });
    int opened = 0;
    {
      const std::lock_guard guard(swap().lock);
      opened = swap().opened;
      swap().watched.clear();
    }
    // The replacement was read: the case tests what it says.
    EXPECT_GT(opened, c.kept) << c.what;
    EXPECT_EQ(message, "INFERENCE_QUANTIZED " + container().string() +
                           ": the container changed while the model was loading")
        << c.what;
  }
  // Unswapped, the same options load.
  EXPECT_EQ(message_of([&] { vorn::engine::dense::Model model(options); }), "(no exception)");
}

}  // namespace
