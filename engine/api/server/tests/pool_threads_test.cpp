#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/api/server/platform/accept.hpp"
#include "engine/api/server/pool.hpp"

namespace vorn::engine::api {
namespace {

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Pool, GrowsWhileBusyAndShrinksWhenIdle) {
  PoolLimits limits;
  limits.base = 2;
  limits.threads = 6;
  limits.waiting = 100;
  limits.idle_seconds = 0.1;
  Pool pool(limits);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 10; ++i) {
    pool.enqueue([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  EXPECT_TRUE(wait_until([&] { return running == 6; }));
  EXPECT_EQ(pool.threads(), 6U);
  release = true;
  EXPECT_TRUE(wait_until([&] { return running == 10; }));
  EXPECT_TRUE(wait_until([&] { return pool.threads() == 2; }));
  pool.shutdown();
  EXPECT_EQ(pool.threads(), 0U);
}

TEST(Pool, AJobThatThrowsDoesNotEndItsThread) {
  PoolLimits limits;
  limits.base = 1;
  limits.threads = 1;
  Pool pool(limits);
  std::atomic<int> after{0};
  pool.enqueue([] { throw std::runtime_error("handler failed"); });
  pool.enqueue([&] { ++after; });
  EXPECT_TRUE(wait_until([&] { return after == 1; }));
  EXPECT_EQ(pool.threads(), 1U);
}

TEST(Pool, WaitingLimitIsReported) {
  PoolLimits limits;
  limits.base = 1;
  limits.threads = 1;
  limits.waiting = 2;
  Pool pool(limits);
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  const auto hold = [&] {
    ++started;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  pool.enqueue(hold);
  EXPECT_TRUE(wait_until([&] { return started == 1; }));
  EXPECT_TRUE(pool.admits());
  pool.enqueue(hold);
  pool.enqueue(hold);
  EXPECT_FALSE(pool.admits());
  release = true;
  EXPECT_TRUE(wait_until([&] { return pool.admits() && started == 3; }));
}

TEST(Pool, HoldsAreBoundedAndGivenBackWithTheConnection) {
  PoolLimits limits;
  limits.base = 3;
  limits.threads = 3;
  limits.held = 2;
  Pool pool(limits);
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::atomic<bool> release{false};
  const auto job = [&] {
    if (!hold_current()) {
      ++refused;
      return;
    }
    EXPECT_TRUE(hold_current());  // a thread holds at most one
    ++taken;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < 3; ++i) pool.enqueue(job);
  EXPECT_TRUE(wait_until([&] { return taken + refused == 3; }));
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(pool.held(), 2U);
  release = true;
  // A job's hold ends with it.
  EXPECT_TRUE(wait_until([&] { return pool.held() == 0; }));
  pool.enqueue(job);
  EXPECT_TRUE(wait_until([&] { return taken == 3; }));
  std::atomic<bool> released{false};
  pool.enqueue([&] {
    EXPECT_TRUE(hold_current());
    release_current();
    released = pool.held() == 0;
  });
  EXPECT_TRUE(wait_until([&] { return released.load(); }));
  // Off a pool thread nothing is counted.
  EXPECT_TRUE(hold_current());
  EXPECT_TRUE(wait_until([&] { return pool.held() == 0; }));
}

// Header blocks are bounded in total: a thread that begins one past the bound ends the oldest,
// whose wait for its next byte fails at once; one that had received bytes is sent the reply.
TEST(HeaderBlocks, TheOldestIsCutOffPastTheBound) {
  struct Cut {
    static void count(void* context, const std::string& peer) {
      static_cast<std::atomic<int>*>(context)->fetch_add(1);
      EXPECT_FALSE(peer.empty());
    }
  };
  std::atomic<int> cuts{0};
  platform::set_header_blocks(1);
  platform::on_header_cut("REPLY", &Cut::count, &cuts);
  int first[2];
  int second[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
  ASSERT_EQ(::send(first[1], "G", 1, 0), 1);
  std::atomic<int> step{0};
  std::atomic<int> waited{0};
  std::atomic<bool> expired{false};
  std::thread older([&] {
    platform::serve_thread();
    platform::serve_socket(first[0]);
    char byte = 0;
    EXPECT_EQ(::recv(first[0], &byte, 1, 0), 1);
    step = 1;
    pollfd wait{first[0], POLLIN, 0};
    waited = ::poll(&wait, 1, -1);  // ends only when cut off
    expired = platform::header_expired();
    platform::serve_socket(-1);
  });
  EXPECT_TRUE(wait_until([&] { return step == 1; }));
  std::thread newer([&] {
    platform::serve_socket(second[0]);
    platform::headers_read();
    platform::serve_socket(-1);
  });
  newer.join();
  older.join();
  EXPECT_EQ(waited.load(), -1);
  EXPECT_TRUE(expired);
  char reply[16] = {};
  EXPECT_EQ(::recv(first[1], reply, sizeof reply, MSG_DONTWAIT), 5);
  EXPECT_EQ(std::string(reply), "REPLY");
  EXPECT_EQ(cuts.load(), 1);
  platform::set_header_blocks(platform::kHeaderBlocks);
  platform::on_header_cut("", nullptr, nullptr);
  for (const int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

// Through the accept wrapper: a refused socket is closed and the next one accepted, and the job
// the pool runs next knows its socket and sees its client leave.
TEST(AcceptWrapper, RefusesAndPairsSocketsWithJobs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto dial = [&] {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return client;
  };
  static std::atomic<int> seen{0};
  platform::watch_listener(
      listener, [](void*, int) { return ++seen != 1; }, nullptr);
  const int refused = dial();
  const int kept = dial();
  const int socket = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(socket, 0);
  EXPECT_EQ(seen.load(), 2);
  char byte = 0;
  EXPECT_EQ(::recv(refused, &byte, 1, 0), 0);  // closed by the wrapper

  PoolLimits limits;
  limits.base = 1;
  limits.threads = 1;
  Pool pool(limits);
  std::atomic<int> step{0};
  std::atomic<bool> before{true};
  std::atomic<bool> after{false};
  std::atomic<int> known{-1};
  pool.enqueue([&] {
    known = current_socket();
    before = client_gone();
    step = 1;
    wait_until([&] { return step == 2; });
    after = client_gone();
    step = 3;
  });
  EXPECT_TRUE(wait_until([&] { return step == 1; }));
  EXPECT_EQ(known.load(), socket);
  EXPECT_FALSE(before);
  ::close(kept);
  step = 2;
  EXPECT_TRUE(wait_until([&] { return step == 3; }));
  EXPECT_TRUE(after);
  platform::forget_listener(listener);
  ::close(socket);
  ::close(refused);
  ::close(listener);
}

}  // namespace
}  // namespace vorn::engine::api
