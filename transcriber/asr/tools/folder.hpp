#pragma once
// A bundle folder read into memory the way the transcriber service hands it to the
// recogniser: whole part files (checked against their BLAKE3 digests) and the tensor
// records of the manifest. For the recogniser's tools.

#include <cstdint>
#include <string>
#include <vector>

#include "transcriber/asr/parakeet.hpp"
#include "transcriber/asr/recognizer.hpp"

namespace vorn::asr::tools {

struct Folder {
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<vorn_asr_part> part_records;
  std::vector<std::string> names;
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<vorn_asr_tensor> tensors;
  Geometry geometry;  // from geometry.json when present, else the shipped one

  std::unique_ptr<vorn_asr_handle> open(const std::string& backend, int threads) const;
};

// Throws std::runtime_error on a missing file, a bad manifest or a digest mismatch.
Folder read_folder(const std::string& path);

std::vector<std::uint8_t> read_file(const std::string& path);

// The folder's geometry.json, or the shipped geometry without one. Throws as read_folder.
Geometry geometry_of(const std::string& folder);

}  // namespace vorn::asr::tools
