// Execution: one prefill advance of one job, the decode step over all decoding slots and
// the tokens it gives, forced continuations and the serving settings a slot runs with.
#include <algorithm>
#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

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
      const bool stopped = !job->generated.empty() &&
                           std::count(stops.begin(), stops.end(), job->generated.back()) != 0;
      std::optional<std::vector<std::int64_t>> forced;
      if (!stopped && !job->forced && !job->cancelled && model_.continuation) {
        forced = model_.continuation(*job, job->admitted_prompt, job->generated, job->output_limit);
      }
      const bool done = entry.value("done", false);
      if (done && forced) {
        force(slot, *forced, entry);
      } else if (done && model_.run_cap && !job->cancelled && !stopped && !job->generated.empty() &&
                 std::count(model_.stop_ids.begin(), model_.stop_ids.end(),
                            job->generated.back()) == 0 &&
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
      job.settings_report = nlohmann::json(merged.second);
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
    start_prompt(slot);
    return;
  }
  const std::vector<std::uint64_t> marks = front_piece(slot, prompt_rows_scored);
  prefill_front(slot, marks, prompt_rows_scored);
}

void Scheduler::start_prompt(std::int32_t slot) {
  Job& job = *at(slot);
  const PreparedPrompt& prompt = job.prompt;
  const auto n = static_cast<std::uint64_t>(prompt.ids.size());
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
}

std::vector<std::uint64_t> Scheduler::front_piece(std::int32_t slot, bool scored) {
  Job& job = *at(slot);
  if (scored) {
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
  return marks;
}

void Scheduler::prefill_front(std::int32_t slot, const std::vector<std::uint64_t>& marks,
                              bool scored) {
  Job& job = *at(slot);
  const PreparedPrompt& prompt = job.prompt;
  const auto n = static_cast<std::uint64_t>(prompt.ids.size());
  const auto [start, stop] = job.slices.front();
  const double t0 = clock();
  if (scored) {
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

}  // namespace vorn::engine
