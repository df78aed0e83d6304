#pragma once
// The node agent itself (`vorn-ai node run`) and its start (`vorn-ai node enable`).

#include "manager/failure.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::node {

// Answers discovery on UDP and hands the cluster's TCP port to the connection listener until
// SIGTERM, SIGINT or SIGHUP; log lines go to standard error.
Status run_agent(const std::filesystem::path& home);

// Saves the settings enabled, stops a running agent, starts a fresh one in the background and
// waits (about 10 s at most) until it answers discovery on 127.0.0.1 with this server's key.
// The lines for people, or a Failure.
Result<std::vector<std::string>> enable(const std::filesystem::path& home, bool is_public,
                                        std::optional<uint16_t> port);

// Whether `node enable` gives up waiting for its agent: once more than 9 whole seconds have
// passed since the waiting began, so after about 10 s.
bool answer_wait_over(std::chrono::steady_clock::duration waited);

// "cannot start the node agent: {}" with the system's error text.
Failure start_failure(int error);

// A log file that grows past kLogCap keeps its last kLogKeep bytes (whole lines), so that
// nobody who reaches the agent can fill the disk through its log.
inline constexpr uint64_t kLogCap = uint64_t{8} << 20;
inline constexpr uint64_t kLogKeep = uint64_t{2} << 20;

// One log line, written at once: the current time, a space, then the text and a line feed.
// Lines are written one at a time; when `fd` is a regular file larger than kLogCap after it,
// the file is cut to its last kLogKeep bytes from a line's start, after a line that says so.
void log_line(int fd, std::string_view text);

}  // namespace vorn::ai::node
