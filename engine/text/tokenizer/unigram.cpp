#include "engine/text/tokenizer/unigram.hpp"

#include <cstdio>
#include <limits>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::fail;

// A path through the piece ends here with this score, its last token starting at `start`.
struct Best {
  double score = 0;
  std::size_t start = std::string::npos;
  std::uint32_t id = 0;
};

}  // namespace

Unigram::Unigram(const nlohmann::json& j) {
  const auto vocab = j.find("vocab");
  if (vocab == j.end() || !vocab->is_array()) fail("Unigram model needs a \"vocab\" list");
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  double min_score = std::numeric_limits<double>::infinity();
  for (const auto& entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      fail("Unigram vocab entries must be [piece, score]");
    const auto id = static_cast<std::uint32_t>(pieces_.size());
    pieces_.push_back(entry[0].get<std::string>());
    scores_.push_back(entry[1].get<double>());
    min_score = std::min(min_score, scores_.back());
    entries.emplace_back(pieces_.back(), id);
    std::uint32_t node = 0;
    for (const char ch : pieces_.back()) {
      const auto c = static_cast<unsigned char>(ch);
      auto it = trie_[node].next.find(c);
      if (it == trie_[node].next.end()) {
        trie_.emplace_back();
        it = trie_[node].next.emplace(c, static_cast<std::uint32_t>(trie_.size() - 1)).first;
      }
      node = it->second;
    }
    trie_[node].terminal = true;
  }
  vocab_ = Vocabulary(std::move(entries));
  if (const auto it = j.find("unk_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() >= pieces_.size())
      fail("Unigram unk_id is not in the vocabulary");
    unk_id_ = it->get<std::uint32_t>();
  }
  byte_fallback_ = json_field::bool_or(j, "byte_fallback", false);
  // An unknown character costs more than any known piece.
  unk_score_ = min_score - 10.0;
}

void Unigram::tokenize(std::string_view text, std::vector<std::uint32_t>& ids) const {
  if (text.empty()) return;
  const std::size_t size = text.size();
  std::vector<Best> best(size + 1);
  best[0].start = 0;
  std::size_t start = 0;
  while (start < size) {
    const double here = best[start].score;
    const std::size_t char_len = utf8::sequence_length(static_cast<unsigned char>(text[start]));
    bool single = false;
    std::uint32_t node = 0;
    for (std::size_t end = start; end < size; ++end) {
      const auto it = trie_[node].next.find(static_cast<unsigned char>(text[end]));
      if (it == trie_[node].next.end()) break;
      node = it->second;
      if (!trie_[node].terminal) continue;
      const std::size_t stop = end + 1;
      const std::uint32_t id = *vocab_.find(text.substr(start, stop - start));
      const double score = scores_[id] + here;
      Best& target = best[stop];
      if (target.start == std::string::npos || score > target.score) target = {score, start, id};
      if (stop - start == char_len) single = true;
    }
    if (!single) {
      if (!unk_id_) fail("Unigram model has no unk_id for an unknown character");
      Best& target = best[start + char_len];
      const double score = unk_score_ + here;
      if (target.start == std::string::npos || score > target.score)
        target = {score, start, *unk_id_};
    }
    start += char_len;
  }
  // Walk back from the end; runs of unknown characters become one token.
  std::vector<std::string_view> pieces;
  std::size_t end = size, unk_end = std::string::npos;
  while (end > 0) {
    const Best& node = best[end];
    if (unk_id_ && node.id == *unk_id_) {
      if (unk_end == std::string::npos) unk_end = end;
    } else {
      if (unk_end != std::string::npos) pieces.push_back(text.substr(end, unk_end - end));
      unk_end = std::string::npos;
      pieces.push_back(text.substr(node.start, end - node.start));
    }
    end = node.start;
  }
  if (unk_end != std::string::npos) pieces.push_back(text.substr(0, unk_end));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (const std::uint32_t* id = vocab_.find(*it)) {
      ids.push_back(*id);
      continue;
    }
    if (byte_fallback_) {
      std::vector<std::uint32_t> bytes;
      for (const char c : *it) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
        const std::uint32_t* id = vocab_.find(name);
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == it->size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id_) fail("Unigram model has no unk_id for an unknown character");
    ids.push_back(*unk_id_);
  }
}

}  // namespace vorn::text::tokenizer
