// Runs one test's command and fails it when it leaves a process running: every process a test
// starts, directly or through programs that detach from it (agents, daemons, terminal
// servers), must have ended when the test ends.
//
// This runner is a child subreaper, so whatever the test's processes leave behind becomes its
// child when their parent goes; it reaps those that end at once, as init would. After the command ends, processes that are still alive get a
// grace period to end on their own (a stop the test asked for may still be under way); those
// still running then are named on standard error, killed with their process groups and
// reaped, and the test fails (exit 1 when the command itself succeeded).
//
// Usage: no_leftovers COMMAND [ARGS...]

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr auto kGrace = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(50);

pid_t g_child = -1;

// A /proc file, or "" when the process went meanwhile (reads then fail with ESRCH).
std::string read_proc(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

void forward(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

struct Process {
  pid_t pid;
  char state;
};

// The processes whose parent is this one, from /proc.
std::vector<Process> children() {
  std::vector<Process> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    const std::string stat = read_proc("/proc/" + std::string(entry->d_name) + "/stat");
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (parent == self) out.push_back({static_cast<pid_t>(pid), state});
  }
  ::closedir(proc);
  return out;
}

std::string command_line(pid_t pid) {
  std::string words = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : words) {
    if (c == '\0') c = ' ';
  }
  while (!words.empty() && words.back() == ' ') words.pop_back();
  return words.size() > 300 ? words.substr(0, 300) + "..." : words;
}

void reap_zombies() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Live children after the grace period, each named once; all of them are killed and reaped.
int end_leftovers() {
  const auto until = std::chrono::steady_clock::now() + kGrace;
  std::vector<Process> live;
  for (;;) {
    reap_zombies();
    live.clear();
    for (const Process& p : children()) {
      if (p.state != 'Z' && p.state != 'X') live.push_back(p);
    }
    if (live.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kPoll);
  }
  int named = 0;
  // Killing a leftover can leave its own children to this process: repeat until none is left.
  for (int round = 0; !live.empty() && round < 100; ++round) {
    for (const Process& p : live) {
      std::fprintf(stderr, "no_leftovers: the test left process %d running: %s\n", static_cast<int>(p.pid),
                   command_line(p.pid).c_str());
      ++named;
      const pid_t group = ::getpgid(p.pid);
      if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
      ::kill(p.pid, SIGKILL);
    }
    for (const Process& p : live) ::waitpid(p.pid, nullptr, 0);
    reap_zombies();
    live.clear();
    for (const Process& p : children()) {
      if (p.state != 'Z' && p.state != 'X') live.push_back(p);
    }
  }
  return named;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_leftovers COMMAND [ARGS...]\n");
    return 2;
  }
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::fprintf(stderr, "no_leftovers: cannot become a subreaper: %s\n", std::strerror(errno));
    return 2;
  }
  g_child = ::fork();
  if (g_child < 0) {
    std::fprintf(stderr, "no_leftovers: cannot start the test: %s\n", std::strerror(errno));
    return 2;
  }
  if (g_child == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "no_leftovers: cannot run %s: %s\n", argv[1], std::strerror(errno));
    ::_exit(127);
  }
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(s, forward);
  // Like init, reap every orphan the moment it ends, so that a test that waits for a process
  // group to empty (or for a process to be gone) sees it go: until the command itself ends.
  int status = 0;
  for (;;) {
    int reaped_status = 0;
    const pid_t reaped = ::waitpid(-1, &reaped_status, 0);
    if (reaped == g_child) {
      status = reaped_status;
      break;
    }
    if (reaped < 0 && errno != EINTR) break;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const int left = end_leftovers();
  if (left > 0) {
    std::fprintf(stderr, "no_leftovers: %d process(es) outlived the test\n", left);
    return code != 0 ? code : 1;
  }
  return code;
}
