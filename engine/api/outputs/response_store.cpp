#include "engine/api/outputs/response_store.hpp"

namespace vorn::engine::api {

ResponseStore::ResponseStore(std::uint64_t capacity, std::size_t budget) : capacity_(capacity), budget_(budget) {}

void ResponseStore::remove(std::map<Key, Entry>::iterator entry) {
  bytes_ -= entry->second.bytes;
  order_.erase(entry->second.place);
  entries_.erase(entry);
}

void ResponseStore::put(const Json& response, Json history, std::uint64_t owner) {
  if (capacity_ == 0) return;
  // Measured before the lock: the written length is what a large entry costs.
  const std::size_t bytes = dump_json(response).size() + dump_json(history).size();
  Key key{owner, response.at("id").get<std::string>()};
  const std::lock_guard<std::mutex> guard(lock_);
  if (auto found = entries_.find(key); found != entries_.end()) remove(found);
  if (bytes > budget_) return;
  order_.push_back(key);
  auto place = std::prev(order_.end());
  try {
    entries_.emplace(std::move(key), Entry{response, std::move(history), bytes, place});
  } catch (...) {
    order_.erase(place);
    throw;
  }
  bytes_ += bytes;
  while (entries_.size() > capacity_ || bytes_ > budget_) remove(entries_.find(order_.front()));
}

std::optional<std::pair<Json, Json>> ResponseStore::get(const std::string& id, std::uint64_t owner) const {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(Key{owner, id});
  if (found == entries_.end()) return std::nullopt;
  return std::make_pair(found->second.response, found->second.history);
}

bool ResponseStore::erase(const std::string& id, std::uint64_t owner) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(Key{owner, id});
  if (found == entries_.end()) return false;
  remove(found);
  return true;
}

}  // namespace vorn::engine::api
