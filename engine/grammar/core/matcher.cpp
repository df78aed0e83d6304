#include "engine/grammar/core/matcher.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::grammar {

GrammarMatcher::GrammarMatcher(const CompiledGrammar& compiled,
                               std::optional<std::vector<std::int32_t>> override_stop_tokens,
                               bool terminate_without_stop_token, std::int32_t max_rollback_tokens)
    : compiled_(compiled),
      parser_(compiled_.flat(), compiled_.max_set_items()),
      stop_ids_(override_stop_tokens ? *override_stop_tokens
                                     : compiled.GetTokenizerInfo().GetStopTokenIds()),
      terminate_without_stop_(terminate_without_stop_token),
      max_rollback_(max_rollback_tokens) {}

bool GrammarMatcher::is_stop(std::int32_t id) const {
  return std::find(stop_ids_.begin(), stop_ids_.end(), id) != stop_ids_.end();
}

void GrammarMatcher::Reset() {
  parser_.reset();
  history_.clear();
  terminated_ = false;
}

bool GrammarMatcher::feed(std::string_view bytes) {
  auto before = parser_.num_sets();
  for (char c : bytes) {
    bool ok = false;
    try {
      ok = parser_.push_byte(static_cast<unsigned char>(c));
    } catch (...) {
      parser_.pop_to(before);
      throw;
    }
    if (!ok) {
      parser_.pop_to(before);
      return false;
    }
  }
  Step step{before, false};
  if (terminate_without_stop_ && parser_.can_end() && !parser_.can_continue()) {
    step.terminated = true;
    terminated_ = true;
  }
  history_.push_back(step);
  return true;
}

bool GrammarMatcher::AcceptToken(std::int32_t token_id) {
  if (terminated_) return false;
  const auto& info = compiled_.GetTokenizerInfo();
  if (token_id < 0 || token_id >= info.GetVocabSize()) return false;
  if (is_stop(token_id)) {
    if (!parser_.can_end()) return false;
    history_.push_back({parser_.num_sets(), true});
    terminated_ = true;
    return true;
  }
  if (!info.IsTextToken(token_id)) return false;
  return feed(info.GetDecodedVocab()[static_cast<std::size_t>(token_id)]);
}

bool GrammarMatcher::AcceptString(const std::string& input) {
  if (terminated_) return false;
  return feed(input);
}

void GrammarMatcher::Rollback(std::int32_t num_tokens) {
  if (num_tokens < 0) fail("cannot roll back a negative number of tokens");
  if (max_rollback_ >= 0 && num_tokens > max_rollback_) {
    fail("cannot roll back " + std::to_string(num_tokens) + " tokens: at most " +
         std::to_string(max_rollback_) + " may be rolled back");
  }
  if (static_cast<std::size_t>(num_tokens) > history_.size()) {
    fail("cannot roll back " + std::to_string(num_tokens) + " tokens: only " +
         std::to_string(history_.size()) + " were accepted");
  }
  for (std::int32_t i = 0; i < num_tokens; ++i) {
    parser_.pop_to(history_.back().sets_before);
    history_.pop_back();
  }
  terminated_ = !history_.empty() && history_.back().terminated;
}

void GrammarMatcher::FillNextTokenBitmask(std::uint32_t* words, std::size_t num_words) {
  const auto& info = compiled_.GetTokenizerInfo();
  auto vocab = static_cast<std::size_t>(info.GetVocabSize());
  if (num_words * 32 < vocab) fail("the bitmask has too few words for the vocabulary");
  std::memset(words, 0, num_words * sizeof(std::uint32_t));
  if (terminated_) fail("the matcher has terminated; no token can follow");
  const auto& sorted = info.SortedIds();
  const auto& lcp = info.SharedPrefix();
  const auto& dec = info.GetDecodedVocab();
  const auto base = parser_.num_sets();
  // Tokens that a live unbounded class repetition, or free text at its start state, takes
  // whole are allowed without a parse.
  const auto& flat = compiled_.flat();
  bool any = false;
  known_.assign(num_words, 0);
  bool have_known = false;
  for (const auto& item : parser_.last_set()) {
    const auto& el = flat.seq[static_cast<std::size_t>(item.pos)];
    const std::vector<std::uint32_t>* set = nullptr;
    if (el.kind == ElemKind::ClassRepeat && el.max == -1 && item.sub2 == 0) {
      set = compiled_.class_tokens(el.a);
    } else if (el.kind == ElemKind::Dispatch && item.sub == 0) {
      set = compiled_.dispatch_tokens(el.a);
    } else if (el.kind == ElemKind::Repeat && (el.max < 0 || item.sub < el.max)) {
      if (const auto* counted = compiled_.counted_tokens(el.a)) {
        // Room for `room` more repetitions: tokens of at most that many characters.
        auto room = el.max < 0 ? CompiledGrammar::kCountedSets - 1
                               : std::min<std::size_t>(static_cast<std::size_t>(el.max - item.sub),
                                                       CompiledGrammar::kCountedSets - 1);
        set = &(*counted)[room];
      }
    }
    if (set == nullptr) continue;
    for (std::size_t w = 0; w < set->size() && w < num_words; ++w) known_[w] |= (*set)[w];
    have_known = true;
  }
  if (have_known) {
    for (std::size_t w = 0; w < num_words; ++w) {
      words[w] |= known_[w];
      any = any || known_[w] != 0;
    }
  }
  std::size_t depth = 0;
  try {
    for (std::size_t i = 0; i < sorted.size();) {
      auto id = sorted[i];
      const auto& tok = dec[static_cast<std::size_t>(id)];
      auto shared = static_cast<std::size_t>(lcp[i]);
      if (have_known && ((known_[id >> 5] >> (id & 31)) & 1)) {
        // Allowed already; the parser keeps the prefix it holds, which this token shares
        // up to `shared` with the next ones at most.
        if (depth > shared) {
          parser_.pop_to(base + shared);
          depth = shared;
        }
        ++i;
        continue;
      }
      if (depth > shared) {
        parser_.pop_to(base + shared);
        depth = shared;
      }
      bool ok = true;
      while (depth < tok.size()) {
        if (!parser_.push_byte(static_cast<unsigned char>(tok[depth]))) {
          ok = false;
          break;
        }
        ++depth;
      }
      ++i;
      if (ok) {
        words[id >> 5] |= 1u << (id & 31);
        any = true;
        continue;
      }
      // tok[0..depth] is dead: skip every token that starts with it.
      while (i < sorted.size() && static_cast<std::size_t>(lcp[i]) > depth) ++i;
    }
  } catch (...) {
    parser_.pop_to(base);
    throw;
  }
  parser_.pop_to(base);
  if (parser_.can_end()) {
    for (auto id : stop_ids_) {
      if (id >= 0 && static_cast<std::size_t>(id) < vocab) {
        words[id >> 5] |= 1u << (id & 31);
        any = true;
      }
    }
  }
  if (!any) fail("no token can follow in this state");
}

bool GrammarMatcher::FillNextTokenBitmask(DLTensor* t, std::int32_t index) {
  if (t == nullptr || t->data == nullptr) fail("the bitmask tensor is missing");
  if (t->device.device_type != kDLCPU) fail("the bitmask tensor must be in host memory");
  if (t->dtype.code != kDLInt || t->dtype.bits != 32 || t->dtype.lanes != 1) {
    fail("the bitmask tensor must hold int32 elements");
  }
  if (t->ndim != 1 && t->ndim != 2) fail("the bitmask tensor must have one or two dimensions");
  std::int64_t rows = t->ndim == 2 ? t->shape[0] : 1;
  std::int64_t cols = t->shape[t->ndim - 1];
  if (index < 0 || index >= rows) fail("bitmask row " + std::to_string(index) + " is out of range");
  if (t->strides != nullptr) {
    if (t->strides[t->ndim - 1] != 1 || (t->ndim == 2 && t->strides[0] != cols)) {
      fail("the bitmask tensor must be contiguous");
    }
  }
  if (cols < 0) fail("the bitmask tensor has a negative shape");
  auto* base = reinterpret_cast<std::uint32_t*>(static_cast<char*>(t->data) + t->byte_offset);
  FillNextTokenBitmask(base + static_cast<std::size_t>(index) * static_cast<std::size_t>(cols),
                       static_cast<std::size_t>(cols));
  return true;
}

}  // namespace vorn::grammar
