// Finished Responses kept in memory, so a client can read one back, delete it or continue
// its conversation. Each entry belongs to an owner (the position of the API key that made
// it) and only that owner finds it. The store is bounded by a count and by bytes; it keeps the
// responses and histories as their compact JSON text (a parsed tree takes many times the
// memory of its text), so the byte budget is what it holds. The entry stored longest ago
// leaves first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The most bytes (compact JSON text of response and history together) the store keeps.
inline constexpr std::size_t kResponseStoreBytes = std::size_t{256} << 20;

// The length of `dump_json(value)` for a value of valid UTF-8 text, counted without writing it.
std::size_t written_length(const Json& value);

class ResponseStore {
 public:
  // A capacity of 0 turns the store off.
  explicit ResponseStore(std::uint64_t capacity, std::size_t budget = kResponseStoreBytes);

  // Stores (or replaces) the response under (owner, its "id"), then evicts the oldest
  // entries while the count or the bytes are over. An entry larger than the whole budget is
  // not kept (nor any earlier entry under its key).
  void put(const Json& response, Json history, std::uint64_t owner);
  // The (response, history) read back; nothing for an unknown id or another owner's entry.
  std::optional<std::pair<Json, Json>> get(const std::string& id, std::uint64_t owner) const;
  // Whether an entry was removed.
  bool erase(const std::string& id, std::uint64_t owner);
  std::uint64_t capacity() const { return capacity_; }

 private:
  using Key = std::pair<std::uint64_t, std::string>;
  struct Entry {
    std::string response;
    std::string history;
    std::size_t bytes = 0;
    std::list<Key>::iterator place;
  };

  void remove(std::map<Key, Entry>::iterator entry);

  mutable std::mutex lock_;
  std::uint64_t capacity_;
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::map<Key, Entry> entries_;
  // Keys by their last put, oldest first.
  std::list<Key> order_;
};

}  // namespace vorn::engine::api
