// vorn-engine-faults: the worker command over dense slots that fail on cue, for tests only.
// A prompt slice holding the token id in VORN_TEST_FAULT_ID makes `step` throw and the
// backend report itself unhealthy, as a broken device would. One holding the id in
// VORN_TEST_STUCK_ID writes {"stuck":true} to standard error and never returns, deaf to
// signals, as a step stuck in a device would. Usage: vorn-engine-faults worker
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "engine/worker/loop.hpp"
#include "engine/worker/stdio.hpp"

namespace vorn::engine {
namespace {

class FaultySlots : public dense::Slots {
 public:
  FaultySlots(runtime::Executor& executor, Progress& progress, std::int64_t capacity,
              std::int32_t chunk, std::int64_t fault, std::int64_t stuck)
      : dense::Slots(executor, progress, capacity, chunk), fault_(fault), stuck_(stuck) {}

  bool healthy() const override { return healthy_; }

  StepOutput step(const std::vector<StepInput>& inputs, std::int32_t drafts,
                  std::int32_t chain) override {
    for (const StepInput& input : inputs) {
      for (const std::int64_t token : input.tokens) {
        if (token == fault_) {
          healthy_ = false;
          throw std::runtime_error("injected device fault");
        }
        if (token == stuck_) {
          write_diagnostic(Json{{"stuck", true}});
          for (;;) ::pause();  // a signal ends pause; the loop never looks at the flag
        }
      }
    }
    return dense::Slots::step(inputs, drafts, chain);
  }

 private:
  std::int64_t fault_;
  std::int64_t stuck_;
  bool healthy_ = true;
};

}  // namespace
}  // namespace vorn::engine

int main(int argc, char** argv) {
  using namespace vorn::engine;
  if (argc != 2 || std::string(argv[1]) != "worker") {
    std::cerr << "usage: vorn-engine-faults worker\n";
    return 2;
  }
  const char* fault = std::getenv("VORN_TEST_FAULT_ID");
  const std::int64_t id = fault != nullptr ? std::stoll(fault) : -1;
  const char* stuck = std::getenv("VORN_TEST_STUCK_ID");
  const std::int64_t stuck_id = stuck != nullptr ? std::stoll(stuck) : -1;
  try {
    return worker_stdio([id, stuck_id](vorn::runtime::Executor& executor, Progress& progress,
                             std::int64_t capacity, std::int32_t chunk) {
      return std::make_unique<FaultySlots>(executor, progress, capacity, chunk, id, stuck_id);
    });
  } catch (const std::exception& e) {
    write_diagnostic(Json{{"error", e.what()}});
    return 2;
  }
}
