#pragma once
// The one reader of a bundle folder on disk, shared by the service, the store loader and
// the tools. manifest.json is read with a size cap and a nesting limit; every part is
// opened below the folder without following links, must be a regular file of exactly the
// size the manifest gives, and is streamed in chunks so that nothing larger than a chunk
// is held unless the caller keeps it; a part read whole has its BLAKE3 digest compared,
// always. What is to be kept in memory is first compared with the machine's memory, so an
// honest but huge bundle is a format error, not an allocation failure. geometry.json, the
// sizes of a generated test bundle, is read here too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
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

// manifest.json of `folder` as text. Errors: the reader's texts ("PATH: not a regular file",
// "PATH: larger than N bytes", "cannot open PATH: " and the system's error).
Result<std::string> read_manifest(const std::filesystem::path& folder);

// One part file opened below the open folder `dir`: a regular file reached without a link.
struct PartFile {
  files::Fd fd;  // empty when it could not be opened
  std::uint64_t size = 0;
  bool not_regular = false;  // a link, FIFO, device or folder
  int err = 0;               // the system's error otherwise
};
PartFile open_part(int dir, const std::string& file);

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

// The whole part in memory, its digest checked: stream's and check_digest's errors.
Result<std::vector<std::uint8_t>> read_part(const files::Fd& part, const manifest::Part& info);

// The sizes in a generated test bundle's geometry.json; 0 for a size it does not give.
struct Geometry {
  std::uint64_t width = 0, layers = 0, ff = 0, heads = 0, head_width = 0, kernel = 0,
                sub_channels = 0, joint = 0, predictor = 0, tokens = 0, durations = 0;
};
// None when the folder has no geometry.json. Errors: "geometry.json: " and the reader's or
// the parser's text.
Result<std::optional<Geometry>> read_geometry(const std::filesystem::path& folder);

}  // namespace vorn::bundle::folder
