// Combined prefill passes over several jobs (planned by `plan_many`, run by `advance_many`),
// the pipelined form that launches passes and decode steps and collects them later, and the
// decode-rate keepers' inputs from those passes.
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {
namespace {

bool filled(const nlohmann::json& value) {
  return !value.is_null() && !((value.is_object() || value.is_array()) && value.empty());
}

std::uint64_t step_tokens(const nlohmann::json& steps) {
  std::uint64_t tokens = 0;
  if (!steps.is_array()) return 0;
  for (const auto& entry : steps) {
    if (entry.is_object() && entry.contains("token_ids")) tokens += json_count(entry.at("token_ids"));
  }
  return tokens;
}

}  // namespace

std::int32_t Scheduler::decode_rows() const {
  const std::vector<std::int32_t> list = slots_.decoders();
  return static_cast<std::int32_t>(list.size()) * (1 + slots_.drafts(list));
}

void Scheduler::advance_finished() {
  // A job whose piece went asynchronous through the single-job fallback is never planned
  // again; it is completed here once the backend reports the work done.
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    const Job* job = at(slot);
    if (job && job->async && !job->suspended) advance(slot);
  }
}

Scheduler::PrefillPlan Scheduler::plan_many(bool mixed) {
  PrefillPlan plan;
  const std::int32_t batch = config_.batch;
  std::int32_t budget = batch;
  std::int64_t extra = 0;
  if (mixed) {
    if (!step_room()) return plan;
    budget = std::min(budget, slots_.mixed_capacity());
    const std::vector<std::int32_t> list = slots_.decoders();
    const std::int32_t drafts = slots_.drafts(list);
    budget = mixed_.rows(static_cast<std::int32_t>(list.size()) * (1 + drafts), budget);
    if (paged_) {
      extra = backend_.step_pages(drafts, backend_.graphs() ? slots_.decode_steps() : 1);
    }
  }
  const bool drafting = chat_prefilling();
  std::vector<std::int32_t> candidates;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    const Job* job = at(slot);
    if (!job || job->decoding || job->suspended || !idle(slot)) continue;
    if (job->draft && drafting) continue;
    candidates.push_back(slot);
  }
  const double now = clock();
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::int32_t a, std::int32_t b) {
    return prefill_rank(a, now) < prefill_rank(b, now);
  });
  std::vector<std::int64_t> planned_pages;  // the pages each planned piece adds to `extra`
  // Room found for a job may be taken from a younger job planned before it (suspended, or
  // failed if that went wrong): its piece leaves the plan, with the rows and pages it counted.
  const auto unplan_taken = [&] {
    for (std::size_t i = plan.slices.size(); i-- > 0;) {
      const Job* planned = at(plan.slices[i].slot);
      if (planned && !planned->suspended) continue;
      budget += static_cast<std::int32_t>(plan.slices[i].ids.size());
      extra -= planned_pages[i];
      plan.slices.erase(plan.slices.begin() + static_cast<std::ptrdiff_t>(i));
      plan.ends.erase(plan.ends.begin() + static_cast<std::ptrdiff_t>(i));
      planned_pages.erase(planned_pages.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  for (const std::int32_t slot : candidates) {
    if (budget < 1) break;
    try {
      Job* job = at(slot);
      if (!job) continue;
      if (job->cancelled) {
        if (job->draft) {
          end_draft(slot);
        } else {
          finish(slot, true, true);
        }
        continue;
      }
      if (!job->placed) {
        if (provided(*job)) advance(slot);
        job = at(slot);
        if (!job || !job->placed || job->decoding) continue;
      }
      if (job->draft && job->slices.empty()) {
        drafted(slot);
        continue;
      }
      if (job->not_before && !released(slot)) continue;
      const PreparedPrompt& prompt = job->prompt;
      const auto n = static_cast<std::uint64_t>(prompt.ids.size());
      const std::uint64_t start = job->slices.empty() ? job->start_at : job->slices.front().first;
      const std::uint64_t end = job->slices.empty() ? n : job->slices.front().second;
      if (end <= start) continue;
      const std::uint64_t take = std::min<std::uint64_t>(end - start, budget);
      const std::uint64_t stop = start + take;
      if (stop < end && take < static_cast<std::uint64_t>(std::min(batch, config_.minimum_split))) {
        continue;  // no piece is cut shorter than that
      }
      const bool roomy = room(slot, pages_for(stop), CacheHit{}, static_cast<std::int32_t>(extra));
      unplan_taken();
      if (!roomy) {
        if (any_decoding()) continue;  // decoding will free pages
        if (job->draft) {
          end_draft(slot);
          continue;
        }
        throw std::runtime_error("KV pages exhausted");
      }
      std::int64_t pages = 0;
      if (paged_) {
        const nlohmann::json doc = backend_.kv_pages();
        const std::int64_t held = doc.at("held").at(static_cast<std::size_t>(slot)).get<std::int64_t>();
        pages = std::max<std::int64_t>(0, pages_for(stop) - held);
        extra += pages;
      }
      PrefillSlice piece;
      piece.slot = slot;
      piece.count = static_cast<std::int32_t>(run_limit(*job));
      piece.ids.assign(prompt.ids.begin() + static_cast<std::ptrdiff_t>(start),
                       prompt.ids.begin() + static_cast<std::ptrdiff_t>(stop));
      piece.positions = axis_range(prompt.positions, prompt.ids.size(), start, stop);
      if (!job->draft && job->slices.empty() && stop == n) piece.settings = chosen(slot);
      if (job->generated.empty() && wants_prompt_logprobs(job->request)) {
        PromptTargets targets;
        targets.count = exact_integer<std::int32_t>(job->request.at("promptLogprobs"));
        for (std::uint64_t t = start + 1; t <= stop; ++t) {
          targets.ids.push_back(t < n ? prompt.ids[t] : -1);
        }
        piece.targets = std::move(targets);
      }
      if (job->mark && job->mark->at > start && job->mark->at < stop) {
        piece.mark = job->mark;
        if (cache_backend_ != nullptr) {
          cache_backend_->mark_state(slot, job->mark->at, job->mark->slot);
        }
      }
      budget -= static_cast<std::int32_t>(take);
      plan.slices.push_back(std::move(piece));
      plan.ends.push_back(stop);
      planned_pages.push_back(pages);
    } catch (const std::exception& e) {
      if (at(slot)) fail(slot, e, false);
    }
  }
  unplan_taken();  // placing a provided job may have taken room too
  return plan;
}

double Scheduler::begin_many(const PrefillPlan& plan) {
  for (const PrefillSlice& piece : plan.slices) {
    const Job& job = *at(piece.slot);
    if (piece.settings && job.start_at != 0) slots_.context(piece.slot, job.prompt.ids);
  }
  const double t0 = clock();
  for (const PrefillSlice& piece : plan.slices) at(piece.slot)->phases->prefill_call();
  return t0;
}

void Scheduler::fail_plan(const PrefillPlan& plan, bool mixed, const std::exception& e) {
  for (const PrefillSlice& piece : plan.slices) {
    if (at(piece.slot)) fail(piece.slot, e, false);
  }
  if (mixed) fail_decoders(e);
}

std::optional<nlohmann::json> Scheduler::advance_many() {
  advance_finished();
  const bool mixed = config_.mixed_prefill && any_decoding();
  const PrefillPlan plan = plan_many(mixed);
  if (plan.slices.empty()) return std::nullopt;
  const std::int32_t rows = mixed ? decode_rows() : 0;
  try {
    const double t0 = begin_many(plan);
    const nlohmann::json results = slots_.prefill_many(plan.slices, mixed);
    return done_many(plan, mixed, results, clock() - t0, rows);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).starts_with("prefill_many:") && backend_.healthy()) {
      // The combination is blamed, not the jobs: the first runs alone, the others wait.
      if (at(plan.slices.front().slot)) advance(plan.slices.front().slot);
      return std::nullopt;
    }
    fail_plan(plan, mixed, e);
    if (mixed) return nlohmann::json();
    return std::nullopt;
  }
}

std::optional<nlohmann::json> Scheduler::done_many(const PrefillPlan& plan, bool mixed,
                                                   const nlohmann::json& results, double seconds,
                                                   std::int32_t rows_decoded) {
  std::uint64_t rows = 0;
  for (const PrefillSlice& piece : plan.slices) rows += piece.ids.size();
  const nlohmann::json& pieces = mixed ? results.at("pieces") : results;
  const nlohmann::json steps = mixed ? results.at("steps") : nlohmann::json();
  const auto total = static_cast<std::int32_t>(rows) + rows_decoded;
  if (cost_) cost_->prefilled(static_cast<std::uint64_t>(total), seconds);
  if (!steps.is_array()) {
    mixed_.passed(static_cast<std::int32_t>(rows), seconds, std::nullopt);
  } else if (!steps.empty()) {
    mixed_.passed(total, seconds,
                  static_cast<double>(step_tokens(steps)) / static_cast<double>(steps.size()));
  }
  for (std::size_t i = 0; i < plan.slices.size(); ++i) {
    const PrefillSlice& slice = plan.slices[i];
    const std::int32_t slot = slice.slot;
    Job* job = at(slot);
    if (!job) continue;
    try {
      // The request's grammar failed on this piece; the pass went on without it.
      if (const std::exception_ptr failure = slots_.take_failure(slot)) {
        std::rethrow_exception(failure);
      }
      job->prefill_s += seconds;
      const nlohmann::json& piece = pieces.at(i);
      if (piece.is_object() && piece.contains("prompt_logprobs")) {
        for (const auto& row : piece.at("prompt_logprobs")) job->prompt_logprobs.push_back(row);
      }
      const std::uint64_t end = plan.ends.at(i);
      const auto settle_mark = [&] {
        if (slice.mark) {
          take_mark(slot);
        } else if (job->mark && job->mark->at <= end) {
          unmark(slot);
        }
      };
      if (slice.settings) {
        settle_mark();
        nlohmann::json result = piece;
        if (slice.targets) {
          result["prompt_logprobs"] = std::move(job->prompt_logprobs);
          job->prompt_logprobs = nullptr;
        }
        // Finishes the job when its first token already ended it.
        started_job(slot, std::move(result));
        continue;
      }
      if (job->slices.empty()) {
        job->start_at = end;
      } else if (job->slices.front().second == end) {
        job->slices.erase(job->slices.begin());
      } else {
        job->slices.front().first = end;  // cut by the pass budget
      }
      settle_mark();
      cached(slot, {});
    } catch (const std::exception& e) {
      if (at(slot)) fail(slot, e, false);
    }
  }
  if (mixed) return steps;
  return std::nullopt;
}

bool Scheduler::launch_many() {
  advance_finished();
  bool mixed = false;
  for (const auto& job : jobs_) mixed = mixed || (job && job->decoding && !job->cancel_collected);
  mixed = mixed && config_.mixed_prefill;
  const PrefillPlan plan = plan_many(mixed);
  if (plan.slices.empty()) return false;
  const std::int32_t rows = mixed ? decode_rows() : 0;
  try {
    const double t0 = begin_many(plan);
    const ExecutorSlots::Launched launched = slots_.launch(plan.slices, mixed);
    flights_.push_back(Flight{plan, mixed, launched.decodes, t0, rows});
    return true;
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).starts_with("prefill_many:") && backend_.healthy()) {
      drain();
      if (at(plan.slices.front().slot)) advance(plan.slices.front().slot);
      return false;
    }
    fail_plan(plan, mixed, e);
    return false;
  }
}

bool Scheduler::launch_step() {
  if (!step_room()) {
    if (flights_.empty()) fail_decoders(std::runtime_error("KV pages exhausted"));
    return false;
  }
  // Every decoder may have ended inside the passes in flight, its end not yet collected.
  if (slots_.decoders().empty()) return false;
  try {
    const double t0 = clock();
    slots_.launch({}, true);
    flights_.push_back(Flight{{}, true, true, t0, 0});
    return true;
  } catch (const std::exception& e) {
    fail_decoders(e);
    return false;
  }
}

nlohmann::json Scheduler::collect_many() {
  const Flight flight = flights_.front();
  nlohmann::json results;
  try {
    results = slots_.collect();
  } catch (const CollectFailure&) {
    throw;
  } catch (const std::exception& e) {
    flights_.pop_front();
    fail_plan(flight.plan, flight.mixed, e);
    return nlohmann::json::array();
  }
  flights_.pop_front();
  const double now = clock();
  const double start = std::max(flight.launched_at, collected_at_);
  collected_at_ = now;
  step_s_ = now - start;
  if (flight.plan.slices.empty()) {
    nlohmann::json steps = results.at("steps");
    if (cost_ && config_.decode_estimates && steps.is_array()) {
      cost_->stepped(now - start, step_tokens(steps), steps.size());
    }
    return steps;
  }
  return done_many(flight.plan, flight.mixed, results, now - start, flight.decode_rows)
      .value_or(nlohmann::json());
}

void Scheduler::drain() {
  while (!flights_.empty()) {
    const nlohmann::json steps = collect_many();
    if (filled(steps)) consume(steps);
  }
}

bool Scheduler::needs_serial() const {
  for (const auto& job : jobs_) {
    if (!job || job->suspended) continue;
    const Json& r = job->request;
    if (present(r, "logprobs") || present(r, "penalties") || present(r, "thinkingBudget")) {
      return true;
    }
    // Any grammar that is not null, an empty object included: the request's serving settings
    // carry it, and a slot with a grammar cannot take launched passes.
    if (present(r, "grammar")) return true;
    if (wants_prompt_logprobs(r) && job->generated.empty()) return true;
  }
  return false;
}

bool Scheduler::pipeline_tick() {
  const auto prefilling = [this] {
    return std::any_of(jobs_.begin(), jobs_.end(),
                       [](const auto& job) { return job && !job->decoding && !job->suspended; });
  };
  if (needs_serial()) {
    drain();
    if (prefilling()) {
      if (const auto steps = advance_many()) {
        if (filled(*steps)) consume(*steps);
        return busy();
      }
    }
    if (any_decoding()) {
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
  bool launched = false;
  if (prefilling() && !hold_launch_) launched = launch_many();
  hold_launch_ = false;
  const bool decoders = std::any_of(jobs_.begin(), jobs_.end(), [](const auto& job) {
    return job && job->decoding && !job->cancel_collected;
  });
  const auto room_left = [this] {
    return static_cast<std::int64_t>(flights_.size()) < backend_.flights();
  };
  if (decoders && !launched && room_left()) launched = launch_step();
  if (launched) {
    const Flight& newest = flights_.back();
    hold_launch_ = newest.mixed && any_decoding() && !newest.decoded;
  }
  if (!flights_.empty() && !(launched && room_left())) {
    const nlohmann::json steps = collect_many();
    if (filled(steps)) consume(steps);
  }
  if (!launched && !any_decoding() && flights_.empty()) pace_.last.reset();
  return busy();
}

}  // namespace vorn::engine
