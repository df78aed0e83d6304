#include "engine/textio/stream_decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vorn::engine {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of `text` without the replacement characters at its end that may still become a
// character: an incomplete character is at most three bytes, which a decoder shows as one to
// three replacement characters.
std::size_t settled_size(std::string_view text) {
  for (int i = 0; i < 3 && text.ends_with(kReplacement); ++i) text.remove_suffix(kReplacement.size());
  return text.size();
}

}  // namespace

StreamDecoder::StreamDecoder(Decode decode, std::optional<bool> thinking,
                             std::vector<std::int64_t> hidden,
                             std::optional<std::pair<std::int64_t, std::int64_t>> markers)
    : decode_(std::move(decode)),
      split_(thinking.value_or(false)),
      no_split_(!thinking.has_value()),
      markers_(markers),
      in_marked_reasoning_(thinking.value_or(false)),
      hidden_(std::move(hidden)) {}

bool StreamDecoder::in_reasoning() const {
  if (no_split_) return false;
  return markers_ ? in_marked_reasoning_ : split_.reasoning();
}

TextDelta StreamDecoder::feed(std::span<const std::int64_t> ids, bool final) {
  TextDelta out;
  for (const std::int64_t id : ids) {
    ++count_;
    if (in_reasoning()) ++reasoning_count_;
    if (std::find(hidden_.begin(), hidden_.end(), id) != hidden_.end()) continue;
    if (!no_split_ && markers_ && (id == markers_->first || id == markers_->second)) {
      if (!pending_.empty()) decode_pending(false, true, out);
      // Text after a marker starts afresh, as the marker stands outside the text.
      reset_context();
      in_marked_reasoning_ = id == markers_->first;
      continue;
    }
    pending_.push_back(id);
    decode_pending(false, false, out);
  }
  if (final) {
    decode_pending(true, false, out);
    // A feed after the final one starts a stretch of its own.
    reset_context();
  }
  out.output_tokens = count_;
  out.thinking_tokens = reasoning_count_;
  return out;
}

void StreamDecoder::reset_context() {
  context_.clear();
  starts_.clear();
  base_.reset();
}

const std::string& StreamDecoder::base() {
  if (!base_) {
    std::string text = context_.empty() ? std::string() : decode_(context_);
    text.resize(settled_size(text));
    base_ = std::move(text);
  }
  return *base_;
}

// The text the pending ids add to the context's settled text.
std::string StreamDecoder::pending_text() {
  const std::string& settled = base();
  std::vector<std::int64_t> ids = context_;
  ids.insert(ids.end(), pending_.begin(), pending_.end());
  std::string whole = decode_(ids);
  if (whole.starts_with(settled)) return whole.substr(settled.size());
  // The context's text changed: a byte run the pending ids continue does not form characters
  // yet. The pending ids alone until it does.
  return decode_(pending_);
}

// Moves the first `count` pending ids into the context. The context is cut at the latest
// character start that leaves it kContextIds ids; a context that no character start cuts (a
// long run of bytes that never form characters) is cut anywhere once it is four times that.
void StreamDecoder::commit(std::size_t count, bool at_character_start) {
  context_.insert(context_.end(), pending_.begin(),
                  pending_.begin() + static_cast<std::ptrdiff_t>(count));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  if (at_character_start) starts_.push_back(context_.size());
  std::size_t cut = 0;
  for (const std::size_t start : starts_)
    if (context_.size() - start >= kContextIds) cut = start;
  if (cut == 0 && context_.size() > 4 * kContextIds) cut = context_.size() - kContextIds;
  if (cut > 0) {
    context_.erase(context_.begin(), context_.begin() + static_cast<std::ptrdiff_t>(cut));
    std::erase_if(starts_, [cut](std::size_t start) { return start <= cut; });
    for (std::size_t& start : starts_) start -= cut;
  }
  base_.reset();
}

// Releases what the pending ids settle: all their text when it ends in a whole character
// (or the stretch ends), else everything before its trailing replacement characters.
void StreamDecoder::decode_pending(bool final, bool flush, TextDelta& out) {
  if (pending_.empty()) {
    if (final) release({}, true, out);
    return;
  }
  const std::string text = pending_text();
  const std::size_t from = std::min(released_, text.size());
  if (final || flush || !text.ends_with(kReplacement)) {
    commit(pending_.size(), !final && !flush);
    released_ = 0;
    release(text.substr(from), final, out);
    return;
  }
  const std::size_t settled = std::max(from, settled_size(text));
  release(text.substr(from, settled - from), false, out);
  released_ = settled;
  if (pending_.size() > kCharacterIds) settle_pending(text);
  if (pending_.size() < kMostPending) return;
  release(text.substr(settled), false, out);
  commit(pending_.size(), false);
  released_ = 0;
}

// More pending ids than one character takes: the longest leading run of them whose settled
// text is released and stays a prefix of the pending text moves into the context, so that
// only the ids of the incomplete character stay pending.
void StreamDecoder::settle_pending(const std::string& text) {
  const std::string settled = base();
  for (std::size_t k = pending_.size() - 1; k > 0; --k) {
    std::vector<std::int64_t> ids = context_;
    ids.insert(ids.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
    const std::string whole = decode_(ids);
    if (!whole.starts_with(settled)) continue;
    const std::string_view head = std::string_view(whole).substr(settled.size());
    const std::size_t head_settled = settled_size(head);
    if (head_settled > released_ || !text.starts_with(head.substr(0, head_settled))) continue;
    commit(k, head_settled == head.size());
    released_ -= head_settled;
    return;
  }
}

void StreamDecoder::release(const std::string& text, bool final, TextDelta& out) {
  if (no_split_) {
    out.text += text;
    return;
  }
  if (markers_) {
    (in_marked_reasoning_ ? out.thinking : out.text) += text;
    return;
  }
  const TextDelta part = split_.feed(text, final);
  out.text += part.text;
  out.thinking += part.thinking;
}

}  // namespace vorn::engine
