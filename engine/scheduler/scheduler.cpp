#include "engine/scheduler/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::engine {
namespace {

constexpr std::size_t kErrorTextBytes = 2000;

// Engine JSON (member order kept) to the key-ordered form the events use.
nlohmann::json plain(const Json& value) {
  return nlohmann::json(value);
}

// At most kErrorTextBytes bytes, cut at a character boundary; invalid bytes are replaced so
// that the strict JSON writer takes the text.
std::string error_text(const char* what) {
  const std::string whole = vorn::text::utf8::repair(what);
  return std::string(vorn::text::utf8::prefix(whole, kErrorTextBytes));
}

double round1(double value) {
  return std::nearbyint(value * 10.0) / 10.0;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

const char* const kCancelled = "cancel";

}  // namespace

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

void Scheduler::fail_decoders(const std::exception& e) {
  pace_.last.reset();
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    if (at(slot) && at(slot)->decoding) fail(slot, e, false);
  }
}

nlohmann::json Scheduler::step() {
  if (!step_room()) throw std::runtime_error("KV pages exhausted");
  const double start = clock();
  nlohmann::json output = slots_.step(chat_prefilling());
  if (cost_ && config_.decode_estimates) {
    std::uint64_t tokens = 0;
    for (const auto& entry : output) {
      const auto ids = entry.find("token_ids");
      if (ids != entry.end()) tokens += json_count(*ids);
    }
    cost_->stepped(clock() - start, tokens, output.size());
  }
  return output;
}

void Scheduler::consume(const nlohmann::json& output) {
  std::uint64_t tokens = 0;
  for (const auto& entry : output) {
    const auto ids = entry.find("token_ids");
    if (ids != entry.end()) tokens += json_count(*ids);
  }
  pace_.step(tokens, clock());
  for (const auto& entry : output) {
    const auto slot = entry.at("slot").get<std::int32_t>();
    Job* job = jobs_.at(static_cast<std::size_t>(slot)).get();
    // Taken even for a skipped entry, so that no later job of the slot inherits it.
    const std::exception_ptr failure = slots_.take_failure(slot);
    // A job that no longer decodes (forced on while a launched pass held its slot) takes no
    // more tokens from the passes launched before.
    if (!job || job->cancel_collected || !job->decoding) continue;
    try {
      if (failure) std::rethrow_exception(failure);
      feed(slot, entry, "decode", "model");
      const std::vector<std::int64_t>& stops =
          job->settings ? job->settings->stop_token_ids : model_.stop_ids;
      const bool stopped = !job->generated.empty() && contains(stops, job->generated.back());
      std::optional<std::vector<std::int64_t>> forced;
      if (!stopped && !job->forced && !job->cancelled && model_.continuation) {
        forced = model_.continuation(*job, job->admitted_prompt, job->generated, job->output_limit);
      }
      const bool done = entry.value("done", false);
      if (done && forced) {
        force(slot, *forced, entry);
      } else if (done && model_.run_cap && !job->cancelled && !stopped && !job->generated.empty() &&
                 !contains(model_.stop_ids, job->generated.back()) &&
                 static_cast<std::int64_t>(job->generated.size()) < job->output_limit) {
        force(slot, {}, entry);
      } else if (done) {
        record_mtp(*job, entry);
        finish(slot, false, false);
      } else if (forced) {
        force(slot, *forced, nullptr);
      }
    } catch (const std::exception& e) {
      fail(slot, e, false);
    }
  }
}

// ---- admission ----

bool Scheduler::open(std::int32_t slot) const {
  return !jobs_.at(static_cast<std::size_t>(slot)) && idle(slot) &&
         !(store_ && store_->parked(slot)) && marked_.count(slot) == 0 &&
         unusable_.count(slot) == 0;
}

std::vector<std::int32_t> Scheduler::open_slots() const {
  std::vector<std::int32_t> out;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    if (open(slot)) out.push_back(slot);
  }
  return out;
}

AdmissionInput Scheduler::admission_costs(bool pace_admits) {
  AdmissionInput input;
  input.slots = slot_count();
  bool work_in_flight = false;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    work_in_flight = work_in_flight || has_work(slot);
  }
  const bool estimates = cost_ && config_.decode_estimates;
  for (const auto& entry : admission_.entries()) {
    const PreparedRequest& request = pending_.at(entry.id);
    const SlotPick picked = pick(request.prompt);
    const std::int32_t slot = picked.slot;
    const std::vector<std::int64_t>& keys = request.prompt.key_ids();
    const auto n = static_cast<std::uint64_t>(keys.size());
    bool fits = true;
    bool skip = true;
    if (!request.error) {
      skip = request.cancelled;
      fits = pace_admits || request.cancelled;
      if (request.prompt.media && !request.cancelled && work_in_flight) fits = false;
    }
    std::optional<std::pair<std::int32_t, std::uint64_t>> found;
    const bool logprobs = wants_prompt_logprobs(request.request);
    if (!logprobs && !skip) {
      found = provider(slot, keys, request.prompt.cache_namespace, &memo(request.prompt).chain);
    }
    std::int64_t limit = config_.max_output;
    try {
      limit = output_limit(request.request, config_.max_output,
                           static_cast<std::int32_t>(std::min<std::uint64_t>(
                               n, std::numeric_limits<std::int32_t>::max())),
                           static_cast<std::int32_t>(row_limit_));
    } catch (const std::exception&) {
      // The limit stays the default; admission reports the request's error itself.
    }
    if (!skip && fits) {
      const std::uint64_t need = n + static_cast<std::uint64_t>(std::max<std::int64_t>(0, limit));
      // A request too large for the context fits, so that admission refuses it at once.
      const bool too_large = need > static_cast<std::uint64_t>(config_.capacity) ||
                             (paged_ && pages_for(need) > total_pages_);
      if (!too_large && slot >= 0) fits = this->fits(slot, n, found ? found->second : 0);
    }
    PrefixCache* slot_cache = slot >= 0 ? cache(slot) : nullptr;
    if (!skip && fits && config_.disk && !found && slot_cache != nullptr &&
        std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j != nullptr; })) {
      // A prompt whose prefix is still being read from disk waits for it.
      if (slot_cache->reading(*picked.ids, request.prompt.cache_namespace)) fits = false;
    }
    std::uint64_t matched = 0;
    std::uint64_t incoming = 0;
    if (cost_ && !found && slot_cache != nullptr) {
      const Offer offered = offer(request.prompt, picked);
      matched = offered.matched;
      const std::uint64_t bytes = slot_cache->incoming(offered.hit);
      incoming = store_->row_bytes == 0 ? 0 : bytes / store_->row_bytes;
    }
    std::optional<double> work;
    if (cost_) {
      if (!found) {
        work = request.error ? std::optional<double>(0.0)
                             : cost_->seconds(n - std::min(n, matched), incoming);
      }
      input.work.push_back(work);
    }
    input.costs.push_back({fits, work.value_or(0.0), work.has_value()});
    input.cached.push_back(matched != 0);
    if (estimates) {
      input.prompt_sizes.push_back(static_cast<double>(n));
      const std::optional<double> tail = cost_->decode_tail(matched != 0, n - std::min(n, matched), 0.0);
      const bool known = work && tail;
      input.holds.push_back({fits, known ? *work + *tail : 0.0, known});
      if (work) input.costs.back().seconds = *work + cost_->decode_seconds(matched != 0, 0.0);
    }
  }
  if (estimates) {
    const double now = clock();
    for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
      input.releases.push_back(busy_release(at(slot), now));
    }
    for (const auto& job : jobs_) {
      if (!job || job->suspended) continue;
      input.active_tokens +=
          static_cast<double>(job->generated.size() + job->admitted_prompt.ids.size());
    }
  } else {
    input.work.clear();
  }
  return input;
}

nlohmann::json Scheduler::admission_info(const AdmissionInput& input, std::size_t c,
                                         double now) {
  if (!cost_) return nullptr;
  const AdmissionQueue::Entry& entry = admission_.entries().at(c);
  const PreparedRequest& request = pending_.at(entry.id);
  std::uint64_t cached = 0;
  const SlotPick picked = pick(request.prompt);
  const bool logprobs = wants_prompt_logprobs(request.request);
  if (picked.slot >= 0 && cache(picked.slot) != nullptr && !request.cancelled && !logprobs &&
      !request.error &&
      !provider(picked.slot, request.prompt.key_ids(), request.prompt.cache_namespace,
                &memo(request.prompt).chain)) {
    cached = offer(request.prompt, picked).matched;
  }
  std::uint64_t occupied = 0;
  for (const auto& job : jobs_) occupied += job ? 1 : 0;
  const auto ms = [](bool known, double seconds) {
    return known ? nlohmann::json(seconds * 1000.0) : nlohmann::json();
  };
  nlohmann::json info = {
      {"window", config_.window},
      {"position", c},
      {"candidates", admission_.entries().size()},
      {"bypasses", entry.bypassed},
      {"cachedTokens", cached},
      {"headFits", input.costs.at(0).fits},
      {"occupiedSlots", occupied},
      {"estimatedWorkMs", ms(input.costs.at(c).known, input.costs.at(c).seconds)}};
  if (!config_.decode_estimates) return info;
  const auto ids = static_cast<std::uint64_t>(request.prompt.ids.size());
  const std::optional<double> tail = cost_->decode_tail(cached != 0, ids - cached, 0.0);
  info["estimatedDecodeHoldMs"] = ms(tail.has_value(), tail.value_or(0.0));
  info["estimatedSlotHoldMs"] = ms(input.holds.at(c).known, input.holds.at(c).seconds);
  double passed = 0.0;
  for (const auto& occupancy : admission_.entries().front().occupancies) {
    passed += occupancy->seconds(now);
  }
  info["headPassedSlotMs"] = passed * 1000.0;
  const std::optional<double> deadline = admission_.head_deadline(c);
  info["headReleaseDeadlineMs"] = ms(deadline.has_value(), deadline.value_or(now) - now);
  nlohmann::json releases = nlohmann::json::array();
  for (const double r : input.releases) {
    if (r > 0) releases.push_back(std::isinf(r) ? nlohmann::json() : nlohmann::json(r * 1000.0));
  }
  info["busyReleaseMs"] = std::move(releases);
  info["activeContextTokens"] = input.active_tokens;
  return info;
}

void Scheduler::admit() {
  const double start = clock();
  std::uint64_t admitted = 0;
  std::uint64_t tokens = 0;
  while (true) {
    if (on_admit_) on_admit_();
    if (std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return j && j->suspended; })) {
      return;
    }
    std::optional<std::int32_t> free;
    for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
      if (!open(slot)) continue;
      if (!free ||
          released_[static_cast<std::size_t>(slot)] < released_[static_cast<std::size_t>(*free)]) {
        free = slot;
      }
    }
    if (!free) {
      // States parked in free slots are saved to host memory to free their slots; the loop
      // goes on only when that freed something, or it would never end.
      if (!store_ || store_->parked_states.empty() || (arrivals_.empty() && admission_.empty())) {
        return;
      }
      const std::size_t parked = store_->parked_states.size();
      store_->flush_parked(true);
      if (store_->parked_states.size() >= parked) return;
      continue;
    }
    if (config_.admission_ms != 0 && pipelined_ && clock() - start > config_.admission_ms / 1000.0) {
      const double per_request = static_cast<double>(config_.batch) / config_.admission_fill;
      if (static_cast<double>(admitted) * per_request > static_cast<double>(tokens)) return;
      if (clock() - start > config_.admission_share * step_s_) return;
      if (prefill_backlog() >= static_cast<std::uint64_t>(std::max(0, config_.batch))) return;
    }
    while (!arrivals_.empty()) {
      const std::string& id = arrivals_.front();
      if (!admission_.push(id, pending_.at(id).arrival.value_or(0.0))) break;
      arrivals_.pop_front();
    }
    if (admission_.empty()) return;
    if (store_ && config_.turn_gap != 0) {
      // A free slot that cannot take a turn state waits a while for one that can.
      bool room = cache_backend_->room(*free, 255);
      for (std::int32_t slot = 0; slot < slot_count() && !room; ++slot) {
        room = open(slot) && !unsaved(slot);
      }
      if (room) {
        hold_until_.reset();
      } else {
        const double now = clock();
        if (!hold_until_) {
          hold_until_ = now + config_.turn_hold / 1000.0;
          store_->counters["admit_holds"] += 1;
        }
        if (now < *hold_until_) return;
      }
    }
    std::uint64_t running = 0;
    for (const auto& job : jobs_) running += (job && !job->draft) ? 1 : 0;
    const AdmissionInput input = admission_costs(pace_.admits(running));
    if (std::none_of(input.costs.begin(), input.costs.end(),
                     [](const AdmissionCost& c) { return c.fits; })) {
      admission_.hold();
      return;
    }
    const double now = clock();
    const auto chosen_entry = admission_.choose(input, now);
    if (!chosen_entry) return;
    const std::size_t v = *chosen_entry;
    nlohmann::json info = admission_info(input, v, now);
    std::shared_ptr<SlotOccupancy> occupancy;
    if (v != 0 && cost_ && config_.decode_estimates) {
      const AdmissionCost& hold = input.holds.at(v);
      occupancy = std::make_shared<SlotOccupancy>(
          SlotOccupancy{now, hold.known ? hold.seconds : 0.0, std::nullopt});
    }
    const std::string id = admission_.pop(v, occupancy);
    auto node = pending_.extract(id);
    PreparedRequest& request = node.mapped();
    const SlotPick picked = pick(request.prompt);
    const std::int32_t slot = picked.slot;
    std::optional<std::runtime_error> respell_failure;
    try {
      respelled(request.prompt, picked.ids ? *picked.ids : request.prompt.key_ids(),
                model_.respell);
    } catch (const std::exception& e) {
      respell_failure.emplace(e.what());
    }
    tokens += request.prompt.ids.size();
    build_job(slot, std::move(request), std::move(occupancy), std::move(info));
    admitted += 1;
    if (respell_failure) {
      // The job fails in its slot, so that it ends with exactly one event.
      fail(slot, *respell_failure, false);
      continue;
    }
    start_job(slot);
  }
}

void Scheduler::build_job(std::int32_t slot, PreparedRequest request,
                          std::shared_ptr<SlotOccupancy> occupancy, nlohmann::json info) {
  auto job = std::make_unique<Job>();
  static_cast<PreparedRequest&>(*job) = std::move(request);
  job->admitted_prompt = job->prompt;
  job->id = plain(job->request.at("id"));
  job->occupancy = std::move(occupancy);
  admitted_count_ += 1;
  job->sequence = admitted_count_;
  jobs_[static_cast<std::size_t>(slot)] = std::move(job);
  Job& placed = *at(slot);
  placed.admitted_at = clock();
  track(slot);
  placed.phases.emplace(placed.arrival.value_or(placed.admitted_at), config_.clock);
  placed.phases->admission() = std::move(info);
  placed.admitted = placed.phases->marks().at("admitted").get<double>();
}

void Scheduler::start_job(std::int32_t slot) {
  Job& job = *at(slot);
  try {
    std::vector<std::int64_t> stops = model_.stop_ids;
    if (job.request.contains("stopTokenIds")) {
      for (const auto& id : job.request.at("stopTokenIds")) {
        stops.push_back(exact_integer<std::int64_t>(id));
      }
    }
    std::optional<bool> thinking = request_thinking(job.request);
    if (thinking && model_.force_thinking) thinking = true;
    job.decoder = std::make_unique<StreamDecoder>(model_.decode, thinking, stops, model_.reasoning);
  } catch (const std::exception& e) {
    fail(slot, e, false);
    return;
  }
  try {
    if (job.error) {
      fail(slot, std::invalid_argument(*job.error), true);
      return;
    }
    if (job.cancelled) {
      finish(slot, true, true);
      return;
    }
    const PreparedPrompt& prompt = job.prompt;
    if (prompt.ids.empty() || prompt.positions.empty() ||
        prompt.positions.size() % prompt.ids.size() != 0) {
      throw std::invalid_argument(
          "prepared prompt requires nonempty ids and matching position axes");
    }
    const auto n = static_cast<std::int64_t>(prompt.ids.size());
    job.output_limit = output_limit(job.request, config_.max_output,
                                    static_cast<std::int32_t>(std::min<std::int64_t>(
                                        n, std::numeric_limits<std::int32_t>::max())),
                                    static_cast<std::int32_t>(row_limit_));
    const auto need = static_cast<std::uint64_t>(n + job.output_limit);
    if (need > static_cast<std::uint64_t>(config_.capacity) ||
        (paged_ && pages_for(need) > total_pages_)) {
      std::optional<std::int64_t> max_tokens;
      const Json given = job.request.value("maxTokens", Json());
      if (given.is_number_integer()) max_tokens = given.get<std::int64_t>();
      std::int64_t limit = config_.capacity;
      if (paged_) {
        limit = std::min<std::int64_t>(static_cast<std::int64_t>(total_pages_) * page_rows_, limit);
      }
      throw ContextTooLarge(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(limit),
                            max_tokens);
    }
    const bool logprobs = wants_prompt_logprobs(job.request);
    const auto found = logprobs ? std::nullopt
                                : provider(slot, prompt.key_ids(), prompt.cache_namespace,
                                           &job_chain(slot));
    if (found) {
      // Waits for the provider's snapshot at the shared prefix's end. What the slot holds is
      // saved first: the provider's state is staged over it.
      job.placed = false;
      job.wait_at = found->second;
      job.provider_sequence = at(found->first)->sequence;
      job.provided_at = clock();
      if (PrefixCache* c = cache(slot)) c->checkpoint({}, std::nullopt, false, std::nullopt, std::nullopt);
      ask(found->first, found->second);
    } else {
      place(slot);
    }
  } catch (const std::exception& e) {
    fail(slot, e, false);
  }
}

void Scheduler::place(std::int32_t slot) {
  Job& job = *at(slot);
  const auto n = static_cast<std::uint64_t>(job.prompt.ids.size());
  // A pass still in flight for the slot (a forced continuation cancelled it) changes its rows
  // when it is collected: nothing may be restored under it, and the slot starts afresh.
  PrefixCache* c = slots_.slot(slot).in_flight > 0 ? nullptr : cache(slot);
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
  const std::uint64_t turn = turn_point(job);
  if (c != nullptr) {
    const bool session = job.request.contains("sessionId") &&
                         job.request.at("sessionId").is_string() &&
                         !job.request.at("sessionId").get<std::string>().empty();
    const bool origin = c->resumed == 1 ||
                        (c->resumed == 2 && c->resumed_kind == SnapshotKind::Checkpoint) ||
                        (c->resumed == 2 && c->resumed_kind == SnapshotKind::Turn && job.reused < turn);
    c->turn = config_.turn_gap != 0 && !job.prompt.private_cache && !job.draft &&
              (job.prompt.wants_turn || session || origin);
    c->prompt_end = n;
    c->turn_start = turn;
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
  forks(slot);
  std::set<std::uint64_t> points;
  if (c != nullptr && !job.prompt.private_cache) {
    const std::uint64_t last = c->saved;
    const std::uint64_t gap = c->turn ? std::min(config_.turn_gap, config_.snapshot_gap)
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
  }
  unmark(slot);
  const auto slice = static_cast<std::uint64_t>(config_.slice);
  if (c != nullptr && slot_marks_ && points.count(turn) != 0 && !job.draft &&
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
  job.placed = true;
  if (job.prompt_tokens == 0) {
    job.prompt_tokens = n;
    job.cached_tokens = job.reused;
    send({{"type", "prepared"},
          {"id", plain(job.request.at("id"))},
          {"inputTokens", n},
          {"cachedTokens", job.cached_tokens}});
    job.started_at = clock();
  }
}

void Scheduler::run_drafts() {
  while (!dropped_drafts_.empty()) {
    const PreparedRequest draft = std::move(dropped_drafts_.back());
    dropped_drafts_.pop_back();
    drop_draft(draft);
  }
  for (auto it = draft_queue_.begin(); it != draft_queue_.end();) {
    if (it->cancelled) {
      const PreparedRequest draft = std::move(*it);
      it = draft_queue_.erase(it);
      drop_draft(draft);
    } else {
      ++it;
    }
  }
  if (draft_queue_.empty() || !pending_.empty()) return;
  std::uint64_t held = 0;
  for (const auto& job : jobs_) {
    if (job && (job->draft || job->suspended)) return;
    held += job ? 1 : 0;
  }
  if (!pace_.admits(held)) return;
  if (open_slots().empty()) return;
  PreparedRequest draft = std::move(draft_queue_.front());
  draft_queue_.pop_front();
  // Drafts compute state for the prefix cache; without one a draft has nothing to do.
  if (!config_.drafts || !store_ || draft.error) {
    drop_draft(draft);
    return;
  }
  const SlotPick picked = pick(draft.prompt);
  const std::int32_t slot = picked.slot;
  try {
    respelled(draft.prompt, picked.ids ? *picked.ids : draft.prompt.key_ids(), model_.respell);
  } catch (const std::exception&) {
    drop_draft(draft);
    return;
  }
  const auto n = static_cast<std::uint64_t>(draft.prompt.ids.size());
  const std::uint64_t cached_length = cache(slot)->match(
      draft.prompt.key_ids(), draft.prompt.cache_namespace, true, true, nullptr);
  if (n <= cached_length + 1 || n >= row_limit_ || !fits(slot, n, 0)) {
    drop_draft(draft);
    return;
  }
  auto job = std::make_unique<Job>();
  job->draft = true;
  static_cast<PreparedRequest&>(*job) = std::move(draft);
  job->admitted_prompt = job->prompt;
  job->id = plain(job->request.at("id"));
  admitted_count_ += 1;
  job->sequence = admitted_count_;
  job->admitted_at = clock();
  std::optional<bool> thinking = request_thinking(job->request);
  if (thinking && model_.force_thinking) thinking = true;
  job->phases.emplace(job->arrival.value_or(job->admitted_at), config_.clock);
  job->decoder = std::make_unique<StreamDecoder>(model_.decode, thinking, model_.stop_ids,
                                                 model_.reasoning);
  jobs_[static_cast<std::size_t>(slot)] = std::move(job);
  try {
    const PreparedPrompt& prompt = at(slot)->prompt;
    if (prompt.positions.empty() || prompt.positions.size() % prompt.ids.size() != 0) {
      throw std::invalid_argument(
          "prepared prompt requires nonempty ids and matching position axes");
    }
    place(slot);
  } catch (const std::exception& e) {
    fail(slot, e, false);
  }
}

void Scheduler::drop_draft(const PreparedRequest& request) {
  send({{"type", "done"},
        {"id", plain(request.request.at("id"))},
        {"cancelled", true},
        {"stopReason", "draft"},
        {"metrics", nlohmann::json::object()}});
}

bool Scheduler::chat_prefilling() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) {
    return job && !job->draft && !job->decoding && !job->suspended;
  });
}

// ---- prefill ----

Scheduler::Rank Scheduler::prefill_rank(std::int32_t slot, double now) const {
  const Job& job = *jobs_.at(static_cast<std::size_t>(slot));
  const double waited = std::max(now - job.admitted_at - job.prefill_s, 0.0);
  if (config_.prefill_order == "fifo" || waited >= config_.age_limit / 1000.0) {
    return {0, job.sequence, 0};
  }
  return {1, prefill_left(job), job.sequence};
}

std::uint64_t Scheduler::prefill_left(const Job& job) const {
  std::uint64_t left =
      job.prompt.ids.size() - std::min<std::uint64_t>(job.start_at, job.prompt.ids.size());
  for (const auto& [start, end] : job.slices) left += end - start;
  return left;
}

std::uint64_t Scheduler::prefill_backlog() const {
  std::uint64_t total = 0;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    const Job* job = jobs_[static_cast<std::size_t>(slot)].get();
    if (!job || job->decoding || job->suspended || job->draft || !job->placed) continue;
    if (has_work(slot)) continue;
    total += prefill_left(*job);
  }
  return total;
}

std::int64_t Scheduler::run_limit(const Job& job) const {
  const std::int64_t limit =
      static_cast<std::int64_t>(job.output_limit) - static_cast<std::int64_t>(job.generated.size());
  if (model_.run_cap && model_.run_cap_callback) {
    if (const auto cap = model_.run_cap_callback(job, job.admitted_prompt, job.generated)) {
      return std::max<std::int64_t>(1, std::min(*cap, limit));
    }
  }
  return limit;
}

void Scheduler::extended(std::int32_t slot) {
  Job& job = *at(slot);
  const PreparedPrompt& base = job.admitted_prompt;
  PreparedPrompt prompt = base;
  prompt.ids.insert(prompt.ids.end(), job.generated.begin(), job.generated.end());
  if (!prompt.keys.empty()) {
    prompt.keys.insert(prompt.keys.end(), job.generated.begin(), job.generated.end());
  }
  const std::size_t n = base.ids.size();
  const std::size_t axes = n == 0 ? 0 : base.positions.size() / n;
  std::int64_t top = -1;
  for (const std::int64_t p : base.positions) top = std::max(top, p);
  prompt.positions.clear();
  for (std::size_t a = 0; a < axes; ++a) {
    const auto axis = base.positions.begin() + static_cast<std::ptrdiff_t>(a * n);
    prompt.positions.insert(prompt.positions.end(), axis, axis + static_cast<std::ptrdiff_t>(n));
    for (std::size_t g = 0; g < job.generated.size(); ++g) {
      prompt.positions.push_back(top + 1 + static_cast<std::int64_t>(g));
    }
  }
  job.prompt = std::move(prompt);
  track(slot);
}

void Scheduler::force(std::int32_t slot, const std::vector<std::int64_t>& tokens,
                      nlohmann::json status) {
  Job& job = *at(slot);
  job.forced = true;
  const bool given = !status.is_null();
  // A launched pass that still holds the slot has committed rows beyond this entry: the slot
  // is ended when that pass is collected, its tokens are dropped (the job no longer decodes),
  // and the committed length cannot be checked against the job's tokens.
  const bool in_flight = !given && slots_.slot(slot).in_flight > 0;
  if (in_flight) {
    slots_.cancel(slot);
  } else if (!given) {
    status = slots_.suspend(slot);
  }
  job.decoding = false;
  if (status.is_object() && status.contains("draft_cycles")) record_mtp(job, status);
  // Counted over the admitted prompt: after an earlier force the prompt already holds the
  // generated tokens, and counting them twice would refuse every later run.
  const auto held =
      static_cast<std::int64_t>(job.generated.size() + job.admitted_prompt.ids.size());
  if (!in_flight) {
    const auto committed = status.at("length").get<std::int64_t>();
    if (held != committed + 1 && !(given && held == committed)) {
      throw std::runtime_error("forced slot does not hold its committed output rows");
    }
  }
  feed(slot, nlohmann::json{{"token_ids", tokens}}, "forced", "forced");
  extended(slot);
  // The slot cache learns what the slot holds, so that placement reuses it; without a prefix
  // cache the slot computes the whole sequence again as its prompt.
  if (PrefixCache* c = cache(slot)) {
    // A pass still in flight will change the slot's rows after this: nothing of them can be
    // trusted, so the slot is given up (its stored blocks saved first).
    if (in_flight) {
      c->failed();
    } else {
      c->extend(job.prompt.key_ids(), std::nullopt);
    }
  }
  place(slot);
}

ServeSettings Scheduler::chosen(std::int32_t slot) {
  Job& job = *at(slot);
  if (!job.settings) {
    try {
      auto [settings, report] = model_.settings_source(job.request);
      auto merged = request_overrides(std::move(settings), std::move(report), job.request,
                                      model_.seed_source);
      job.settings = serve_settings(merged.first, backend_.features().top_k);
      job.settings_report = plain(merged.second);
    } catch (const RequestInputError&) {
      throw;
    } catch (const std::invalid_argument& e) {
      throw RequestInputError(e.what(), "");
    }
    if (job.settings->stop_token_ids.size() > 8) {
      const auto count = job.settings->stop_token_ids.size();
      job.settings.reset();
      throw RequestInputError(
          "stop_token_ids: the engine stops on at most 8 distinct tokens, the model's own stop "
          "tokens included; this request has " +
              std::to_string(count),
          "stop_token_ids");
    }
  }
  ServeSettings out = *job.settings;
  if (!job.generated.empty()) {
    out.sampling.offset = static_cast<std::int32_t>(job.generated.size());
    out.output = job.generated;
    out.prompt_logprobs.reset();
  }
  return out;
}

void Scheduler::advance(std::int32_t slot) {
  try {
    advance_job(slot);
  } catch (const std::exception& e) {
    if (at(slot)) fail(slot, e, false);
  }
}

void Scheduler::advance_job(std::int32_t slot) {
  Job& job = *at(slot);
  if (job.cancelled) {
    if (job.async) {
      slots_.cancel(slot);
      job.async.reset();
    }
    if (job.draft) {
      end_draft(slot);
    } else {
      finish(slot, true, true);
    }
    return;
  }
  if (job.async) {
    if ((slots_.pending(slot) || slots_.prefilling(slot)) && backend_.busy(slot)) return;
    const Async async = *job.async;
    job.async.reset();
    if (cost_) cost_->prefilled(async.rows, clock() - async.launched_at);
    if (!async.starts) {
      slots_.prefilled(slot);
      cached(slot, async.marks);
      return;
    }
    started_job(slot, slots_.started(slot));
    return;
  }
  if (!job.placed) {
    if (provided(job)) {
      job.prefix_wait_ms = (clock() - job.provided_at.value_or(clock())) * 1000.0;
      place(slot);
    }
    return;
  }
  if (job.draft && job.slices.empty()) {
    drafted(slot);
    return;
  }
  if (job.not_before && !released(slot)) return;
  const PreparedPrompt& prompt = job.prompt;
  const auto n = static_cast<std::uint64_t>(prompt.ids.size());
  const std::uint64_t end = job.slices.empty() ? n : job.slices.front().second;
  if (!room(slot, pages_for(end), CacheHit{}, 0)) {
    if (any_decoding()) return;  // decoding frees pages
    if (job.draft) {
      end_draft(slot);
      return;
    }
    throw std::runtime_error("KV pages exhausted");
  }
  const bool prompt_rows_scored = job.generated.empty() && wants_prompt_logprobs(job.request);
  if (job.slices.empty()) {
    const ServeSettings settings = chosen(slot);
    if (job.start_at != 0) slots_.context(slot, prompt.ids);
    job.phases->prefill_call();
    const double t0 = clock();
    const std::vector<std::int64_t> ids(
        prompt.ids.begin() + static_cast<std::ptrdiff_t>(job.start_at), prompt.ids.end());
    const std::int64_t limit = run_limit(job);
    nlohmann::json result = slots_.start(slot, ids, axis_range(prompt.positions, n, job.start_at, n),
                                         static_cast<std::int32_t>(limit), settings);
    if (result.value("pending", false)) {
      job.async = Async{true, n - job.start_at, t0, {}};
      return;
    }
    if (cost_) cost_->prefilled(n - job.start_at, clock() - t0);
    if (result.contains("prompt_logprobs")) {
      for (auto& row : result.at("prompt_logprobs")) job.prompt_logprobs.push_back(row);
      result["prompt_logprobs"] = std::move(job.prompt_logprobs);
      job.prompt_logprobs = nullptr;
    }
    started_job(slot, std::move(result));
    return;
  }
  if (prompt_rows_scored) {
    auto& first = job.slices.front();
    const auto rows = static_cast<std::uint64_t>(std::max(1, backend_.max_rows()));
    if (first.second - first.first > rows) {
      const std::uint64_t cut = first.first + rows;
      job.slices.insert(job.slices.begin() + 1, {cut, first.second});
      job.slices.front().second = cut;
    }
  }
  // Backend marks inside the piece, at most as many as one slice takes.
  std::vector<std::uint64_t> marks;
  {
    auto& first = job.slices.front();
    for (const std::uint64_t m : job.marks) {
      if (m > first.first && m < first.second) marks.push_back(m);
    }
    if (marks.size() > mark_capacity_) {
      const std::uint64_t cut = marks[static_cast<std::size_t>(mark_capacity_)];
      job.slices.insert(job.slices.begin() + 1, {cut, first.second});
      job.slices.front().second = cut;
      marks.resize(static_cast<std::size_t>(mark_capacity_));
    }
    if (!marks.empty()) backend_.mark(slot, marks);
  }
  const auto [start, stop] = job.slices.front();
  const double t0 = clock();
  if (prompt_rows_scored) {
    PrefillSlice piece;
    piece.slot = slot;
    piece.count = 1;
    piece.ids.assign(prompt.ids.begin() + static_cast<std::ptrdiff_t>(start),
                     prompt.ids.begin() + static_cast<std::ptrdiff_t>(stop));
    piece.positions = axis_range(prompt.positions, prompt.ids.size(), start, stop);
    PromptTargets targets;
    targets.count = exact_integer<std::int32_t>(job.request.at("promptLogprobs"));
    for (std::uint64_t t = start + 1; t <= stop; ++t) {
      targets.ids.push_back(t < n ? prompt.ids[t] : -1);
    }
    piece.targets = std::move(targets);
    job.phases->prefill_call();
    const nlohmann::json results = slots_.prefill_many({piece}, false);
    if (results.at(0).contains("prompt_logprobs")) {
      for (const auto& row : results.at(0).at("prompt_logprobs"))
        job.prompt_logprobs.push_back(row);
    }
  } else {
    job.phases->prefill_call();
    const std::vector<std::int64_t> ids(prompt.ids.begin() + static_cast<std::ptrdiff_t>(start),
                                        prompt.ids.begin() + static_cast<std::ptrdiff_t>(stop));
    if (slots_.prefill(slot, ids, axis_range(prompt.positions, prompt.ids.size(), start, stop))) {
      job.async = Async{false, stop - start, t0, marks};
      job.slices.erase(job.slices.begin());
      return;
    }
  }
  if (cost_) cost_->prefilled(stop - start, clock() - t0);
  job.slices.erase(job.slices.begin());
  cached(slot, marks);
}

void Scheduler::started_job(std::int32_t slot, nlohmann::json result) {
  Job& job = *at(slot);
  job.decoding = true;
  feed(slot, result, "prefill", "model");
  // The first token already ended the request: no decode step will report it done.
  if (result.value("done", false)) {
    record_mtp(job, result);
    finish(slot, false, false);
  }
}

// ---- events ----

void Scheduler::send(const nlohmann::json& event) {
  emit_(event);
}

void Scheduler::feed(std::int32_t slot, const nlohmann::json& output, const char* phase,
                     const char* source) {
  Job& job = *at(slot);
  const auto ids = output.at("token_ids").get<std::vector<std::int64_t>>();
  if (ids.empty()) return;
  const double now = clock();
  const double t = (now - job.started_at) * 1000.0;
  const bool first = !job.first_token_ms;
  if (first) {
    job.first_token_ms = t;
    const double accepted = job.request.at("acceptedAtMs").get<double>();
    job.first_accepted_ms = std::max(config_.wall_clock() - accepted, 0.0);
  }
  job.last_token_ms = t;
  // The phases keep the first mark of a name only: later feeds need not ask.
  if (first) job.phases->mark("firstTokenObserved", now);
  if (job.resume_pending) {
    job.resume_ms += (now - job.resumed_at) * 1000.0;
    job.resume_pending = false;
  }
  job.generated.insert(job.generated.end(), ids.begin(), ids.end());
  nlohmann::json event = delta(job, ids, false);
  event["inputTokens"] = job.prompt_tokens;
  event["tokenCount"] = static_cast<std::uint64_t>(ids.size());
  event["tokenSource"] = source;
  event["generationPhase"] = phase;
  event["readyMs"] = t;
  event["firstAcceptedMs"] = *job.first_accepted_ms;
  event["readyAt"] = now;
  if (output.contains("logprobs")) {
    event["logprobs"] = nlohmann::json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      event["logprobs"].push_back(token_probability(ids[i], output.at("logprobs").at(i), false));
    }
  }
  if (output.contains("prompt_logprobs")) {
    const nlohmann::json& rows = output.at("prompt_logprobs");
    const std::vector<std::int64_t>& prompt = job.prompt.ids;
    if (json_count(rows) + 1 != prompt.size()) {
      throw std::runtime_error("prompt logprobs: incomplete rows for prepared prompt");
    }
    nlohmann::json list = nlohmann::json::array();
    list.push_back(token_probability(prompt.front(), nullptr, true));
    for (std::size_t k = 1; k < prompt.size(); ++k) {
      list.push_back(token_probability(prompt[k], rows.at(k - 1), true));
    }
    event["promptLogprobs"] = std::move(list);
  }
  send(event);
  if (first) job.phases->mark("firstDeltaEmitted");
}

nlohmann::json Scheduler::delta(Job& job, const std::vector<std::int64_t>& ids, bool final) {
  TextDelta d = job.decoder->feed(ids, final);
  job.thinking_tokens = d.thinking_tokens;
  // Member by member: the JSON library's initializer lists copy every value twice, and this
  // runs for every token of every slot.
  nlohmann::json event(nlohmann::json::value_t::object);
  event["type"] = "delta";
  event["id"] = job.id;
  event["text"] = std::move(d.text);
  event["thinking"] = std::move(d.thinking);
  event["outputTokens"] = d.output_tokens;
  event["thinkingTokens"] = d.thinking_tokens;
  return event;
}

nlohmann::json Scheduler::token_probability(std::int64_t id, const nlohmann::json& row,
                                            bool prompt) const {
  const std::string text = model_.decode({id});
  auto bytes = [](const std::string& s) {
    nlohmann::json out = nlohmann::json::array();
    for (const unsigned char c : s) out.push_back(static_cast<unsigned>(c));
    return out;
  };
  if (prompt && row.is_null()) {
    return {{"id", id},
            {"token", text},
            {"logprob", nullptr},
            {"rank", nullptr},
            {"top_logprobs", nullptr}};
  }
  const nlohmann::json& candidates = row.at(prompt ? 2 : 1);
  const nlohmann::json& values = row.at(prompt ? 3 : 2);
  nlohmann::json top = nlohmann::json::array();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto candidate = candidates[i].get<std::int64_t>();
    if (candidate < 0) continue;
    const std::string candidate_text = model_.decode({candidate});
    nlohmann::json item = {{"token", candidate_text}, {"logprob", values[i]}};
    if (prompt) {
      item["id"] = candidate;
    } else {
      item["bytes"] = bytes(candidate_text);
    }
    top.push_back(std::move(item));
  }
  nlohmann::json out = {{"token", text}, {"logprob", row.at(0)}, {"top_logprobs", top}};
  if (prompt) {
    out["id"] = id;
    out["rank"] = row.at(1);
  } else {
    out["bytes"] = bytes(text);
  }
  return out;
}

void Scheduler::record_mtp(Job& job, const nlohmann::json& output) {
  if (!output.is_object() || !output.contains("mtp")) return;
  const nlohmann::json& m = output.at("mtp");
  if (!(job.mtp.is_object() && job.mtp.contains("draft_cycles") && m.is_object() &&
        m.contains("draft_cycles"))) {
    job.mtp = m;
    return;
  }
  static constexpr const char* kCounters[] = {
      "cycles",       "accepted_drafts", "verified_drafts", "verifier_accepted_drafts",
      "block_cycles", "gpu_cycles",      "drafted_tokens"};
  for (const char* name : kCounters) {
    if (!m.contains(name)) continue;
    job.mtp[name] =
        job.mtp.value(name, nlohmann::json(0)).get<std::int64_t>() + m.at(name).get<std::int64_t>();
  }
  nlohmann::json& table = job.mtp["draft_cycles"];
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      table[i][j] =
          table[i][j].get<std::int64_t>() + m.at("draft_cycles").at(i).at(j).get<std::int64_t>();
    }
  }
  const double cycles = job.mtp.at("cycles").get<double>();
  auto per_cycle = [&](const char* name) {
    return cycles == 0 ? 0.0 : job.mtp.value(name, nlohmann::json(0)).get<double>() / cycles;
  };
  job.mtp["verified_drafts_per_cycle"] = per_cycle("verified_drafts");
  job.mtp["accepted_drafts_per_cycle"] = per_cycle("verifier_accepted_drafts");
  job.mtp["tokens_per_cycle"] =
      cycles == 0 ? 0.0 : std::nearbyint((per_cycle("accepted_drafts") + 1.0) * 1000.0) / 1000.0;
}

nlohmann::json Scheduler::metrics(const Job& job, bool reduced) const {
  // Every generated id went through the decoder, so its count of ids seen is this one.
  nlohmann::json m = {{"inputTokens", job.prompt_tokens},
                      {"outputTokens", static_cast<std::uint64_t>(job.generated.size())},
                      {"thinkingTokens", job.decoder ? job.thinking_tokens : std::uint64_t{0}},
                      {"complete", true},
                      {"prepareMs", job.prepare_ms},
                      {"visionMs", job.vision_ms},
                      {"prefillMs", nullptr},
                      {"decodeMs", nullptr},
                      {"firstReadyMs", nullptr},
                      {"firstAcceptedMs", nullptr},
                      {"engineTotalMs", 0},
                      {"finalCommitMs", nullptr},
                      {"tokensPerSecond", nullptr},
                      {"serving", job.phases ? job.phases->summary() : nlohmann::json::object()}};
  if (reduced) return m;
  const auto opt = [](const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  m["cachedTokens"] = job.cached_tokens;
  m["prefillMs"] = opt(job.first_token_ms);
  m["decodeMs"] = job.first_token_ms ? nlohmann::json(*job.last_token_ms - *job.first_token_ms)
                                     : nlohmann::json();
  m["firstReadyMs"] = opt(job.first_token_ms);
  m["firstAcceptedMs"] = opt(job.first_accepted_ms);
  m["engineTotalMs"] = (clock() - job.started_at) * 1000.0;
  m["finalCommitMs"] = 0;
  m["queueMs"] = round1(job.admitted);
  if (job.first_token_ms) {
    const double decode_ms = *job.last_token_ms - *job.first_token_ms;
    if (decode_ms != 0 && job.generated.size() >= 2) {
      const std::uint64_t numerator = job.generated.size() * 1000 - 1000;
      m["tokensPerSecond"] = static_cast<double>(numerator) / decode_ms;
    }
  }
  if (paged_) {
    m["preemptions"] = job.preemptions;
    m["kvWaitMs"] = round1(job.admitted);
    m["suspendMs"] = round1(job.suspend_ms);
    m["resumeMs"] = round1(job.resume_ms);
  }
  if (!job.mtp.is_null()) m["mtp"] = job.mtp;
  if (job.prefix_wait_ms) m["prefixWaitMs"] = round1(*job.prefix_wait_ms);
  if (store_ && config_.turn_gap != 0) m["cache"] = cache_totals();
  if (job.settings_report.is_object()) m.update(job.settings_report);
  return m;
}

void Scheduler::finish(std::int32_t slot, bool cancelled, bool before_decode) {
  Job& job = *at(slot);
  if (cost_ && !cancelled && config_.decode_estimates && job.first_token_ms) {
    const double d = (clock() - job.started_at) - *job.first_token_ms / 1000.0;
    const auto r = job.phases->placements().at(0).at("remainingPromptTokens").get<std::uint64_t>();
    cost_->decoded(job.cached_tokens != 0, d);
    cost_->observed_decode(job.cached_tokens != 0, r, d);
  }
  PrefixCache* c = cache(slot);
  if (c != nullptr && job.placed && !job.draft && !job.suspended &&
      (!before_decode || job.prompt_tokens != 0)) {
    std::vector<std::int64_t> ids = job.admitted_prompt.key_ids();
    ids.insert(ids.end(), job.generated.begin(), job.generated.end());
    c->extend(ids, job.prompt_tokens);
  }
  nlohmann::json m = metrics(job, before_decode);
  if (before_decode) {
    m["inputTokens"] = 0;
    m["outputTokens"] = 0;
    m["thinkingTokens"] = 0;
  } else {
    nlohmann::json e = delta(job, {}, true);
    e["inputTokens"] = job.prompt_tokens;
    m["thinkingTokens"] = e["thinkingTokens"];
    send(e);
  }
  send(done_event(job, cancelled, std::move(m)));
  release(slot);
}

nlohmann::json Scheduler::done_event(const Job& job, bool cancelled, nlohmann::json m) const {
  std::string reason = "length";
  if (cancelled || job.cancelled) {
    reason = kCancelled;
  } else if (job.settings && !job.generated.empty() &&
             contains(job.settings->stop_token_ids, job.generated.back())) {
    reason = "stop";
  }
  nlohmann::json done = {{"type", "done"},
                         {"id", plain(job.request.at("id"))},
                         {"cancelled", cancelled},
                         {"stopReason", reason},
                         {"metrics", std::move(m)}};
  if (job.request.value("returnTokenIds", false)) done["tokenIds"] = job.generated;
  return done;
}

void Scheduler::fail(std::int32_t slot, const std::exception& e, bool request_error) {
  const auto* input_error = dynamic_cast<const RequestInputError*>(&e);
  const bool request = request_error || input_error != nullptr;
  if (dynamic_cast<const CacheFatal*>(&e) != nullptr) throw CacheFatal(e.what());
  if (!backend_.healthy()) {
    throw std::runtime_error(std::string("engine is unhealthy: ") + e.what());
  }
  Job& job = *at(slot);
  if (!clear_failed(slot) && !backend_.healthy()) {
    throw std::runtime_error(std::string("engine is unhealthy: ") + e.what());
  }
  if (job.decoder) {
    // A decoder that failed on a token may fail again on the flush: its held text is lost,
    // the error event still goes out.
    std::optional<nlohmann::json> last;
    try {
      last = delta(job, {}, true);
    } catch (const std::exception&) {
      last.reset();
    }
    if (last) {
      (*last)["inputTokens"] = job.prompt_tokens;
      send(*last);
    }
  }
  const std::string code =
      std::string(e.what()) == "context_too_large" ? "context_too_large" : "inference_failed";
  nlohmann::json m = metrics(job, true);
  m["complete"] = code == "context_too_large";
  nlohmann::json event = {{"type", "error"},
                          {"id", plain(job.request.at("id"))},
                          {"error", code},
                          {"metrics", std::move(m)}};
  if (const auto* large = dynamic_cast<const ContextTooLarge*>(&e)) {
    event["inputTokens"] = large->prompt_tokens;
    event["capacity"] = large->limit;
    event["maxTokens"] = large->max_tokens ? nlohmann::json(*large->max_tokens) : nlohmann::json();
  }
  if (request) {
    event["kind"] = "request";
    event["detail"] = error_text(e.what());
    if (input_error && !input_error->param.empty()) event["param"] = input_error->param;
  } else if (code == "inference_failed") {
    const nlohmann::json line = {{"event", "request_failed"},
                                 {"id", plain(job.request.at("id"))},
                                 {"error", error_text(e.what())}};
    const std::string text = dump_json(Json(line)) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size()) {
      // Standard error is the last resort for this line; the event below still goes out.
    }
  }
  send(event);
  release(slot);
}

bool Scheduler::clear_failed(std::int32_t slot) {
  bool cleared = true;
  if (PrefixCache* c = cache(slot)) {
    try {
      c->failed();
    } catch (const std::exception&) {
      // The slot was cleared and reset before the flush failed. Snapshots naming blocks that
      // still have this slot as owner lost their rows with it: they go, so that no later
      // restore copies reset rows.
      cleared = false;
      try {
        c->forget_rows();
      } catch (const std::exception&) {
        // The store keeps what it could not drop; the slot is reset below all the same.
      }
    }
  } else {
    try {
      slots_.cancel(slot);
    } catch (const std::exception&) {
      cleared = false;
    }
  }
  if (!cleared && !reset_slot(slot)) unusable_.insert(slot);
  return cleared;
}

bool Scheduler::reset_slot(std::int32_t slot) {
  try {
    slots_.cancel(slot);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void Scheduler::retry_unusable() {
  for (auto it = unusable_.begin(); it != unusable_.end();) {
    it = reset_slot(*it) ? unusable_.erase(it) : std::next(it);
  }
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
