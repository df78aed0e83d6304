#pragma once
// The worker's progress record: a counter and the current phase name, written into a shared
// record that the serving process watches for stalls. Without a record every call does nothing.

#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace vorn::engine {

class Progress {
 public:
  // Bytes of the shared record: the counter (8 bytes, native order), then the phase name.
  static constexpr std::size_t kPhaseBytes = 48;
  static constexpr std::size_t kRecordBytes = 8 + kPhaseBytes;

  // No record: ticks do nothing (the one-shot commands).
  Progress() = default;
  // Writes into `record`, which must hold kRecordBytes and outlive the progress.
  explicit Progress(std::span<std::uint8_t> record);

  // Counts one step and, when `phase` is not empty, records it as the current phase (cut to
  // 48 bytes, padded with zero bytes).
  void tick(std::string_view phase);

  std::uint64_t ticks() const;

 private:
  std::span<std::uint8_t> record_;
  mutable std::mutex lock_;
  std::uint64_t counter_ = 0;
};

}  // namespace vorn::engine
