#include "engine/text/stream_decoder.hpp"

#include <algorithm>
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
      if (!pending_.empty()) decode_pending(false, out);
      // Text after a marker starts afresh, as the marker stands outside the text.
      context_.clear();
      context_text_.reset();
      in_marked_reasoning_ = id == markers_->first;
      continue;
    }
    pending_.push_back(id);
    decode_pending(false, out);
  }
  if (final) decode_pending(true, out);
  out.output_tokens = count_;
  out.thinking_tokens = reasoning_count_;
  return out;
}

// Decodes the pending ids behind their context and releases the text they add, unless it
// ends inside a character and the run is still short.
void StreamDecoder::decode_pending(bool final, TextDelta& out) {
  if (pending_.empty()) {
    if (final) release({}, true, out);
    return;
  }
  if (!context_text_) context_text_ = context_.empty() ? std::string() : decode_(context_);
  std::vector<std::int64_t> ids = context_;
  ids.insert(ids.end(), pending_.begin(), pending_.end());
  const std::string whole = decode_(ids);
  std::string text = whole.starts_with(*context_text_) ? whole.substr(context_text_->size())
                                                       : decode_(pending_);
  if (!final && text.ends_with(replacement) && pending_.size() < max_pending) return;
  if (ids.size() > context_ids) ids.erase(ids.begin(), ids.end() - context_ids);
  context_ = std::move(ids);
  context_text_.reset();
  pending_.clear();
  release(text, final, out);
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
