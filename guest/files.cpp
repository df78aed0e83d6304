#include "guest/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/files/files.hpp"
#include "common/jsonl/base64.hpp"
#include "common/jsonl/text.hpp"
#include "guest/events.hpp"
#include "guest/fd.hpp"
#include "guest/state.hpp"

namespace vorn::guest {
namespace {

std::vector<std::string_view> split_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

bool starts_with_parts(std::string_view path, std::string_view base) {
  if (base == "/") return !path.empty() && path[0] == '/';
  if (path.size() < base.size() || path.substr(0, base.size()) != base) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

std::optional<std::string> real_path(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(path.substr(slash + 1));
}

std::string outside(std::string_view client, const FileArea& area) {
  return std::string(client) + " is outside " + area.home;
}

std::string io_failure(std::string_view client, int err) {
  return std::string(client) + ": " + io_error_text(err);
}

}  // namespace

int open_in_area(const FileArea& area, const std::string& path, int flags, unsigned mode,
                 int& err) {
  std::string base;
  if (starts_with_parts(path, area.home_real)) {
    base = area.home_real;
  } else if (starts_with_parts(path, area.home)) {
    base = area.home;
  } else {
    err = EACCES;
    return -1;
  }
  Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    err = errno;
    return -1;
  }
  const auto parts = split_parts(std::string_view(path).substr(base == "/" ? 0 : base.size()));
  if (parts.empty()) {
    err = EISDIR;
    return -1;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    Fd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      err = errno;
      return -1;
    }
    dir = std::move(next);
  }
  const std::string last(parts.back());
  const int fd = ::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) err = errno;
  return fd;
}

namespace {

// Makes the folders `missing` (outermost first) below `parent`, a resolved folder inside the
// area: the parent is reached once without following links, and each new folder is made and
// entered from the descriptor of the one before, so the cost grows with the depth, not its
// square or cube. `parent` ends as the innermost folder's path (or the one that failed).
int make_folders_beneath(const FileArea& area, std::string& parent,
                         const std::vector<std::string>& missing) {
  int err = 0;
  // The walk opens a last part: "." stands for the parent itself.
  Fd dir(open_in_area(area, join_path(parent, "."), O_PATH | O_DIRECTORY, 0, err));
  if (!dir) return err;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    parent = join_path(parent, *it);  // on failure: the folder that could not be made
    if (::mkdirat(dir.get(), it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    Fd next(::openat(dir.get(), it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;
    dir = std::move(next);
  }
  return 0;
}

std::size_t component_count(std::string_view path) {
  return split_parts(path).size();
}

std::optional<std::string> take_file_identity(const Identity& identity) {
  if (std::holds_alternative<IdentityUnchanged>(identity)) return std::nullopt;
  if (const auto* r = std::get_if<IdentityRefused>(&identity)) return r->text;
  const auto& u = std::get<IdentityUser>(identity);
  // The raw calls change the calling thread only; the library wrappers would change
  // every thread of the agent.
  ::syscall(SYS_setgroups, 0, nullptr);
  ::syscall(SYS_setfsgid, u.gid);
  ::syscall(SYS_setfsuid, u.uid);
  const long previous = ::syscall(SYS_setfsuid, u.uid);
  if (previous != static_cast<long>(u.uid)) return "cannot take the agent's identity for files";
  return std::nullopt;
}

void send_failure(EventQueue& events, const std::string& id, std::string_view op,
                  std::string_view message) {
  events.send_error(id, op, message);
}

}  // namespace

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  for (auto part : split_parts(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return "/";
  std::string out;
  for (auto p : kept) {
    out += '/';
    out += p;
  }
  return out;
}

std::string join_path(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return std::string(rest);
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += rest;
  return out;
}

FileArea make_file_area(std::string_view cwd, std::string_view home_arg) {
  FileArea area;
  const std::string joined = join_path(cwd, home_arg);
  area.home = normalize_path(joined);
  area.work = normalize_path(join_path(joined, "work"));
  int err = 0;
  area.home_real = real_path(area.home, err).value_or(area.home);
  return area;
}

bool is_inside(const FileArea& area, std::string_view path) {
  return starts_with_parts(path, area.home_real) || starts_with_parts(path, area.home);
}

PathResult resolve_path(const FileArea& area, std::string_view path) {
  std::string joined;
  if (path.empty()) {
    joined = area.work;
  } else if (path == "~") {
    joined = area.home;
  } else if (path.substr(0, 2) == "~/") {
    joined = join_path(area.home, path.substr(2));
  } else if (path[0] == '/') {
    joined = std::string(path);
  } else {
    joined = join_path(area.work, path);
  }
  std::string normal = normalize_path(joined);
  if (!is_inside(area, normal)) return PathResult::failure(outside(path, area));
  // Deeper paths than any real use are refused before anything walks them.
  if (component_count(normal) > kMaxPathComponents)
    return PathResult::failure(std::string(path) + ": more than " +
                               std::to_string(kMaxPathComponents) + " path components");
  return PathResult::path(std::move(normal));
}

PathResult resolve_parent(const FileArea& area, std::string_view client, std::string_view folder) {
  int err = 0;
  auto real = real_path(std::string(folder), err);
  if (!real) return PathResult::failure(io_failure(client, err));
  if (!is_inside(area, *real)) return PathResult::failure(outside(client, area));
  if (!is_folder(*real))
    return PathResult::failure(std::string(client) + ": " + std::string(folder) +
                               " is not a folder");
  return PathResult::path(std::move(*real));
}

PathResult resolve_file(const FileArea& area, std::string_view client, bool make_folders) {
  PathResult target = resolve_path(area, client);
  if (!target.ok) return target;
  if (target.value == "/" || target.value == area.home || target.value == area.home_real)
    return PathResult::failure(std::string(client) + " is a folder");
  const std::string name = last_part(target.value);
  std::string folder = parent_of(target.value);
  PathResult real;
  if (!make_folders) {
    real = resolve_parent(area, client, folder);
    if (!real.ok) return real;
  } else {
    std::vector<std::string> missing;
    for (;;) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 || folder == "/") break;
      missing.push_back(last_part(folder));
      folder = parent_of(folder);
    }
    real = resolve_parent(area, client, folder);
    if (!real.ok) return real;
    if (!missing.empty()) {
      if (const int err = make_folders_beneath(area, real.value, missing); err != 0)
        return PathResult::failure(std::string(client) + ": cannot make the folder " +
                                   real.value + ": " + io_error_text(err));
    }
  }
  std::string file = join_path(real.value, name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return PathResult::path(std::move(file));
  int err = 0;
  auto target_real = real_path(file, err);
  if (!target_real) return PathResult::failure(std::string(client) + " is a link to nothing");
  if (is_inside(area, *target_real) && *target_real != area.home_real)
    return PathResult::path(std::move(*target_real));
  return PathResult::failure(std::string(client) + " is a link that leads outside " + area.home);
}

PathResult resolve_folder(const FileArea& area, std::string_view client) {
  PathResult target = resolve_path(area, client);
  if (!target.ok) return target;
  int err = 0;
  auto real = real_path(target.value, err);
  if (!real) {
    if (err == ENOENT) return PathResult::failure("the folder " + target.value + " does not exist");
    return PathResult::failure(io_failure(client, err));
  }
  if (!is_inside(area, *real)) return PathResult::failure(outside(client, area));
  if (!is_folder(*real)) return PathResult::failure(std::string(client) + " is not a folder");
  return PathResult::path(std::move(*real));
}

std::string io_error_text(int err) {
  switch (err) {
    case ENOENT:
      return "no such file or folder";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "already exists";
    case ENOTDIR:
      return "a part of the path is not a folder";
    case EISDIR:
      return "is a folder";
    case ENOSPC:
      return "no space left on the disk";
    case ELOOP:
      return "is a symbolic link (not followed)";
    default:
      return files::os_error_text(err);
  }
}

void read_file(const ReadRequest& req, const AgentState& state, EventQueue& events) {
  constexpr std::string_view kOp = "read_file";
  if (auto refused = take_file_identity(state.identity))
    return send_failure(events, req.id, kOp, *refused);
  const PathResult file = resolve_file(state.area, req.path, false);
  if (!file.ok) return send_failure(events, req.id, kOp, file.value);
  int err = 0;
  Fd fd(open_in_area(state.area, file.value, O_RDONLY | O_NONBLOCK, 0, err));
  // A client acting on the answer finds the file closed, whatever the answer is.
  const auto fail = [&](std::string_view message) {
    fd.reset();
    send_failure(events, req.id, kOp, message);
  };
  if (!fd) return fail(io_failure(req.path, err));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_failure(req.path, errno));
  if (S_ISDIR(st.st_mode)) return fail(req.path + " is a folder");
  if (!S_ISREG(st.st_mode)) return fail(req.path + " is not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string data;
  data.reserve(static_cast<std::size_t>(std::min(size, req.max)));
  char buf[65536];
  while (data.size() < req.max) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, req.max - data.size()));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_failure(req.path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  Json e;
  e["event"] = "file";
  e["id"] = req.id;
  e["path"] = jsonl::lossy_utf8(file.value);
  e["data_b64"] = jsonl::base64_encode(data);
  e["size"] = size;
  if (data.size() < size) e["truncated"] = true;
  events.send_event(e);
}

void write_file(const WriteRequest& req, const AgentState& state, EventQueue& events) {
  constexpr std::string_view kOp = "write_file";
  if (auto refused = take_file_identity(state.identity))
    return send_failure(events, req.id, kOp, *refused);
  const PathResult file = resolve_file(state.area, req.path, true);
  if (!file.ok) return send_failure(events, req.id, kOp, file.value);
  int err = 0;
  const mode_t create_mode = req.mode ? static_cast<mode_t>(*req.mode) : 0644;
  Fd fd(open_in_area(state.area, file.value, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, create_mode,
                     err));
  // A client acting on the answer finds the file closed, whatever the answer is.
  const auto fail = [&](std::string_view message) {
    fd.reset();
    send_failure(events, req.id, kOp, message);
  };
  if (!fd) return fail(io_failure(req.path, err));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_failure(req.path, errno));
  if (!S_ISREG(st.st_mode)) return fail(req.path + " is not a regular file");
  std::size_t done = 0;
  while (done < req.data.size()) {
    const ssize_t n = ::write(fd.get(), req.data.data() + done, req.data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_failure(req.path, errno));
    done += static_cast<std::size_t>(n);
  }
  if (req.mode && ::fchmod(fd.get(), static_cast<mode_t>(*req.mode)) != 0)
    return fail(io_failure(req.path, errno));
  fd.reset();
  Json e;
  e["event"] = "written";
  e["id"] = req.id;
  e["path"] = jsonl::lossy_utf8(file.value);
  e["size"] = static_cast<std::uint64_t>(req.data.size());
  events.send_event(e);
}

}  // namespace vorn::guest
