#pragma once
// The program's main thread: the command line, model loading, check mode, and in service
// mode the "ready" event, the worker thread, the file jobs and the loop over standard
// input. `run` returns the exit status; it writes the "fatal" line itself.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transcriber/service/platform/capture.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber {

struct Hooks {
  // The capture facility; null when none can be made.
  std::function<std::unique_ptr<platform::CaptureFacility>()> facility;
  // Sees every source's new 16 kHz samples in the worker (test builds dump them).
  std::function<void(SourceKind, const std::vector<float>&)> on_samples;
};

int run(const std::vector<std::string>& args, const Hooks& hooks);

}  // namespace vorn::transcriber
