#include "keys/events.hpp"

#include "common/files/write.hpp"
#include "common/jsonl/writer.hpp"

namespace vorn::keys {

SystemClock::SystemClock() : start_(std::chrono::steady_clock::now()) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  wall_start_ = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t SystemClock::now_ms() const {
  const auto d = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

EventWriter::EventWriter(std::function<bool(const std::string&)> sink) : sink_(std::move(sink)) {
  if (!sink_) sink_ = [](const std::string& line) { return files::write_all(1, line); };
}

void EventWriter::emit(const Event& event) {
  const std::string line = jsonl::to_line(event);
  std::lock_guard lock(mutex_);
  // A lost standard output loses the event; the helper keeps serving.
  if (!sink_(line)) lost_.store(true);
}

}  // namespace vorn::keys
