#include "vm/bridge.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "common/files/write.hpp"
#include "vm/output.hpp"

namespace vorn::vm {

namespace {

ssize_t read_retry(int fd, char* buf, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The absolute forms of a socket path that a server may have bound it by: as written
// (made absolute) and with its folder resolved.
std::vector<std::string> absolute_forms(const std::string& path) {
  std::vector<std::string> forms;
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd)) return forms;
    absolute = std::string(cwd) + "/" + path;
  }
  forms.push_back(absolute);
  const std::size_t slash = absolute.rfind('/');
  const std::string folder = slash == 0 ? "/" : absolute.substr(0, slash);
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string resolved = real;
    std::free(real);
    if (resolved.back() != '/') resolved += '/';
    resolved += absolute.substr(slash + 1);
    if (resolved != absolute) forms.push_back(resolved);
  }
  return forms;
}

// Whether /proc/net/unix lists a listening socket bound at `path`: a live server found
// without connecting to it (a connection would count as its new client). The table shows
// paths as they were bound; only absolute ones name a single file.
bool listed_as_listening(const std::string& path) {
  const std::vector<std::string> forms = absolute_forms(path);
  if (forms.empty()) return false;
  const int fd = ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string table;
  char buf[65536];
  // Bounded: a host with very many sockets is left to the connect probe.
  while (table.size() < (16u << 20)) {
    const ssize_t n = read_retry(fd, buf, sizeof buf);
    if (n <= 0) break;
    table.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  constexpr unsigned long kAcceptConnections = 0x10000;  // __SO_ACCEPTCON: listening
  std::size_t at = 0;
  while (at < table.size()) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    // "Num: RefCount Protocol Flags Type St Inode Path"
    char num[32];
    unsigned long refs = 0, protocol = 0, flags = 0;
    unsigned type = 0, state = 0;
    unsigned long inode = 0;
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%31s %lx %lx %lx %x %x %lu %n", num, &refs, &protocol, &flags,
                    &type, &state, &inode, &path_at) < 7 ||
        path_at < 0) {
      continue;
    }
    if ((flags & kAcceptConnections) == 0) continue;
    const std::string bound = line.substr(static_cast<std::size_t>(path_at));
    if (std::find(forms.begin(), forms.end(), bound) != forms.end()) return true;
  }
  return false;
}

// Whether a listening socket of this network namespace is bound to the file `file`, as
// the kernel's socket table tells (it names the bound file by device and inode, whatever
// path it was bound by); none when the table cannot be read.
std::optional<bool> listening_on_file(const struct stat& file) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << TCP_LISTEN;
  ask.request.udiag_show = UDIAG_SHOW_VFS;
  if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return std::nullopt;
  }
  // The kernel's device number: major in the top 12 bits, minor in the low 20.
  const auto same_file = [&](const unix_diag_vfs& vfs) {
    return vfs.udiag_vfs_ino == static_cast<std::uint32_t>(file.st_ino) &&
           (vfs.udiag_vfs_dev >> 20) == major(file.st_dev) &&
           (vfs.udiag_vfs_dev & 0xfffff) == minor(file.st_dev);
  };
  alignas(nlmsghdr) char buf[32768];
  std::optional<bool> found;
  bool done = false;
  while (!done) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        if (!found) found = false;
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
      auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(h));
      int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(msg + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs)) {
        if (a->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(a) < sizeof(unix_diag_vfs)) continue;
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(a), sizeof vfs);
        if (same_file(vfs)) found = true;
      }
    }
  }
  ::close(fd);
  return found;
}

// Whether a socket file belongs to a live server. A server listening on the file in this
// namespace is found without connecting to it (a connection would count as its new
// client, and cut off its current one). Failing that, only a refused connection (nobody
// listens: the socket of a program that ended) or a file that vanished meanwhile counts
// as stale; every other answer, a busy backlog included, means that someone is there.
bool socket_in_use(const std::string& path, const sockaddr_un& addr, const struct stat& file) {
  const std::optional<bool> listening = listening_on_file(file);
  if (listening.value_or(false)) return true;
  if (!listening && listed_as_listening(path)) return true;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return true;
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  return !(err == ECONNREFUSED || err == ENOENT);
}

}  // namespace

// A client's socket, closed when the last holder lets go: the client's own pump and,
// for the length of one send, the guest reader.
struct AgentBridge::Client {
  explicit Client(int fd) : fd(fd) {}
  ~Client() { ::close(fd); }
  const int fd;
};

AgentBridge::AgentBridge(std::string path, EventSink events)
    : path_(std::move(path)), events_(std::move(events)) {
  int a[2];
  int b[2];
  if (::pipe2(a, O_CLOEXEC) != 0) throw ConfigError("pipe: " + errno_text(errno));
  if (::pipe2(b, O_CLOEXEC) != 0) {
    const std::string text = errno_text(errno);
    ::close(a[0]);
    ::close(a[1]);
    throw ConfigError("pipe: " + text);
  }
  // Room for several chunks in each pipe, so that neither side waits on the other for
  // every 64 KiB (the default pipe holds one chunk).
  for (int fd : {a[1], b[1]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  to_guest_ = a[1];
  guest_in_ = a[0];
  from_guest_ = b[0];
  guest_out_ = b[1];
  auto close_pipes = [this] {
    for (int* fd : {&to_guest_, &guest_in_, &from_guest_, &guest_out_}) {
      ::close(*fd);
      *fd = -1;
    }
  };

  ::signal(SIGPIPE, SIG_IGN);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const std::string text = errno_text(errno);
    close_pipes();
    throw ConfigError("socket: " + text);
  }
  auto fail_with = [&](const std::string& message) {
    ::close(fd);
    close_pipes();
    throw ConfigError(message);
  };
  if (path_.size() > kMaxPathBytes) {
    fail_with("the agent socket path is longer than 103 bytes: " + path_);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) fail_with(path_ + " exists and is not a socket");
    // Only a stale socket is replaced: taking over a live one would cut its server off
    // from every later client.
    if (socket_in_use(path_, addr, st)) fail_with(path_ + " is in use by a running program");
    ::unlink(path_.c_str());
  }
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) {
    errno = bind_errno;
    fail_with("bind " + path_ + ": " + errno_text(errno));
  }
  ::chmod(path_.c_str(), 0600);
  if (::lstat(path_.c_str(), &st) == 0) {
    sock_dev_ = st.st_dev;
    sock_ino_ = st.st_ino;
  }
  if (::listen(fd, kBacklog) != 0) fail_with("listen: " + errno_text(errno));
  listen_fd_ = fd;
}

AgentBridge::~AgentBridge() {
  close();
  {
    std::lock_guard<std::mutex> guard(threads_mutex_);
    for (auto& weak : clients_) {
      if (auto c = weak.lock()) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  release_guest_side();
  ::close(to_guest_);
  // The accept thread may start one more pump while the first ones are joined.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> joinable;
    {
      std::lock_guard<std::mutex> guard(threads_mutex_);
      joinable.swap(threads_);
    }
    for (auto& t : joinable) t.join();
  }
  ::close(from_guest_);
}

void AgentBridge::release_guest_side() {
  if (guest_in_ >= 0) ::close(guest_in_);
  if (guest_out_ >= 0) ::close(guest_out_);
  guest_in_ = guest_out_ = -1;
}

void AgentBridge::start() {
  std::lock_guard<std::mutex> guard(threads_mutex_);
  threads_.emplace_back([this] { accept_loop(); });
  threads_.emplace_back([this] { pump_from_guest(); });
}

void AgentBridge::close() {
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return;
    closed_ = true;
    fd = listen_fd_;
    listen_fd_ = -1;
  }
  if (fd < 0) return;
  // Wakes the accept thread, which then sees `closed_`.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sock_dev_ &&
      st.st_ino == sock_ino_) {
    ::unlink(path_.c_str());
  }
}

bool AgentBridge::peer_allowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    logLine("refused an agent client: " + errno_text(errno));
    return false;
  }
  if (cred.uid != ::geteuid()) {
    logLine("refused an agent client of uid " + std::to_string(cred.uid) + " (pid " +
            std::to_string(cred.pid) + ")");
    return false;
  }
  return true;
}

void AgentBridge::accept_loop() {
  int listen_fd;
  {
    std::lock_guard<std::mutex> guard(lock_);
    listen_fd = listen_fd_;
  }
  if (listen_fd < 0) return;
  while (true) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      const std::string text = errno_text(errno);
      bool closed;
      {
        std::lock_guard<std::mutex> guard(lock_);
        closed = closed_;
      }
      if (!closed) logLine("accept: " + text);
      return;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (closed_) {
        ::close(fd);
        return;
      }
    }
    if (!peer_allowed(fd)) {
      ::close(fd);
      continue;
    }
    auto client = std::make_shared<Client>(fd);
    std::shared_ptr<Client> old;
    std::int64_t seq;
    {
      std::lock_guard<std::mutex> guard(lock_);
      old = std::move(client_);
      client_ = client;
      seq = ++client_seq_;
    }
    if (old) ::shutdown(old->fd, SHUT_RDWR);
    const bool replaced = old != nullptr;
    old.reset();
    events_({{"connected", true}, {"event", "client"}, {"replaced", replaced}});
    // Pumps of earlier clients that have ended are joined here, so that a client that
    // connects again and again does not pile up thread stacks until threads run out.
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> guard(threads_mutex_);
      for (const std::thread::id id : ended_pumps_) {
        const auto it = std::find_if(threads_.begin(), threads_.end(),
                                     [id](const std::thread& t) { return t.get_id() == id; });
        if (it == threads_.end()) continue;
        ended.push_back(std::move(*it));
        threads_.erase(it);
      }
      ended_pumps_.clear();
      clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                    [](const std::weak_ptr<Client>& w) { return w.expired(); }),
                     clients_.end());
      clients_.emplace_back(client);
      threads_.emplace_back(
          [this, client, seq]() mutable { pump_to_guest(std::move(client), seq); });
    }
    for (auto& t : ended) t.join();
  }
}

void AgentBridge::pump_from_guest() {
  std::vector<char> buffer(kChunk);
  std::int64_t served = 0;
  bool dropping = false;
  bool mid_line = false;
  while (true) {
    const ssize_t n = read_retry(from_guest_, buffer.data(), buffer.size());
    if (n <= 0) return;
    std::shared_ptr<Client> client;
    std::int64_t seq;
    {
      std::lock_guard<std::mutex> guard(lock_);
      client = client_;
      seq = client_seq_;
    }
    const char* data = buffer.data();
    std::size_t size = static_cast<std::size_t>(n);
    const bool skip = seq == served ? dropping : mid_line;
    std::size_t skipped = 0;
    if (skip) {
      const void* nl = std::memchr(data, '\n', size);
      if (nl) {
        skipped = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
        dropping = false;
      } else {
        skipped = size;
        dropping = true;
      }
    } else {
      dropping = false;
    }
    mid_line = data[size - 1] != '\n';
    served = seq;
    if (!client) continue;
    data += skipped;
    size -= skipped;
    while (size > 0) {
      if (before_send_) before_send_();
      const ssize_t sent = ::send(client->fd, data, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) break;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
  }
}

void AgentBridge::pump_to_guest(std::shared_ptr<Client> client, std::int64_t seq) {
  std::vector<char> buffer(kChunk);
  bool first = true;
  while (true) {
    const ssize_t n = read_retry(client->fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    std::unique_lock<std::mutex> write_guard(write_lock_);
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (client_seq_ != seq) break;
    }
    if (first && guest_mid_line_) {
      if (!files::write_all(to_guest_, "\n")) break;
    }
    first = false;
    const bool ok = files::write_all(to_guest_, {buffer.data(), static_cast<std::size_t>(n)});
    guest_mid_line_ = buffer[static_cast<std::size_t>(n) - 1] != '\n';
    if (!ok) break;
  }
  bool current = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (client_ == client && client_seq_ == seq) {
      client_.reset();
      current = true;
    }
  }
  client.reset();
  if (current) events_({{"connected", false}, {"event", "client"}});
  std::lock_guard<std::mutex> guard(threads_mutex_);
  ended_pumps_.push_back(std::this_thread::get_id());
}

}  // namespace vorn::vm
