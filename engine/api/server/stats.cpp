#include "engine/api/server/stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>

#include "engine/api/server/config.hpp"

namespace vorn::engine::api {
namespace {

const std::vector<double> kTimeBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                          2.5,  5,     10,   25,  50,   100, 250};
const std::vector<double> kTokenBuckets = {1,     10,    100,   1000,   4000,
                                           16000, 32000, 64000, 128000, 256000};

const char* const kCounters[] = {
    "request_success_total",
    "request_failure_total",
    "request_cancelled_total",
    "http_header_timeouts_total",
    "prompt_tokens_total",
    "generation_tokens_total",
    "prompt_tokens_cached_total",
    "prompt_tokens_cache_lost_total",
    "reasoning_tokens_total",
    "num_preemptions_total",
    "spec_decode_num_verified_tokens_total",
    "spec_decode_num_verifier_accepted_tokens_total",
    "spec_decode_num_cycles_total",
    "spec_decode_num_accepted_tokens_total",
    "spec_decode_num_draft_tokens_total",
};

const char* const kHistograms[] = {
    "time_to_first_token_seconds", "request_queue_time_seconds",  "request_prefill_time_seconds",
    "request_kv_wait_time_seconds", "request_resume_time_seconds", "inter_token_latency_seconds",
    "e2e_request_latency_seconds", "request_prompt_tokens",        "request_generation_tokens",
};

bool present(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && !object.at(name).is_null();
}


std::string number_text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

std::optional<std::uint64_t> worker_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // 2^64 itself is out of range; every double below it converts exactly.
    if (!(number >= 0 && number < 18446744073709551616.0) || std::floor(number) != number) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<double> worker_number(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Stats::Stats() {
  for (const char* name : kCounters) counters_[name] = 0;
  for (const std::string name : kHistograms) {
    Histogram h;
    const bool tokens = name.size() >= 6 && name.compare(name.size() - 6, 6, "tokens") == 0;
    h.bounds = tokens ? kTokenBuckets : kTimeBuckets;
    h.counts.assign(h.bounds.size() + 1, 0);
    histograms_[name] = std::move(h);
  }
}

void Stats::accept(const Json& envelope) {
  const std::string type = envelope.value("type", "");
  if (type == "tokenize" || type == "draft") return;
  Request request;
  request.accepted = monotonic_seconds();
  request.tenant = envelope.contains("cacheTenant") ? envelope.at("cacheTenant").get<std::string>()
                                                    : std::string("shared");
  const std::string id = envelope.at("id").get<std::string>();
  std::lock_guard<std::mutex> hold(lock_);
  tracked_[id] = std::move(request);
}

void Stats::cancel(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = tracked_.find(id);
  if (found != tracked_.end()) found->second.cancelled = true;
}

void Stats::failure() {
  std::lock_guard<std::mutex> hold(lock_);
  ++counters_["request_failure_total"];
}

void Stats::header_cut() {
  std::lock_guard<std::mutex> hold(lock_);
  ++counters_["http_header_timeouts_total"];
}

void Stats::abandon() {
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& entry : tracked_) {
    ++counters_[entry.second.cancelled ? "request_cancelled_total" : "request_failure_total"];
  }
  tracked_.clear();
}

void Stats::observe(const std::string& name, double value) {
  if (!std::isfinite(value)) return;
  Histogram& h = histograms_.at(name);
  const auto at = std::lower_bound(h.bounds.begin(), h.bounds.end(), value);
  ++h.counts[static_cast<std::size_t>(at - h.bounds.begin())];
  ++h.count;
  h.sum += value;
}

void Stats::event(const Json& event) {
  if (!event.is_object()) return;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  const std::string kind = type->get<std::string>();
  if (kind != "done" && kind != "error") return;
  const auto id = event.find("id");
  if (id == event.end() || !id->is_string()) return;

  std::lock_guard<std::mutex> hold(lock_);
  const auto found = tracked_.find(id->get<std::string>());
  if (found == tracked_.end()) return;
  const Request request = found->second;
  tracked_.erase(found);
  if (kind == "error") {
    ++counters_["request_failure_total"];
    return;
  }
  ++counters_[request.cancelled ? "request_cancelled_total" : "request_success_total"];
  Json metrics = event.contains("metrics") ? event.at("metrics") : Json(nullptr);
  if (!metrics.is_object()) metrics = Json::object();

  // Members that hold no usable number are named in the warning and counted as absent.
  std::vector<std::string> ignored;
  const auto count = [&](const Json& object, const char* name, const char* path) -> std::optional<std::uint64_t> {
    if (!present(object, name)) return std::nullopt;
    auto value = worker_count(object.at(name));
    if (!value) ignored.emplace_back(path);
    return value;
  };
  const auto number = [&](const char* name) -> std::optional<double> {
    if (!present(metrics, name)) return std::nullopt;
    auto value = worker_number(metrics.at(name));
    if (!value) ignored.emplace_back(std::string("metrics.") + name);
    return value;
  };

  auto& tenant = tenants_[request.tenant];
  ++tenant.first;
  static const std::pair<const char*, const char*> kTokens[] = {
      {"inputTokens", "prompt_tokens_total"},
      {"outputTokens", "generation_tokens_total"},
      {"cachedTokens", "prompt_tokens_cached_total"},
      {"thinkingTokens", "reasoning_tokens_total"},
      {"preemptions", "num_preemptions_total"},
  };
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [member, counter] : kTokens) {
    const auto value = count(metrics, member, (std::string("metrics.") + member).c_str());
    if (value) {
      counts[member] = *value;
      counters_[counter] += *value;
    }
  }
  // A tenant's cached tokens count integers only.
  if (counts.count("cachedTokens") != 0 && metrics.at("cachedTokens").is_number_integer()) {
    tenant.second += counts["cachedTokens"];
  }
  if (present(metrics, "serving") && metrics.at("serving").is_object() &&
      present(metrics.at("serving"), "placements") && metrics.at("serving").at("placements").is_array()) {
    for (const auto& placement : metrics.at("serving").at("placements")) {
      const auto lost = count(placement, "lostTokens", "metrics.serving.placements[].lostTokens");
      if (lost) counters_["prompt_tokens_cache_lost_total"] += *lost;
    }
  }
  if (present(metrics, "mtp") && metrics.at("mtp").is_object()) {
    static const std::pair<const char*, const char*> kMtp[] = {
        {"verified_drafts", "spec_decode_num_verified_tokens_total"},
        {"verifier_accepted_drafts", "spec_decode_num_verifier_accepted_tokens_total"},
        {"cycles", "spec_decode_num_cycles_total"},
        {"accepted_drafts", "spec_decode_num_accepted_tokens_total"},
        {"drafted_tokens", "spec_decode_num_draft_tokens_total"},
    };
    const Json& mtp = metrics.at("mtp");
    for (const auto& [member, counter] : kMtp) {
      const auto value = count(mtp, member, (std::string("metrics.mtp.") + member).c_str());
      if (value) counters_[counter] += *value;
    }
  }
  if (!request.cancelled) {
    const double preemptions = static_cast<double>(counts.count("preemptions") != 0 ? counts["preemptions"] : 0);
    static const std::pair<const char*, const char*> kTimes[] = {
        {"firstAcceptedMs", "time_to_first_token_seconds"},
        {"queueMs", "request_queue_time_seconds"},
        {"prefillMs", "request_prefill_time_seconds"},
        {"kvWaitMs", "request_kv_wait_time_seconds"},
        {"resumeMs", "request_resume_time_seconds"},
    };
    for (const auto& [member, histogram] : kTimes) {
      const auto value = number(member);
      if (!value) continue;
      if (std::string_view(member) == "resumeMs" && !(preemptions > 0)) continue;
      observe(histogram, *value / 1000);
    }
    const auto out = counts.count("outputTokens") != 0 ? static_cast<double>(counts["outputTokens"]) : 0.0;
    const auto decode = number("decodeMs");
    if (out >= 2 && decode && *decode > 0) observe("inter_token_latency_seconds", *decode / (out - 1) / 1000);
    observe("e2e_request_latency_seconds", monotonic_seconds() - request.accepted);
    observe("request_prompt_tokens",
            counts.count("inputTokens") != 0 ? static_cast<double>(counts["inputTokens"]) : 0.0);
    observe("request_generation_tokens", out);
  }
  if (!ignored.empty()) {
    std::string names;
    for (const auto& name : ignored) names += (names.empty() ? "" : ", ") + name;
    Json line = Json::object();
    line["warning"] = "worker metrics left out of the statistics (not a count or number in range): " + names;
    log_line(line);
  }
}

std::string Stats::render(std::uint64_t slots) const {
  std::lock_guard<std::mutex> hold(lock_);
  const std::uint64_t tracked = tracked_.size();
  std::string out;
  const auto type = [&](const std::string& name, const char* kind) {
    out += "# TYPE vorn:" + name + " " + kind + "\n";
  };
  const auto sample = [&](const std::string& name, const std::string& value) {
    out += "vorn:" + name + " " + value + "\n";
  };
  type("num_requests_running", "gauge");
  sample("num_requests_running", std::to_string(std::min(slots, tracked)));
  type("num_requests_waiting", "gauge");
  sample("num_requests_waiting", std::to_string(tracked > slots ? tracked - slots : 0));
  for (const auto& [name, value] : counters_) {
    type(name, "counter");
    sample(name, std::to_string(value));
  }
  type("cache_tenant_requests_total", "counter");
  for (const auto& [label, pair] : tenants_) {
    sample("cache_tenant_requests_total{tenant=\"" + label + "\"}", std::to_string(pair.first));
  }
  type("cache_tenant_cached_tokens_total", "counter");
  for (const auto& [label, pair] : tenants_) {
    sample("cache_tenant_cached_tokens_total{tenant=\"" + label + "\"}",
           std::to_string(pair.second));
  }
  for (const auto& [name, h] : histograms_) {
    type(name, "histogram");
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < h.bounds.size(); ++i) {
      cumulative += h.counts[i];
      sample(name + "_bucket{le=\"" + number_text(h.bounds[i]) + "\"}", std::to_string(cumulative));
    }
    sample(name + "_bucket{le=\"+Inf\"}", std::to_string(h.count));
    sample(name + "_sum", number_text(h.sum));
    sample(name + "_count", std::to_string(h.count));
  }
  return out;
}

}  // namespace vorn::engine::api
