#pragma once
// A fixed team of ranks for the parallel part of each backend operation: rank 0 is the
// calling thread, ranks 1 and up are workers started once and kept blocked between runs.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vorn::backends::cpu {

class Crew {
 public:
  explicit Crew(int ranks);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  int size() const { return size_; }

  // Runs job(rank) once on every rank and returns when all have finished; rethrows the
  // calling thread's exception, else the lowest-ranked worker's.
  void run(const std::function<void(int)>& job);

  // Runs body(begin, end) over disjoint ranges covering [0, total), in chunks handed out
  // first come, first served.
  void split(std::int64_t total, std::int64_t grain,
             const std::function<void(std::int64_t, std::int64_t)>& body);

 private:
  struct Worker {
    std::thread thread;
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<std::uint32_t> done{0};
    std::exception_ptr error;
  };

  void work(int rank);
  void stop_all();

  int size_;
  std::vector<std::unique_ptr<Worker>> workers_;
  const std::function<void(int)>* job_ = nullptr;
  std::atomic<bool> stop_{false};
};

}  // namespace vorn::backends::cpu
