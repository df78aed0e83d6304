#pragma once
// The download list of a model part (download.txt beside the part's files): one chunk per
// line, "PATH SIZE OFFSET LENGTH SHA256". A list is taken only when every path stays inside
// the part folder and the chunks of each file cover it from 0 to its size exactly once:
// bytes no chunk covers would stay zeros yet count as installed.

#include "manager/failure.hpp"

#include "common/files/fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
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

// A part folder held open. Every folder from the models folder down to each file of the
// list is opened one component at a time without following a link, for writes and for
// checks alike, so no byte is read or written through a link put in the way (a folder
// linked elsewhere would otherwise receive the part's files).
class PartFolder {
 public:
  // Opens `part`, which lies beneath `anchor` (the models folder, itself taken as it is; an
  // empty anchor or one that `part` is not beneath: `part` itself). With `make`, missing
  // folders are made and a link where a folder belongs is replaced by a real folder (what it
  // named is left alone); without, a missing folder or a link fails and nothing changes.
  // Failures: disk_failure of `part`.
  static Result<PartFolder> open(const std::filesystem::path& part, const std::filesystem::path& anchor,
                                 bool make);

  const std::filesystem::path& path() const { return path_; }
  // The status of the name `relative` (a list path), not followed if it is a link: nothing
  // when it is missing or a folder above it is missing, not a folder, or a link.
  std::optional<struct stat> status(std::string_view relative) const;
  // Opens the file `relative` with `flags` (O_NOFOLLOW and O_CLOEXEC added); empty with the
  // errno value in `err` when it, or a folder above it, is missing or a link.
  files::Fd open_file(std::string_view relative, int flags, int& err) const;
  // Removes the name `relative` (a file, or a link in its place); a missing name is fine.
  Status remove(std::string_view relative) const;
  // Creates the folders above the file `relative` (as `open` with `make` does) and the file
  // itself when missing (never truncated), and sets its length to `size`. Gives true when the
  // file was created or its length changed: the markers of its chunks then no longer stand
  // for anything. Failures: disk_failure of the part folder.
  Result<bool> make_sized_file(std::string_view relative, uint64_t size) const;

 private:
  PartFolder(std::filesystem::path path, files::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The folder above `relative`, made when `make`, and the last name.
  files::Fd parent_of(std::string_view relative, bool make, std::string& leaf, int& err) const;

  std::filesystem::path path_;
  files::Fd fd_;
};

// download.txt of the part at `base_url`: fetched (256 MiB, 120 s), its SHA-256 equal to the
// catalog's `list_sha256`, UTF-8, then parsed.
Result<std::vector<DownloadEntry>> load_list(const std::string& base_url,
                                             const std::string& list_sha256);

}  // namespace vorn::ai::download
