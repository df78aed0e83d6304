// The scheduler's side of the prefix cache: provider registration and waits, fork and
// snapshot points, the turn hold and mark slots, and draft endings. Without a prefix store
// (a cache size of 0) each hook gives the answer it has without one.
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
    std::int32_t slot, const std::vector<std::int64_t>& keys, const std::string& name_space,
    const CacheChain* chain) {
  const std::uint64_t gap = config_.snapshot_gap;
  if (!config_.provider_waits || !store_ || keys.size() <= gap) return std::nullopt;
  const auto registered = providers_.find(head_key(name_space, keys, gap));
  if (registered == providers_.end()) return std::nullopt;
  // What the asking slot could reuse on its own.
  PrefixCache* own = slot >= 0 ? cache(slot) : nullptr;
  const std::uint64_t m = own != nullptr ? own->match(keys, name_space, true, true, chain) : 0;
  std::optional<std::pair<std::int32_t, std::uint64_t>> best;
  std::uint64_t best_sequence = 0;
  for (const std::int32_t a : registered->second) {
    if (a == slot) continue;
    const Job* other = at(a);
    if (!other || other->draft || other->decoding || other->suspended || other->cancelled) continue;
    const std::uint64_t shared =
        common_keys(keys, chain, other->prompt.key_ids(), &job_chain(a), "provider");
    const std::uint64_t limit =
        other->placed ? other->start_at : other->prompt.ids.size() - 1;
    const std::uint64_t r =
        std::min({shared, static_cast<std::uint64_t>(keys.size()) - 1, limit});
    std::uint64_t progress = other->wait_at;
    if (other->placed) progress = cache(a) != nullptr ? cache(a)->length : 0;
    for (const Flight& flight : flights_) {
      for (std::size_t i = 0; i < flight.plan.slices.size(); ++i) {
        if (flight.plan.slices[i].slot == a) progress = std::max(progress, flight.plan.ends[i]);
      }
    }
    if (r < m || r - m < gap || r < progress) continue;
    if (!best || r > best->second || (r == best->second && other->sequence < best_sequence)) {
      best = std::make_pair(a, r);
      best_sequence = other->sequence;
    }
  }
  return best;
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
  PrefixCache* c = cache(slot);
  if (c != nullptr && position == c->length) {
    // The provider stands exactly at the position: its snapshot is taken now, unless a turn
    // state could not be saved, in which case it holds as for its own turn.
    if (config_.turn_gap != 0 && c->due() && !saveable(slot)) {
      if (!job.not_before) {
        job.not_before = clock() + config_.turn_hold / 1000.0;
        store_->counters["turn_holds"] += 1;
      }
      return;
    }
    c->checkpoint({}, std::nullopt, false, SnapshotKind::Pinned, std::nullopt);
    stage_waiting(slot, position);
    return;
  }
  // Otherwise a planned slice containing the position is split there (or marked when the
  // backend takes marks); at a slice boundary the prefill reaches it anyway.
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

void Scheduler::stage_waiting(std::int32_t slot, std::uint64_t position) {
  PrefixCache* c = cache(slot);
  if (c == nullptr || !cache_backend_->can_copy_state(slot, position) || position != c->length) {
    return;
  }
  const Job& provider_job = *at(slot);
  const TokenIds live = TokenIds(c->rows.ids).first(std::min<std::size_t>(position, c->rows.ids.size()));
  if (live.size() != position) return;
  std::shared_ptr<CacheSnapshot> found;
  for (auto it = store_->snapshots.rbegin(); it != store_->snapshots.rend(); ++it) {
    const CacheSnapshot& s = **it;
    if (s.dropped || s.cache_namespace != c->cache_namespace || s.ids.size() != position) continue;
    if (std::equal(s.ids.begin(), s.ids.end(), live.begin())) {
      found = *it;
      break;
    }
  }
  if (!found) return;
  for (std::int32_t other = 0; other < slot_count(); ++other) {
    Job* waiting = at(other);
    if (!waiting || waiting->placed || waiting->cancelled || cache(other) == nullptr ||
        waiting->prompt.cache_namespace != c->cache_namespace ||
        waiting->provider_sequence != provider_job.sequence || waiting->wait_at != position) {
      continue;
    }
    cache(other)->stage_state(found, slot);
  }
}

void Scheduler::forks(std::int32_t slot) {
  Job& job = *at(slot);
  job.fork_points.clear();
  PrefixCache* c = cache(slot);
  if (!config_.fork_snapshots || c == nullptr || job.prompt.private_cache) return;
  const std::uint64_t gap = config_.snapshot_gap;
  const std::uint64_t g = job.reused;
  const std::uint64_t t = job.prompt.turn_at;
  const std::uint64_t last = c->saved;
  const auto accepted = [&](std::uint64_t w) {
    return w >= g && w - g >= gap && w < t && w >= last && w - last >= gap;
  };
  const std::vector<std::int64_t>& keys = job.prompt.key_ids();
  const std::string& ns = job.prompt.cache_namespace;
  const CacheChain* chain = &job_chain(slot);
  // Where the prompt leaves a stored snapshot or another slot's live keys.
  std::uint64_t longest = 0;
  for (const auto& s : store_->snapshots) {
    if (s->dropped || s->cache_namespace != ns) continue;
    if (s->chain_ids != s->ids.data() || s->chain_length != s->ids.size()) {
      s->chain = cache_chain(s->ids);
      s->chain_ids = s->ids.data();
      s->chain_length = s->ids.size();
    }
    longest = std::max(longest, common_keys(keys, chain, s->ids, &s->chain, "forks"));
  }
  for (std::int32_t other = 0; other < slot_count(); ++other) {
    PrefixCache* o = cache(other);
    if (other == slot || o == nullptr || o->length == 0 || o->cache_namespace != ns) continue;
    const std::uint64_t held =
        common_keys(keys, chain, o->rows.ids, &o->rows.chain(), "forks");
    longest = std::max(longest, std::min<std::uint64_t>(held, o->length));
  }
  if (accepted(longest)) job.fork_points.insert(longest);
  // Where it leaves the prompts of requests still waiting with the same head.
  if (!job.head || pending_.empty()) return;
  const bool by_chain = gap % kCacheBlock == 0 && gap != 0 && store_->mode != LookupMode::Scan;
  const std::size_t head_block = by_chain ? gap / kCacheBlock - 1 : 0;
  std::vector<std::uint64_t> found;
  for (auto& [id, request] : pending_) {
    if (request.cancelled || request.request.value("type", std::string()) == "draft") continue;
    const std::vector<std::int64_t>& other = request.prompt.key_ids();
    if (other.size() < gap) continue;
    const CacheChain& other_chain = memo(request.prompt).chain;
    bool same = false;
    if (by_chain) {
      same = request.prompt.cache_namespace == ns && chain->size() > head_block &&
             other_chain.size() > head_block && (*chain)[head_block] == other_chain[head_block];
      if (store_->mode == LookupMode::Check) {
        const bool bytes = head_key(request.prompt.cache_namespace, other, gap) == *job.head;
        if (bytes != same) store_->mismatch("forks-head");
        same = bytes;
      }
    } else {
      same = head_key(request.prompt.cache_namespace, other, gap) == *job.head;
    }
    if (!same) continue;
    const std::uint64_t w = common_keys(keys, chain, other, &other_chain, "forks");
    if (accepted(w)) found.push_back(w);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() > 4) found.resize(4);
  job.fork_points.insert(found.begin(), found.end());
}

namespace {

// Rows of a state at `length` beyond its whole blocks.
std::uint64_t state_rows(const PrefixCache& cache, std::uint64_t length) {
  return length - kCacheBlock * cache.whole(length);
}

}  // namespace

void Scheduler::cached(std::int32_t slot, const std::vector<std::uint64_t>& marked) {
  PrefixCache* c = cache(slot);
  if (c == nullptr) return;
  Job& job = *at(slot);
  c->extend(job.prompt.key_ids(), std::nullopt);
  for (const std::uint64_t p : marked) c->checkpoint({}, p, false, point_kind(job, p), std::nullopt);
  const std::uint64_t length = c->length;
  const std::uint64_t turn = turn_point(job);
  if (job.draft && job.prompt.turn_at < length) c->hold_end = true;
  const auto stride = static_cast<std::uint64_t>(config_.stride);
  const bool wanted = length == turn || (config_.point_snapshots && length == job.prompt.point_at) ||
                      job.asked.count(length) != 0 || job.fork_points.count(length) != 0 ||
                      (stride != 0 && length < turn && length % stride == 0);
  if (!wanted) return;
  if (c->due()) {
    if (const auto park = parking(slot)) {
      take_point(slot, park);
      return;
    }
  }
  if (config_.turn_gap != 0 && c->due() &&
      (!cache_backend_->room(slot, state_rows(*c, length)) || !store_->state_ready())) {
    if (!job.not_before) {
      job.not_before = clock() + config_.turn_hold / 1000.0;
      store_->counters["turn_holds"] += 1;
      if (store_->ahead) store_->ahead->wake();
    }
    return;
  }
  take_point(slot, std::nullopt);
}

bool Scheduler::released(std::int32_t slot) {
  Job& job = *at(slot);
  if (!job.not_before) return true;
  PrefixCache* c = cache(slot);
  if (c != nullptr && saveable(slot)) {
    job.not_before.reset();
    take_point(slot, std::nullopt);
    return true;
  }
  if (const auto park = c != nullptr ? parking(slot) : std::nullopt) {
    job.not_before.reset();
    take_point(slot, park);
    return true;
  }
  if (store_ && store_->ahead) store_->ahead->wake();
  if (clock() < *job.not_before) return false;
  job.not_before.reset();
  if (store_) store_->counters["turn_skips"] += 1;
  return true;
}

bool Scheduler::saveable(std::int32_t slot) const {
  const PrefixCache* c = cache(slot);
  if (c == nullptr) return false;
  return cache_backend_->room(slot, state_rows(*c, c->length)) && store_->state_ready();
}

bool Scheduler::unsaved(std::int32_t slot) const {
  PrefixCache* c = cache(slot);
  if (c == nullptr || !c->turn) return false;
  if (!c->unsaved_end({}, c->cache_namespace, nullptr)) return false;
  if (cache_backend_->room(slot, state_rows(*c, c->length))) return false;
  return !store_->parking || !store_->parking(slot);
}

std::optional<std::int32_t> Scheduler::parking(std::int32_t slot) const {
  const PrefixCache* c = cache(slot);
  if (c == nullptr || !store_->parking || !cache_backend_->can_park(slot)) return std::nullopt;
  const std::uint64_t rows = state_rows(*c, c->length);
  if (!store_->park_always && store_->ring_takes(store_->state_bytes + rows * store_->row_bytes) &&
      cache_backend_->room(slot, rows)) {
    return std::nullopt;
  }
  if (!cache_backend_->room_rows(slot, rows)) return std::nullopt;
  for (std::int32_t other = 0; other < slot_count(); ++other) {
    if (other == slot || !open(other)) continue;
    const PrefixCache* o = cache(other);
    if (o != nullptr && o->rows.ids.empty() && o->length == 0) return other;
  }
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
    // A state the store kept parked in the mark slot stays until the store lets it go.
    if (!(store_ && store_->parked(mark))) cache_backend_->release_parked(mark);
  }
}

void Scheduler::take_mark(std::int32_t slot) {
  Job* job = at(slot);
  if (!job || !job->mark) return;
  const std::int32_t mark = job->mark->slot;
  const std::uint64_t position = job->mark->at;
  job->mark.reset();
  marked_.erase(mark);
  if (cache_backend_ == nullptr) return;
  PrefixCache* c = cache(slot);
  if (c != nullptr) {
    const std::vector<std::int64_t>& keys = job->prompt.key_ids();
    if (static_cast<std::int64_t>(keys.size()) >= cache_backend_->length(slot)) {
      c->extend(keys, std::nullopt);
    }
    // The state at the position was captured into the mark slot during the combined pass.
    if (position < c->length && cache_backend_->room_rows(slot, state_rows(*c, position)) &&
        c->checkpoint({}, position, false, point_kind(*job, position), mark)) {
      stage_waiting(slot, position);
      return;
    }
  }
  if (!(store_ && store_->parked(mark))) cache_backend_->release_parked(mark);
  if (store_) store_->counters["mark_skips"] += 1;
}

std::optional<std::int32_t> Scheduler::mark_slot(std::int32_t slot) const {
  for (std::int32_t other = 0; other < slot_count(); ++other) {
    if (other == slot || !open(other)) continue;
    const PrefixCache* o = cache(other);
    if (o != nullptr && o->rows.ids.empty() && o->length == 0) return other;
  }
  return std::nullopt;
}

void Scheduler::end_draft(std::int32_t slot) {
  Job& job = *at(slot);
  if (job.async) {
    slots_.cancel(slot);
    job.async.reset();
  }
  job.cancelled = true;
  // What the draft computed stays in the slot's cache, for the session's real request.
  if (PrefixCache* c = cache(slot); c != nullptr && job.placed) {
    c->extend(job.prompt.key_ids(), std::nullopt);
    if (job.prompt.turn_at < c->length) c->hold_end = true;
  }
  finish(slot, true, true);
}

void Scheduler::drafted(std::int32_t slot) {
  // The draft's prompt is in the slot's cache; the slot is free for the session's request.
  const Job& job = *at(slot);
  send({{"type", "done"},
        {"id", job.id},
        {"cancelled", false},
        {"stopReason", "draft"},
        {"metrics",
         {{"inputTokens", job.prompt_tokens},
          {"cachedTokens", job.cached_tokens},
          {"prepareMs", job.prepare_ms},
          {"engineTotalMs", (clock() - job.started_at) * 1000.0}}}});
  release(slot);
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
