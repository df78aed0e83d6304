#include "vm/queue.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vorn::vm {

Clock::time_point ManualClock::now() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void ManualClock::advance(std::chrono::duration<double> d) {
  std::lock_guard<std::mutex> guard(mutex_);
  now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

SerialQueue::SerialQueue(Clock& clock) : clock_(clock) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
}

SerialQueue::~SerialQueue() {
  ::close(wake_fd_);
}

void SerialQueue::post(Task task) {
  post_after(std::chrono::duration<double>(0), std::move(task));
}

void SerialQueue::post_after(std::chrono::duration<double> delay, Task task) {
  const auto due =
      clock_.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    tasks_.emplace(std::make_pair(due, seq_++), std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void SerialQueue::watch(int fd, Task handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  watched_.emplace_back(fd, std::move(handler));
}

void SerialQueue::unwatch(int fd) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = watched_.begin(); it != watched_.end(); ++it) {
    if (it->first == fd) {
      watched_.erase(it);
      return;
    }
  }
}

bool SerialQueue::take_due(Task& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (tasks_.empty() || tasks_.begin()->first.first > clock_.now()) return false;
  out = std::move(tasks_.begin()->second);
  tasks_.erase(tasks_.begin());
  return true;
}

std::size_t SerialQueue::drain() {
  std::size_t ran = 0;
  Task task;
  while (take_due(task)) {
    task();
    ++ran;
  }
  return ran;
}

int SerialQueue::timeout_ms() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (tasks_.empty()) return -1;
  const auto wait = tasks_.begin()->first.first - clock_.now();
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
}

void SerialQueue::quit() {
  post([this] { quit_ = true; });
}

void SerialQueue::run() {
  while (!quit_) {
    drain();
    if (quit_) break;
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (const auto& w : watched_) fds.push_back({w.first, POLLIN, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), timeout_ms());
    if (n < 0) continue;
    if (fds[0].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Task handler;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& w : watched_) {
          if (w.first == fds[i].fd) handler = w.second;
        }
      }
      if (handler) handler();
    }
  }
}

}  // namespace vorn::vm
