// Events: token deltas and their log-probabilities, metrics, the final "done" and the
// "error" of a failed job with the guarded clean-up of its slot.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "engine/scheduler/scheduler.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::engine {

namespace {

constexpr std::size_t kErrorTextBytes = 2000;

// At most kErrorTextBytes bytes, cut at a character boundary; invalid bytes are replaced so
// that the strict JSON writer takes the text.
std::string error_text(const char* what) {
  const std::string whole = vorn::text::utf8::repair(what);
  return std::string(vorn::text::utf8::prefix(whole, kErrorTextBytes));
}

double round1(double value) {
  return std::nearbyint(value * 10.0) / 10.0;
}

const char* const kCancelled = "cancel";

// Appends a member to an event object. Members given in key order go in without a single key
// comparison; any other order is still right, only slower. An existing member is kept.
void put(nlohmann::json::object_t& event, const char* key, nlohmann::json value) {
  event.emplace_hint(event.end(), key, std::move(value));
}

}  // namespace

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
  TextDelta d = job.decoder->feed(ids, false);
  job.thinking_tokens = d.thinking_tokens;
  // This runs for every token of every slot: the members go in key order, each built once.
  nlohmann::json event(nlohmann::json::value_t::object);
  auto& members = event.get_ref<nlohmann::json::object_t&>();
  put(members, "firstAcceptedMs", *job.first_accepted_ms);
  put(members, "generationPhase", phase);
  put(members, "id", job.id);
  put(members, "inputTokens", job.prompt_tokens);
  if (const auto rows = output.find("logprobs"); rows != output.end()) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      list.push_back(token_probability(ids[i], rows->at(i), false));
    }
    put(members, "logprobs", std::move(list));
  }
  put(members, "outputTokens", d.output_tokens);
  if (const auto found = output.find("prompt_logprobs"); found != output.end()) {
    const nlohmann::json& rows = *found;
    const std::vector<std::int64_t>& prompt = job.prompt.ids;
    if (json_count(rows) + 1 != prompt.size()) {
      throw std::runtime_error("prompt logprobs: incomplete rows for prepared prompt");
    }
    nlohmann::json list = nlohmann::json::array();
    list.push_back(token_probability(prompt.front(), nullptr, true));
    for (std::size_t k = 1; k < prompt.size(); ++k) {
      list.push_back(token_probability(prompt[k], rows.at(k - 1), true));
    }
    put(members, "promptLogprobs", std::move(list));
  }
  put(members, "readyAt", now);
  put(members, "readyMs", t);
  put(members, "text", std::move(d.text));
  put(members, "thinking", std::move(d.thinking));
  put(members, "thinkingTokens", d.thinking_tokens);
  put(members, "tokenCount", static_cast<std::uint64_t>(ids.size()));
  put(members, "tokenSource", source);
  put(members, "type", "delta");
  send(event);
  if (first) job.phases->mark("firstDeltaEmitted");
}

nlohmann::json Scheduler::delta(Job& job, const std::vector<std::int64_t>& ids, bool final) {
  TextDelta d = job.decoder->feed(ids, final);
  job.thinking_tokens = d.thinking_tokens;
  nlohmann::json event(nlohmann::json::value_t::object);
  auto& members = event.get_ref<nlohmann::json::object_t&>();
  put(members, "id", job.id);
  put(members, "outputTokens", d.output_tokens);
  put(members, "text", std::move(d.text));
  put(members, "thinking", std::move(d.thinking));
  put(members, "thinkingTokens", d.thinking_tokens);
  put(members, "type", "delta");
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
             std::count(job.settings->stop_token_ids.begin(), job.settings->stop_token_ids.end(),
                        job.generated.back()) != 0) {
    reason = "stop";
  }
  nlohmann::json done = {{"type", "done"},
                         {"id", nlohmann::json(job.request.at("id"))},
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
                          {"id", nlohmann::json(job.request.at("id"))},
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
                                 {"id", nlohmann::json(job.request.at("id"))},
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

}  // namespace vorn::engine
