// The scheduler's core: settings checks at construction, submit and cancel, the tick that
// runs the steps in order, the slot release and the stall report.
#include <algorithm>
#include <stdexcept>

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

Scheduler::Scheduler(SlotBackend& backend, ExecutorSlots& slots, SchedulerConfig config,
                     SchedulerModel model, Emit emit, CacheBackend* cache_backend,
                     CachePages* pages, std::function<void()> on_admit)
    : backend_(backend),
      slots_(slots),
      config_(std::move(config)),
      model_(std::move(model)),
      emit_(std::move(emit)),
      on_admit_(std::move(on_admit)),
      pace_{config_.pace_target, 0.1, std::nullopt, std::nullopt},
      mixed_{config_.mixed_floor, 0.25, config_.minimum_split, std::nullopt, std::nullopt},
      admission_(config_.window, config_.bypass, config_.age / 1000.0),
      cache_backend_(cache_backend),
      pages_(pages) {
  const auto n = static_cast<std::size_t>(std::max(0, backend_.slots()));
  jobs_.resize(n);
  released_.assign(n, 0);
  row_limit_ = static_cast<std::uint32_t>(std::max(0, config_.capacity));
  const SchedulerConfig& c = config_;
  if (c.capacity < 1 || c.max_output < 1 || c.slice < 1) {
    throw std::invalid_argument("scheduler requires positive capacity, output and slice limits");
  }
  if (c.stride < 0 || c.stride % 256 != 0) {
    throw std::invalid_argument("stride must be a multiple of 256 tokens (0: off)");
  }
  if (c.prefill_order != "fifo" && c.prefill_order != "srpt") {
    throw std::invalid_argument("prefill_order must be fifo or srpt");
  }
  if (c.batch < 0 || c.minimum_split < 1) {
    throw std::invalid_argument(
        "combined prefill requires a nonnegative batch and positive minimum split");
  }
  if (!(c.admission_ms >= 0) || !(c.admission_share >= 0) || !(c.admission_fill > 0)) {
    throw std::invalid_argument(
        "admission work requires nonnegative milliseconds/share and positive fill");
  }
  config_.batch = std::min(config_.batch, backend_.max_rows());
  pipelined_ =
      c.pipeline && c.batch >= 1 && backend_.flights() >= 2 && !model_.no_pipeline && !c.drafts;
  has_pages_ = pages_ != nullptr;
  const nlohmann::json report = backend_.kv_pages();
  paged_ = report.is_object() && report.value("paged", false);
  const nlohmann::json transfers = backend_.cache_transfers();
  if (!transfers.is_null()) {
    transfers_ = true;
    for (const auto& rank : transfers.at("ranks")) {
      if (!(rank.is_object() && rank.value("enabled", false))) transfers_ = false;
    }
  }
  if (paged_) {
    if (cache_backend_ == nullptr) {
      throw std::invalid_argument("paged scheduler requires a cache backend for page release");
    }
    page_rows_ = report.at("page_rows").get<std::int32_t>();
    total_pages_ = report.at("total").get<std::int32_t>();
    const std::int64_t rows = static_cast<std::int64_t>(total_pages_ - 1) * page_rows_;
    row_limit_ = static_cast<std::uint32_t>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(rows, c.capacity)));
  }
  if (c.window > 1 || c.routing) cost_.emplace(c.routing);
  if (c.cache_size != 0) build_cache();
}

void Scheduler::build_cache() {
  const SchedulerConfig& c = config_;
  if (cache_backend_ == nullptr) {
    throw std::invalid_argument("prefix cache requires a cache backend");
  }
  std::int64_t gib = c.ahead_gib;
  if (gib == 0) gib = cache_backend_->staged_cache() ? 4 : 0;
  gib = std::max<std::int64_t>(0, gib);
  CacheAheadSettings ahead{static_cast<std::uint64_t>(gib) << 30, c.ahead_arg, c.available_memory};
  store_ = std::make_unique<PrefixStore>(*cache_backend_, c.cache_size, pages_, c.eviction,
                                         std::move(ahead), c.disk ? &*c.disk : nullptr);
  if (!(c.tenant_share > 0 && c.tenant_share <= 1)) {
    throw std::invalid_argument("the cache tenant share must be in (0, 1]");
  }
  store_->share = c.tenant_share;
  if (!lookup_check_forced()) {
    store_->mode = lookup_mode(c.lookup);
    store_->forced_check = c.lookup_check;
  }
  if (!(c.turn_hold >= 0)) throw std::invalid_argument("the cache turn hold must be nonnegative");
  if (c.parking != "off" && c.parking != "auto" && c.parking != "always") {
    throw std::invalid_argument("the cache parking must be off, auto or always");
  }
  if (c.parking != "off") {
    store_->parking = [this](std::int32_t slot) { return parking(slot); };
    store_->park_always = c.parking == "always";
  }
  mark_capacity_ = c.batch == 0 ? static_cast<std::uint64_t>(std::max(0, backend_.marks())) : 0;
  slot_marks_ = c.turn_marks && c.turn_gap != 0 && c.batch != 0;
  const Spellings* spellings = model_.spellings ? &*model_.spellings : nullptr;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    caches_.push_back(std::make_unique<PrefixCache>(
        *store_, slot, c.snapshot_gap, spellings, [this, slot] { slots_.reset(slot); },
        c.batch_restore));
    caches_.back()->turn_interval = c.turn_gap;
    cache_views_.push_back(caches_.back().get());
  }
}

Scheduler::~Scheduler() = default;

// ---- requests ----

void Scheduler::submit(PreparedRequest request) {
  const std::string id = request.request.at("id").get<std::string>();
  const Json key = id;
  bool duplicate = pending_.count(id) != 0;
  for (const auto& draft : draft_queue_)
    duplicate = duplicate || draft.request.value("id", Json()) == key;
  for (const auto& draft : dropped_drafts_) {
    duplicate = duplicate || draft.request.value("id", Json()) == key;
  }
  for (const auto& job : jobs_)
    duplicate = duplicate || (job && job->request.value("id", Json()) == key);
  if (duplicate) throw std::invalid_argument("duplicate active request id");
  if (!request.arrival) request.arrival = clock();
  if (request.request.value("type", std::string("generate")) == "draft") {
    // Drafts of one session and namespace replace each other; the newest waits.
    const Json session = request.request.value("sessionId", Json());
    for (auto it = draft_queue_.begin(); it != draft_queue_.end(); ++it) {
      if (it->prompt.cache_namespace == request.prompt.cache_namespace &&
          it->request.value("sessionId", Json()) == session) {
        dropped_drafts_.push_back(std::move(*it));
        draft_queue_.erase(it);
        break;
      }
    }
    draft_queue_.push_back(std::move(request));
    return;
  }
  pending_.emplace(id, std::move(request));
  arrivals_.push_back(id);
}

void Scheduler::cancel(const std::string& id) {
  const Json key = id;
  if (auto it = pending_.find(id); it != pending_.end()) it->second.cancelled = true;
  for (auto& draft : draft_queue_) {
    if (draft.request.value("id", Json()) == key) draft.cancelled = true;
  }
  for (auto& job : jobs_) {
    if (job && job->request.value("id", Json()) == key) job->cancelled = true;
  }
}

void Scheduler::end_cancelled_waiting() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!it->second.cancelled) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    Job job;
    static_cast<PreparedRequest&>(job) = std::move(it->second);
    it = pending_.erase(it);
    arrivals_.erase(std::remove(arrivals_.begin(), arrivals_.end(), id), arrivals_.end());
    admission_.remove(id);
    job.admitted_at = clock();
    job.phases.emplace(job.arrival.value_or(job.admitted_at), config_.clock);
    send(done_event(job, true, metrics(job, true)));
  }
}

bool Scheduler::busy() const {
  if (!flights_.empty()) return true;
  if (!pending_.empty() || !draft_queue_.empty() || !dropped_drafts_.empty()) return true;
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) { return job != nullptr; });
}

bool Scheduler::any_decoding() const {
  return std::any_of(jobs_.begin(), jobs_.end(),
                     [](const auto& job) { return job && job->decoding; });
}

// ---- the tick ----

bool Scheduler::tick() {
  if (store_) {
    store_->poll();
    if (!store_->parked_states.empty()) store_->flush_parked(false);
  }
  retry_unusable();
  end_cancelled_waiting();
  resume();
  // Drafts yield to chat requests.
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    Job* job = at(slot);
    if (!job || !job->draft) continue;
    if (has_work(slot) && !job->async) continue;
    if (job->cancelled || !pending_.empty()) {
      try {
        if (job->async) {
          slots_.cancel(slot);
          job->async.reset();
        }
        end_draft(slot);
      } catch (const std::exception& e) {
        if (at(slot)) fail(slot, e, false);
      }
    }
  }
  admit();
  run_drafts();
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    Job* job = at(slot);
    if (!job || !job->decoding || !job->cancelled) continue;
    try {
      if (!job->cancel_collected) {
        // Cancelling resets the slot: blocks only its rows hold are saved first.
        if (PrefixCache* c = cache(slot)) c->flush(0);
        record_mtp(*job, slots_.cancel(slot));
        job->cancel_collected = true;
      }
      if (!has_work(slot)) finish(slot, true, false);
    } catch (const std::exception& e) {
      fail(slot, e, false);
    }
  }
  if (pipelined_) return pipeline_tick();
  const double now = clock();
  const bool drafting = chat_prefilling();
  std::optional<std::int32_t> chosen_slot;
  Rank best;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    const Job* job = at(slot);
    if (!job || job->decoding || job->suspended || (job->draft && drafting)) continue;
    if (!job->cancelled && slots_.prefilling(slot)) {
      bool busy = false;
      try {
        busy = backend_.busy(slot);
      } catch (const std::exception& e) {
        fail(slot, e, false);
        continue;
      }
      if (busy) continue;
    }
    if (!job->placed && !provided(*job) && !job->cancelled) continue;
    if (job->not_before && !job->cancelled && now < *job->not_before && !saveable(slot) &&
        !parking(slot)) {
      continue;
    }
    const Rank rank = prefill_rank(slot, now);
    if (!chosen_slot || rank < best) {
      chosen_slot = slot;
      best = rank;
    }
  }
  std::optional<nlohmann::json> steps;
  if (chosen_slot) {
    if (config_.batch > 0) {
      steps = advance_many();
    } else {
      advance(*chosen_slot);
    }
  }
  if (steps) {
    if (!steps->empty() && !steps->is_null()) consume(*steps);
  } else if (any_decoding()) {
    try {
      consume(step());
    } catch (const std::exception& e) {
      fail_decoders(e);
    }
  } else {
    pace_.last.reset();
  }
  return busy();
}

void Scheduler::release(std::int32_t slot) {
  Job* job = at(slot);
  unmark(slot);
  if (job) unpin(*job);
  if (job && job->occupancy) job->occupancy->end = clock();
  untrack(slot);
  jobs_[static_cast<std::size_t>(slot)].reset();
  released_count_ += 1;
  released_[static_cast<std::size_t>(slot)] = released_count_;
}

std::string Scheduler::stall_state() const {
  std::uint64_t jobs = 0, decoding = 0, suspended = 0, unplaced = 0, async = 0;
  for (const auto& job : jobs_) {
    if (!job) continue;
    jobs += 1;
    decoding += job->decoding ? 1 : 0;
    suspended += job->suspended ? 1 : 0;
    unplaced += job->placed ? 0 : 1;
    async += job->async ? 1 : 0;
  }
  nlohmann::json doc = {{"async", async},
                              {"backlog", static_cast<std::uint64_t>(arrivals_.size())},
                              {"decoding", decoding},
                              {"flights", static_cast<std::uint64_t>(flights_.size())},
                              {"jobs", jobs},
                              {"pass_s", step_s_},
                              {"pending", static_cast<std::uint64_t>(pending_.size())},
                              {"suspended", suspended},
                              {"unplaced", unplaced},
                              {"waiting", static_cast<std::uint64_t>(admission_.entries().size())}};
  if (paged_) doc["total_pages"] = total_pages_;
  if (!store_) return dump_json(Json(doc));
  nlohmann::json full = doc;
  auto pool = [](const CachePool& p) {
    const CachePoolStatus st = p.status();
    return nlohmann::json{{"allocated", st.allocated},
                          {"inline", static_cast<std::uint64_t>(st.inline_chunks)},
                          {"ready", static_cast<std::uint64_t>(st.ready)},
                          {"slab", static_cast<std::uint64_t>(st.free)}};
  };
  nlohmann::json cache = {{"used", store_->used},
                          {"snapshots", static_cast<std::uint64_t>(store_->snapshots.size())},
                          {"blocks", static_cast<std::uint64_t>(store_->blocks.size())},
                          {"block_pool", pool(store_->block_pool)},
                          {"state_pool", pool(store_->state_pool)}};
  for (const char* name : {"kept_pages", "evicted_pages", "saved_rows", "snapshots", "dropped"}) {
    const auto it = store_->counters.find(name);
    if (it != store_->counters.end()) cache[name] = it->second;
  }
  if (store_->ahead) {
    cache["ahead"] = {{"failed", store_->ahead->failed()}, {"pinned", store_->ahead->pinned_bytes()}};
  }
  if (store_->pages != nullptr) cache["free_pages"] = store_->pages->free_pages();
  full["cache"] = std::move(cache);
  return dump_json(Json(full));
}

nlohmann::json Scheduler::cache_totals() const {
  nlohmann::json totals = {
      {"held", static_cast<std::uint64_t>(store_->snapshots.size())},
      {"hostBytes", store_->used},
      {"budget", store_->budget},
      {"inlineStates", static_cast<std::uint64_t>(store_->state_pool.status().inline_chunks)},
      {"parkedNow", static_cast<std::uint64_t>(store_->parked_states.size())}};
  static const std::pair<const char*, const char*> kCounters[] = {
      {"taken", "snapshots"}, {"turnSnapshots", "turn_snapshots"},
      {"endSnapshots", "end_snapshots"}, {"superseded", "superseded"},
      {"promoted", "promoted"}, {"speculativeRefused", "speculative_refused"},
      {"confirmedOverSpeculative", "confirmed_over_speculative"},
      {"endAbandoned", "end_abandoned"}, {"turnHolds", "turn_holds"},
      {"turnSkips", "turn_skips"}, {"admitHolds", "admit_holds"},
      {"busySkips", "busy_skips"}, {"dropped", "dropped"}, {"refusedEarly", "refused_early"},
      {"refusedCopied", "refused_copied"}, {"parked", "parked"},
      {"parkedSaved", "parked_saved"}, {"parkedRestores", "parked_restores"},
      {"parkedDropped", "parked_dropped"}, {"parkedForced", "parked_forced"},
      {"marked", "marked"}, {"markSkips", "mark_skips"},
      {"lookupMismatches", "lookup_mismatches"}};
  for (const auto& [key, name] : kCounters) {
    const auto it = store_->counters.find(name);
    totals[key] = it == store_->counters.end() ? 0 : it->second;
  }
  const nlohmann::json transfers = backend_.cache_transfers();
  if (transfers.is_object() && transfers.contains("writeback")) {
    totals["writeback"] = transfers.at("writeback");
  }
  return totals;
}

}  // namespace vorn::engine
