// What the serving process watches of its worker: the progress file the worker ticks, the
// stall rule on top of it, and the interrupt flag that SIGINT and SIGTERM set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vorn::engine::api {

class ProgressWatch {
 public:
  // A new file "vorn-progress-XXXXXX" in the temporary folder holding 56 zero bytes.
  ProgressWatch();
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  void reset();
  struct Reading {
    std::uint64_t counter = 0;
    std::string phase;
  };
  // Counter (little-endian, bytes 0 to 7) and phase (bytes 8 to 55 up to the last non-zero
  // byte); 0 and "" when the file cannot be read.
  Reading read() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ProgressStall {
 public:
  ProgressStall(double serving_limit, double loading_limit);
  // A verdict ("serving: no progress for 12.000000 s") or nothing.
  std::optional<std::string> check(std::uint64_t counter, bool ready, bool inflight);

 private:
  double serving_;
  double loading_;
  double since_ = 0;
  std::optional<std::uint64_t> counter_;
  bool ready_ = false;
  bool moved_ = false;
};

// SIGINT and SIGTERM set the interrupt flag; SIGPIPE is ignored.
void serve_signals();
bool serve_interrupted();

}  // namespace vorn::engine::api
