#include "manager/cluster/refusal_log.hpp"

#include <algorithm>
#include <utility>

namespace vorn::ai::cluster {

std::string refusal_line(std::string_view source, std::string_view reason) {
  std::string line = "cluster connection from ";
  line += source;
  line += ": ";
  line += reason;
  return line;
}

RefusalLog::RefusalLog(Writer write, size_t max_entries)
    : write_(std::move(write)), max_entries_(std::max<size_t>(max_entries, 1)) {}

void RefusalLog::sum_up(const Entry& entry) {
  if (entry.more == 0) return;
  write_(refusal_line(entry.source, entry.reason) + " (" + std::to_string(entry.more) + " more in the minute after " +
         "the first)");
}

void RefusalLog::flush(Clock::time_point now) {
  const std::lock_guard<std::mutex> guard(mutex_);
  // Entries are kept in the order their minutes began: the ones that are over lead.
  size_t over = 0;
  while (over < entries_.size() && now - entries_[over].start >= kRefusalWindow) sum_up(entries_[over++]);
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(over));
}

void RefusalLog::note(const std::string& source, const std::string& reason, Clock::time_point now) {
  flush(now);
  const std::lock_guard<std::mutex> guard(mutex_);
  const auto same = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.source == source && e.reason == reason; });
  if (same != entries_.end()) {
    ++same->more;
    return;
  }
  if (entries_.size() >= max_entries_) {
    sum_up(entries_.front());
    entries_.erase(entries_.begin());
  }
  write_(refusal_line(source, reason));
  entries_.push_back(Entry{source, reason, now, 0});
}

}  // namespace vorn::ai::cluster
