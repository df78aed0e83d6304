#include "manager/service/status.hpp"

#include "manager/boot/boot.hpp"
#include "manager/home.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/local_http.hpp"
#include "manager/service/plan.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

namespace vorn::ai::service {
namespace {

using json::Ordered;
using Clock = std::chrono::steady_clock;

StopLimits& limits() {
  static StopLimits l;
  return l;
}

std::function<void()>& status_hook() {
  static std::function<void()> hook;
  return hook;
}

// The members that tell one supervisor's record from another's.
bool same_record(const Ordered& a, const Ordered& b) {
  for (const char* m : {"pid", "pgid", "started"}) {
    const auto* x = json::member(a, m);
    const auto* y = json::member(b, m);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && *x != *y) return false;
  }
  return true;
}

// Collects a child that has ended, in case the process is one of ours.
void reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

bool unit_running(const std::string& state) {
  return state == "active" || state == "activating" || state == "reloading";
}

}  // namespace

void set_stop_limits(StopLimits l) {
  limits() = l;
}

void set_status_hook(std::function<void()> hook) {
  status_hook() = std::move(hook);
}

std::string health_state(bool answered, uint16_t status, const std::string& body) {
  if (!answered || status < 400) return status == 200 ? "ready" : "loading";
  const auto trimmed = text::trim(text::lossy_utf8(body));
  if (trimmed.empty() || trimmed == "loading") return "loading";
  // The text is shown on terminals: an engine's escape sequences and control bytes stay out.
  return "failed: " + text::printable(trimmed);
}

std::optional<Ordered> status(const std::filesystem::path& home) {
  const auto state = home::load_state(home);
  const auto* record = json::member(state, "service");
  if (!record || !record->is_object()) return std::nullopt;
  Ordered copy = *record;
  if (record_engine_runs(copy)) {
    const auto port = port_of(copy, 0);
    const auto answer = local_request("http://127.0.0.1:" + std::to_string(port) + "/health",
                                      std::nullopt, {}, std::chrono::seconds(3));
    copy["state"] = health_state(answer.answered, answer.status, answer.body);
    return copy;
  }
  if (copy.contains("unit")) {
    const auto unit = boot::unit_state();
    if (unit == "activating" || unit == "active") {
      copy["state"] = "restarting";
      return copy;
    }
  }
  if (status_hook()) status_hook()();
  // Only the record looked at goes: one that a new supervisor wrote meanwhile stays.
  (void)home::update_state(home, [&](home::HomeState& s) {
    const auto* now = json::member(s, "service");
    if (!now || !now->is_object() || !same_record(*now, copy)) return false;
    json::swap_remove(s, "service");
    return true;
  });
  return std::nullopt;
}

bool stop(const std::filesystem::path& home) {
  // 1. The record goes first, so nothing restarts or reports the service while it ends.
  std::optional<Ordered> removed;
  (void)home::update_state(home, [&](home::HomeState& s) {
    removed.reset();
    const auto* rec = json::member(s, "service");
    if (!rec) return false;
    removed = *rec;
    json::swap_remove(s, "service");
    return true;
  });
  // 2. The unit.
  bool result = false;
  const auto scope = boot::current_scope();
  struct stat st {};
  if (::stat(boot::unit_path(scope, boot::kUnitName).c_str(), &st) == 0) {
    result = unit_running(boot::unit_state());
    (void)boot::systemctl(scope, {"disable", "--now", boot::kUnitName});
    ::unlink(boot::unit_path(scope, boot::kUnitName).c_str());
    (void)boot::systemctl(scope, {"daemon-reload"});
    (void)boot::systemctl(scope, {"reset-failed", boot::kUnitName});
  }
  // 3. The processes.
  if (!removed || !removed->is_object()) return result;
  const auto pid = record_pid(*removed, "pid");
  const auto pgid = record_pid(*removed, "pgid");
  const bool supervisor = record_supervisor_runs(*removed);
  const bool engine = record_engine_runs(*removed);
  if (!supervisor && !engine) return result;
  // 4. The supervisor relays SIGTERM to the engine; an engine alone leads its own group.
  ::killpg(supervisor ? *pgid : *pid, SIGTERM);
  auto running = [&] {
    return record_engine_runs(*removed) || (supervisor && record_supervisor_runs(*removed));
  };
  auto wait_until = [&](Clock::time_point deadline, std::chrono::milliseconds step) {
    while (Clock::now() < deadline) {
      if (!running()) return true;
      if (supervisor) reap(*pgid);
      if (pid) reap(*pid);
      std::this_thread::sleep_for(step);
    }
    return !running();
  };
  // 5, 6. A first deadline, then SIGKILL to both groups and a second one.
  if (!wait_until(Clock::now() + limits().first, std::chrono::milliseconds(200))) {
    if (supervisor) ::killpg(*pgid, SIGKILL);
    if (pid && engine) ::killpg(*pid, SIGKILL);
    wait_until(Clock::now() + limits().second, std::chrono::milliseconds(100));
  }
  // 7. Processes the engine started must not outlive it.
  if (engine && pid && ::killpg(*pid, 0) == 0) ::killpg(*pid, SIGKILL);
  return true;
}

Status free_port(const std::filesystem::path& home, uint16_t port) {
  if (auto s = service::status(home); s && is_container_main(*s)) return container_main_failure();
  struct stat st {};
  const bool unit = ::stat(boot::unit_path(boot::current_scope(), boot::kUnitName).c_str(), &st) == 0;
  if (service::status(home) || unit) stop(home);
  if (local_port_open(port, std::chrono::milliseconds(1000))) {
    return Failure{"port " + std::to_string(port) +
                       " is in use by another program: choose another with --port",
                   1};
  }
  return done();
}

std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count) {
  std::vector<std::string> lines;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return lines;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return lines;
  }
  constexpr off_t kWindow = 64 * 1024;
  const off_t start = st.st_size > kWindow ? st.st_size - kWindow : 0;
  std::string data;
  char buf[16384];
  off_t at = start;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    at += n;
    if (data.size() > static_cast<size_t>(kWindow)) break;  // the file grows while we read
  }
  ::close(fd);
  // A window that starts inside a line shows that line cut, not dropped: the last 64 KiB of an
  // engine that writes no line feeds are still worth showing.
  const auto decoded = text::lossy_utf8(data);
  size_t begin = 0;
  while (begin < decoded.size()) {
    auto end = decoded.find('\n', begin);
    if (end == std::string::npos) end = decoded.size();
    auto line = decoded.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r' && end < decoded.size()) line.pop_back();
    lines.push_back(std::move(line));
    begin = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
  return lines;
}

}  // namespace vorn::ai::service
