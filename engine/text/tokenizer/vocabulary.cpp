#include "engine/text/tokenizer/vocabulary.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn::text::tokenizer {

Vocabulary::Vocabulary(std::vector<std::pair<std::string, std::uint32_t>> entries)
    : entries_(std::move(entries)) {
  if (entries_.size() >= 0xFFFFFFFFull)
    throw std::invalid_argument("tokenizer: vocabulary too large");
  std::size_t n = 16;
  while (n < entries_.size() * 2) n <<= 1;
  slots_.assign(n, 0);
  mask_ = n - 1;
  std::uint32_t max_id = 0;
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    std::size_t i = StringHash{}(entries_[e].first) & mask_;
    while (slots_[i] && entries_[slots_[i] - 1].first != entries_[e].first) i = (i + 1) & mask_;
    if (!slots_[i]) ++count_;
    slots_[i] = static_cast<std::uint32_t>(e + 1);
    max_id = std::max(max_id, entries_[e].second);
  }
  // Ids index a table up to a bound proportional to the vocabulary; any beyond it go to a map.
  const std::size_t dense =
      std::min<std::size_t>(std::size_t{max_id} + 1, entries_.size() * 4 + 65536);
  if (!entries_.empty()) by_id_.assign(dense, 0);
  for (const std::uint32_t slot : slots_) {
    if (!slot) continue;
    const std::uint32_t id = entries_[slot - 1].second;
    if (id < dense)
      by_id_[id] = slot;
    else
      sparse_ids_[id] = slot;
  }
}

std::vector<std::pair<std::string_view, std::uint32_t>> Vocabulary::entries() const {
  std::vector<std::pair<std::string_view, std::uint32_t>> out;
  out.reserve(count_);
  for (const std::uint32_t slot : slots_)
    if (slot) out.emplace_back(entries_[slot - 1].first, entries_[slot - 1].second);
  return out;
}

}  // namespace vorn::text::tokenizer
