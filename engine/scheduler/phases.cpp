#include "engine/scheduler/phases.hpp"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vorn::engine {

ServingPhases::ServingPhases(double origin, std::function<double()> clock)
    : origin_(origin), clock_(std::move(clock)), marks_({{"prepared", 0}}) {
  mark("admitted");
}

void ServingPhases::mark(const std::string& name, std::optional<double> at) {
  if (marks_.is_object() && marks_.contains(name)) return;
  const double t = at ? *at : clock_();
  marks_[name] = (t - origin_) * 1000.0;
}

void ServingPhases::place(std::uint64_t output_tokens) {
  placements_.push_back({{"outputTokens", output_tokens}, {"cacheResumeStartMs", elapsed_ms()}});
}

void ServingPhases::restored(std::uint64_t cached, std::uint64_t prompt,
                             const nlohmann::json& before, const nlohmann::json& after) {
  nlohmann::json& record = placements_.at(placements_.size() - 1);
  auto counter = [](const nlohmann::json& doc, const char* name) {
    return doc.at(name).get<std::uint64_t>();
  };
  std::string kind = "disabled";
  std::uint64_t loaded = 0;
  std::uint64_t shared = 0;
  if (!after.is_null()) {
    if (counter(after, "restored") != counter(before, "restored")) {
      kind = "snapshot";
    } else if (counter(after, "live") != counter(before, "live")) {
      kind = "live";
    } else {
      kind = "miss";
    }
    loaded = counter(after, "loaded_rows") - counter(before, "loaded_rows");
    shared = (counter(after, "shared_pages") - counter(before, "shared_pages")) * 256;
  }
  record["cacheResumeEndMs"] = elapsed_ms();
  record["cachedTokens"] = cached;
  record["remainingPromptTokens"] = prompt - cached;
  record["cacheKind"] = kind;
  record["hostLoadedRows"] = loaded;
  record["sharedRows"] = shared;
  if (after.is_object() && after.contains("lost_tokens")) {
    record["lostTokens"] = counter(after, "lost_tokens") - counter(before, "lost_tokens");
  }
  if (after.is_object() && after.contains("disk_loaded_rows")) {
    record["diskLoadedRows"] =
        counter(after, "disk_loaded_rows") - counter(before, "disk_loaded_rows");
  }
}

void ServingPhases::prefill_call() {
  nlohmann::json& record = placements_.at(placements_.size() - 1);
  if (record.is_object() && record.contains("firstPrefillCallMs")) return;
  record["firstPrefillCallMs"] = elapsed_ms();
}

nlohmann::json ServingPhases::summary() const {
  nlohmann::json out = {{"clock", "perf_counter"},
                        {"preparedAt", origin_},
                        {"eventsMs", marks_},
                        {"placements", placements_}};
  if (!admission_.is_null()) out["admission"] = admission_;
  return out;
}

namespace {

std::size_t size_of(const nlohmann::json& value) {
  if (value.is_null()) return 0;
  if (value.is_object() || value.is_array()) return value.size();
  return 1;
}

nlohmann::json rank_delta(const nlohmann::json& b, const nlohmann::json& c) {
  nlohmann::json row = nlohmann::json::object();
  auto one = [&](const std::string& key, const nlohmann::json& v) {
    if (key == "rank" || key == "device" || key == "enabled") {
      row[key] = v;
      return;
    }
    const nlohmann::json& w = b.at(key);
    if (v.is_number_float() || w.is_number_float()) {
      row[key] = v.get<double>() - w.get<double>();
      return;
    }
    const auto now = v.get<std::uint64_t>();
    const auto was = w.get<std::uint64_t>();
    if (now >= was) {
      row[key] = now - was;
      return;
    }
    const std::uint64_t drop = was - now;
    if (drop > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::overflow_error("negative cache transfer delta is out of range");
    }
    row[key] = -static_cast<std::int64_t>(drop);
  };
  if (c.is_array()) {
    for (std::size_t i = 0; i < c.size(); ++i) one(std::to_string(i), c[i]);
  } else {
    for (auto it = c.begin(); it != c.end(); ++it) one(it.key(), it.value());
  }
  return row;
}

}  // namespace

nlohmann::json transfer_delta(const nlohmann::json& before, const nlohmann::json& after) {
  const nlohmann::json& was = before.at("ranks");
  const nlohmann::json& now = after.at("ranks");
  if (size_of(was) != size_of(now)) {
    throw std::invalid_argument("cache transfer rank count changed");
  }
  nlohmann::json ranks = nlohmann::json::array();
  for (std::size_t i = 0; i < now.size(); ++i) ranks.push_back(rank_delta(was.at(i), now.at(i)));
  return {{"ranks", ranks}, {"scope", after.at("scope")}, {"excluded", after.at("excluded")}};
}

double wall_time_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(t).count()) /
         1000.0;
}

}  // namespace vorn::engine
