#include "engine/grammar/core/free_later.hpp"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorn::grammar {
namespace {

class Reaper {
 public:
  ~Reaper() {
    std::thread* thread = nullptr;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      held_ = false;
      thread = thread_;
    }
    wake_.notify_all();
    // A forked child has no copy of the thread: it leaves the queue to the process's end.
    if (thread != nullptr && owner_ == ::getpid()) {
      thread->join();
      delete thread;
    }
  }

  void push(std::unique_ptr<detail::Garbage> garbage) {
    std::unique_lock lock(mutex_);
    if (thread_ == nullptr || owner_ != ::getpid()) {
      try {
        thread_ = new std::thread([this] { run(); });
        owner_ = ::getpid();
      } catch (...) {
        // No thread to be had: free it here.
        lock.unlock();
        garbage.reset();
        return;
      }
    }
    queue_.push_back(std::move(garbage));
    lock.unlock();
    wake_.notify_all();
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
  }

  void hold(bool held) {
    {
      std::lock_guard lock(mutex_);
      held_ = held;
    }
    wake_.notify_all();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || (!held_ && !queue_.empty()); });
      if (queue_.empty()) return;  // stopping with nothing left
      auto garbage = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      garbage.reset();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::unique_ptr<detail::Garbage>> queue_;
  std::thread* thread_ = nullptr;
  pid_t owner_ = 0;
  bool stop_ = false, held_ = false, busy_ = false;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

}  // namespace

void detail::enqueue_garbage(std::unique_ptr<Garbage> garbage) noexcept {
  try {
    reaper().push(std::move(garbage));
  } catch (...) {
    // The lock failed: the garbage is freed here.
  }
}

std::size_t frees_waiting() { return reaper().waiting(); }
void hold_frees(bool held) { reaper().hold(held); }
void drain_frees() { reaper().drain(); }

}  // namespace vorn::grammar
