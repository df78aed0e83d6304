#include "manager/cluster/listener.hpp"

#include "manager/cluster/channel.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace vorn::ai::cluster {
namespace {

using namespace std::chrono_literals;

net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

TEST(Limits, FourPerSourceSixteenInAll) {
  ConnectionLimits limits;
  std::vector<ConnectionLimits::Slot> held;
  for (int i = 0; i < 4; ++i) held.push_back(*limits.take(ip("127.0.0.2")));
  EXPECT_FALSE(limits.take(ip("127.0.0.2")).has_value());
  EXPECT_TRUE(limits.take(ip("127.0.0.3")).has_value());  // taken and given back at once
  for (int i = 0; i < 12; ++i) {
    auto slot = limits.take(net::IpAddress::v4(0x7F000100u + static_cast<uint32_t>(i)));
    ASSERT_TRUE(slot.has_value()) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(limits.in_flight(), 16u);
  EXPECT_FALSE(limits.take(ip("127.0.0.99")).has_value());
  held.erase(held.begin());
  EXPECT_TRUE(limits.take(ip("127.0.0.2")).has_value());
  held.clear();
  EXPECT_EQ(limits.in_flight(), 0u);
}

TEST(AcceptLoop, BacksOffWhenDescriptorsRunOutAndGivesSlotsBack) {
  ConnectionLimits limits;
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> sleeps;
  int calls = 0;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ::close(pair[1]);
  AcceptLoop loop;
  loop.limits = &limits;
  loop.stop = &stop;
  loop.serve = [](vorn::files::Fd, const net::IpAddress&) { ADD_FAILURE() << "nothing should be served"; };
  loop.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
  loop.start = [](std::function<void()>) { return false; };  // a thread that cannot start
  loop.accept = [&](int, sockaddr_storage* peer, socklen_t*) {
    ++calls;
    if (calls <= 3) {
      errno = EMFILE;
      return -1;
    }
    if (calls == 4) {
      errno = EINTR;
      return -1;
    }
    if (calls == 5) {
      auto* in = reinterpret_cast<sockaddr_in*>(peer);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(0x7F000002);
      return ::dup(pair[0]);
    }
    stop = true;
    errno = EAGAIN;
    return -1;
  };
  accept_loop(loop);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>(3, 100ms)));
  EXPECT_EQ(limits.in_flight(), 0u);
  ::close(pair[0]);
}

vorn::files::Fd listen_on_loopback(uint16_t& port) {
  vorn::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(::listen(fd.get(), 64), 0);
  socklen_t length = sizeof at;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
  port = ntohs(at.sin_port);
  return fd;
}

// A client from a chosen loopback source that sends one greeting byte and then waits.
vorn::files::Fd dribbler(const char* source, uint16_t port) {
  vorn::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  EXPECT_EQ(::send(fd.get(), "V", 1, MSG_NOSIGNAL), 1);
  return fd;
}

// Whether the agent closed the connection: a read gives end of file, or a reset when the
// agent closed with our byte unread.
bool is_closed(const vorn::files::Fd& fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd.get(), &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Waits until `want` of the connections are closed by the agent, or the limit passes (only a
// failing agent waits that long); returns how many were closed by then.
size_t closed_by_agent(const std::vector<vorn::files::Fd>& fds, size_t want,
                       std::chrono::milliseconds limit) {
  std::vector<bool> closed(fds.size(), false);
  size_t count = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (count < want) {
    std::vector<pollfd> open;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) {
        open.push_back({fds[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (open.empty() || left.count() <= 0) break;
    if (::poll(open.data(), open.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t k = 0; k < open.size(); ++k) {
      if (open[k].revents != 0 && is_closed(fds[which[k]])) {
        closed[which[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

bool closed_by_agent(const vorn::files::Fd& fd, std::chrono::milliseconds limit) {
  std::vector<vorn::files::Fd> one;
  one.emplace_back(::dup(fd.get()));
  return closed_by_agent(one, 1, limit) == 1;
}

// Waits until the agent holds exactly `count` slots, or the limit passes.
bool settles_at(const ConnectionLimits& limits, size_t count, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (limits.in_flight() != count) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Generous bounds for what the agent does on its own: a passing run never waits them out,
// and a loaded machine under a sanitizer stays well inside them.
constexpr auto kPatience = 60s;
// A handshake deadline that no wait of these tests reaches: such dribblers stay held.
constexpr auto kHeld = 600s;

class Agent {
 public:
  // `handshake` is read as each connection starts, so a test can change it between rounds.
  explicit Agent(std::chrono::milliseconds handshake) : key_(seed()), handshake_(handshake) {
    listener_ = listen_on_loopback(port_);
    loop_.listener = listener_.get();
    loop_.limits = &limits_;
    loop_.stop = &stop_;
    loop_.serve = [this](vorn::files::Fd socket, const net::IpAddress&) {
      channel::AnswerOptions options;
      options.handshake_time = handshake_.load();
      auto answered = channel::answer(std::move(socket), key_, options);
      if (answered) {
        auto request = channel::receive(answered->channel, channel::Deadline(kPatience));
        if (request)
          (void)channel::send(answered->channel, {{"ok", true}}, channel::Deadline(kPatience));
      }
    };
    thread_ = std::thread([this] { accept_loop(loop_); });
  }
  ~Agent() {
    stop_ = true;
    // A listening socket shut down wakes the accept, which then sees the stop.
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    // Connection threads are detached; each gives its slot back as its last use of the agent,
    // so the agent must outlive every slot.
    if (!settles_at(limits_, 0, kPatience)) {
      std::fputs("connections still served as the agent ends\n", stderr);
      std::abort();
    }
  }
  uint16_t port() const { return port_; }
  const ConnectionLimits& limits() const { return limits_; }
  void set_handshake(std::chrono::milliseconds handshake) { handshake_ = handshake; }

 private:
  static vorn::crypto::Ed25519Seed seed() {
    vorn::crypto::Ed25519Seed s{};
    s[0] = 42;
    return s;
  }
  node::NodeKey key_;
  std::atomic<std::chrono::milliseconds> handshake_;
  uint16_t port_ = 0;
  vorn::files::Fd listener_;
  ConnectionLimits limits_;
  std::atomic<bool> stop_{false};
  AcceptLoop loop_;
  std::thread thread_;
};

bool status_exchange(uint16_t port) {
  vorn::crypto::Ed25519Seed seed{};
  seed[0] = 7;
  const node::NodeKey client(seed);
  channel::ConnectOptions options;
  options.handshake_time = kPatience;
  auto channel = channel::connect({net::IpAddress::v4(INADDR_LOOPBACK), port}, client, options);
  if (!channel) return false;
  if (!channel::send(*channel, {{"op", "status"}}, channel::Deadline(kPatience))) return false;
  return channel::receive(*channel, channel::Deadline(kPatience)).ok();
}

std::vector<vorn::files::Fd> dribblers_from_many_sources(uint16_t port) {
  std::vector<vorn::files::Fd> slow;
  for (int i = 0; i < 16; ++i) {
    const std::string source = "127.0.1." + std::to_string(10 + i);
    slow.push_back(dribbler(source.c_str(), port));
  }
  return slow;
}

TEST(AcceptLoop, DribblersFromOneSourceLeaveOthersServed) {
  Agent agent(kHeld);
  std::vector<vorn::files::Fd> slow;
  for (int i = 0; i < 16; ++i) slow.push_back(dribbler("127.0.0.2", agent.port()));
  // Four are held; the other twelve are closed at once, unanswered.
  EXPECT_EQ(closed_by_agent(slow, 12, kPatience), 12u);
  EXPECT_EQ(closed_by_agent(slow, 13, 200ms), 12u);
  EXPECT_EQ(agent.limits().in_flight(), 4u);
  EXPECT_TRUE(status_exchange(agent.port()));
  slow.clear();
}

TEST(AcceptLoop, DribblersFromManySourcesAreDroppedAtTheDeadline) {
  // Every slot is held: a seventeenth source is closed unanswered, taking no slot.
  Agent agent(kHeld);
  auto slow = dribblers_from_many_sources(agent.port());
  ASSERT_TRUE(settles_at(agent.limits(), 16, kPatience));
  auto seventeenth = dribbler("127.0.2.1", agent.port());
  EXPECT_TRUE(closed_by_agent(seventeenth, kPatience));
  EXPECT_EQ(agent.limits().in_flight(), 16u);
  for (const auto& fd : slow) EXPECT_FALSE(is_closed(fd));
  slow.clear();
  ASSERT_TRUE(settles_at(agent.limits(), 0, kPatience));

  // With a short handshake deadline, the deadline ends every dribbler and gives its slot back,
  // and the agent serves again.
  agent.set_handshake(1s);
  slow = dribblers_from_many_sources(agent.port());
  EXPECT_EQ(closed_by_agent(slow, 16, kPatience), 16u);
  EXPECT_TRUE(settles_at(agent.limits(), 0, kPatience));
  agent.set_handshake(kHeld);
  EXPECT_TRUE(status_exchange(agent.port()));
}

}  // namespace
}  // namespace vorn::ai::cluster
