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

Result<bool> make_sized_file(const std::filesystem::path& file, uint64_t size,
                             const std::filesystem::path& part_folder) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return disk_failure(part_folder, ec.value());
  bool created = false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return disk_failure(part_folder, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int error = errno != 0 ? errno : EINVAL;
    ::close(fd);
    return disk_failure(part_folder, error);
  }
  bool resized = static_cast<uint64_t>(st.st_size) != size;
  if (resized) {
    int rc = 0;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int error = errno;
      ::close(fd);
      return disk_failure(part_folder, error);
    }
  }
  ::close(fd);
  return created || resized;
}

}  // namespace vorn::ai::download
