#include "engine/api/outputs/response_store.hpp"

namespace vorn::engine::api {
namespace {

// The length of a string as compact JSON text: quotes, two-character escapes for the quote,
// the backslash and \b \f \n \r \t, six characters for other control characters.
std::size_t string_length(const std::string& text) {
  std::size_t length = 2;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t') {
      length += 2;
    } else if (byte < 0x20) {
      length += 6;
    } else {
      length += 1;
    }
  }
  return length;
}

}  // namespace

// The compact JSON text's length without writing it; strings and containers are walked,
// other values (short) are written.
std::size_t written_length(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return string_length(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::size_t length = value.empty() ? 2 : 1 + value.size();
      for (const auto& element : value) length += written_length(element);
      return length;
    }
    case Json::value_t::object: {
      std::size_t length = value.empty() ? 2 : 1 + value.size();
      for (const auto& [key, member] : value.items()) length += string_length(key) + 1 + written_length(member);
      return length;
    }
    default: return dump_json(value).size();
  }
}

ResponseStore::ResponseStore(std::uint64_t capacity, std::size_t budget) : capacity_(capacity), budget_(budget) {}

void ResponseStore::remove(std::map<Key, Entry>::iterator entry) {
  bytes_ -= entry->second.bytes;
  order_.erase(entry->second.place);
  entries_.erase(entry);
}

void ResponseStore::put(const Json& response, Json history, std::uint64_t owner) {
  if (capacity_ == 0) return;
  Key key{owner, response.at("id").get<std::string>()};
  // Written before the lock; a value too large for the whole budget is not written out at all.
  const std::size_t length = written_length(response) + written_length(history);
  std::string response_text;
  std::string history_text;
  if (length <= budget_) {
    response_text = dump_json(response);
    history_text = dump_json(history);
  }
  const std::size_t bytes = response_text.size() + history_text.size();
  const std::lock_guard<std::mutex> guard(lock_);
  if (auto found = entries_.find(key); found != entries_.end()) remove(found);
  if (length > budget_) return;
  order_.push_back(key);
  auto place = std::prev(order_.end());
  try {
    entries_.emplace(std::move(key), Entry{std::move(response_text), std::move(history_text), bytes, place});
  } catch (...) {
    order_.erase(place);
    throw;
  }
  bytes_ += bytes;
  while (entries_.size() > capacity_ || bytes_ > budget_) remove(entries_.find(order_.front()));
}

std::optional<std::pair<Json, Json>> ResponseStore::get(const std::string& id, std::uint64_t owner) const {
  std::string response;
  std::string history;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find(Key{owner, id});
    if (found == entries_.end()) return std::nullopt;
    response = found->second.response;
    history = found->second.history;
  }
  // Read outside the lock: the text is our own writing, within the nesting limit.
  return std::make_pair(parse_json(response), parse_json(history));
}

bool ResponseStore::erase(const std::string& id, std::uint64_t owner) {
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(Key{owner, id});
  if (found == entries_.end()) return false;
  remove(found);
  return true;
}

}  // namespace vorn::engine::api
