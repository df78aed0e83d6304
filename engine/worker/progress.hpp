#pragma once
// The worker's progress record: a counter and the current phase name, written into a shared
// record that the serving process watches for stalls. Without a record every call does nothing.
//
// The serving side's half (the file's creation, reading and the stall test) is in
// engine/worker/stall.hpp.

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

  // Maps the file named by INFERENCE_PROGRESS_FILE when it is set, is a regular file of at
  // least kRecordBytes and is not a symbolic link; otherwise ticks do nothing. Never throws.
  Progress();
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Writes into `record`, which must hold kRecordBytes and outlive the progress.
  explicit Progress(std::span<std::uint8_t> record);

  // Counts one step and, when `phase` is not empty, records it as the current phase (cut to
  // 48 bytes, padded with zero bytes).
  void tick(std::string_view phase);

  std::uint64_t ticks() const;
  bool mapped() const { return !record_.empty(); }

 private:
  std::span<std::uint8_t> record_;
  void* mapping_ = nullptr;  // owned when the record is a mapping of the file
  mutable std::mutex lock_;
  std::uint64_t counter_ = 0;
};

}  // namespace vorn::engine
