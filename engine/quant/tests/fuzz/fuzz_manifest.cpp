// Fuzz target: the weight-container manifest reader. Each input is written as manifest.json
// of one scratch folder that holds two shards and a prepared cache; whatever the reader
// accepts must be servable section by section.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/quant/container.hpp"
#include "engine/quant/sections.hpp"
#include "engine/quant/tests/fuzz/fuzz_target.hpp"
#include "engine/quant/tests/temp_folder.hpp"

namespace {

const vorn::quant::testing::TempFolder& folder() {
  static const vorn::quant::testing::TempFolder kInstance;
  static const bool kFilled = [] {
    kInstance.write_sized("a.bin", 8192);
    kInstance.write_sized("sub/b.bin", 4096);
    kInstance.write("prepared/p/manifest.json", "{}");
    return true;
  }();
  (void)kFilled;
  return kInstance;
}

void check_accepted(const vorn::quant::Container& container) {
  for (const auto& entry : container.tensors()) {
    if (container.find(entry.name) != &entry) std::abort();
    if (!entry.canonical) continue;
    const auto sizes = vorn::quant::section_sizes(entry.format, entry.shape, entry.scale_dtype);
    if (sizes.size() != entry.sections.size()) std::abort();
    for (const auto& [key, section] : entry.sections) {
      if (sizes.at(key) != section.bytes) std::abort();
      const auto bytes = container.bytes(section);
      if (bytes.size() != section.bytes) std::abort();
      if (!bytes.empty()) {
        volatile std::uint8_t sink = bytes.front();
        sink = bytes.back();
        (void)sink;
      }
    }
  }
  for (const auto& [name, section] : container.aux()) {
    if (container.bytes(section).size() != section.bytes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& scratch = folder();
  scratch.write("manifest.json", std::string_view(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<vorn::quant::Container> container;
  try {
    container = std::make_unique<vorn::quant::Container>(scratch.path());
  } catch (const std::exception&) {
    return 0;  // refusals are the expected outcome of most inputs
  }
  // An exception from here on is a fault: it ends the run.
  check_accepted(*container);
  return 0;
}

std::vector<std::string> vorn_fuzz_seeds() {
  return {
      R"({"schema":"vorn.weights","version":2,"registry_version":1,
"shards":[{"file":"a.bin","bytes":8192},{"file":"sub/b.bin","bytes":4096}],
"prepared":["p"],"passthrough":["x"],
"tensors":{"w":{"format":"I4","shape":[16,256],"scale_dtype":"fp16","role":"r","layer":1,
"transform":{"kind":"hadamard128","signs":"s"},"hint":{"exec":"a","tier":"b"},
"sections":{"codes":{"shard":0,"offset":0,"bytes":2048},"scales":{"shard":0,"offset":2048,"bytes":64}}},
"v":{"format":"VRTQ-2","shape":[16,128],"scale_dtype":"bf16","rows":"pairs",
"sections":{"codes":{"shard":1,"offset":0,"bytes":512},"scales":{"shard":1,"offset":512,"bytes":32},"table":{"shard":0,"offset":4096,"bytes":4096}}},
"n":{"format":"I4","shape":[512,512],"canonical":false,"prepared":"p",
"source":{"name":"e","shape":[8,1024,512],"expert":7,"row":512,"rows":512}}},
"aux":{"s":{"shard":1,"offset":1024,"bytes":32}}})",
      R"({"schema":"vorn.weights","version":1,"registry_version":1,
"shards":[{"file":"a.bin","bytes":8192}],
"tensors":{"m":{"format":"L4","shape":[2,128],"scale_dtype":"fp16",
"sections":{"codes":{"shard":0,"offset":0,"bytes":128},"scales":{"shard":0,"offset":256,"bytes":4},"table":{"shard":0,"offset":512,"bytes":64}}},
"f":{"format":"MXFP4","shape":[2,64],"scale_dtype":"ue8m0",
"sections":{"codes":{"shard":0,"offset":768,"bytes":64},"scales":{"shard":0,"offset":1024,"bytes":4}}},
"g":{"format":"I3","shape":[1,128],"scale_dtype":"bf16",
"sections":{"codes":{"shard":0,"offset":1280,"bytes":48},"scales":{"shard":0,"offset":1536,"bytes":2}}},
"x":{"format":"I4","shape":[64,12],"canonical":false,"prepared":"q"}}})",
  };
}
