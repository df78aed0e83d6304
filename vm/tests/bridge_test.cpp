// The agent bridge in-process: the guest side is the two pipes, clients are real unix
// sockets, and a hook runs before each send to a client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vm/bridge.hpp"

namespace vorn::vm {
namespace {

using namespace std::chrono_literals;

struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  EventSink sink() {
    return [this](const nlohmann::json& e) {
      std::lock_guard<std::mutex> guard(mutex);
      lines.push_back(e.dump());
      cv.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> guard(mutex);
    EXPECT_TRUE(cv.wait_for(guard, 5s, [&] { return lines.size() >= count; }))
        << "only " << lines.size() << " events";
    return lines;
  }
  std::vector<std::string> now() {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }
};

const std::string kConnected = R"({"connected":true,"event":"client","replaced":false})";
const std::string kReplacing = R"({"connected":true,"event":"client","replaced":true})";
const std::string kGone = R"({"connected":false,"event":"client"})";

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vmb_XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
  std::string path;
};

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Reads until `count` bytes came or nothing more arrives for a while.
std::string read_some(int fd, std::size_t count, std::chrono::milliseconds quiet = 2000ms) {
  std::string out;
  char buf[65536];
  while (out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when nothing is waiting to be read within a short while.
bool quiet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 200) == 0;
}

// Waits until the bridge's guest reader has taken everything out of the pipe.
void wait_drained(int guest_out) {
  for (int i = 0; i < 500; ++i) {
    int pending = 0;
    ::ioctl(guest_out, FIONREAD, &pending);
    if (pending == 0) {
      std::this_thread::sleep_for(20ms);  // and has handled it
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the guest reader did not drain the pipe";
}

struct Bridge {
  explicit Bridge(const std::string& path) : bridge(path, events.sink()) {
    guest_in = bridge.guest_input_fd();
    guest_out = bridge.guest_output_fd();
    bridge.start();
  }
  Events events;
  AgentBridge bridge;
  int guest_in;   // what the guest reads
  int guest_out;  // what the guest writes
};

TEST(AgentBridge, SocketPathRules) {
  TempDir dir;
  std::string path103 = dir.path + "/";
  path103 += std::string(103 - path103.size(), 'a');
  std::string path104 = path103 + "b";
  Events events;
  { AgentBridge ok(path103, events.sink()); }
  try {
    AgentBridge bad(path104, events.sink());
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.description(), "the agent socket path is longer than 103 bytes: " + path104);
  }
  const std::string file = dir.path + "/file";
  write_all(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), "keep");
  try {
    AgentBridge bad(file, events.sink());
    FAIL();
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.description(), file + " exists and is not a socket");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // A leftover socket is replaced; the new one is 0600.
  const std::string sock = dir.path + "/s";
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  AgentBridge fresh(sock, events.sink());
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int c = connect_to(sock);
  EXPECT_GE(c, 0);
  ::close(c);
}

TEST(AgentBridge, ALiveSocketIsNeverTakenOverAndItsClientStays) {
  TempDir dir;
  Bridge live(dir.path + "/s");
  const int c = connect_to(dir.path + "/s");
  ASSERT_GE(c, 0);
  EXPECT_EQ(live.events.wait_for(1), std::vector<std::string>{kConnected});
  Events events;
  for (const std::string& path : {dir.path + "/s", dir.path + "/./s"}) {
    try {
      AgentBridge second(path, events.sink());
      ADD_FAILURE() << "a live socket was taken over: " << path;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.description(), path + " is in use by a running program");
    }
  }
  // The live bridge still has its client and its socket: the client's bytes reach the
  // guest, and a new client finds the same listener.
  write_all(c, "kept\n");
  EXPECT_EQ(read_some(live.guest_in, 5), "kept\n");
  EXPECT_EQ(live.events.now(), std::vector<std::string>{kConnected});
  ::close(c);
  EXPECT_EQ(live.events.wait_for(2), (std::vector<std::string>{kConnected, kGone}));
}

TEST(AgentBridge, NewClientReplacesTheCurrentOne) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  const int a = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(2);
  EXPECT_EQ(read_some(a, 1), "");  // A sees the end of its connection
  ::close(a);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.events.now(), (std::vector<std::string>{kConnected, kReplacing}));
  ::close(c);
  EXPECT_EQ(b.events.wait_for(3), (std::vector<std::string>{kConnected, kReplacing, kGone}));
}

TEST(AgentBridge, NewClientNeverGetsTheTailOfAnEarlierLine) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  const int a = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  write_all(b.guest_out, "abc");
  EXPECT_EQ(read_some(a, 3), "abc");
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(2);
  write_all(b.guest_out, "def\nghi\n");
  EXPECT_EQ(read_some(c, 4), "ghi\n");
  EXPECT_TRUE(quiet(c));
  ::close(a);
  ::close(c);
}

TEST(AgentBridge, OutputWithoutClientIsLostAndAFirstClientStartsOnALineBoundary) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  write_all(b.guest_out, "x\ny");
  wait_drained(b.guest_out);
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  write_all(b.guest_out, "z\nw\n");
  EXPECT_EQ(read_some(c, 2), "w\n");
  EXPECT_TRUE(quiet(c));
  // A line that spans several chunks is dropped whole.
  write_all(b.guest_out, "start of a line");
  EXPECT_EQ(read_some(c, 15), "start of a line");
  const int d = connect_to(dir.path + "/s");
  b.events.wait_for(2);
  write_all(b.guest_out, "still");
  wait_drained(b.guest_out);
  write_all(b.guest_out, " the same line\nnext\n");
  EXPECT_EQ(read_some(d, 5), "next\n");
  ::close(c);
  ::close(d);
}

TEST(AgentBridge, UnfinishedLineOfAGoneClientEndsBeforeTheNextClientsLine) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  const int a = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  write_all(a, "{\"op\":\"he");
  EXPECT_EQ(read_some(b.guest_in, 9), "{\"op\":\"he");
  ::close(a);
  b.events.wait_for(2);
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(3);
  write_all(c, "{\"op\":\"stats\"}\n");
  EXPECT_EQ(read_some(b.guest_in, 16), "\n{\"op\":\"stats\"}\n");
  // The same client's later chunks get no extra newline.
  write_all(c, "part");
  EXPECT_EQ(read_some(b.guest_in, 4), "part");
  write_all(c, "ial\n");
  EXPECT_EQ(read_some(b.guest_in, 4), "ial\n");
  ::close(c);
}

TEST(AgentBridge, LongLineReachesTheGuestUnchanged) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  std::string line(200000, 'x');
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<char>('a' + i % 26);
  line += '\n';
  std::thread writer([&] { write_all(c, line); });
  const std::string got = read_some(b.guest_in, line.size());
  writer.join();
  EXPECT_EQ(got, line);
  ::close(c);
}

// A client that goes away while the guest reader is about to send to it: the descriptor
// number must not reach whatever is opened next.
TEST(AgentBridge, FreedClientNumberNeverGetsAnotherClientsBytes) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  const int c = connect_to(dir.path + "/s");
  b.events.wait_for(1);
  std::atomic<bool> once{false};
  int taken[2] = {-1, -1};
  std::promise<void> opened;
  b.bridge.set_before_send([&] {
    if (once.exchange(true)) return;
    ::close(c);
    b.events.wait_for(2);  // the client's pump has ended
    std::this_thread::sleep_for(50ms);
    // Whatever the process opens next takes the lowest free numbers: a socket pair here,
    // so that a send to a reused number would arrive.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, taken), 0);
    opened.set_value();
  });
  write_all(b.guest_out, "secret\n");
  ASSERT_EQ(opened.get_future().wait_for(5s), std::future_status::ready);
  std::this_thread::sleep_for(300ms);  // the send that follows the hook
  ASSERT_GE(taken[0], 0);
  char buf[16];
  EXPECT_EQ(::read(taken[0], buf, sizeof buf), -1) << "a reused number received the bytes";
  EXPECT_EQ(::read(taken[1], buf, sizeof buf), -1) << "a reused number received the bytes";
  EXPECT_EQ(b.events.now(), (std::vector<std::string>{kConnected, kGone}));
  ::close(taken[0]);
  ::close(taken[1]);
}

TEST(AgentBridge, ClientOfAnotherUserIsRefused) {
  TempDir dir;
  const std::string path = dir.path + "/s";
  Bridge b(path);
  const int a = connect_to(path);
  b.events.wait_for(1);
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0666);  // only the peer check stands in the way now
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(10);
    const int fd = connect_to(path);
    if (fd < 0) _exit(11);
    const std::string line = "{\"op\":\"poweroff\"}\n";
    [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    char buf[8];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) <= 0) _exit(12);
    _exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 13);  // closed at once (end or reset)
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(quiet(b.guest_in));
  // The current client is untouched.
  write_all(b.guest_out, "to a\n");
  EXPECT_EQ(read_some(a, 5), "to a\n");
  write_all(a, "from a\n");
  EXPECT_EQ(read_some(b.guest_in, 7), "from a\n");
  EXPECT_EQ(b.events.now(), std::vector<std::string>{kConnected});
  ::close(a);
}

TEST(AgentBridge, ClientsThatComeAndGoDoNotPileUpThreads) {
  TempDir dir;
  Bridge b(dir.path + "/s");
  constexpr int kClients = 200;
  for (int i = 0; i < kClients; ++i) {
    const int c = connect_to(dir.path + "/s");
    ASSERT_GE(c, 0);
    b.events.wait_for(static_cast<std::size_t>(2 * i + 1));
    ::close(c);
    b.events.wait_for(static_cast<std::size_t>(2 * i + 2));
  }
  const int last = connect_to(dir.path + "/s");
  b.events.wait_for(2 * kClients + 1);
  // The accept thread, the guest reader, the last client's pump and at most a few
  // pumps that were still ending when the last clients came.
  EXPECT_LE(b.bridge.held_threads(), 8u);
  ::close(last);
}

TEST(AgentBridge, ClientThatComesBeforeTheStartIsAcceptedThen) {
  TempDir dir;
  const std::string path = dir.path + "/s";
  Events events;
  AgentBridge bridge(path, events.sink());
  const int c = connect_to(path);  // waits in the listen queue
  ASSERT_GE(c, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(events.now().empty());
  bridge.start();
  EXPECT_EQ(events.wait_for(1), std::vector<std::string>{kConnected});
  write_all(bridge.guest_output_fd(), "hello\n");
  EXPECT_EQ(read_some(c, 6), "hello\n");
  ::close(c);
}

TEST(AgentBridge, CloseRemovesTheSocketOnlyWhileItIsOurs) {
  TempDir dir;
  const std::string path = dir.path + "/s";
  Events events;
  AgentBridge older(path, events.sink());
  // Someone removes our socket file and binds a socket of their own at the path.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  older.close();
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  const int c = connect_to(path);
  EXPECT_GE(c, 0);
  ::close(c);
  ::close(other);
}

}  // namespace
}  // namespace vorn::vm
