#pragma once
// The runner's output: status events as compact JSON lines on standard output (keys in
// ascending byte order, one whole line per event under one process-wide lock), the error
// event that ends the program with its exit status, and diagnostic lines on standard error.
//
// A failed write to standard output is reported on standard error; `fail` still ends the
// program with its status, and `emit` returns false so that a command can fail for it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vorn::vm {

inline constexpr std::string_view kVersion = "0.8.0";
inline constexpr std::string_view kAgentPortName = "vorn.agent";
inline constexpr double kStopGraceSeconds = 15.0;

// Writes one event line under the output lock. Returns false when standard output
// refused the bytes.
bool emit(const nlohmann::json& event);

// Writes bytes to standard output under the output lock; a refusal is reported on
// standard error ("vorn-vm: standard output: <reason>") and gives false.
bool write_output(std::string_view bytes);

// Emits {"code":code,"event":"error","message":message} and ends the process with `code`.
[[noreturn]] void fail(int code, const std::string& message);

// The system's text for an errno value, as the runner's messages carry it (strerror alone).
std::string errno_text(int err);

// "vorn-vm: " + message + "\n" on standard error, without the output lock.
void logLine(std::string_view message);

// Where `emit` writes (standard output unless a test redirects it).
void set_output_fd(int fd);

// Runs before `fail` ends the process (the runner reaps its machine there).
void set_fail_hook(void (*hook)());

}  // namespace vorn::vm
