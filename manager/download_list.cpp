#include "manager/download_list.hpp"

#include "manager/crypto.hpp"
#include "manager/download.hpp"
#include "manager/home.hpp"
#include "manager/http.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <map>
#include <optional>

namespace vorn::ai::download {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Failure bad_line(std::string_view line) {
  return Failure{"a bad line in download.txt: " + text::quoted(line)};
}

Failure bad_path(std::string_view path) {
  return Failure{"a bad path in the download list: " + text::quoted(path)};
}

}  // namespace

Result<std::filesystem::path> list_path(const std::filesystem::path& folder, std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.front() == '/') {
    return bad_path(path);
  }
  std::filesystem::path out = folder;
  size_t i = 0;
  bool any = false;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty()) continue;  // a redundant separator
    auto joined = home::join_name(out, part);
    if (!joined) return bad_path(path);
    out = *joined;
    any = true;
  }
  if (!any) return bad_path(path);
  return out;
}

Result<std::vector<DownloadEntry>> parse_list(std::string_view text) {
  std::vector<DownloadEntry> entries;
  std::vector<std::string_view> lines;  // the line of each entry, for messages
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = fields_of(line);
    if (fields.empty()) continue;
    if (fields.size() != 5) return bad_line(line);
    auto size = number(fields[1]);
    auto offset = number(fields[2]);
    auto length = number(fields[3]);
    if (!size || !offset || !length || !is_hex64(fields[4])) return bad_line(line);
    if (*offset > UINT64_MAX - *length || *offset + *length > *size) return bad_line(line);
    if (auto joined = list_path("/", fields[0]); !joined) return joined.failure();
    entries.push_back({std::string(fields[0]), *size, *offset, *length, std::string(fields[4])});
    lines.push_back(line);
  }

  // Each file must be covered from 0 to its size exactly once, all its lines giving one
  // size. The first fault in line order is reported.
  std::map<std::string_view, std::vector<size_t>> by_path;
  for (size_t i = 0; i < entries.size(); ++i) by_path[entries[i].path].push_back(i);
  std::optional<size_t> worst;
  auto note = [&worst](size_t i) {
    if (!worst || i < *worst) worst = i;
  };
  for (auto& [path, indices] : by_path) {
    const uint64_t size = entries[indices.front()].size;
    for (size_t i : indices) {
      if (entries[i].size != size) {
        note(i);
        break;
      }
    }
    std::vector<size_t> sorted;
    for (size_t i : indices) {
      if (entries[i].length > 0) sorted.push_back(i);
    }
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](size_t a, size_t b) { return entries[a].offset < entries[b].offset; });
    uint64_t covered = 0;
    bool fault = false;
    for (size_t i : sorted) {
      if (entries[i].offset != covered) {  // a gap before it, or an overlap with the one before
        note(i);
        fault = true;
        break;
      }
      covered += entries[i].length;
    }
    if (!fault && covered != size) note(sorted.empty() ? indices.back() : sorted.back());
  }
  if (worst) return bad_line(lines[*worst]);
  return entries;
}

std::string chunk_marker(const DownloadEntry& entry) {
  return crypto::sha256_hex(entry.path).substr(0, 12) + "-" + std::to_string(entry.offset) + "-" +
         entry.sha256.substr(0, 16);
}

Result<std::vector<DownloadEntry>> load_list(const std::string& base_url,
                                             const std::string& list_sha256) {
  auto bytes = http::get_with_mirror(base_url + "/download.txt", 256ULL << 20, 120);
  if (!bytes) return bytes.error().into_failure();
  if (crypto::sha256_hex(*bytes) != list_sha256) {
    return Failure{base_url + "/download.txt does not match the catalog: refused"};
  }
  if (!text::valid_utf8(*bytes)) return Failure{base_url + "/download.txt is not text"};
  return parse_list(*bytes);
}

ChunkMarkers::ChunkMarkers(std::filesystem::path part_folder)
    : part_folder_(std::move(part_folder)), folder_(part_folder_ / ".chunks") {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  struct stat st {};
  on_disk_ = !ec && ::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ChunkMarkers::is_done(const DownloadEntry& entry) {
  auto name = chunk_marker(entry);
  if (!on_disk_) {
    std::lock_guard lock(mutex_);
    return in_memory_.count(name) > 0;
  }
  struct stat st {};
  return ::lstat((folder_ / name).c_str(), &st) == 0;
}

Status ChunkMarkers::mark_done(const DownloadEntry& entry, int data_fd) {
  if (data_fd >= 0 && ::fdatasync(data_fd) != 0) return disk_failure(part_folder_, errno);
  auto name = chunk_marker(entry);
  if (!on_disk_) {
    std::lock_guard lock(mutex_);
    in_memory_.insert(name);
    return done();
  }
  int fd = ::open((folder_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return disk_failure(part_folder_, errno);
  ::close(fd);
  return done();
}

bool ChunkMarkers::forget(const DownloadEntry& entry) {
  auto name = chunk_marker(entry);
  if (!on_disk_) {
    std::lock_guard lock(mutex_);
    return in_memory_.erase(name) > 0;
  }
  return ::unlink((folder_ / name).c_str()) == 0;
}

void ChunkMarkers::remove_all() {
  std::error_code ec;
  if (on_disk_) std::filesystem::remove_all(folder_, ec);
  std::lock_guard lock(mutex_);
  in_memory_.clear();
}

namespace {

// Opens the folder `name` in `at` without following a link. With `make`, a missing folder is
// made and a link in its place is replaced by a real folder (the link goes, what it named
// stays); anything else that is not a folder fails with ENOTDIR.
files::Fd folder_at(int at, const std::string& name, bool make, int& err) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  files::Fd fd(::openat(at, name.c_str(), kFlags));
  if (fd || !make) {
    if (!fd) err = errno;
    return fd;
  }
  if (errno == ENOTDIR || errno == ELOOP) {
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      err = ENOTDIR;
      return fd;
    }
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
      return fd;
    }
  } else if (errno != ENOENT) {
    err = errno;
    return fd;
  }
  if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
    err = errno;
    return fd;
  }
  fd = files::Fd(::openat(at, name.c_str(), kFlags));
  if (!fd) err = errno;
  return fd;
}

// Walks the folders of `relative` ("/"-separated, empty and "." parts skipped) from `base`.
files::Fd walk_folders(int base, std::string_view relative, bool make, int& err) {
  files::Fd at(::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    err = errno;
    return at;
  }
  size_t i = 0;
  while (i < relative.size()) {
    size_t slash = relative.find('/', i);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string part(relative.substr(i, slash - i));
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      err = EINVAL;
      return files::Fd();
    }
    files::Fd next = folder_at(at.get(), part, make, err);
    if (!next) return next;
    at = std::move(next);
  }
  return at;
}

}  // namespace

Result<PartFolder> PartFolder::open(const std::filesystem::path& part, const std::filesystem::path& anchor,
                                    bool make) {
  std::filesystem::path base = part;
  std::string below;
  if (!anchor.empty()) {
    const auto relative = part.lexically_normal().lexically_relative(anchor.lexically_normal());
    const std::string text = relative.generic_string();
    if (!relative.empty() && text != ".." && text.rfind("../", 0) != 0) {
      base = anchor;
      below = text;
    }
  }
  std::error_code ec;
  if (make) std::filesystem::create_directories(base, ec);
  if (ec) return disk_failure(part, ec.value());
  // The models folder itself is the user's choice, link or not.
  files::Fd top(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return disk_failure(part, errno);
  int err = 0;
  files::Fd fd = walk_folders(top.get(), below, make, err);
  if (!fd) return disk_failure(part, err);
  return PartFolder(part, std::move(fd));
}

files::Fd PartFolder::parent_of(std::string_view relative, bool make, std::string& leaf, int& err) const {
  const size_t slash = relative.rfind('/');
  leaf = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (leaf.empty() || leaf == "." || leaf == "..") {
    err = EINVAL;
    return files::Fd();
  }
  return walk_folders(fd_.get(), slash == std::string_view::npos ? "" : relative.substr(0, slash), make, err);
}

std::optional<struct stat> PartFolder::status(std::string_view relative) const {
  std::string leaf;
  int err = 0;
  files::Fd parent = parent_of(relative, false, leaf, err);
  struct stat st {};
  if (!parent || ::fstatat(parent.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

files::Fd PartFolder::open_file(std::string_view relative, int flags, int& err) const {
  std::string leaf;
  files::Fd parent = parent_of(relative, false, leaf, err);
  if (!parent) return parent;
  files::Fd fd(::openat(parent.get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) err = errno;
  return fd;
}

Status PartFolder::remove(std::string_view relative) const {
  std::string leaf;
  int err = 0;
  files::Fd parent = parent_of(relative, false, leaf, err);
  if (!parent) {
    // No folder above it (or a link there): no name to remove beneath the part.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP) return done();
    return disk_failure(path_, err);
  }
  if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) return disk_failure(path_, errno);
  return done();
}

Result<bool> PartFolder::make_sized_file(std::string_view relative, uint64_t size) const {
  std::string leaf;
  int err = 0;
  files::Fd parent = parent_of(relative, true, leaf, err);
  if (!parent) return disk_failure(path_, err);
  bool created = false;
  files::Fd fd(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd && errno == ENOENT) {
    fd = files::Fd(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    created = static_cast<bool>(fd);
  }
  if (!fd) return disk_failure(path_, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return disk_failure(path_, errno);
  if (!S_ISREG(st.st_mode)) return disk_failure(path_, EINVAL);
  const bool resized = static_cast<uint64_t>(st.st_size) != size;
  if (resized) {
    int rc = 0;
    do {
      rc = ::ftruncate(fd.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return disk_failure(path_, errno);
  }
  return created || resized;
}

}  // namespace vorn::ai::download
