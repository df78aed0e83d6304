// What lies on the prefix cache's disk: the settings that switch the tier on, the names of
// cache folders, block files and snapshot files, their headers and byte layout, the claim of
// a cache folder by one running engine, and the block reader that checks every block it reads
// against its frame, its header and its sum.
//
// Failures: `layout`, `read_block` and the header members throw std::invalid_argument ("disk
// cache block is short", "disk cache block does not match", ...); `head` and `Claim` throw
// std::runtime_error ("bad disk magic", "unsupported disk format version", ...); `modified`
// and `touch` throw std::system_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files/fd.hpp"
#include "engine/cache/disk_io.hpp"
#include "engine/cache/keys.hpp"

namespace vorn::engine::disk {

using Writer = std::function<void(const std::filesystem::path&, std::string_view magic,
                                  std::string_view header, const std::vector<Region>& regions)>;

// NOLINTBEGIN(readability-identifier-naming)
struct Settings {
  std::string root;
  std::string tag;
  std::uint64_t capacity = 0;
  std::uint64_t min_free = 0;
  double max_age = 0;
  double read_gbps = 0;
  std::int32_t niceness = 0;
  std::function<double()> clock;
  Writer writer;
};

struct Geometry {
  std::uint64_t block = kCacheBlock;
  std::uint64_t row_bytes = 0;
  std::uint64_t state_bytes = 0;
  std::uint64_t extra = 0;
};

struct Layout {
  std::vector<std::uint64_t> offsets;
  std::uint64_t size = 0;
};
// NOLINTEND(readability-identifier-naming)

inline constexpr std::string_view kBlockMagic = "VORNBLK1";
inline constexpr std::string_view kSnapshotMagic = "VORNSNP1";
inline constexpr std::uint64_t kPage = 4096;
inline constexpr std::uint64_t kMaxHeader = 64ULL << 20;

Layout layout(std::uint64_t header_length, const std::vector<std::uint64_t>& sizes);
// The snapshot file name: the digest of the namespace's length (8 bytes, little-endian), the
// namespace and the ids' key bytes.
std::string digest(TokenIds ids, std::string_view space);
std::string name(std::string_view key);
std::string fingerprint(std::string_view tag, std::uint64_t block, std::uint64_t row_bytes,
                        std::uint64_t state_bytes, std::uint64_t extra);
// Compact JSON (non-ASCII escaped) with a blank after every comma and colon outside strings.
std::string spaced(const nlohmann::ordered_json& json);
std::string block_header(std::string_view key, std::uint64_t rows, std::uint64_t row_bytes);
std::string snapshot_header(std::uint64_t length, const std::vector<std::string>& chain,
                            std::uint64_t tail_rows, std::uint64_t row_bytes,
                            std::uint64_t state_bytes, double created, std::string_view space);
// The format version a header names: its "version" when that is an integer, else 0.
std::int64_t header_version(const nlohmann::ordered_json& header);
// The header of a tier file and its length, checked against the magic, the limit (before
// the header is read), its shape (a flat object of at most 16 members) and the versions.
std::pair<nlohmann::ordered_json, std::uint64_t> head(const File& file, std::string_view magic,
                                                      std::uint64_t limit = kMaxHeader);
// The longest header a snapshot file of `size` bytes can carry: the other members and one
// chain key per whole block of ids that the file could hold.
std::uint64_t snapshot_header_limit(std::uint64_t size, const Geometry& geometry);
// A header member as an exact unsigned integer, or as a string; otherwise
// std::invalid_argument naming the file and the member.
std::uint64_t header_unsigned(const nlohmann::ordered_json& header, std::string_view member,
                              const std::filesystem::path& file);
std::string header_text(const nlohmann::ordered_json& header, std::string_view member,
                        const std::filesystem::path& file);

double modified(const std::filesystem::path& path);
void touch(const std::filesystem::path& path, double seconds);

// One engine's hold on a cache folder: the folder (mode 0700, as are the folders made for
// it; the files hold prompts) and the locked descriptor of its "lock" file.
class Claim {
 public:
  explicit Claim(const std::filesystem::path& path);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  files::Fd fd_;
  std::filesystem::path folder_;
};

// Makes a folder and its missing parents with mode 0700. The folder itself must then be a
// folder of the effective user and not a link (std::filesystem::filesystem_error otherwise);
// when its permissions reach beyond the owner they are narrowed to 0700.
void make_private_folders(const std::filesystem::path& path);

// Reads the rows of a block file into `destination` (at least block × row_bytes bytes) and
// checks its size, header, end mark and sum. Answers the direct bytes.
std::uint64_t read_block(const std::filesystem::path& folder, const Geometry& geometry,
                         std::string_view key, std::span<std::uint8_t> destination,
                         const std::shared_ptr<Rate>& rate);

}  // namespace vorn::engine::disk
