#include "manager/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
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

// The working folder of the process moved to `folder` for the unpack and back afterwards:
// libarchive's own safety checks accept only relative entry paths.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) {
    saved_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_ < 0 || ::chdir(folder.c_str()) != 0) error_ = errno;
  }
  ~InFolder() {
    if (saved_ >= 0) {
      if (::fchdir(saved_) != 0) {
        // Nothing sound to do: every path the program uses is absolute.
      }
      ::close(saved_);
    }
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;
  int error() const { return error_; }

 private:
  int saved_ = -1;
  int error_ = 0;
};

Failure outside(const std::string& path) {
  return Failure{"the archive names a path outside its folder: " + path};
}

Failure link_outside(const std::string& path, const std::string& target) {
  return Failure{"the archive links " + path + " outside its folder (" + target + ")"};
}

}  // namespace

Status unpack_archive(const fs::path& archive_path, const fs::path& folder) {
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return Failure{"a damaged archive: out of memory"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Failure{"a damaged archive: " + error_text(in.get())};
  }
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  InFolder here(folder);
  if (here.error() != 0) {
    return Failure{folder.string() + ": " + std::generic_category().message(here.error())};
  }

  Tree tree;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Failure{"a damaged archive: " + error_text(in.get())};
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
    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return Failure{path + ": " + error_text(out.get())};
    }
    if (archive_entry_size(entry) > 0 && hard == nullptr) {
      for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int d = archive_read_data_block(in.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return Failure{"a damaged archive: " + error_text(in.get())};
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return Failure{path + ": " + error_text(out.get())};
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return Failure{path + ": " + error_text(out.get())};
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return Failure{folder.string() + ": " + error_text(out.get())};
  }
  return done();
}

}  // namespace vorn::ai::install
