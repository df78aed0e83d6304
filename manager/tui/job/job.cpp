#include "manager/tui/job/job.hpp"

#include "common/files/fd.hpp"
#include "common/files/files.hpp"
#include "manager/tui/term/cell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vorn::ai::tui::job {

namespace {

constexpr std::size_t kChunk = 8192;
// A line longer than this is passed on in pieces of this size, so a child that writes
// without line ends cannot grow the menu's memory.
constexpr std::size_t kMaxLine = 65536;

// White space as Unicode defines it.
bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 32 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The bytes as text (invalid UTF-8 replaced), without trailing white space.
std::string line_text(std::string_view bytes) {
  std::string text;
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    const char32_t c = term::next_code_point(bytes, pos);
    term::append_utf8(text, c);
    if (!is_space(c)) keep = text.size();
  }
  text.resize(keep);
  return text;
}

// The text without white space at either end. Only the ends are decoded; the lines come
// from `line_text`, so they are valid UTF-8 already.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(term::next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_space(term::next_code_point(s, next)) || next != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

const char* const kCancelledStatus = "Stopped. Install the same format again to resume its download.";

std::string success_status(const JobAfter& after) {
  switch (after.kind) {
    case JobAfter::Kind::Installed:
    case JobAfter::Kind::Started:
      return "It runs: chat with it here, or connect your app to its endpoint (e).";
    case JobAfter::Kind::Restarted:
      return "Restarted with the new setting.";
    case JobAfter::Kind::Stopped:
      return "Stopped; the model is unloaded from memory.";
    case JobAfter::Kind::Removed:
      return "Removed; its files are deleted.";
    case JobAfter::Kind::NodeAgent:
      return after.on ? "The node agent is on: other servers of this network see this one and can join it."
                      : "The node agent is off: other servers no longer find or reach this one.";
  }
  return {};
}

std::optional<Progress> parse_progress(std::string_view line) {
  const std::size_t percent = line.rfind('%');
  if (percent == std::string_view::npos) return std::nullopt;
  std::size_t begin = percent;
  while (begin > 0 && (std::isdigit(static_cast<unsigned char>(line[begin - 1])) != 0 ||
                       line[begin - 1] == '.'))
    --begin;
  const std::string number(line.substr(begin, percent - begin));
  // A decimal number: digits with at most one point, and at least one digit.
  if (std::count(number.begin(), number.end(), '.') > 1 ||
      std::none_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  Progress p;
  p.percent = std::strtod(number.c_str(), nullptr);
  std::string_view rest = line.substr(percent + 1);
  for (;;) {
    const std::size_t gap = rest.find("  ");
    const std::string_view piece = trim_unicode(rest.substr(0, gap));
    if (!piece.empty()) {
      if (!p.detail.empty()) p.detail += " · ";
      p.detail += piece;
    }
    if (gap == std::string_view::npos) break;
    rest = rest.substr(gap + 2);
  }
  return p;
}

void apply_line(Working& w, std::string line) {
  if (auto progress = parse_progress(line)) {
    w.progress = std::move(*progress);
    return;
  }
  const std::string_view t = trim_unicode(line);
  const auto engine = [t] {
    return contains(t, "the engine") || contains(t, "Engine") || contains(t, "Unpacking") ||
           contains(t, "Checking that the engine");
  };
  if ((starts_with(t, "• Downloading") && !engine()) || contains(t, " already (")) {
    if (w.stage == Stage::None) w.progress.reset();
    w.stage = std::max(w.stage, Stage::Downloading);
  } else if (starts_with(t, "• Starting")) {
    w.stage = Stage::Starting;
    w.progress.reset();
  } else if (starts_with(t, "✓ It answers")) {
    w.stage = Stage::Answering;
  }
  if (starts_with(t, "•") || starts_with(t, "✓") || starts_with(t, "✗") || starts_with(t, "loading")) {
    std::string_view step = t;
    for (;;) {
      if (starts_with(step, " ")) step.remove_prefix(1);
      else if (starts_with(step, "•")) step.remove_prefix(std::strlen("•"));
      else break;
    }
    w.step = std::string(step);
  }
  w.lines.push_back(std::move(line));
  while (w.lines.size() > kJobLines) w.lines.pop_front();
}

void forward_lines(app::Sender sender, int fd) {
  std::string buffer;
  char chunk[kChunk];
  const auto flush = [&] {
    if (buffer.empty()) return;
    sender.send(app::Job{Line{line_text(buffer)}});
    buffer.clear();
  };
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\r' || chunk[i] == '\n') {
        flush();
      } else {
        buffer += chunk[i];
        if (buffer.size() >= kMaxLine) flush();
      }
    }
  }
  flush();
  ::close(fd);
}

void wait_child(app::Sender sender, pid_t pid) {
  int status = 0;
  int code = 1;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) {
      code = WIFSIGNALED(status) ? 130 : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      break;
    }
    if (errno != EINTR) break;
  }
  // GCC 12 with the sanitizers takes the inactive Line of the variant for read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  sender.send(app::Job{Exited{code}});
#pragma GCC diagnostic pop
}

bool interrupt(int pidfd) {
  if (pidfd < 0) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0) == 0;
}

pid_t spawn_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                  const ChildStreams& streams, char* const* envp) {
  std::vector<std::string> words{exe.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int wanted[] = {streams.in, streams.out, streams.err};
  for (int target = 0; target < 3; ++target) {
    if (wanted[target] >= 0) posix_spawn_file_actions_adddup2(&actions, wanted[target], target);
  }
  // Libraries open descriptors without close-on-exec (libcurl's wake-up socket pair): none of
  // them reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s = 1; s < 32; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp != nullptr ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -rc;
}

Result<Child> start(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const app::Sender& sender) {
  const auto fail = [](int error) {
    return Failure{"cannot run vorn-ai: " + files::os_error_text(error), 1};
  };
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_quietly(out[0]);
    close_quietly(out[1]);
    return fail(e);
  }
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "VORN_AI_PROGRESS=", 17) != 0) env_words.emplace_back(*e);
  env_words.emplace_back("VORN_AI_PROGRESS=1");
  std::vector<char*> envp;
  for (std::string& w : env_words) envp.push_back(w.data());
  envp.push_back(nullptr);

  const files::Fd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input) {
    const int e = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) close_quietly(fd);
    return fail(e);
  }
  const pid_t pid = spawn_child(exe, args, ChildStreams{null_input.get(), out[1], err[1]}, envp.data());
  close_quietly(out[1]);
  close_quietly(err[1]);
  if (pid < 0) {
    close_quietly(out[0]);
    close_quietly(err[0]);
    return fail(-pid);
  }
  // Nothing reaps the child before the waiter below, so the pid still names it here.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  try {
    std::thread(forward_lines, sender, out[0]).detach();
    out[0] = -1;
    std::thread(forward_lines, sender, err[0]).detach();
    err[0] = -1;
    std::thread(wait_child, sender, pid).detach();
  } catch (const std::system_error&) {
    // Without its threads the job cannot be watched: end it and report that.
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    close_quietly(out[0]);
    close_quietly(err[0]);
    wait_child(sender, pid);
    close_quietly(pidfd);
    return fail(EAGAIN);
  }
  return Child{pid, pidfd};
}

}  // namespace vorn::ai::tui::job
