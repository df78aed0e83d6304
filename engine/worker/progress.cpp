#include "engine/worker/progress.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::engine {

Progress::Progress(std::span<std::uint8_t> record) : record_(record) {
  if (record_.size() < kRecordBytes) throw std::invalid_argument("progress record is too small");
}

void Progress::tick(std::string_view phase) {
  if (record_.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  counter_ += 1;
  if (!phase.empty()) {
    const std::size_t n = std::min(phase.size(), kPhaseBytes);
    std::memset(record_.data() + 8, 0, kPhaseBytes);
    std::memcpy(record_.data() + 8, phase.data(), n);
  }
  std::memcpy(record_.data(), &counter_, 8);
}

std::uint64_t Progress::ticks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counter_;
}

}  // namespace vorn::engine
