#pragma once
// The download list of a model part (download.txt beside the part's files): one chunk per
// line, "PATH SIZE OFFSET LENGTH SHA256". A list is taken only when every path stays inside
// the part folder and the chunks of each file cover it from 0 to its size exactly once:
// bytes no chunk covers would stay zeros yet count as installed.

#include "manager/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::download {

// NOLINTBEGIN(readability-identifier-naming)
struct DownloadEntry {
  std::string path;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string sha256;  // as written
};
// NOLINTEND(readability-identifier-naming)

// The entries in line order, or "a bad line in download.txt: {}" (the quoted line; for a
// gap or overlap, the first chunk in the file's order that opens it) or "a bad path in the
// download list: {}".
Result<std::vector<DownloadEntry>> parse_list(std::string_view text);

// `path` ("/"-separated ordinary names, redundant separators allowed) joined under `folder`
// one plain name at a time, or "a bad path in the download list: {}".
Result<std::filesystem::path> list_path(const std::filesystem::path& folder, std::string_view path);

// The marker file name of a verified chunk: 12 hex digits of the path's SHA-256, the offset,
// 16 characters of the chunk's digest: "0a1b2c3d4e5f-16777216-89abcdef01234567".
std::string chunk_marker(const DownloadEntry& entry);

// The verified chunks of one part: empty files in PART/.chunks, or names kept in memory for
// this run when that folder cannot be made. A marker is written only after the chunk's file
// has been synced (fdatasync), so no marker on disk ever stands for bytes that are not.
class ChunkMarkers {
 public:
  explicit ChunkMarkers(std::filesystem::path part_folder);
  bool on_disk() const { return on_disk_; }
  bool is_done(const DownloadEntry& entry);
  // Syncs `data_fd` (the entry's open file), then records the entry.
  Status mark_done(const DownloadEntry& entry, int data_fd);
  // Forgets the entry (its file was recreated or resized); whether it had a marker.
  bool forget(const DownloadEntry& entry);
  // Removes the markers folder and everything in it (errors ignored).
  void remove_all();

 private:
  std::filesystem::path part_folder_;
  std::filesystem::path folder_;
  bool on_disk_ = false;
  std::mutex mutex_;
  std::set<std::string> in_memory_;
};

// Creates the folders above `file` and the file itself when missing (never truncated) and
// sets its length to `size`. Gives true when the file was created or its length changed:
// the markers of its chunks then no longer stand for anything. Failures: disk_failure of
// the part folder.
Result<bool> make_sized_file(const std::filesystem::path& file, uint64_t size,
                             const std::filesystem::path& part_folder);

// download.txt of the part at `base_url`: fetched (256 MiB, 120 s), its SHA-256 equal to the
// catalog's `list_sha256`, UTF-8, then parsed.
Result<std::vector<DownloadEntry>> load_list(const std::string& base_url,
                                             const std::string& list_sha256);

}  // namespace vorn::ai::download
