// A worker session over the scheduler's fake slot backend on virtual time, with a prompt
// preparation that takes "promptIds" as they are and can be held on a gate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/scheduler/tests/harness.hpp"
#include "engine/worker/session.hpp"

namespace vorn::engine::test {

// Opens once; waiting threads go on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard hold(lock_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock hold(lock_);
    wake_.wait(hold, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool open_ = false;
};

inline SchedulerConfig session_config(VirtualClock& clock) {
  return base_config(clock);
}

inline SchedulerConfig adjusted(SchedulerConfig config,
                                const std::function<void(SchedulerConfig&)>& change) {
  if (change) change(config);
  return config;
}

struct World {
  explicit World(FakeOptions options = {}, SchedulerModel model = base_model(),
                 const std::function<void(SchedulerConfig&)>& settings = {})
      : fake((options.clock = &clock, options.log = false, options)),
        slots(fake, 1, 0.0, nullptr, clock.clock()),
        session(
            fake, slots, adjusted(session_config(clock), settings), std::move(model),
            [this](const Json& request, bool, const std::atomic<bool>&) {
              return prepare(request);
            },
            [this](const Json& event) { return emit(event); },
            [this](const Json& line) { logs.push_back(line); }, nullptr, nullptr) {}

  PreparedPrompt prepare(const Json& request) {
    const std::string id = request.at("id").get<std::string>();
    {
      std::lock_guard hold(lock);
      prepared.insert(id);
    }
    if (request.contains("hold")) gate.wait();
    if (request.contains("fail")) throw std::invalid_argument(request.at("fail").get<std::string>());
    PreparedPrompt prompt;
    prompt.ids = request.at("promptIds").get<std::vector<std::int64_t>>();
    for (std::size_t i = 0; i < prompt.ids.size(); ++i) {
      prompt.positions.push_back(static_cast<std::int64_t>(i));
    }
    return prompt;
  }

  bool emit(const Json& event) {
    if (emit_hook) {
      const bool sent = emit_hook(event);
      if (sent) events.push_back(event);
      return sent;
    }
    dump_json(event);  // without a hook every event must be one the writer takes as it is
    events.push_back(event);
    return true;
  }

  // Ticks until the session is idle; false when it did not settle.
  bool settle(int limit = 100000) {
    for (int i = 0; i < limit; ++i) {
      if (!session.tick()) return true;
    }
    return false;
  }

  std::vector<Json> of(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e.contains("id") && e.at("id") == id) out.push_back(e);
    }
    return out;
  }

  std::vector<std::string> types(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& e : of(id)) out.push_back(e.at("type").get<std::string>());
    return out;
  }

  bool was_prepared(const std::string& id) {
    std::lock_guard hold(lock);
    return prepared.count(id) != 0;
  }

  VirtualClock clock;
  FakeSlots fake;
  ExecutorSlots slots;
  std::vector<Json> events;
  std::vector<Json> logs;
  std::function<bool(const Json&)> emit_hook;
  Gate gate;
  std::mutex lock;
  std::set<std::string> prepared;
  WorkerSession session;  // last: its threads stop before the rest goes
};

inline Json generate(const std::string& id, std::vector<std::int64_t> prompt, int max_tokens = 8) {
  return Json{{"id", id}, {"promptIds", prompt}, {"maxTokens", max_tokens},
              {"returnTokenIds", true}, {"thinking", false}};
}

}  // namespace vorn::engine::test
