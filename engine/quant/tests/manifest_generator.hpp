#pragma once
// Containers of the size mixture-of-experts models have, for the scale tests and benchmarks:
// a manifest of N tensors named as expert matrices, over sparse shard files that hold no
// data (only their sizes are read when a container is opened). The manifest text is written
// directly, so that generating a million tensors takes seconds, not the JSON library's time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::quant::testing {

// Every tensor is an I4 matrix of 1 x 128 with fp16 scales: "codes" of 64 bytes and "scales"
// of 2 bytes, each in a 256-byte slot of its shard.
inline constexpr std::uint64_t kGeneratedCodes = 64;
inline constexpr std::uint64_t kGeneratedScales = 2;
inline constexpr std::uint64_t kGeneratedSlot = 256;
inline constexpr std::size_t kGeneratedExperts = 64;

// "layers.L.experts.E.gate" / ".up" / ".down": 3 x 64 tensors per layer.
inline std::string generated_name(std::size_t i) {
  static constexpr const char* kKinds[] = {"gate", "up", "down"};
  const std::size_t per_layer = 3 * kGeneratedExperts;
  return "layers." + std::to_string(i / per_layer) + ".experts." +
         std::to_string(i % per_layer / 3) + "." + kKinds[i % 3];
}

struct GeneratedContainer {
  std::size_t tensors = 0;
  std::size_t shards = 1;
  // The manifest's "recipe" (a string), as a calibration source has one.
  std::string recipe = "generated";
};

// Writes `folder`/manifest.json and its shards (created sparse at their full size).
inline void write_generated_container(const std::filesystem::path& folder,
                                      const GeneratedContainer& spec) {
  std::filesystem::create_directories(folder);
  const std::size_t per_shard = (spec.tensors + spec.shards - 1) / spec.shards;
  const std::uint64_t shard_bytes = std::max<std::size_t>(per_shard, 1) * 2 * kGeneratedSlot;
  std::string text = R"({"schema":"vorn.weights","version":2,"registry_version":1,"model":"gen",)";
  text += R"("recipe":")" + spec.recipe + R"(","shards":[)";
  for (std::size_t s = 0; s < spec.shards; ++s) {
    const std::string file = "shard-" + std::to_string(s) + ".bin";
    text += (s == 0 ? "" : ",") + std::string(R"({"file":")") + file + R"(","bytes":)" +
            std::to_string(shard_bytes) + "}";
    std::ofstream(folder / file, std::ios::binary | std::ios::trunc);
    std::filesystem::resize_file(folder / file, shard_bytes);
  }
  text += R"(],"tensors":{)";
  for (std::size_t i = 0; i < spec.tensors; ++i) {
    const std::string shard = std::to_string(i / per_shard);
    const std::uint64_t offset = (i % per_shard) * 2 * kGeneratedSlot;
    text += (i == 0 ? "\"" : ",\"") + generated_name(i) +
            R"(":{"format":"I4","shape":[1,128],"scale_dtype":"fp16","sections":{"codes":{"shard":)" +
            shard + R"(,"offset":)" + std::to_string(offset) + R"(,"bytes":)" +
            std::to_string(kGeneratedCodes) + R"(},"scales":{"shard":)" + shard + R"(,"offset":)" +
            std::to_string(offset + kGeneratedSlot) + R"(,"bytes":)" +
            std::to_string(kGeneratedScales) + "}}}";
  }
  text += "}}";
  std::ofstream out(folder / "manifest.json", std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + (folder / "manifest.json").string());
}

}  // namespace vorn::quant::testing
