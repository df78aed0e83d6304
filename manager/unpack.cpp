#include "manager/unpack.hpp"

#include "common/files/beneath.hpp"
#include "common/files/fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::ai::install {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

// More expansions than this on one walk is a loop of links: it leads nowhere, so not out.
constexpr int kMaxExpansions = 64;

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string error_text(archive* a) {
  const char* e = archive_error_string(a);
  return e != nullptr ? e : "unknown error";
}

// The disk writer's error with the system's reason, which libarchive leaves out of its text
// ("Write failed: No space left on device").
std::string write_error_text(archive* a) {
  const int error = archive_errno(a);
  return error > 0 ? error_text(a) + ": " + std::generic_category().message(error) : error_text(a);
}

std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return parts;
}

std::string joined(const Components& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string joined(const Components& parts) {
  return joined(parts, parts.size());
}

// The entry path's plain names (".", empty parts dropped), or nothing when it is absolute
// or has "..".
std::optional<Components> plain_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  Components out;
  for (auto part : split(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// What the folder holds so far, as far as paths go: the symbolic links (path → link text)
// and the regular files unpacked.
struct Tree {
  std::map<std::string, std::string> links;
  std::set<std::string> files;

  // Walks `rest` from `from` (both relative to the folder), each link met replaced by its
  // text as the system would (the last component too when `follow_last`). Nothing when the
  // walk climbs above the folder or meets an absolute link.
  std::optional<Components> resolve(Components from, std::string_view rest, bool follow_last) const {
    std::deque<std::string> queue;
    for (auto part : split(rest)) queue.emplace_back(part);
    int expansions = 0;
    while (!queue.empty()) {
      std::string part = std::move(queue.front());
      queue.pop_front();
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (from.empty()) return std::nullopt;
        from.pop_back();
        continue;
      }
      from.push_back(std::move(part));
      const bool last = queue.empty();
      if (last && !follow_last) break;
      auto link = links.find(joined(from));
      if (link == links.end()) continue;
      if (++expansions > kMaxExpansions) return from;
      if (!link->second.empty() && link->second.front() == '/') return std::nullopt;
      from.pop_back();
      auto text = split(link->second);
      for (auto it = text.rbegin(); it != text.rend(); ++it) queue.emplace_front(*it);
    }
    return from;
  }

  // Whether every link recorded still leads inside the folder (a later link can move what
  // an earlier one's ".." climbs from).
  bool links_inside() const {
    for (const auto& [path, text] : links) {
      Components at = *plain_path(path);
      at.pop_back();
      if (!resolve(at, text, true)) return false;
    }
    return true;
  }
};

Failure outside(const std::string& path) {
  return Failure{"the archive names a path outside its folder: " + path};
}

Failure link_outside(const std::string& path, const std::string& target) {
  return Failure{"the archive links " + path + " outside its folder (" + target + ")"};
}

// Whether the libarchive call gave anything but ARCHIVE_OK: a warning from the disk writer
// is a write that did not happen (ENOSPC, EIO), so it fails the unpack like an error.
bool not_ok(int result) {
  return result != ARCHIVE_OK;
}

// The file `name` as unpacked, opened beneath `folder` without following a link, must be a
// regular file of the size its header gave: a short write must never pass for a whole file.
Status check_size(int folder, const std::string& name, const std::string& path, la_int64_t size) {
  int err = 0;
  files::Fd fd = files::open_beneath(folder, name, O_RDONLY | O_NONBLOCK, 0, err);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    return Failure{path + ": " + std::generic_category().message(fd ? errno : err)};
  }
  if (!S_ISREG(st.st_mode) || st.st_size != size) {
    return Failure{path + ": " + std::to_string(st.st_size) + " bytes written of " + std::to_string(size)};
  }
  return done();
}

// Reads every entry of `in` and writes it with `out`, relative to the working folder of the
// calling thread (which stands on `folder`).
Status unpack_entries(archive* in, archive* out, int folder, const fs::path& folder_path) {
  Tree tree;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in, &entry);
    if (r == ARCHIVE_EOF) break;
    if (not_ok(r)) return Failure{"a damaged archive: " + error_text(in)};
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return Failure{"a damaged archive: an entry without a name"};
    const std::string path = raw;
    auto parts = plain_path(path);
    if (!parts) return outside(path);
    if (parts->empty()) continue;  // the folder itself
    const std::string name = joined(*parts);
    // The folders above the entry, followed through the links unpacked so far.
    Components parent = *parts;
    parent.pop_back();
    auto real_parent = tree.resolve({}, joined(parent), true);
    if (!real_parent) return outside(path);

    const char* hard = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hard == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Failure{"the archive holds a device or pipe: " + path};
    }
    tree.links.erase(name);
    tree.files.erase(name);
    if (hard != nullptr) {
      // A hard link names an entry unpacked before it, reached without leaving the folder.
      const std::string target = hard;
      auto to = target.empty() || target.front() == '/' ? std::nullopt : tree.resolve({}, target, false);
      const std::string to_name = to ? joined(*to) : "";
      if (!to || (tree.files.count(to_name) == 0 && tree.links.count(to_name) == 0)) {
        return link_outside(path, target);
      }
      archive_entry_set_hardlink(entry, to_name.c_str());
      if (tree.links.count(to_name) > 0) {
        // The same link text read from another folder: it must lead inside from there too.
        tree.links[name] = tree.links[to_name];
        if (!tree.links_inside()) return link_outside(path, target);
      } else {
        tree.files.insert(name);
      }
    } else if (type == AE_IFLNK) {
      const char* text = archive_entry_symlink(entry);
      const std::string target = text != nullptr ? text : "";
      if (target.empty() || target.front() == '/' || !tree.resolve(*real_parent, target, true)) {
        return link_outside(path, target);
      }
      tree.links[name] = target;
      if (!tree.links_inside()) return link_outside(path, target);
    } else if (type == AE_IFREG) {
      tree.files.insert(name);
    }

    archive_entry_set_pathname(entry, name.c_str());
    if (not_ok(archive_write_header(out, entry))) return Failure{path + ": " + write_error_text(out)};
    const bool has_data = hard == nullptr && type == AE_IFREG;
    if (has_data && archive_entry_size(entry) > 0) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(in, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (not_ok(d)) return Failure{"a damaged archive: " + error_text(in)};
        if (not_ok(static_cast<int>(archive_write_data_block(out, block, size, offset)))) {
          return Failure{path + ": " + write_error_text(out)};
        }
      }
    }
    if (not_ok(archive_write_finish_entry(out))) return Failure{path + ": " + write_error_text(out)};
    if (has_data) {
      if (auto whole = check_size(folder, name, path, archive_entry_size(entry)); !whole) return whole;
    }
  }
  if (not_ok(archive_write_close(out))) return Failure{folder_path.string() + ": " + write_error_text(out)};
  return done();
}

}  // namespace

Status unpack_archive(const fs::path& archive_path, const fs::path& folder) {
  // The archive is a regular file: a FIFO or a device (/dev/zero reads as an empty archive)
  // is refused at once. The descriptor outlives the reader below.
  files::Fd file(::open(archive_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    return Failure{"a damaged archive: " + archive_path.string() + ": " + std::generic_category().message(errno)};
  }
  if (!S_ISREG(st.st_mode)) return Failure{"a damaged archive: " + archive_path.string() + " is not a regular file"};
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return Failure{"a damaged archive: out of memory"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_fd(in.get(), file.get(), 64 * 1024) != ARCHIVE_OK) {
    return Failure{"a damaged archive: " + error_text(in.get())};
  }
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Failure{folder.string() + ": " + std::generic_category().message(errno)};

  // libarchive writes relative to the working folder (its safety checks take only relative
  // paths), so the unpack runs on a thread of its own whose working folder is not the
  // process's: the folder moves for that thread alone, and every other thread keeps its own.
  Status outcome = done();
  std::thread worker([&] {
    if (::unshare(CLONE_FS) != 0 || ::fchdir(dir.get()) != 0) {
      outcome = Failure{folder.string() + ": " + std::generic_category().message(errno)};
      return;
    }
    outcome = unpack_entries(in.get(), out.get(), dir.get(), folder);
  });
  worker.join();
  return outcome;
}

}  // namespace vorn::ai::install
