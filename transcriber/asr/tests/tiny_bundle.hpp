#pragma once
// Random-weight bundles of a small geometry, built in memory for the recogniser's tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transcriber/asr/parakeet.hpp"
#include "transcriber/asr/recognizer.hpp"

namespace vorn::asr::testing {

Geometry tiny_geometry();

struct TinyBundle {
  struct Entry {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset;
  };
  std::vector<std::uint8_t> part;
  std::map<std::string, Entry> entries;

  // The C records over this bundle's memory; valid while the bundle and the result live.
  struct Records {
    std::vector<vorn_asr_tensor> tensors;
    vorn_asr_part part;
  };
  Records records() const;
};

// quantize: "f32", "q7b32" or "t2b128" for every prepared weight with whole groups.
// edit lets a test change the tensor list before it is laid out (drop, reshape).
TinyBundle make_tiny_bundle(
    const std::string& quantize = "f32", std::uint32_t seed = 1,
    const std::function<void(std::map<std::string, std::vector<std::int64_t>>&)>& edit = {});

// Overwrites the values of an f32 tensor of the bundle (as many as it holds).
void set_values(TinyBundle& b, const std::string& name, const std::vector<float>& values);

std::unique_ptr<vorn_asr_handle> open_tiny(const TinyBundle& b, const char* backend,
                                           int threads = 2);

}  // namespace vorn::asr::testing
