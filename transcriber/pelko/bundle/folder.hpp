#pragma once
// The one reader of a bundle folder on disk, shared by the store loader and the tools.
// manifest.json is read with a size cap and a nesting limit; every part is opened below
// the folder without following links, must be a regular file of exactly the size the
// manifest gives, and is streamed in chunks so that nothing larger than a chunk is held
// unless the caller keeps it. What is to be kept in memory is first compared with the
// machine's memory, so an honest but huge bundle is a format error, not an allocation
// failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/files/fd.hpp"
#include "transcriber/pelko/bundle/error.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"

namespace vorn::bundle::folder {

// The largest manifest.json read.
inline constexpr std::uint64_t kManifestCap = 64ull << 20;

struct Opened {
  manifest::Manifest manifest;
  std::vector<files::Fd> parts;  // in manifest order, each checked to be its listed size
};

// Reads the manifest of `folder` and opens every part. Errors: the reader's texts for the
// manifest ("PATH: not a regular file", ...), "FILE: not a regular file" for a part that is
// a link, FIFO, device or folder, "FILE: N bytes on disk, the manifest says M".
Result<Opened> open(const std::filesystem::path& folder);

// Hands the part's bytes to `sink` in order, in chunks; the part must end at its listed size.
Status stream(const files::Fd& part, const manifest::Part& info,
              const std::function<Status(std::span<const std::uint8_t>)>& sink);

// "NAME: N bytes do not fit in memory" when `bytes` exceed this machine's memory.
Status fits_in_memory(const std::string& name, std::uint64_t bytes);

// The part's digest against the manifest: "integrity: FILE: BLAKE3 got ≠ listed".
Status check_digest(const manifest::Part& info, const std::string& digest);

}  // namespace vorn::bundle::folder
