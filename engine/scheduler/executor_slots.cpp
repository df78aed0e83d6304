#include "engine/scheduler/executor_slots.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/scheduler/slicing.hpp"

namespace vorn::engine {
namespace {

constexpr double kIdleGapMs = 250.0;  // longer gaps are idle time, not a pass rhythm
constexpr double kOld = 0.8;          // weight of the old value in smoothed estimates
constexpr double kNew = 0.2;

// Greedy sampling for pieces and inputs that draw nothing of their own.
runtime::Sampling default_sampling() {
  return runtime::Sampling{};
}

// The multi-token-prediction counters a summary may hold, in report order.
constexpr const char* kMtpCounters[] = {"cycles",
                                        "accepted_drafts",
                                        "verified_drafts",
                                        "verifier_accepted_drafts",
                                        "verified_drafts_per_cycle",
                                        "accepted_drafts_per_cycle",
                                        "draft_cycles",
                                        "gpu_cycles",
                                        "block_cycles",
                                        "tokens_per_cycle",
                                        "drafter_cycles",
                                        "drafter_tokens",
                                        "drafter_seconds",
                                        "auto"};

void merge(nlohmann::json& into, const nlohmann::json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

StepInput piece_input(const PrefillSlice& piece) {
  StepInput input;
  input.slot = piece.slot;
  input.tokens = piece.ids;
  input.positions = piece.positions;
  input.sampling = piece.settings ? piece.settings->sampling : default_sampling();
  if (piece.targets) input.prompt_targets = piece.targets->ids;
  input.sample = piece.settings.has_value();
  return input;
}

StepInput decode_input(std::int32_t slot) {
  StepInput input;
  input.slot = slot;
  input.sampling = default_sampling();
  input.sample = true;
  return input;
}

}  // namespace

std::size_t json_count(const nlohmann::json& value) {
  if (value.is_null()) return 0;
  if (value.is_array() || value.is_object()) return value.size();
  return 1;
}

ExecutorSlots::ExecutorSlots(SlotBackend& backend, std::int32_t decode_steps, double time_budget_ms,
                             Grammars* grammars, Clock clock)
    : backend_(backend),
      grammars_(grammars),
      slots_(static_cast<std::size_t>(std::max(0, backend.slots()))),
      decode_steps_(decode_steps),
      time_budget_ms_(time_budget_ms),
      clock_(std::move(clock)) {
  if (decode_steps < 1 || time_budget_ms < 0) {
    throw std::invalid_argument("invalid decode step budget");
  }
}

double ExecutorSlots::now() const {
  if (clock_) return clock_();
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count()) / 1e9;
}

std::exception_ptr ExecutorSlots::take_failure(std::int32_t slot) {
  const auto it = failures_.find(slot);
  if (it == failures_.end()) return nullptr;
  std::exception_ptr out = it->second;
  failures_.erase(it);
  return out;
}

void ExecutorSlots::context(std::int32_t slot, std::vector<std::int64_t> ids) {
  at(slot).context = std::move(ids);
}

void ExecutorSlots::want(std::int32_t slot, const ServeSettings& settings,
                         const std::vector<std::int64_t>& ids) {
  Slot& s = at(slot);
  failures_.erase(slot);  // a new request starts without the last one's failure
  const SlotFeatures features = backend_.features();
  if (settings.penalties && !features.penalties) {
    throw RequestInputError(
        "presence, frequency and repetition penalties are not supported by this engine", "");
  }
  if (settings.penalties || s.penalized) {
    const Penalties p = settings.penalties.value_or(Penalties{});
    const float values[3] = {p.presence, p.frequency, p.repetition};
    std::vector<std::int64_t> history;
    if (settings.penalties) history = s.context ? *s.context : ids;
    backend_.set_penalties(slot, values, history);
    s.penalized = settings.penalties.has_value();
  }
  bool bias = false;
  if (features.logit_bias) {
    bias = !settings.bias_tokens.empty() || settings.min_tokens != 0;
  } else if (!settings.bias_tokens.empty() ||
             (settings.min_tokens != 0 && !settings.stop_token_ids.empty())) {
    throw RequestInputError("logit_bias and min_tokens are not supported by this engine",
                            settings.bias_tokens.empty() ? "min_tokens" : "logit_bias");
  }
  if (bias) {
    backend_.set_bias(
        slot, settings.bias_tokens, settings.bias_values, settings.min_tokens,
        settings.min_tokens != 0 ? settings.stop_token_ids : std::vector<std::int64_t>{});
    s.biased = true;
  } else if (s.biased) {
    backend_.set_bias(slot, {}, {}, 0, {});
    s.biased = false;
  }
  s.produced_count = settings.sampling.offset;
  grammar(slot, settings);
  if (settings.logprobs && !features.logprobs) {
    throw RequestInputError("logprobs are not supported by this engine", "logprobs");
  }
  if (features.logprobs && (settings.logprobs || s.logprobs)) {
    backend_.want_logprobs(slot, settings.logprobs.has_value());
  }
  s.logprobs = settings.logprobs;
  s.settings = settings;
}

std::optional<nlohmann::json> ExecutorSlots::begin(std::int32_t slot, const PrefillSlice& piece,
                                                   std::int64_t token) {
  Slot& s = at(slot);
  const ServeSettings settings = piece.settings.value_or(ServeSettings{});
  if (settings.drafter == 2 && !backend_.adaptive()) {
    throw std::invalid_argument("auto drafter requires an adaptive backend");
  }
  runtime::Decode decode;
  decode.token = token;
  std::int64_t last = -1;
  for (const std::int64_t p : piece.positions) last = std::max(last, p);
  decode.length = last + 1;
  decode.limit = piece.count;
  decode.stop_ids = settings.stop_token_ids;
  decode.context = s.context ? *s.context : piece.ids;
  decode.sampling = settings.sampling;
  decode.draft_threshold = settings.draft_threshold;
  decode.drafter = settings.drafter;
  backend_.begin(slot, decode);
  s.context.reset();
  s.drafts_wanted = settings.mtp;
  s.sampled = settings.sampling.temperature > 0.0F;
  s.draft_steps = 0;
  s.drafted_tokens = 0;
  if (backend_.decoding(slot)) return std::nullopt;
  // The first token already ended the request (a stop id, or an output limit of 1): nothing
  // would ever step this slot, so it ends here as a done entry of a step would.
  drop(slot);
  nlohmann::json summary = backend_.finish(slot);
  if (summary.is_object() && summary.contains("cycles")) set_mtp(slot, summary);
  return summary;
}

nlohmann::json ExecutorSlots::start(std::int32_t slot, const std::vector<std::int64_t>& ids,
                                    const std::vector<std::int64_t>& positions, std::int32_t limit,
                                    const ServeSettings& settings) {
  if (ids.empty() || positions.empty() || limit < 1 || positions.size() % ids.size() != 0) {
    throw std::invalid_argument(
        "start requires matching prompt positions and positive output count");
  }
  const double started_at = now();
  last_end_ = 0.0;
  want(slot, settings, ids);
  const auto piece_size = static_cast<std::size_t>(std::max(1, backend_.max_rows()));
  PrefillSlice whole;
  whole.slot = slot;
  whole.count = limit;
  whole.ids = ids;
  whole.positions = positions;
  whole.settings = settings;

  // A grammar's mask must shape the first token, and the asynchronous prefill samples it without
  // one: such a start runs in steps.
  if (!settings.prompt_logprobs && settings.grammar.is_null() && backend_.overlap()) {
    StepInput input;
    input.slot = slot;
    input.tokens = ids;
    input.positions = positions;
    input.sampling = settings.sampling;
    input.sample = true;
    if (backend_.prefill_async(input)) {
      pending_[slot] = whole;
      prefilling_.insert(slot);
      return {{"slot", slot}, {"token_ids", nlohmann::json::array()}, {"pending", true}};
    }
  }

  Slot& s = at(slot);
  if (settings.prompt_logprobs) {
    if (!backend_.features().prompt_logprobs) {
      throw RequestInputError("prompt logprobs are not supported by this engine", "prompt_logprobs");
    }
    s.prompt_logprobs = settings.prompt_logprobs;
  }
  StepOutput last;
  for (std::size_t begin = 0; begin < ids.size(); begin += piece_size) {
    const std::size_t end = std::min(ids.size(), begin + piece_size);
    const bool final = end == ids.size();
    StepInput input;
    input.slot = slot;
    input.tokens.assign(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                        ids.begin() + static_cast<std::ptrdiff_t>(end));
    input.positions = axis_range(positions, ids.size(), begin, end);
    input.sampling = final ? settings.sampling : default_sampling();
    input.sample = final;
    if (settings.prompt_logprobs) {
      for (std::size_t i = begin; i < end; ++i) {
        input.prompt_targets.push_back(i + 1 < ids.size() ? ids[i + 1] : -1);
      }
    }
    // One slot alone: its grammar's failure is the call's.
    if (final && !mask(slot)) std::rethrow_exception(take_failure(slot));
    last = backend_.step({input}, 0, 1);
    if (settings.prompt_logprobs && !last.prompt_logprobs.empty()) {
      for (auto& row : probabilities(slot, last.prompt_logprobs.front(), true)) {
        s.prompt_log.push_back(std::move(row));
      }
    }
  }
  const std::int64_t token = last.tokens.at(0);
  follow(slot, {token});
  const auto summary = begin(slot, whole, token);
  nlohmann::json result = {
      {"slot", slot}, {"token_ids", {token}}, {"prefill_ms", (now() - started_at) * 1000.0}};
  if (settings.logprobs) {
    result["logprobs"] = probabilities(slot, last.logprobs.at(0), false);
  }
  if (settings.prompt_logprobs) {
    result["prompt_logprobs"] = std::move(s.prompt_log);
    s.prompt_log = nlohmann::json::array();
  }
  if (summary) {
    merge(result, *summary);
    result["done"] = true;
  }
  return result;
}

bool ExecutorSlots::prefill(std::int32_t slot, const std::vector<std::int64_t>& ids,
                            const std::vector<std::int64_t>& positions) {
  at(slot);
  if (!ids.empty() && (positions.empty() || positions.size() % ids.size() != 0)) {
    throw std::invalid_argument("prefill requires matching prompt positions");
  }
  last_end_ = 0.0;
  if (backend_.overlap()) {
    StepInput input;
    input.slot = slot;
    input.tokens = ids;
    input.positions = positions;
    input.sampling = default_sampling();
    input.sample = true;
    if (backend_.prefill_async(input)) {
      prefilling_.insert(slot);
      return true;
    }
  }
  const auto piece_size = static_cast<std::size_t>(std::max(1, backend_.max_rows()));
  for (std::size_t begin = 0; begin < ids.size(); begin += piece_size) {
    const std::size_t end = std::min(ids.size(), begin + piece_size);
    StepInput input;
    input.slot = slot;
    input.tokens.assign(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                        ids.begin() + static_cast<std::ptrdiff_t>(end));
    input.positions = axis_range(positions, ids.size(), begin, end);
    input.sampling = default_sampling();
    backend_.step({input}, 0, 1);
  }
  return false;
}

nlohmann::json ExecutorSlots::started(std::int32_t slot) {
  auto node = pending_.extract(slot);
  if (node.empty()) throw std::out_of_range("started: no pending start for the slot");
  prefilling_.erase(slot);
  const PrefillSlice piece = std::move(node.mapped());
  const std::int64_t token = backend_.prompt_token(slot);
  follow(slot, {token});
  const auto summary = begin(slot, piece, token);
  nlohmann::json result = {{"slot", slot}, {"token_ids", {token}}};
  if (summary) {
    merge(result, *summary);
    result["done"] = true;
  }
  return result;
}

void ExecutorSlots::drop(std::int32_t slot) {
  Slot& s = at(slot);
  clear_grammar(slot);
  if (s.penalized) {
    const float values[3] = {0.0F, 0.0F, 1.0F};
    backend_.set_penalties(slot, values, {});
  }
  if (s.biased) backend_.set_bias(slot, {}, {}, 0, {});
  if (s.logprobs) backend_.want_logprobs(slot, false);
  s.settings.reset();
  s.logprobs.reset();
  s.prompt_logprobs.reset();
  s.biased = false;
  s.penalized = false;
  s.produced_count = 0;
  s.prompt_log = nlohmann::json::array();
}

void ExecutorSlots::record_ending(std::int32_t slot, Ending ending) {
  const auto it = endings_.find(slot);
  if (it == endings_.end()) {
    endings_[slot] = ending;
  } else if (ending == Ending::Reset) {
    it->second = Ending::Reset;  // a finish never replaces a recorded reset
  }
}

void ExecutorSlots::leave_prefill(std::int32_t slot) {
  prefilling_.erase(slot);
  pending_.erase(slot);
  at(slot).context.reset();
}

void ExecutorSlots::reset(std::int32_t slot) {
  failures_.erase(slot);  // the slot's request is over; no later one inherits its failure
  if (at(slot).in_flight != 0) {
    record_ending(slot, Ending::Reset);
  } else {
    backend_.reset(slot);
  }
  leave_prefill(slot);
}

nlohmann::json ExecutorSlots::cancel(std::int32_t slot) {
  nlohmann::json result = {{"slot", slot}, {"cancelled", true}};
  failures_.erase(slot);  // the slot's request is over; no later one inherits its failure
  if (at(slot).in_flight != 0) {
    record_ending(slot, Ending::Reset);
  } else {
    drop(slot);
    if (backend_.decoding(slot)) {
      nlohmann::json summary = backend_.finish(slot);
      if (summary.is_object() && summary.contains("draft_cycles")) {
        set_mtp(slot, summary);
        result["mtp"] = std::move(summary["mtp"]);
      }
    }
    backend_.reset(slot);
  }
  leave_prefill(slot);
  return result;
}

nlohmann::json ExecutorSlots::suspend(std::int32_t slot) {
  drop(slot);
  nlohmann::json summary = backend_.finish(slot);
  if (summary.is_object() && summary.contains("draft_cycles")) set_mtp(slot, summary);
  summary["suspended"] = true;
  return summary;
}

void ExecutorSlots::settle() {
  // Every ending due is carried out even when a backend call of one fails: a slot whose
  // finish threw is still reset, since the job placed on it counts on an idle slot. The
  // first failure is rethrown once all are done.
  std::exception_ptr failure;
  const auto keep = [&failure] {
    if (!failure) failure = std::current_exception();
  };
  for (auto it = endings_.begin(); it != endings_.end();) {
    const std::int32_t slot = it->first;
    if (at(slot).in_flight > 0 || prefilling(slot)) {
      ++it;
      continue;
    }
    const Ending ending = it->second;
    it = endings_.erase(it);
    try {
      drop(slot);
      if (backend_.decoding(slot)) backend_.finish(slot);
    } catch (const std::exception&) {
      keep();
    }
    if (ending != Ending::Reset) continue;
    try {
      backend_.reset(slot);
    } catch (const std::exception&) {
      keep();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<std::int32_t> ExecutorSlots::decoders() const {
  std::vector<std::int32_t> out;
  for (std::int32_t slot = 0; slot < backend_.slots(); ++slot) {
    if (backend_.decoding(slot) && endings_.count(slot) == 0) out.push_back(slot);
  }
  return out;
}

std::int32_t ExecutorSlots::drafts(const std::vector<std::int32_t>& list) const {
  if (list.empty() || !backend_.mtp()) return 0;
  std::int32_t wanted = 15;
  bool sampled = false;
  for (const std::int32_t slot : list) {
    wanted = std::min(wanted, this->slot(slot).drafts_wanted);
    sampled = sampled || this->slot(slot).sampled;
  }
  const std::int32_t offer = backend_.drafts_for(static_cast<std::int32_t>(list.size()), sampled,
                                                 backend_.block_drafting(list));
  return std::max(0, std::min(offer, wanted));
}

void ExecutorSlots::offered(const std::vector<std::int32_t>& list, std::int32_t count) {
  if (count <= 0) return;
  for (const std::int32_t slot : list) {
    at(slot).draft_steps += 1;
    at(slot).drafted_tokens += static_cast<std::uint64_t>(count);
  }
}

std::int32_t ExecutorSlots::tokens(const std::vector<std::int32_t>& list) const {
  const std::int32_t base = backend_.graphs() ? decode_steps_ : 1;
  for (const std::int32_t index : list) {
    const Slot& s = slot(index);
    if (s.biased || s.logprobs || s.penalized || s.matcher) return 1;
  }
  if (time_budget_ms_ > 0 && base >= 2 && list.size() < slots_.size()) {
    if (!pass_ms_) return 1;
    const double target = std::max(time_budget_ms_, 16.0 * gap_ms_.value_or(0.0));
    const double count = std::nearbyint(target / *pass_ms_);
    if (count < 1) return 1;
    return static_cast<std::int32_t>(std::min<double>(base, count));
  }
  return base;
}

void ExecutorSlots::timed(const nlohmann::json& entries, double seconds) {
  if (!(time_budget_ms_ > 0)) return;
  std::size_t rows = 0;
  for (const auto& entry : entries) {
    rows = std::max(
        rows, json_count(entry.contains("token_ids") ? entry.at("token_ids") : nlohmann::json()));
  }
  if (rows == 0) return;
  const double per_row = seconds * 1000.0 / static_cast<double>(rows);
  pass_ms_ = pass_ms_ ? kOld * *pass_ms_ + kNew * per_row : per_row;
}

nlohmann::json ExecutorSlots::step(bool prefill_waiting) {
  if (!flights_.empty()) throw std::runtime_error("step: the launched passes were not collected");
  std::vector<std::int32_t> list = decoders();
  if (list.empty()) return nlohmann::json::array();
  nlohmann::json failed = masked(list);
  if (list.empty()) return failed;
  std::vector<StepInput> inputs;
  for (const std::int32_t slot : list) inputs.push_back(decode_input(slot));
  if (list.size() == 1) inputs.front().prefill_waiting = prefill_waiting;
  const double t0 = now();
  if (last_end_ > 0 && (t0 - last_end_) * 1000.0 < kIdleGapMs) {
    const double gap = (t0 - last_end_) * 1000.0;
    gap_ms_ = gap_ms_ ? kOld * *gap_ms_ + kNew * gap : gap;
  }
  const std::int32_t draft_count = drafts(list);
  offered(list, draft_count);
  const std::int32_t chain = tokens(list);
  const StepOutput output = backend_.step(inputs, draft_count, chain);
  nlohmann::json result = entries(list, output, 0, false);
  for (auto& entry : failed) result.push_back(std::move(entry));
  const double t1 = now();
  last_end_ = t1;
  timed(result, t1 - t0);
  return result;
}

// ---- combined and launched passes ----

std::set<std::int32_t> ExecutorSlots::pieces(const std::vector<PrefillSlice>& batch) {
  std::set<std::int32_t> seen;
  std::int64_t rows = 0;
  for (const PrefillSlice& piece : batch) {
    Slot& s = at(piece.slot);
    if (!seen.insert(piece.slot).second) {
      throw std::invalid_argument("prefill_many: one piece per slot");
    }
    if (piece.ids.empty() || piece.positions.empty() ||
        piece.positions.size() % piece.ids.size() != 0) {
      throw std::invalid_argument("prefill_many: matching ids and positions required");
    }
    if (piece.targets) {
      if (!backend_.features().prompt_logprobs) {
        throw RequestInputError("prompt logprobs are not supported by this engine", "prompt_logprobs");
      }
      s.prompt_logprobs = piece.targets->count;
    }
    rows += static_cast<std::int64_t>(piece.ids.size());
  }
  if (rows > backend_.max_rows()) {
    throw std::invalid_argument("prefill_many: more than " + std::to_string(backend_.max_rows()) +
                                " rows");
  }
  std::set<std::int32_t> refused;
  for (const PrefillSlice& piece : batch) {
    if (!piece.settings) continue;
    try {
      want(piece.slot, *piece.settings, piece.ids);
    } catch (const GrammarError&) {
      // The request's grammar does not compile, or fails on the output it resumes.
      failures_[piece.slot] = std::current_exception();
      refused.insert(piece.slot);
      continue;
    }
    if (!mask(piece.slot)) refused.insert(piece.slot);
  }
  return refused;
}

std::int32_t ExecutorSlots::mixed_capacity() const {
  const std::vector<std::int32_t> list = decoders();
  const std::int32_t rows = static_cast<std::int32_t>(list.size()) * (1 + drafts(list));
  const std::int32_t room = std::max(backend_.max_rows(), backend_.chunk()) - rows;
  return std::max(0, std::min(room, backend_.max_rows()));
}

nlohmann::json ExecutorSlots::kv_report() const {
  return backend_.kv_pages();
}

std::int32_t ExecutorSlots::piece_pages(const std::vector<PrefillSlice>& batch) const {
  std::int32_t pages = 0;
  for (const PrefillSlice& piece : batch) {
    pages += backend_.write_pages(
        piece.slot, backend_.length(piece.slot) + static_cast<std::int64_t>(piece.ids.size()));
  }
  return pages;
}

bool ExecutorSlots::stays_mixed(const std::vector<PrefillSlice>& batch,
                                const nlohmann::json& report, std::int32_t drafts) const {
  for (const PrefillSlice& piece : batch) {
    if (piece.ids.size() == 1) return false;
  }
  if (report.value("paged", false)) {
    const std::int64_t need = piece_pages(batch) + backend_.step_pages(drafts, 1);
    if (need > report.value("free", std::int64_t{0})) return false;
  }
  return true;
}

void ExecutorSlots::check_mixed_fit(const std::vector<PrefillSlice>& batch, std::size_t decoders,
                                    std::int32_t drafts) const {
  const std::int64_t size = std::max(backend_.max_rows(), backend_.chunk());
  const std::int64_t decode_rows = static_cast<std::int64_t>(decoders) * (1 + drafts);
  std::int64_t rows = 0;
  for (const PrefillSlice& piece : batch) rows += static_cast<std::int64_t>(piece.ids.size());
  if (rows > 0 && (decode_rows > size || rows > size - decode_rows)) {
    throw std::invalid_argument("mixed: the slices exceed the pass");
  }
}

void ExecutorSlots::check_prefill_pages(const std::vector<PrefillSlice>& batch,
                                        const nlohmann::json& report) const {
  if (!report.value("paged", false)) return;
  if (piece_pages(batch) > report.value("free", std::int64_t{0})) {
    throw std::invalid_argument("prefill_many: KV pages exhausted");
  }
}

std::vector<StepInput> ExecutorSlots::pass_inputs(const std::vector<std::int32_t>& decoders,
                                                  const std::vector<PrefillSlice>& batch) {
  std::vector<StepInput> inputs;
  for (const std::int32_t slot : decoders) inputs.push_back(decode_input(slot));
  for (const PrefillSlice& piece : batch) inputs.push_back(piece_input(piece));
  return inputs;
}

nlohmann::json ExecutorSlots::prefill_many(const std::vector<PrefillSlice>& batch, bool mixed) {
  const std::set<std::int32_t> refused = pieces(batch);
  std::vector<std::int32_t> list = mixed ? decoders() : std::vector<std::int32_t>{};
  const nlohmann::json report = kv_report();
  std::int32_t draft_count = drafts(list);
  if (!list.empty() && !stays_mixed(batch, report, draft_count)) {
    list.clear();
    draft_count = 0;
  }
  if (!list.empty()) {
    check_mixed_fit(batch, list.size(), draft_count);
  } else {
    check_prefill_pages(batch, report);
  }
  // Slots whose grammar failed to mask stay out of the pass; each gets a failed entry.
  const bool decoded = !list.empty();
  nlohmann::json failed = masked(list);
  if (list.empty()) draft_count = 0;
  std::vector<PrefillSlice> run;
  for (const PrefillSlice& piece : batch) {
    if (refused.count(piece.slot) == 0) run.push_back(piece);
  }
  StepOutput output;
  if (!list.empty() || !run.empty()) {
    const std::vector<StepInput> inputs = pass_inputs(list, run);
    offered(list, draft_count);
    output = backend_.step(inputs, draft_count, 1);
  }
  nlohmann::json steps = list.empty() ? nlohmann::json() : entries(list, output, 0, false);
  if (decoded) {
    if (steps.is_null()) steps = nlohmann::json::array();
    for (auto& entry : failed) steps.push_back(std::move(entry));
  }
  const nlohmann::json ran = started(run, output, list.size());
  // Results in the batch's order, a refused piece's failure in its place.
  nlohmann::json results = nlohmann::json::array();
  std::size_t next = 0;
  for (const PrefillSlice& piece : batch) {
    if (refused.count(piece.slot) != 0) {
      results.push_back(failed_entry(piece.slot));
    } else {
      results.push_back(ran.at(next++));
    }
  }
  if (!mixed) return results;
  return {{"pieces", std::move(results)}, {"steps", std::move(steps)}};
}

nlohmann::json ExecutorSlots::started(const std::vector<PrefillSlice>& batch,
                                      const StepOutput& output, std::size_t offset) {
  nlohmann::json results = nlohmann::json::array();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PrefillSlice& piece = batch[i];
    Slot& s = at(piece.slot);
    nlohmann::json result = {{"slot", piece.slot}};
    if (piece.targets && !output.prompt_logprobs.empty()) {
      for (auto& row : probabilities(piece.slot, output.prompt_logprobs.at(offset + i), true)) {
        s.prompt_log.push_back(std::move(row));
      }
    }
    if (piece.settings) {
      const std::int64_t token = output.tokens.at(offset + i);
      try {
        follow(piece.slot, {token});
      } catch (const std::exception& e) {
        // The first token left the grammar: this piece's request fails, the pass goes on.
        keep_failure(piece.slot, e, result);
        results.push_back(std::move(result));
        continue;
      }
      const auto summary = begin(piece.slot, piece, token);
      result["token_ids"] = {token};
      result["prefill_ms"] = 0.0;
      if (piece.settings->logprobs) {
        result["logprobs"] = probabilities(piece.slot, output.logprobs.at(offset + i), false);
      }
      if (summary) {
        merge(result, *summary);
        result["done"] = true;
      }
    }
    if (piece.targets) {
      result["prompt_logprobs"] = std::move(s.prompt_log);
      s.prompt_log = nlohmann::json::array();
    }
    results.push_back(std::move(result));
  }
  return results;
}

ExecutorSlots::Launched ExecutorSlots::launch(const std::vector<PrefillSlice>& batch, bool decode) {
  if (static_cast<std::int64_t>(flights_.size()) >= backend_.flights()) {
    throw std::runtime_error("launch: the launched passes were not collected");
  }
  const char* serial =
      "launch: a slot with a grammar steps serially (its mask needs the pass before)";
  for (const PrefillSlice& piece : batch) {
    if (piece.targets) {
      throw std::invalid_argument("launch: prompt logprobs run through prefill_many() / mixed()");
    }
  }
  for (const PrefillSlice& piece : batch) {
    if (at(piece.slot).matcher || (piece.settings && !piece.settings->grammar.is_null())) {
      throw std::runtime_error(serial);
    }
  }
  std::vector<std::int32_t> list;
  std::set<std::int32_t> refused;
  if (decode) {
    for (const std::int32_t slot : decoders()) {
      if (at(slot).matcher) throw std::runtime_error(serial);
    }
    refused = pieces(batch);
    list = decoders();
  } else {
    refused = pieces(batch);
  }
  // Launched pieces have no grammar to fail; any other refusal fails the launch as a whole.
  if (!refused.empty()) std::rethrow_exception(take_failure(*refused.begin()));
  const nlohmann::json report = kv_report();
  std::int32_t draft_count = drafts(list);
  std::int32_t chain = 1;
  if (batch.empty()) {
    if (list.empty()) throw std::runtime_error("launch: no slot decodes");
    chain = tokens(list);
    if (report.value("paged", false) &&
        report.value("free", std::int64_t{0}) < backend_.step_pages(draft_count, chain)) {
      throw std::runtime_error("KV pages exhausted");
    }
  } else {
    if (!list.empty() && !stays_mixed(batch, report, draft_count)) {
      list.clear();
      draft_count = 0;
    }
    if (!list.empty()) {
      check_mixed_fit(batch, list.size(), draft_count);
    } else {
      check_prefill_pages(batch, report);
    }
  }
  const std::vector<StepInput> inputs = pass_inputs(list, batch);
  backend_.launch(inputs, draft_count, chain);
  offered(list, draft_count);
  const double t = now();
  if (batch.empty() && last_end_ > 0 && (t - last_end_) * 1000.0 < kIdleGapMs) {
    const double gap = (t - last_end_) * 1000.0;
    gap_ms_ = gap_ms_ ? kOld * *gap_ms_ + kNew * gap : gap;
  }
  last_end_ = 0.0;
  Flight flight;
  flight.slices = batch;
  flight.decoders = list;
  flight.slots = list;
  for (const PrefillSlice& piece : batch) flight.slots.push_back(piece.slot);
  flight.decode = decode;
  flight.launched = t;
  for (const std::int32_t slot : flight.slots) at(slot).in_flight += 1;
  Launched out{flight.slots, !list.empty()};
  flights_.push_back(std::move(flight));
  return out;
}

nlohmann::json ExecutorSlots::collect() {
  if (flights_.empty()) throw std::runtime_error("collect: no pass was launched");
  StepOutput output;
  try {
    output = backend_.collect();
  } catch (const std::exception& e) {
    throw CollectFailure(std::string("backend collect failed with unknown completion: ") +
                         e.what());
  }
  const Flight flight = std::move(flights_.front());
  flights_.pop_front();
  const double t = now();
  for (const std::int32_t slot : flight.slots) at(slot).in_flight -= 1;
  nlohmann::json results = started(flight.slices, output, flight.decoders.size());
  nlohmann::json steps;
  if (!flight.decoders.empty()) {
    steps = entries(flight.decoders, output, 0, true);
    if (flight.slices.empty() && !steps.is_null()) {
      timed(steps, t - std::max(flight.launched, last_collect_));
    }
  }
  last_collect_ = t;
  last_end_ = flight.slices.empty() ? t : 0.0;
  settle();
  if (!flight.decode) return results;
  return {{"pieces", std::move(results)}, {"steps", std::move(steps)}};
}

// ---- step outputs ----

nlohmann::json ExecutorSlots::entries(const std::vector<std::int32_t>& list,
                                      const StepOutput& output, std::uint64_t offset, bool defer) {
  nlohmann::json result = nlohmann::json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::int32_t slot = list[i];
    const std::size_t index = offset + i;
    const std::vector<std::int64_t>& emitted = output.emitted.at(index);
    const bool done = output.done.at(index) != 0;
    nlohmann::json entry(nlohmann::json::value_t::object);
    entry["slot"] = slot;
    entry["token_ids"] = emitted;
    entry["done"] = done;
    // One slot's failure is that slot's alone: the others' entries are still made.
    try {
      if (at(slot).logprobs) {
        entry["logprobs"] = probabilities(slot, output.logprobs.at(index), false);
      }
      if (done && defer) {
        record_ending(slot, Ending::Finish);
        merge(entry, backend_.stats(slot));
      } else if (done) {
        drop(slot);
        merge(entry, backend_.finish(slot));
      }
      if (done && entry.contains("cycles")) set_mtp(slot, entry);
      if (!done) {
        follow(slot, emitted);
        produced(slot, static_cast<std::int32_t>(emitted.size()));
      }
    } catch (const std::exception& e) {
      keep_failure(slot, e, entry);
    }
    result.push_back(std::move(entry));
  }
  return result;
}

nlohmann::json ExecutorSlots::probabilities(std::int32_t slot,
                                            const std::vector<TokenProbability>& records,
                                            bool prompt) const {
  const Slot& s = this->slot(slot);
  const std::size_t wanted =
      static_cast<std::size_t>(std::max(0, (prompt ? s.prompt_logprobs : s.logprobs).value_or(0)));
  nlohmann::json rows = nlohmann::json::array();
  for (const TokenProbability& record : records) {
    const std::size_t n = std::min(wanted, record.ids.size());
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json values = nlohmann::json::array();
    for (std::size_t k = 0; k < n; ++k) {
      ids.push_back(record.ids[k]);
      values.push_back(static_cast<double>(record.logprobs.at(k)));
    }
    if (prompt) {
      rows.push_back({static_cast<double>(record.logprob),
                      record.rank == 0 ? nlohmann::json() : nlohmann::json(record.rank), ids,
                      values});
    } else {
      rows.push_back({static_cast<double>(record.logprob), ids, values});
    }
  }
  return rows;
}

void ExecutorSlots::produced(std::int32_t slot, std::int32_t count) {
  Slot& s = at(slot);
  s.produced_count += count;
  if (s.biased && s.settings && s.settings->bias_tokens.empty() &&
      s.produced_count > s.settings->min_tokens) {
    backend_.set_bias(slot, {}, {}, 0, {});
    s.biased = false;
    s.produced_count = 0;
  }
}

void ExecutorSlots::set_mtp(std::int32_t slot, nlohmann::json& summary) const {
  const Slot& s = this->slot(slot);
  nlohmann::json mtp = nlohmann::json::object();
  for (const char* name : kMtpCounters) {
    if (summary.contains(name)) mtp[name] = summary.at(name);
  }
  if (s.draft_steps != 0 && summary.contains("cycles") && summary.at("cycles").is_number()) {
    const double drafted = summary.at("cycles").get<double>() *
                           static_cast<double>(s.drafted_tokens) /
                           static_cast<double>(s.draft_steps);
    mtp["drafted_tokens"] = static_cast<std::int64_t>(std::round(drafted));
  }
  summary["mtp"] = std::move(mtp);
}

// ---- grammar hooks ----

void ExecutorSlots::grammar(std::int32_t slot, const ServeSettings& settings) {
  Slot& s = at(slot);
  if (!settings.grammar.is_null()) {
    if (!backend_.features().structured_output || grammars_ == nullptr) {
      throw RequestInputError("structured output is not supported by this engine",
                              "response_format");
    }
    std::unique_ptr<Matcher> matcher = grammars_->matcher(settings.grammar);
    for (const std::int64_t token : settings.output) matcher->accept(token);
    s.matcher = std::move(matcher);
    return;
  }
  if (s.matcher) clear_grammar(slot);
}

void ExecutorSlots::clear_grammar(std::int32_t slot) {
  Slot& s = at(slot);
  if (!s.matcher) return;
  s.matcher.reset();
  backend_.set_mask(slot, {});
  backend_.set_cut(slot, -1);
}

bool ExecutorSlots::mask(std::int32_t slot) {
  Slot& s = at(slot);
  if (!s.matcher) return true;
  std::span<const std::uint32_t> words;
  try {
    words = s.matcher->mask();
  } catch (const std::exception&) {
    // The request's own grammar failed (a cap, no token left): its failure alone. The
    // backend calls below stay outside, so a backend failure still fails the pass.
    failures_[slot] = std::current_exception();
    return false;
  }
  backend_.set_mask(slot, words);
  std::int64_t cut = -1;
  if (!s.matcher->active()) {
    if (const auto end = s.matcher->think_end()) cut = *end;
  }
  backend_.set_cut(slot, cut);
  return true;
}

nlohmann::json ExecutorSlots::masked(std::vector<std::int32_t>& list) {
  nlohmann::json failed = nlohmann::json::array();
  std::vector<std::int32_t> kept;
  for (const std::int32_t slot : list) {
    if (mask(slot)) {
      kept.push_back(slot);
    } else {
      failed.push_back(failed_entry(slot));
    }
  }
  list = std::move(kept);
  return failed;
}

void ExecutorSlots::keep_failure(std::int32_t slot, const std::exception& e, nlohmann::json& entry) {
  failures_[slot] = std::current_exception();
  entry["failed"] = true;
  entry["error"] = e.what();
}

nlohmann::json ExecutorSlots::failed_entry(std::int32_t slot) const {
  std::string error;
  try {
    std::rethrow_exception(failures_.at(slot));
  } catch (const std::exception& e) {
    error = e.what();
  }
  return {{"slot", slot},
          {"token_ids", nlohmann::json::array()},
          {"done", false},
          {"failed", true},
          {"error", std::move(error)}};
}

void ExecutorSlots::follow(std::int32_t slot, const std::vector<std::int64_t>& tokens) {
  Slot& s = at(slot);
  if (!s.matcher) return;
  for (const std::int64_t token : tokens) {
    if (!s.matcher->accept(token)) {
      throw std::runtime_error("slot " + std::to_string(slot) + ": token " + std::to_string(token) +
                               " outside its grammar");
    }
  }
}

}  // namespace vorn::engine
