#include "manager/node/agent.hpp"

#include "manager/boot/boot.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/node/identity.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>

namespace vorn::ai::node {
namespace {

constexpr size_t kPidFileCap = 4096;
constexpr const char* kUnitName = "vorn-ai-node.service";

// The agent's unit file of this user's scope, when there is one.
std::optional<std::pair<std::string, std::filesystem::path>> unit_file() {
  const std::string scope = boot::current_scope();
  auto path = boot::unit_path(scope, kUnitName);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return std::nullopt;
  return std::make_pair(scope, std::move(path));
}

std::optional<int64_t> pid_file_integer(const std::filesystem::path& home, const char* key) {
  const auto text = home::read_home_file(home / "node.pid");
  if (!text || text->size() > kPidFileCap) return std::nullopt;
  const auto parsed = json::parse_plain(*text, 16);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto it = parsed->find(key);
  if (it == parsed->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

bool has_node_run(const std::vector<std::string>& words) {
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "node" && words[i + 1] == "run") return true;
  }
  return false;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_signal(int fd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0)); }

// Whether the process behind the pidfd ended within the wait.
bool ended_within(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::optional<std::vector<std::string>> process_words(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::string> words;
  for (std::string word; std::getline(in, word, '\0');) words.push_back(word);
  return words;
}

AgentPid agent_pid(const std::filesystem::path& home) {
  const auto pid = pid_file_integer(home, "pid");
  // Only a real process id: 0 and negative numbers would name process groups to kill(2).
  if (!pid || *pid <= 0 || *pid > INT_MAX) return {};
  const auto words = process_words(static_cast<pid_t>(*pid));
  if (!words || !has_node_run(*words)) return {};
  return {true, static_cast<pid_t>(*pid)};
}

bool unit_active(const std::string& scope) {
  const auto run = boot::systemctl(scope, {"is-active", kUnitName});
  if (!run) return false;
  std::string_view out = run->out;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front())) != 0) out.remove_prefix(1);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back())) != 0) out.remove_suffix(1);
  return out == "active";
}

bool stop_agent(const std::filesystem::path& home, std::chrono::milliseconds grace) {
  bool ran = false;
  // A unit left by an earlier install is stopped and removed; systemctl's own failures do not
  // matter, only that the file is gone.
  if (const auto unit = unit_file()) {
    ran = unit_active(unit->first);
    (void)boot::systemctl(unit->first, {"disable", "--now", kUnitName});
    std::error_code ignored;
    std::filesystem::remove(unit->second, ignored);
    (void)boot::systemctl(unit->first, {"daemon-reload"});
    (void)boot::systemctl(unit->first, {"reset-failed", kUnitName});
  }
  const AgentPid agent = agent_pid(home);
  if (agent.running) {
    const int fd = pidfd_open(agent.pid);
    // The words are checked again once the pidfd holds the process, so the signal reaches
    // the agent and never a program that got its pid afterwards.
    if (fd >= 0) {
      const auto words = process_words(agent.pid);
      if (words && has_node_run(*words)) {
        ran = true;
        if (pidfd_signal(fd, SIGTERM) == 0 && !ended_within(fd, grace)) (void)pidfd_signal(fd, SIGKILL);
      }
      ::close(fd);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(home / "node.pid", ignored);
  return ran;
}

AgentState agent_state(const std::filesystem::path& home) {
  const NodeSettings settings = load_settings(home);
  AgentState state;
  state.enabled = settings.enabled;
  state.is_public = settings.is_public;
  state.port = settings.port;
  if (const auto unit = unit_file(); unit && unit_active(unit->first)) {
    state.how = "systemd unit";
  } else if (agent_pid(home).running) {
    state.how = "background process";
  }
  if (state.how) {
    const auto port = pid_file_integer(home, "port");
    if (port && *port >= 0 && *port <= 65535) state.port = static_cast<uint16_t>(*port);
  }
  if (const auto key = read_key(home)) state.id = own_id(*key);
  return state;
}

std::string status_line(const AgentState& state) {
  const std::string id = state.id ? " · node " + *state.id : "";
  if (state.how) {
    return "Node agent: on (" + *state.how + ", UDP " + std::to_string(state.port) +
           (state.is_public ? ", public addresses too" : "") + ")" + id +
           ": other servers of this network see this one";
  }
  if (state.enabled) return "Node agent: enabled but not running (`vorn-ai node enable` starts it)" + id;
  return "Node agent: off (`vorn-ai node enable` lets other servers find this one)";
}

}  // namespace vorn::ai::node
