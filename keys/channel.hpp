#pragma once
// An unbounded first-in first-out channel between threads, many senders and one receiver.
// Closing it (the last producer is done) lets the receiver drain what is queued and then
// see the end.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vorn::keys {

template <class T>
class Channel {
 public:
  enum class Status { Value, Timeout, Closed };

  // False when the channel is closed (the message is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits without limit; nullopt once closed and drained.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return take(lock);
  }

  // Waits until `deadline` at most.
  Status receive_until(std::chrono::steady_clock::time_point deadline, T& out) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || closed_; })) {
      return Status::Timeout;
    }
    auto v = take(lock);
    if (!v) return Status::Closed;
    out = std::move(*v);
    return Status::Value;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace vorn::keys
