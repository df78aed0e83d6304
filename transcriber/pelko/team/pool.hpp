#pragma once
// The recogniser's own thread pool: a fixed set of threads that run one broadcast at a
// time, one task per thread with its index, all at once.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::team {

class Pool {
 public:
  explicit Pool(std::size_t threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The process-wide pool, made with `threads` (at least 1) at the first call.
  static Pool& global(std::size_t threads);

  std::size_t threads() const { return workers_.size(); }

  // Runs task(i) on pool thread i for every i at the same time and waits for all of them;
  // the first failure of a task is raised again here once every task has ended. One
  // broadcast at a time: a second caller waits for the first to finish.
  void broadcast(const std::function<void(std::size_t)>& task);

 private:
  void work(std::size_t index);

  std::mutex run_lock_;  // one broadcast at a time
  std::mutex mutex_;
  std::condition_variable start_;
  std::condition_variable done_;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::uint64_t round_ = 0;
  std::size_t running_ = 0;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vorn::team
