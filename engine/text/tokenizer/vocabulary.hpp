#pragma once
// A token vocabulary: strings to ids and ids back to strings, built once from its entries
// into flat tables (a real vocabulary has a few hundred thousand entries and is loaded
// with every model).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::text::tokenizer {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

class Vocabulary {
 public:
  Vocabulary() = default;
  // A later entry for the same string wins, as a JSON object's last member does.
  explicit Vocabulary(std::vector<std::pair<std::string, std::uint32_t>> entries);

  const std::uint32_t* find(std::string_view token) const {
    if (slots_.empty()) return nullptr;
    std::size_t i = StringHash{}(token)&mask_;
    while (const std::uint32_t slot = slots_[i]) {
      const auto& entry = entries_[slot - 1];
      if (entry.first == token) return &entry.second;
      i = (i + 1) & mask_;
    }
    return nullptr;
  }
  const std::string* token(std::uint32_t id) const {
    if (id < by_id_.size()) return by_id_[id] ? &entries_[by_id_[id] - 1].first : nullptr;
    const auto it = sparse_ids_.find(id);
    return it == sparse_ids_.end() ? nullptr : &entries_[it->second - 1].first;
  }
  // Number of distinct strings.
  std::size_t size() const { return count_; }
  std::vector<std::pair<std::string_view, std::uint32_t>> entries() const;

 private:
  std::vector<std::pair<std::string, std::uint32_t>> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 marks a free slot
  std::vector<std::uint32_t> by_id_;  // entry index + 1 for each id; 0 where an id has none
  // Ids far beyond the number of entries, which a table indexed by id would waste memory on.
  std::unordered_map<std::uint32_t, std::uint32_t> sparse_ids_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vorn::text::tokenizer
