// The engine's entry: command word, release gate, dispatch, and the one error line.
#pragma once

namespace vorn::engine {

inline constexpr const char* kUsage =
    "usage: vorn-engine worker | serve [OPTIONS] | capabilities --json | prepare MODEL "
    "REQUEST.json | generate REQUEST.json | run-ids REQUEST.json | score REQUEST.json | hidden "
    "REQUEST.json | calibrate plan|select|assemble REQUEST.json | cuda-probe";

// Runs the program; returns its exit status.
int engine_main(int argc, const char* const* argv);

}  // namespace vorn::engine
