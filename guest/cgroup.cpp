#include "guest/cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/files/files.hpp"
#include "common/jsonl/text.hpp"
#include "guest/files.hpp"
#include "guest/sys.hpp"

namespace vorn::guest {
namespace {

constexpr long kCgroup2Magic = 0x63677270;
// Groups are made by the agent (root) for commands that run unprivileged: they may
// read their group but never change its limits or membership.
constexpr mode_t kGroupMode = 0755;

std::string err_text(int err) {
  return files::os_error_text(err);
}

// Writes `text` to an existing control file; 0 or the errno.
int write_control(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  const ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return errno;
  return 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void complain(const std::string& message) {
  std::fprintf(stderr, "vorn-guest: %s\n", message.c_str());
}

}  // namespace

bool is_delegated(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return false;
  for (const char* attr : {"trusted.delegate", "user.delegate"}) {
    char buf[8];
    const ssize_t n = ::getxattr(folder.c_str(), attr, buf, sizeof buf);
    if (n == 1 && buf[0] == '1') return true;
  }
  return false;
}

int make_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), kGroupMode) == 0 || errno == EEXIST) return 0;
  return errno;
}

CgroupSetup setup_command_cgroups(const CgroupSystem& sys) {
  CgroupSetup out;
  struct statfs fs {};
  if (::statfs(sys.cgroup_root.c_str(), &fs) != 0 ||
      static_cast<long>(fs.f_type) != kCgroup2Magic) {
    out.reason = sys.cgroup_root + " is not cgroup v2";
    return out;
  }
  const std::string self = read_text_or_empty(sys.self_cgroup);
  std::optional<std::string> line;
  for (const auto l : lines_of(self)) {
    if (l.substr(0, 3) == "0::") {
      line = std::string(l.substr(3));
      break;
    }
  }
  if (!line) {
    out.reason = "no cgroup v2 line in " + sys.self_cgroup;
    return out;
  }
  std::string_view rel = *line;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  const std::string own = rel.empty() ? sys.cgroup_root : sys.cgroup_root + "/" + std::string(rel);

  std::string base;
  const auto slash = own.rfind('/');
  const bool named_guest = own.substr(slash + 1) == "guest";
  if (named_guest && own != sys.cgroup_root && own.size() > sys.cgroup_root.size() &&
      is_delegated(parent_of(own))) {
    base = parent_of(own);
  } else if (is_delegated(own)) {
    base = own;
  } else {
    out.reason = "the cgroup " + own + " is not delegated to this agent (Delegate=yes)";
    return out;
  }

  const std::string guest = base + "/guest";
  if (int err = make_folder(guest); err != 0) {
    out.reason = "cannot make " + guest + ": " + err_text(err);
    return out;
  }
  const auto pid = static_cast<std::int32_t>(::getpid());
  if (int err = write_control(guest + "/cgroup.procs", std::to_string(pid)); err != 0) {
    out.reason = "cannot move this agent into " + guest + ": " + err_text(err);
    return out;
  }
  const std::string offered = read_text_or_empty(base + "/cgroup.controllers");
  for (const char* controller : {"pids", "memory", "cpu"}) {
    bool found = false;
    std::size_t i = 0;
    while (i < offered.size()) {
      while (i < offered.size() && std::isspace(static_cast<unsigned char>(offered[i]))) ++i;
      std::size_t j = i;
      while (j < offered.size() && !std::isspace(static_cast<unsigned char>(offered[j]))) ++j;
      if (j > i && offered.compare(i, j - i, controller) == 0) found = true;
      i = j;
    }
    if (!found) continue;
    if (int err = write_control(base + "/cgroup.subtree_control", std::string("+") + controller);
        err != 0)
      complain(std::string("cannot enable the ") + controller +
               " controller for commands: " + err_text(err));
  }
  const std::string commands = base + "/commands";
  if (int err = make_folder(commands); err != 0) {
    out.reason = "cannot make " + commands + ": " + err_text(err);
    return out;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(commands, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = jsonl::lossy_utf8(it->path().filename().string());
    if (name.rfind("cmd-", 0) == 0) ::rmdir(it->path().c_str());
  }
  const auto mem = meminfo_bytes(read_text_or_empty(sys.meminfo), "MemTotal");
  struct Limit {
    const char* file;
    std::string text;
  };
  std::vector<Limit> limits = {{"pids.max", "512"}, {"cpu.weight", "100"}};
  if (mem) limits.push_back({"memory.max", std::to_string((*mem / 100 * 80) / 4096 * 4096)});
  for (const auto& l : limits) {
    const std::string path = commands + "/" + l.file;
    if (!exists(path)) {
      complain("no " + path + " (its controller is not delegated): not limited");
      continue;
    }
    if (int err = write_control(path, l.text); err != 0)
      complain("cannot set " + path + " to " + l.text + ": " + err_text(err));
  }
  if (exists(guest + "/cpu.weight")) (void)write_control(guest + "/cpu.weight", "1000");

  out.cgroups = std::make_shared<CommandCgroups>();
  out.cgroups->commands_folder = commands;
  out.cgroups->agent_pid = pid;
  return out;
}

std::variant<CommandGroup, int> make_command_group(CommandCgroups& cgroups) {
  const std::uint64_t n = cgroups.next.fetch_add(1);
  CommandGroup group;
  group.path = cgroups.commands_folder + "/cmd-" + std::to_string(cgroups.agent_pid) + "-" +
               std::to_string(n);
  if (::mkdir(group.path.c_str(), kGroupMode) != 0) return errno;
  group.procs = Fd(::open((group.path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!group.procs) {
    const int err = errno;
    remove_group(group.path);
    return err;
  }
  return group;
}

void kill_group(const std::string& group) {
  if (write_control(group + "/cgroup.kill", "1") == 0) return;
  for (std::int32_t pid : group_pids(group))
    if (pid > 0) ::kill(pid, SIGKILL);
}

std::vector<std::int32_t> group_pids(const std::string& group) {
  const std::string text = read_text_or_empty(group + "/cgroup.procs");
  std::vector<std::int32_t> pids;
  NumberLines lines(text);
  while (auto pid = lines.next()) pids.push_back(*pid);
  return pids;
}

bool group_is_empty(const std::string& group) {
  Fd fd(::open((group + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) {
    const std::string text = read_text_or_empty(group + "/cgroup.events");
    for (const auto line : lines_of(text)) {
      if (jsonl::trim_unicode(line) == "populated 0") return true;
    }
    return false;
  }
  return group_pids(group).empty();
}

void remove_group(const std::string& group) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (::rmdir(group.c_str()) == 0 || errno == ENOENT) return;
    const int err = errno;
    if (std::chrono::steady_clock::now() >= deadline) {
      complain("cannot remove " + group + ": " + err_text(err));
      return;
    }
    kill_group(group);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vorn::guest
