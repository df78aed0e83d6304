#include "transcriber/pelko/team/pool.hpp"

namespace vorn::team {

Pool::Pool(std::size_t threads) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& t : workers_) t.join();
}

Pool& Pool::global(std::size_t threads) {
  static Pool pool(threads);
  return pool;
}

void Pool::broadcast(const std::function<void(std::size_t)>& task) {
  std::lock_guard<std::mutex> one_at_a_time(run_lock_);
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  failure_ = nullptr;
  running_ = workers_.size();
  ++round_;
  start_.notify_all();
  done_.wait(lock, [&] { return running_ == 0; });
  task_ = nullptr;
  if (failure_) {
    std::exception_ptr f = failure_;
    failure_ = nullptr;
    std::rethrow_exception(f);
  }
}

void Pool::work(std::size_t index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || round_ != seen; });
    if (stopping_) return;
    seen = round_;
    const auto* task = task_;
    lock.unlock();
    std::exception_ptr failed;
    try {
      (*task)(index);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    if (failed && !failure_) failure_ = failed;
    if (--running_ == 0) done_.notify_one();
  }
}

}  // namespace vorn::team
