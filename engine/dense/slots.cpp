#include "engine/dense/slots.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/dense/sample.hpp"

namespace vorn::engine::dense {
namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("portable worker: " + message);
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Slots::Slots(runtime::Executor& executor, Progress& progress, std::int64_t capacity,
             std::int32_t chunk)
    : executor_(executor), progress_(progress), capacity_(capacity), chunk_(chunk) {}

SlotFeatures Slots::features() const {
  SlotFeatures f;
  f.penalties = true;
  f.top_k = 64;
  return f;
}

void Slots::restart() {
  executor_.set_position(0);
  length_ = 0;
  active_ = false;
  limit_ = 1;
  stops_.clear();
  sampling_ = runtime::Sampling{};
  last_ = 0;
  generated_ = 0;
  finished_ = false;
  history_.clear();
  // Penalties belong to a request: the next one starts neutral until it sets its own.
  presence_ = 0.0F;
  frequency_ = 0.0F;
  repetition_ = 1.0F;
  context_ids_.clear();
}

void Slots::reset(std::int32_t slot) {
  if (slot != 0) refuse("one slot");
  restart();
}

std::vector<float> Slots::logits(std::span<const std::int64_t> ids) {
  const std::span<const float> row = run(ids);
  return {row.begin(), row.end()};
}

std::span<const float> Slots::run(std::span<const std::int64_t> ids) {
  const std::int64_t vocab = executor_.model().vocab_size;
  narrow_.resize(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] >= vocab) refuse("token outside the vocabulary");
    narrow_[i] = static_cast<std::int32_t>(ids[i]);
  }
  const std::int64_t before = executor_.position();
  try {
    const std::span<const float> out = executor_.forward_last(narrow_);
    length_ += static_cast<std::int64_t>(ids.size());
    return out;
  } catch (...) {
    // Chunks that ran before the failure moved the executor on while the slot's length did
    // not; a sequence in that state cannot be continued, so start it over.
    if (executor_.position() != before) restart();
    throw;
  }
}

void Slots::exempt(const std::vector<std::int64_t>& ids) {
  const std::int64_t vocab = executor_.model().vocab_size;
  exempt_ids_.assign(static_cast<std::size_t>(vocab), 0);
  for (const std::int64_t id : ids) {
    if (id >= 0 && id < vocab) exempt_ids_[static_cast<std::size_t>(id)] = 1;
  }
}

void Slots::set_penalties(std::int32_t slot, std::span<const float> values,
                          const std::vector<std::int64_t>& context_ids) {
  if (slot != 0 || values.size() != 3) {
    refuse("penalties: one slot, presence, frequency, repetition");
  }
  if (!(values[2] > 0)) refuse("repetition penalty must be positive");
  presence_ = values[0];
  frequency_ = values[1];
  repetition_ = values[2];
  context_ids_ = context_ids;
  history_.clear();
}

bool Slots::penalized() const {
  return presence_ != 0.0F || frequency_ != 0.0F || repetition_ != 1.0F;
}

std::span<const float> Slots::penalized(std::span<const float> row) {
  if (!penalized()) return row;
  penalized_row_.assign(row.begin(), row.end());
  penalize(penalized_row_);
  return penalized_row_;
}

void Slots::penalize(std::vector<float>& logits) const {
  if (!penalized()) return;
  const auto v = static_cast<std::int64_t>(logits.size());
  // Only the ids of the context and the history change; the marks are cleared behind them, so
  // a step costs the length of the sequence, not of the vocabulary.
  if (counts_.size() != logits.size()) {
    counts_.assign(logits.size(), 0);
    seen_.assign(logits.size(), 0);
  }
  touched_.clear();
  auto mark = [&](std::int64_t id) {
    if (id < 0 || id >= v) return false;
    if (seen_[static_cast<std::size_t>(id)] == 0) touched_.push_back(id);
    seen_[static_cast<std::size_t>(id)] = 1;
    return true;
  };
  for (const std::int64_t id : context_ids_) mark(id);
  for (const std::int64_t id : history_) {
    if (mark(id)) counts_[static_cast<std::size_t>(id)] += 1;
  }
  for (const std::int64_t id : touched_) {
    const auto i = static_cast<std::size_t>(id);
    const bool spared = i < exempt_ids_.size() && exempt_ids_[i] == 1;
    if (repetition_ != 1.0F && !spared) {
      logits[i] = logits[i] <= 0 ? logits[i] * repetition_ : logits[i] / repetition_;
    }
    if (counts_[i] > 0) {
      logits[i] -= std::fma(frequency_, static_cast<float>(counts_[i]), presence_);
    }
    counts_[i] = 0;
    seen_[i] = 0;
  }
}

void Slots::begin(std::int32_t slot, const runtime::Decode& decode) {
  if (slot != 0) refuse("one slot");
  if (active_ && !finished_) refuse("the slot is decoding");
  if (length_ < 1) refuse("begin follows the prompt's prefill");
  if (decode.length != length_) {
    refuse("text positions only (a slot's next position is its length)");
  }
  if (decode.limit < 1 || capacity_ - length_ < decode.limit) {
    refuse("output limit beyond the context");
  }
  runtime::check_sampling(decode.sampling);
  limit_ = decode.limit;
  stops_ = decode.stop_ids;
  sampling_ = decode.sampling;
  last_ = decode.token;
  generated_ = 1;
  active_ = true;
  finished_ = contains(stops_, decode.token) || decode.limit <= 1;
}

nlohmann::json Slots::finish(std::int32_t slot) {
  if (slot != 0) refuse("one slot");
  nlohmann::json summary = {{"generated", static_cast<std::int64_t>(sampling_.offset) + generated_},
                            {"length", length_}};
  active_ = false;
  return summary;
}

nlohmann::json Slots::stats(std::int32_t) const {
  throw std::logic_error("portable passes are synchronous");
}

StepOutput Slots::step(const std::vector<StepInput>& inputs, std::int32_t drafts, std::int32_t) {
  if (inputs.size() != 1 || inputs[0].slot != 0) refuse("one input for slot 0");
  if (drafts != 0) refuse("no drafts");
  const StepInput& input = inputs[0];
  StepOutput output;
  output.tokens = {0};
  output.emitted = {{}};
  output.done = {0};
  if (!input.tokens.empty()) {
    if (active_ && !finished_) refuse("a decoding slot takes no prompt slice");
    if (!input.prompt_targets.empty()) refuse("prompt logprobs are not supported");
    const std::size_t n = input.tokens.size();
    if (input.positions.empty() || input.positions.size() % n != 0) {
      refuse("positions must be [axes][ids]");
    }
    for (std::size_t k = 0; k < input.positions.size(); ++k) {
      if (input.positions[k] != length_ + static_cast<std::int64_t>(k % n)) {
        refuse("text positions only (length..)");
      }
    }
    if (length_ + static_cast<std::int64_t>(n) > capacity_) {
      refuse("the prompt exceeds the context of " + std::to_string(capacity_));
    }
    if (input.sample) runtime::check_sampling(input.sampling);
    const std::span<const float> row = run(input.tokens);
    if (input.sample) {
      output.tokens[0] = sample(penalized(row), input.sampling, input.sampling.offset);
    }
    progress_.tick("prefill");
    return output;
  }
  if (!active_ || finished_) refuse("the slot is not decoding");
  if (length_ >= capacity_) refuse("the context is full");
  const std::int64_t feed[1] = {last_};
  const std::span<const float> row = run(feed);
  history_.push_back(last_);
  const std::int64_t token =
      sample(penalized(row), sampling_, static_cast<std::int64_t>(sampling_.offset) + generated_);
  output.emitted[0].push_back(token);
  last_ = token;
  generated_ += 1;
  if (contains(stops_, token) || generated_ >= limit_) finished_ = true;
  output.done[0] = finished_ ? 1 : 0;
  progress_.tick("pass");
  return output;
}

}  // namespace vorn::engine::dense
