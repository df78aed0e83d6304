// The scheduler's side of the prefix cache: provider registration and waits, fork and
// snapshot points, the turn hold and mark slots, and draft endings. This engine builds no
// prefix store (construction refuses a cache size), so each hook gives the answer it has
// without one; the call sites are where a store's answers will enter.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {
namespace {

// The head key: the namespace's bytes, then each of the first `count` keys as 8
// little-endian bytes.
std::string head_key(const std::string& name_space, const std::vector<std::int64_t>& keys,
                     std::size_t count) {
  std::string out = name_space;
  out.reserve(name_space.size() + count * 8);
  for (std::size_t i = 0; i < count; ++i) {
    auto v = static_cast<std::uint64_t>(keys[i]);
    for (int b = 0; b < 8; ++b) {
      out.push_back(static_cast<char>(v & 0xFF));
      v >>= 8;
    }
  }
  return out;
}

}  // namespace

void Scheduler::track(std::int32_t slot) {
  untrack(slot);
  Job& job = *at(slot);
  const std::vector<std::int64_t>& keys = job.prompt.key_ids();
  if (job.prompt.private_cache || keys.size() < config_.snapshot_gap) return;
  job.head = head_key(job.prompt.cache_namespace, keys, config_.snapshot_gap);
  providers_[*job.head].insert(slot);
}

void Scheduler::untrack(std::int32_t slot) {
  Job* job = at(slot);
  if (!job || !job->head) return;
  const auto it = providers_.find(*job->head);
  if (it != providers_.end()) {
    it->second.erase(slot);
    if (it->second.empty()) providers_.erase(it);
  }
  job->head.reset();
}

std::optional<std::pair<std::int32_t, std::uint64_t>> Scheduler::provider(
    std::int32_t, const std::vector<std::int64_t>&, const std::string&) const {
  // A provider's snapshot is staged through the store: without one no job waits.
  return std::nullopt;
}

bool Scheduler::provided(const Job& job) const {
  if (job.provider_sequence == 0) return true;
  for (const auto& other : jobs_) {
    if (other && other->sequence == job.provider_sequence) {
      return other->decoding || other->suspended;
    }
  }
  return true;
}

void Scheduler::ask(std::int32_t slot, std::uint64_t position) {
  Job& job = *at(slot);
  job.asked.insert(position);
  if (!job.placed) return;
  // Standing exactly at the position needs the slot cache to checkpoint; without one only a
  // planned slice containing it is split there (or marked when the backend takes marks).
  for (std::size_t i = 0; i < job.slices.size(); ++i) {
    const auto [s, e] = job.slices[i];
    if (position <= s || position >= e) continue;
    if (mark_capacity_ == 0) {
      job.slices[i].second = position;
      job.slices.insert(job.slices.begin() + static_cast<std::ptrdiff_t>(i) + 1, {position, e});
    } else {
      job.marks.insert(position);
    }
    return;
  }
}

void Scheduler::forks(std::int32_t slot) {
  // Fork points come from stored snapshots and other slots' caches: none without a cache.
  at(slot)->fork_points.clear();
}

void Scheduler::cached(std::int32_t, const std::vector<std::uint64_t>&) {
  // Snapshots after a piece are the slot cache's: nothing to take without one.
}

bool Scheduler::released(std::int32_t slot) {
  Job& job = *at(slot);
  if (!job.not_before) return true;
  if (saveable(slot) || parking(slot)) {
    job.not_before.reset();
    return true;
  }
  if (clock() < *job.not_before) return false;
  job.not_before.reset();
  return true;
}

bool Scheduler::saveable(std::int32_t) const {
  // Saving a state needs the store to be ready for it.
  return false;
}

bool Scheduler::unsaved(std::int32_t) const {
  // Only a slot cache holds unsaved turn states.
  return false;
}

std::optional<std::int32_t> Scheduler::parking(std::int32_t) const {
  // Parking is the store's (its parking finder); off without one.
  return std::nullopt;
}

void Scheduler::unmark(std::int32_t slot) {
  Job* job = at(slot);
  if (!job || !job->mark) return;
  const std::int32_t mark = job->mark->slot;
  job->mark.reset();
  marked_.erase(mark);
  if (cache_backend_ != nullptr) {
    cache_backend_->unmark(slot);
    cache_backend_->release_parked(mark);
  }
}

void Scheduler::take_mark(std::int32_t slot) {
  Job* job = at(slot);
  if (!job || !job->mark) return;
  const std::int32_t mark = job->mark->slot;
  job->mark.reset();
  marked_.erase(mark);
  // Without a slot cache the captured state cannot be checkpointed: the mark is skipped.
  if (cache_backend_ != nullptr) cache_backend_->release_parked(mark);
}

std::optional<std::int32_t> Scheduler::mark_slot(std::int32_t) const {
  // A mark slot must have an empty slot cache: none without caches.
  return std::nullopt;
}

void Scheduler::end_draft(std::int32_t slot) {
  if (at(slot)->async) slots_.cancel(slot);
  drop_draft(*at(slot));
  release(slot);
}

void Scheduler::drafted(std::int32_t slot) {
  // A draft's computed state goes to the store; without one it ends as dropped.
  end_draft(slot);
}

double Scheduler::busy_release(const Job* job, double now) const {
  if (job == nullptr || job->draft) return 0.0;
  if (job->suspended || !job->placed) return std::numeric_limits<double>::infinity();
  double elapsed = 0.0;
  if (job->first_token_ms) elapsed = now - job->started_at - *job->first_token_ms / 1000.0;
  std::uint64_t prompt = job->prompt.ids.size();
  if (job->phases && !job->phases->placements().empty()) {
    const nlohmann::json& first = job->phases->placements().at(0);
    if (first.contains("remainingPromptTokens")) {
      prompt = first.at("remainingPromptTokens").get<std::uint64_t>();
    }
  }
  const std::optional<double> tail = cost_->decode_tail(job->cached_tokens != 0, prompt, elapsed);
  const bool stopped = job->settings && !job->generated.empty() &&
                       std::find(job->settings->stop_token_ids.begin(),
                                 job->settings->stop_token_ids.end(),
                                 job->generated.back()) != job->settings->stop_token_ids.end();
  const std::optional<double> left =
      cost_->remaining_decode(tail, elapsed, job->generated.size(),
                              static_cast<std::uint64_t>(std::max(0, job->output_limit)), stopped);
  std::uint64_t prefill = 0;
  if (!job->decoding) {
    const std::uint64_t from = job->slices.empty() ? job->start_at : job->slices.front().first;
    prefill = job->prompt.ids.size() - std::min<std::uint64_t>(from, job->prompt.ids.size());
  }
  const std::optional<double> rest = cost_->seconds(prefill, 0);
  if (left && rest) return *left + *rest;
  return std::numeric_limits<double>::infinity();
}

}  // namespace vorn::engine
