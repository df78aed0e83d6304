// Placement: a job's prompt checks, its reuse of cached or provided state and the slices
// left to prefill, each time it takes its slot (at admission and at every resume).
#include <algorithm>
#include <stdexcept>

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

void Scheduler::restore_into(std::int32_t slot, PrefixCache* c) {
  Job& job = *at(slot);
  const auto n = static_cast<std::uint64_t>(job.prompt.ids.size());
  const std::vector<std::int64_t>& keys = job.prompt.key_ids();
  const std::string& ns = job.prompt.cache_namespace;
  if (c != nullptr) {
    const CacheChain& chain = job_chain(slot);
    const std::uint64_t m = c->match(keys, ns, true, true, &chain);
    const CacheHit hit = c->best(keys, ns, true, &chain);
    const std::int32_t needed = pages_for(m) - static_cast<std::int32_t>(c->shareable(hit));
    // The pages the hit shares are counted as there: reclaim must not take them.
    if (!room(slot, std::max(0, needed), hit, 0)) throw std::runtime_error("KV pages exhausted");
  }
  nlohmann::json before;
  if (store_) before = nlohmann::json(store_->counters);
  job.phases->place(job.generated.size());
  nlohmann::json transfers_before;
  if (transfers_) transfers_before = backend_.cache_transfers();
  bool ipc = false;
  if (c == nullptr) {
    slots_.reset(slot);
    job.reused = 0;
  } else {
    if (job.generated.empty() && wants_prompt_logprobs(job.request)) {
      // Every prompt row must be computed for its log-probabilities.
      job.prompt_logprobs = nlohmann::json::array();
      job.reused = c->fresh(ns, job.prompt.private_cache, {});
    } else {
      std::pair<std::uint64_t, bool> routed{0, false};
      if (config_.routing) {
        const auto ticket = job.request.find("_routeIpc");
        routed = imported(slot, job.prompt,
                          ticket != job.request.end() && ticket->is_string()
                              ? ticket->get<std::string>()
                              : std::string());
      }
      ipc = routed.second;
      job.reused = ipc ? routed.first : c->resume(keys, ns, job.prompt.private_cache);
    }
    if (!job.draft) c->hold_end = false;
    if (model_.placeholder_runs && job.prompt.media && job.reused > 0 && job.reused < keys.size() &&
        keys[job.reused] < 0 && keys[job.reused] == keys[job.reused - 1]) {
      std::uint64_t r = job.reused;
      while (r > 0 && keys[r - 1] == keys[job.reused]) --r;
      job.reused = c->resume(TokenIds(keys).first(r + 1), ns, job.prompt.private_cache);
    }
  }
  if (model_.place_media && job.prompt.media) {
    const double t0 = clock();
    model_.place_media(slot, job.prompt, job.reused);
    job.vision_ms += (clock() - t0) * 1000.0;
  }
  if (transfers_) {
    job.phases->placements().back()["nativeTransfers"] =
        transfer_delta(transfers_before, backend_.cache_transfers());
  }
  if (store_) {
    const nlohmann::json after = nlohmann::json(store_->counters);
    job.phases->restored(job.reused, n, before, after);
    if (after.value("restored", 0ULL) > before.value("restored", 0ULL)) {
      nlohmann::json& record = job.phases->placements().back();
      record["snapshotRestore"] = ipc ? "ipc" : c->batch ? "batch" : "serial";
      if (cost_) {
        const double seconds = (record.value("cacheResumeEndMs", 0.0) -
                                record.value("cacheResumeStartMs", 0.0)) / 1000.0;
        cost_->restored(record.value("hostLoadedRows", 0ULL), seconds);
      }
    }
  } else {
    job.phases->restored(job.reused, n, nullptr, nullptr);
  }
}

void Scheduler::turn_state(std::int32_t slot, PrefixCache& c, std::uint64_t turn) {
  Job& job = *at(slot);
  const bool session = job.request.contains("sessionId") &&
                       job.request.at("sessionId").is_string() &&
                       !job.request.at("sessionId").get<std::string>().empty();
  const bool origin = c.resumed == 1 ||
                      (c.resumed == 2 && c.resumed_kind == SnapshotKind::Checkpoint) ||
                      (c.resumed == 2 && c.resumed_kind == SnapshotKind::Turn && job.reused < turn);
  c.turn = config_.turn_gap != 0 && !job.prompt.private_cache && !job.draft &&
            (job.prompt.wants_turn || session || origin);
  c.prompt_end = job.prompt.ids.size();
  c.turn_start = turn;
  if (config_.turn_gap != 0 && store_) {
    std::size_t turning = 1;
    for (std::int32_t i = 0; i < slot_count(); ++i) {
      const Job* other = at(i);
      if (other && !other->draft && cache(i) != nullptr &&
          (other->prompt.turn_at != 0 || other->prompt.turn_alt_at != 0)) {
        turning += 1;
      }
    }
    store_->want_states(turning);
  }
}

std::set<std::uint64_t> Scheduler::snapshot_points(const Job& job, const PrefixCache& c,
                                                   std::uint64_t turn) const {
  const auto n = static_cast<std::uint64_t>(job.prompt.ids.size());
  std::set<std::uint64_t> points;
  if (job.prompt.private_cache) return points;
  const std::uint64_t last = c.saved;
  const std::uint64_t gap = c.turn ? std::min(config_.turn_gap, config_.snapshot_gap)
                                    : config_.snapshot_gap;
  if (job.reused < turn && last <= turn && turn - last >= gap) points.insert(turn);
  const std::uint64_t extra = job.prompt.point_at;
  if (config_.point_snapshots && job.reused < extra && extra < turn &&
      extra - std::min(extra, last) >= config_.snapshot_gap) {
    points.insert(extra);
  }
  const auto stride = static_cast<std::uint64_t>(config_.stride);
  if (stride != 0 && stride < turn) {
    for (std::uint64_t p = stride; p < turn; p += stride) {
      if (p > job.reused) points.insert(p);
    }
  }
  for (const auto* set : {&job.asked, &job.fork_points}) {
    for (const std::uint64_t p : *set) {
      if (p > job.reused && p < n) points.insert(p);
    }
  }
  return points;
}

void Scheduler::cut_prompt(std::int32_t slot, bool cached, std::set<std::uint64_t> points,
                           std::uint64_t turn) {
  Job& job = *at(slot);
  const auto n = static_cast<std::uint64_t>(job.prompt.ids.size());
  const auto slice = static_cast<std::uint64_t>(config_.slice);
  if (cached && slot_marks_ && points.count(turn) != 0 && !job.draft &&
      cache_backend_->can_mark()) {
    // The turn state is captured into a free slot during the combined pass that crosses it,
    // so the prompt need not be cut there.
    std::set<std::uint64_t> others = points;
    others.erase(turn);
    for (const auto& [s, e] : cut_slices(others, job.reused, n, slice)) {
      if (s >= turn || e <= turn) continue;
      if (const auto free = mark_slot(slot)) {
        job.mark = SlotMark{turn, *free};
        marked_.insert(*free);
        points.erase(turn);
      }
      break;
    }
  }
  if (mark_capacity_ == 0) {
    job.slices = cut_slices(points, job.reused, n, slice);
    job.marks.clear();
  } else {
    std::set<std::uint64_t> cuts;
    if (points.count(turn) != 0) cuts.insert(turn);
    job.slices = cut_slices(cuts, job.reused, n, slice);
    job.marks.clear();
    const std::uint64_t last_start = job.slices.back().first;
    std::set<std::uint64_t> ends;
    for (const auto& piece : job.slices) ends.insert(piece.second);
    for (auto it = points.begin(); it != points.end();) {
      if (*it < last_start && ends.count(*it) == 0) {
        job.marks.insert(*it);
        it = points.erase(it);
      } else {
        ++it;
      }
    }
    job.slices = cut_slices(points, job.reused, n, slice);
  }
  if (job.draft) {
    job.start_at = n;
  } else {
    job.start_at = job.slices.back().first;
    job.slices.pop_back();
  }
}

void Scheduler::place(std::int32_t slot) {
  Job& job = *at(slot);
  const auto n = static_cast<std::uint64_t>(job.prompt.ids.size());
  // A pass still in flight for the slot (a forced continuation cancelled it) changes its rows
  // when it is collected: nothing may be restored under it, and the slot starts afresh.
  PrefixCache* c = slots_.slot(slot).in_flight > 0 ? nullptr : cache(slot);
  restore_into(slot, c);
  const std::uint64_t turn = turn_point(job);
  if (c != nullptr) turn_state(slot, *c, turn);
  forks(slot);
  std::set<std::uint64_t> points;
  if (c != nullptr) points = snapshot_points(job, *c, turn);
  unmark(slot);
  cut_prompt(slot, c != nullptr, std::move(points), turn);
  job.placed = true;
  if (job.prompt_tokens == 0) {
    job.prompt_tokens = n;
    job.cached_tokens = job.reused;
    send({{"type", "prepared"},
          {"id", nlohmann::json(job.request.at("id"))},
          {"inputTokens", n},
          {"cachedTokens", job.cached_tokens}});
    job.started_at = clock();
  }
}

}  // namespace vorn::engine
