#pragma once
// A loopback HTTP server for the menu's tests: one connection, scripted answer bytes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::ai::tui::test {

// A loopback server for one connection: it records the request, then writes its pieces (a
// piece "<stall>" waits until the test ends it) and closes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }
  std::string request() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_request_; });
    return request_;
  }
  // Whether the client closed its end while the server stalled.
  bool client_left() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return client_left_; });
    return client_left_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    for (;;) {
      const auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        const std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + want) break;
      }
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_ = got;
      got_request_ = true;
    }
    cv_.notify_all();
    for (const auto& piece : pieces_) {
      if (piece == "<stall>") {
        // Waits for the client to go (or the test to end), answering nothing.
        for (;;) {
          pollfd q{c, POLLIN, 0};
          const int r = ::poll(&q, 1, 50);
          if (r > 0 && ::read(c, buf, sizeof buf) <= 0) {
            std::lock_guard lock(mutex_);
            client_left_ = true;
            break;
          }
          std::lock_guard lock(mutex_);
          if (ended_) break;
        }
        cv_.notify_all();
        break;
      }
      (void)!::write(c, piece.data(), piece.size());
    }
    ::close(c);
  }

  std::vector<std::string> pieces_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string request_;
  bool got_request_ = false;
  bool client_left_ = false;
  bool ended_ = false;
};

}  // namespace vorn::ai::tui::test
