// Pipes for the transport tests: both ends owned, closed on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn::engine::test {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void put(const std::string& bytes) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(write, bytes.data() + at, bytes.size() - at);
      if (n <= 0) throw std::runtime_error("pipe write");
      at += static_cast<std::size_t>(n);
    }
  }
  // Reads until `count` newlines have arrived or `seconds` passed.
  std::string take_lines(int count, double seconds = 10.0) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int seen = 0;
    while (seen < count && std::chrono::steady_clock::now() < until) {
      pollfd in{read, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(read, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) seen += buffer[i] == '\n' ? 1 : 0;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

}  // namespace vorn::engine::test
