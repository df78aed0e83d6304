#pragma once
// The node agent's lines about cluster connections it refused, summarised so that a flood of
// connections (a scanner, somebody guessing join codes) cannot fill the disk through the log:
// the first refusal of a source for a reason in a minute is written at once, the others of
// that minute as one line with their count once the minute is over. At most `max_entries`
// sources and reasons are followed at once; the oldest is summed up and dropped for a new one.
//
// Nothing here fails: lines go to the writer given, which is called under the log's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr auto kRefusalWindow = std::chrono::minutes(1);
inline constexpr size_t kRefusalSources = 1024;

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Writer = std::function<void(std::string_view line)>;

  explicit RefusalLog(Writer write, size_t max_entries = kRefusalSources);

  // A connection from `source` refused for `reason`.
  void note(const std::string& source, const std::string& reason, Clock::time_point now);
  // The summaries of minutes that are over.
  void flush(Clock::time_point now);

 private:
  struct Entry {
    std::string source;
    std::string reason;
    Clock::time_point start;
    uint64_t more = 0;  // refusals after the first in this minute
  };
  void sum_up(const Entry& entry);

  Writer write_;
  size_t max_entries_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest minute first
};

// "cluster connection from SOURCE: REASON".
std::string refusal_line(std::string_view source, std::string_view reason);

}  // namespace vorn::ai::cluster
