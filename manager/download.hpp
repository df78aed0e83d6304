#pragma once
// Resumable downloads of one file of known SHA-256: either several connections fetching
// 16 MiB chunks with Range requests into a preallocated TARGET.part (finished chunks listed
// in TARGET.part.ranges), or one stream appending to TARGET.part. The part file becomes the
// target only after its whole SHA-256 matches; a failed or interrupted run leaves what it
// has for the next run.
//
// The network, the clock and the sleeps go through `Seams`, so tests can run the retries and
// back-offs on virtual time and feed answers of their own.

#include "manager/failure.hpp"
#include "manager/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::ai::download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr uint64_t kChunkSize = 16ULL << 20;
inline constexpr size_t kBufferSize = 1 << 20;
inline constexpr int kTries = 5;
inline constexpr uint64_t kStallBytes = 1 << 20;

// What a download reaches outside the process with. The defaults are the HTTP layer, the
// steady clock, real sleeps and the process's interrupt flag.
struct Seams {
  std::function<http::Outcome<http::HttpResponse>(const std::string& url,
                                                   const std::optional<http::ByteRange>& range)>
      open;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<bool()> interrupted;
  // Called after the stall watch fires (the HTTP layer may move to the mirror).
  std::function<void(const std::string& url, const std::string& reason)> report_stall;
};
Seams real_seams();

// NOLINTBEGIN(readability-identifier-naming)
// The counters of one install step, shared by its downloads and its progress line.
class DownloadProgress {
 public:
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> done{0};

  // Takes `n` back from `done`, never below 0.
  void take_back(uint64_t n);
  void sample(Clock::time_point now);
  // Bytes per second between the oldest and newest sample; 0 within 1 s.
  double rate();

 private:
  std::mutex mutex_;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
};

// One response's stall watch: at least 1 MiB per 30 s window, else a complaint.
class SpeedWatch {
 public:
  explicit SpeedWatch(Clock::time_point now) : start_(now) {}
  std::optional<std::string> check(uint64_t bytes, Clock::time_point now);

 private:
  uint64_t bytes_ = 0;
  Clock::time_point start_;
};
// NOLINTEND(readability-identifier-naming)

// `value` with `digits` digits after the point.
std::string fixed_point(double value, int digits);
// The wait before try `attempt` + 1: 2^(attempt-1) s, at most 15 s.
int back_off_seconds(int attempt);
// Writes all of `data` at `at` (repeating after EINTR and short writes); false with errno set.
bool pwrite_all(int fd, const char* data, size_t size, uint64_t at);

// "the disk under {} is full ({})" for ENOSPC and EDQUOT, else "cannot write under {}: {}".
Failure disk_failure(const fs::path& path, int error);
// The path with `suffix` appended to its file name.
fs::path with_suffix(const fs::path& path, std::string_view suffix);

// The resumable engine. `size` 0: not known (one stream, any length, the digest still
// checked). `report` runs on the calling thread at most every 500 ms.
Status fetch_file(const std::string& url, const fs::path& target, const std::string& sha256,
                  uint64_t size, DownloadProgress& progress, uint64_t connections,
                  const std::function<void()>& report, uint64_t chunk_size,
                  const Seams& seams = real_seams());

// fetch_file with 16 MiB chunks, the target's folder created and a line in the download log
// before and after.
Status download_file(const std::string& url, const fs::path& target, const std::string& sha256,
                     uint64_t size, DownloadProgress& progress, uint64_t connections,
                     const std::function<void()>& report, const Seams& seams = real_seams());

}  // namespace vorn::ai::download
