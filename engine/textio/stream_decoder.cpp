#include "engine/textio/stream_decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vorn::engine {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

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
      context_.clear();
      context_text_.reset();
      in_marked_reasoning_ = id == markers_->first;
      continue;
    }
    pending_.push_back(id);
    decode_pending(false, false, out);
  }
  if (final) {
    decode_pending(true, false, out);
    // A feed after the final one starts a stretch of its own.
    context_.clear();
    context_text_.reset();
  }
  out.output_tokens = count_;
  out.thinking_tokens = reasoning_count_;
  return out;
}

// The text the pending ids add to their context.
std::string StreamDecoder::pending_text() {
  if (!context_text_) context_text_ = context_.empty() ? std::string() : decode_(context_);
  std::vector<std::int64_t> ids = context_;
  ids.insert(ids.end(), pending_.begin(), pending_.end());
  std::string whole = decode_(ids);
  if (whole.starts_with(*context_text_)) return whole.substr(context_text_->size());
  return decode_(pending_);  // a decoder whose text of the context changed: no context
}

// Moves the first `count` pending ids into the context.
void StreamDecoder::commit(std::size_t count) {
  context_.insert(context_.end(), pending_.begin(), pending_.begin() + count);
  if (context_.size() > context_ids) context_.erase(context_.begin(), context_.end() - context_ids);
  context_text_.reset();
  pending_.erase(pending_.begin(), pending_.begin() + count);
}

// Releases what the pending ids settle: all their text when it ends in a whole character
// (or the stretch ends), else everything before the last replacement character.
void StreamDecoder::decode_pending(bool final, bool flush, TextDelta& out) {
  if (pending_.empty()) {
    if (final) release({}, true, out);
    return;
  }
  const std::string text = pending_text();
  const std::size_t from = std::min(released_, text.size());
  if (final || flush || !text.ends_with(replacement)) {
    commit(pending_.size());
    released_ = 0;
    release(text.substr(from), final, out);
    return;
  }
  // An incomplete character is at most three bytes, which a decoder shows as one to three
  // replacement characters; those at the end may still become a character.
  std::size_t settled = text.size();
  for (int i = 0; i < 3 && std::string_view(text).substr(0, settled).ends_with(replacement); ++i)
    settled -= replacement.size();
  settled = std::max(from, settled);
  release(text.substr(from, settled - from), false, out);
  released_ = settled;
  if (pending_.size() < max_pending || bound_pending(text)) return;
  release(text.substr(settled), false, out);
  commit(pending_.size());
  released_ = 0;
}

// Keeps a long run of pending ids from growing: the longest leading run whose text is a
// released prefix of the pending text, ending in a whole character, joins the context.
// False when there is none: the run is invalid bytes throughout.
bool StreamDecoder::bound_pending(const std::string& text) {
  for (std::size_t k = pending_.size() - 1; k > 0; --k) {
    std::vector<std::int64_t> ids = context_;
    ids.insert(ids.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
    const std::string whole = decode_(ids);
    if (!whole.starts_with(*context_text_)) continue;
    const std::string_view head = std::string_view(whole).substr(context_text_->size());
    if (head.ends_with(replacement) || head.size() > released_ || !text.starts_with(head)) continue;
    commit(k);
    released_ -= head.size();
    return true;
  }
  return false;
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
