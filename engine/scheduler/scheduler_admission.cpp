// Admission: the open slots, the costs the admission queue weighs, the choice of the next
// request and the job built for it, and the drafts that fill free slots ahead of a session.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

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
  job->id = nlohmann::json(job->request.at("id"));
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
  job->id = nlohmann::json(job->request.at("id"));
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
        {"id", nlohmann::json(request.request.at("id"))},
        {"cancelled", true},
        {"stopReason", "draft"},
        {"metrics", nlohmann::json::object()}});
}

bool Scheduler::chat_prefilling() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) {
    return job && !job->draft && !job->decoding && !job->suspended;
  });
}

}  // namespace vorn::engine
