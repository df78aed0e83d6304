#include "manager/node/agent_run.hpp"

#include "common/files/files.hpp"
#include "manager/cluster/channel.hpp"
#include "manager/cluster/serve.hpp"
#include "manager/console.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/node.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/detached.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/identity.hpp"
#include "manager/node/status_body.hpp"
#include "manager/service/status.hpp"
#include "manager/service/supervisor.hpp"
#include "manager/update.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kReceiveBuffer = 4097;
constexpr auto kStatusEvery = std::chrono::seconds(30);
constexpr auto kProbeTime = std::chrono::milliseconds(500);
constexpr auto kAnswerWait = std::chrono::seconds(9);
constexpr uint64_t kLoggedAnswers = 20;
constexpr uint64_t kLogEvery = 1000;

Failure io_failure(const std::string& text) { return Failure::from_io(text); }

std::string errno_text(int error) { return vorn::files::os_error_text(error); }

// The status thread: rebuilds the shared body every 30 s for as long as the process runs.
void rebuild_forever(fs::path home, std::shared_ptr<SharedStatus> shared) {
  for (;;) {
    // sleep_for resumes after signals on its own (nanosleep with the time left).
    std::this_thread::sleep_for(kStatusEvery);
    shared->replace(status_body(home));
  }
}

// The TCP side: bound and handed to the connection listener, or a log line saying why not.
// One socket for IPv4 and IPv6 peers; IPv4 alone where the system has no IPv6.
vorn::files::Fd listen_tcp(uint16_t port, int& error) {
  vorn::files::Fd socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  const int zero = 0;
  if (socket) {
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(socket.get(), 64) == 0) {
      error = 0;
      return socket;
    }
    error = errno;
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) return vorn::files::Fd();
  }
  socket = vorn::files::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) {
    error = errno;
    return socket;
  }
  (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 64) != 0) {
    error = errno;
    return vorn::files::Fd();
  }
  error = 0;
  return socket;
}

// The TCP side: bound and handed to the connection listener, or a log line saying why not.
void start_cluster_connections(const fs::path& home, const std::shared_ptr<SharedStatus>& shared) {
  const uint16_t port = channel::cluster_port();
  int error = 0;
  vorn::files::Fd socket = listen_tcp(port, error);
  if (error != 0) {
    log_line(STDERR_FILENO, "no cluster connections: cannot listen on TCP " + std::to_string(port) + ": " +
                                errno_text(error) + " (another program has the port?)");
    return;
  }
  const auto started = cluster::spawn_connection(home, std::move(socket), shared);
  if (!started) {
    log_line(STDERR_FILENO, "no cluster connections: " + started.failure().message);
    return;
  }
  log_line(STDERR_FILENO, "cluster connections on TCP " + std::to_string(port));
}

Result<vorn::files::Fd> bind_udp(uint16_t port) {
  vorn::files::Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return io_failure("the node agent cannot listen on UDP " + std::to_string(port) + ": " + errno_text(errno));
  }
  timeval timeout{0, 500000};
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return io_failure(errno_text(errno));
  }
  return socket;
}

std::string pid_text(uint16_t port) {
  json::Ordered pid = json::Ordered::object();
  pid["pid"] = static_cast<int64_t>(::getpid());
  pid["port"] = port;
  return pid.dump();
}

}  // namespace

namespace {

bool write_text(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// A log file past `cap` keeps its last `keep` bytes from a line's start on.
void bound_log(int fd, uint64_t cap, uint64_t keep) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= cap) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  // The log is open for writing only: its tail is read through a descriptor of its own.
  const vorn::files::Fd reader(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return;
  std::string tail(static_cast<size_t>(std::min(keep, size)), '\0');
  const ssize_t got = ::pread(reader.get(), tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
  if (got != static_cast<ssize_t>(tail.size())) return;
  const size_t line_start = tail.find('\n');
  tail.erase(0, line_start == std::string::npos ? tail.size() : line_start + 1);
  if (::ftruncate(fd, 0) != 0) return;
  // A descriptor without O_APPEND would go on writing at its old offset, leaving a hole.
  (void)::lseek(fd, 0, SEEK_SET);
  (void)write_text(fd, "--- the log grew past " + std::to_string(cap >> 20) + " MiB: older lines were dropped\n");
  (void)write_text(fd, tail);
}

}  // namespace

void log_line(int fd, std::string_view text) {
  std::string line = service::utc_text(static_cast<int64_t>(std::time(nullptr)));
  line += ' ';
  line += text;
  line += '\n';
  // One line at a time, so lines of the agent's threads never interleave and the bound sees
  // whole lines.
  // Never destroyed: detached threads may still log while the process ends.
  static std::mutex& lock = *new std::mutex;
  const std::lock_guard<std::mutex> guard(lock);
  if (!write_text(fd, line)) return;
  bound_log(fd, kLogCap, kLogKeep);
}

Status run_agent(const fs::path& home) {
  cli::install_relay_handlers();
  auto key = load_or_make_key(home);
  if (!key) return key.failure();
  const NodeSettings settings = load_settings(home);
  const uint16_t port = discovery_port_or(settings.port);
  auto socket = bind_udp(port);
  if (!socket) return socket.failure();
  if (auto wrote = home::write_atomic(home / "node.pid", pid_text(port), 0644); !wrote) return wrote.failure();
  const std::string id = own_id(*key);
  log_line(STDERR_FILENO, "node agent " + id + " on UDP " + std::to_string(port) + ", answering " +
                              (settings.is_public ? "any address" : "private addresses only"));

  auto shared = std::make_shared<SharedStatus>(status_body(home));
  start_cluster_connections(home, shared);
  std::thread(rebuild_forever, home, shared).detach();

  const auto started = Clock::now();
  QueryGate gate(settings.is_public);
  std::string buffer(kReceiveBuffer, '\0');
  uint64_t answers = 0;
  for (;;) {
    if (!cli::take_signals().empty()) break;
    sockaddr_storage source{};
    socklen_t length = sizeof source;
    const ssize_t got = ::recvfrom(socket->get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&source), &length);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return io_failure("the node agent: " + errno_text(errno));
    }
    const auto from = net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&source));
    if (!from) continue;
    // Sources that may not be answered are dropped before they count against the limits.
    if (!settings.is_public && !net::is_private(*from)) continue;
    const auto second = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    if (!gate.admit(*from, second)) continue;
    std::optional<std::string> answer;
    try {
      answer = answer_query(*key, shared->copy(), std::string_view(buffer.data(), static_cast<size_t>(got)));
    } catch (const std::exception&) {
      // A body that cannot be written as JSON text is not sent.
      continue;
    }
    if (!answer) continue;
    (void)::sendto(socket->get(), answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&source),
                   length);
    ++answers;
    if (answers <= kLoggedAnswers || answers % kLogEvery == 0) {
      const uint16_t source_port = source.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<const sockaddr_in6*>(&source)->sin6_port)
                                       : ntohs(reinterpret_cast<const sockaddr_in*>(&source)->sin_port);
      log_line(STDERR_FILENO, "answered " + from->text() + ":" + std::to_string(source_port) + " (" +
                                  std::to_string(answers) + " in all)");
    }
  }
  const AgentPid pid = agent_pid(home);
  if (pid.running && pid.pid == ::getpid()) {
    std::error_code ignored;
    fs::remove(home / "node.pid", ignored);
  }
  log_line(STDERR_FILENO, "node agent stopped");
  return done();
}

bool answer_wait_over(Clock::duration waited) {
  return std::chrono::duration_cast<std::chrono::seconds>(waited) > kAnswerWait;
}

Failure start_failure(int error) { return io_failure("cannot start the node agent: " + errno_text(error)); }

Result<std::vector<std::string>> enable(const fs::path& home, bool is_public, std::optional<uint16_t> port) {
  std::error_code error;
  fs::create_directories(home, error);
  if (error) return io_failure(error.message());
  NodeSettings settings = load_settings(home);
  settings.enabled = true;
  settings.is_public = is_public;
  if (port) settings.port = *port;
  if (auto saved = save_settings(home, settings); !saved) return saved.failure();
  if (auto key = load_or_make_key(home); !key) return key.failure();
  (void)stop_agent(home);

  fs::create_directories(home / "logs", error);
  if (error) return io_failure(error.message());
  // A FIFO in the log's place is refused at once instead of holding `node enable`.
  auto opened = process::open_log(home / "logs" / "node.log");
  if (!opened) return opened.failure();
  vorn::files::Fd log = std::move(*opened);
  const std::string start = "\n--- " + service::utc_text(static_cast<int64_t>(std::time(nullptr))) + " start\n";
  if (::write(log.get(), start.data(), start.size()) != static_cast<ssize_t>(start.size())) {
    return io_failure(errno_text(errno));
  }
  const auto exe = update::current_exe();
  if (!exe) return exe.failure();
  const fs::path absolute = hardware::absolute_path(home.string());
  process::DetachedSpawn spawn;
  spawn.program = *exe;
  spawn.arguments = {"node", "run"};
  spawn.environment = process::environment_with("VORN_HOME", absolute.string());
  spawn.working_folder = absolute;
  spawn.output = log.get();
  const auto started = process::spawn_detached(spawn);
  if (started.pid < 0) return start_failure(started.error);
  log.reset();

  const std::string first =
      "starting at boot needs systemd (Linux): the agent runs until this machine restarts (`vorn-ai node enable` "
      "starts it again)";
  const auto key = load_or_make_key(home);
  if (!key) return key.failure();
  const std::string own_key = ai::crypto::base64url(public_key(*key));
  const uint16_t probe_port = discovery_port_or(settings.port);
  const std::vector<net::SocketAddress> targets = {{net::IpAddress::v4(0x7f000001), probe_port}};
  const auto waiting = Clock::now();
  for (;;) {
    const auto found = discover(targets, kProbeTime);
    if (!found) return found.failure();
    const bool answered = std::any_of(found->begin(), found->end(),
                                      [&](const FoundServer& server) { return server.key == own_key; });
    if (answered) break;
    if (answer_wait_over(Clock::now() - waiting)) {
      std::string tail;
      for (const auto& line : service::tail_lines(home / "logs" / "node.log", 5)) {
        if (!tail.empty()) tail += '\n';
        tail += line;
      }
      return io_failure("the node agent did not answer on UDP " + std::to_string(probe_port) + ": " + tail);
    }
  }
  std::vector<std::string> lines = {first};
  if (is_public) lines.emplace_back("it answers public addresses too (--public)");
  lines.push_back("other servers find it on UDP " + std::to_string(probe_port) +
                  ": a firewall between them must let that through");
  return lines;
}

}  // namespace vorn::ai::node
