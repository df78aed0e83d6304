// A scheduler over the fake slot backend on virtual time, recording every event (each also
// written through the engine's JSON writer, which refuses anything a worker could not send).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json/json.hpp"
#include "engine/scheduler/scheduler.hpp"
#include "engine/scheduler/fakes/fake_slots.hpp"

namespace vorn::engine::test {

inline constexpr std::int64_t kStop = 7;

// The fake's next-token rule, written out again here so that tests do not trust the fake:
// FNV-1a-style over (token + 1), then the seed and the draw index when sampling.
inline std::int64_t expected_next(const std::vector<std::int64_t>& seq, std::int64_t vocab,
                                  std::uint64_t seed = 0, bool sampled = false,
                                  std::int64_t draw = 0) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::int64_t t : seq) h = (h ^ static_cast<std::uint64_t>(t + 1)) * 1099511628211ULL;
  if (sampled) {
    h = (h ^ (seed + 1)) * 1099511628211ULL;
    h = (h ^ static_cast<std::uint64_t>(draw + 1)) * 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(vocab));
}

// The tokens a request produces from its prompt alone: until a stop id or the limit.
inline std::vector<std::int64_t> expected_stream(std::vector<std::int64_t> prompt,
                                                 std::int32_t limit, std::int64_t vocab,
                                                 const std::vector<std::int64_t>& stops = {kStop}) {
  std::vector<std::int64_t> out;
  while (static_cast<std::int32_t>(out.size()) < limit) {
    const std::int64_t t = expected_next(prompt, vocab);
    out.push_back(t);
    prompt.push_back(t);
    if (std::find(stops.begin(), stops.end(), t) != stops.end()) break;
  }
  return out;
}

// Token t reads as "<t>".
inline std::string token_text(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (const std::int64_t id : ids) out += "<" + std::to_string(id) + ">";
  return out;
}

inline SchedulerConfig base_config(VirtualClock& clock) {
  SchedulerConfig c;
  c.capacity = 4096;
  c.max_output = 64;
  c.slice = 32;
  c.clock = clock.clock();
  c.wall_clock = clock.wall();
  return c;
}

inline SchedulerModel base_model() {
  SchedulerModel m;
  m.stop_ids = {kStop};
  m.decode = token_text;
  m.settings_source = [](const Json&) {
    return std::pair<Json, Json>{Json{{"temperature", 0}, {"stop_token_ids", {kStop}}},
                                 Json::object()};
  };
  m.seed_source = [] { return std::uint64_t{42}; };
  return m;
}

struct Harness {
  explicit Harness(FakeOptions options, SchedulerConfig config = {},
                   SchedulerModel model = base_model(), Grammars* grammars = nullptr)
      : fake((options.clock = &clock, options)), slots(fake, 1, 0.0, grammars, clock.clock()) {
    if (config.capacity == 0) config = base_config(clock);
    config.clock = clock.clock();
    config.wall_clock = clock.wall();
    scheduler = std::make_unique<Scheduler>(
        fake, slots, config, std::move(model),
        [this](const nlohmann::json& e) {
          dump_json(Json(e));  // every event must survive the worker's writer
          events.push_back(e);
        },
        fake.options().paged || config.cache_size != 0 ? &cache_backend : nullptr, nullptr,
        nullptr);
  }

  PreparedRequest request(const std::string& id, std::vector<std::int64_t> prompt,
                          Json extra = Json::object()) {
    PreparedRequest r;
    r.request = Json{
        {"id", id}, {"type", "generate"}, {"thinking", false}, {"acceptedAtMs", clock.wall_ms()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) r.request[it.key()] = it.value();
    r.prompt.positions.resize(prompt.size());
    for (std::size_t i = 0; i < prompt.size(); ++i)
      r.prompt.positions[i] = static_cast<std::int64_t>(i);
    r.prompt.ids = std::move(prompt);
    r.prepare_ms = 1.5;
    return r;
  }

  void submit(const std::string& id, std::vector<std::int64_t> prompt,
              Json extra = Json::object()) {
    scheduler->submit(request(id, std::move(prompt), std::move(extra)));
  }

  // Ticks until idle; false when it did not settle within `limit` ticks.
  bool run(int limit = 10000) {
    for (int i = 0; i < limit; ++i) {
      if (!scheduler->tick()) return true;
    }
    return false;
  }

  std::vector<nlohmann::json> of(const std::string& id) const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events) {
      if (e.at("id") == id) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> types(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : of(id)) out.push_back(e.at("type").get<std::string>());
    return out;
  }

  std::string text(const std::string& id) const {
    std::string out;
    for (const auto& e : of(id)) {
      if (e.at("type") == "delta") out += e.at("text").get<std::string>();
    }
    return out;
  }

  const nlohmann::json& terminal(const std::string& id) const {
    const nlohmann::json* last = nullptr;
    for (const auto& e : events) {
      if (e.at("id") == id && (e.at("type") == "done" || e.at("type") == "error")) last = &e;
    }
    if (last == nullptr) throw std::runtime_error("no terminal event for " + id);
    return *last;
  }

  int terminals(const std::string& id) const {
    int n = 0;
    for (const auto& e : of(id)) n += (e.at("type") == "done" || e.at("type") == "error") ? 1 : 0;
    return n;
  }

  VirtualClock clock;
  FakeSlots fake;
  FakeCache cache_backend{fake};  // given to the scheduler when paged or caching
  ExecutorSlots slots;
  std::vector<nlohmann::json> events;
  std::unique_ptr<Scheduler> scheduler;
};

inline std::vector<std::int64_t> prompt_of(std::int64_t seed, std::size_t n) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(100 + (seed * 31 + static_cast<std::int64_t>(i) * 17) % 800);
  return out;
}

}  // namespace vorn::engine::test
