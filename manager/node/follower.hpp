#pragma once
// This server's part of a model that a main server leads: the start request's checks, the
// engine part run as a child of the node agent in a process group of its own, its record
// HOME/follower.json, the watcher that notes its exit, and its end.
//
// Starts and stops exclude each other within the process (the follower lock). follower.json
// is read, changed and written under a second lock of its own, which the watcher also takes,
// so an old part's exit is never written over a newer start's record.
//
// Signals go to the part's process group only while the recorded process still runs the
// recorded program with the word "follow" after it: a process id reused by another program
// is never signalled. A part that cannot be recorded is ended at once, since no stop could
// ever reach it.

#include "manager/cluster/names.hpp"
#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cluster {

// NOLINTBEGIN(readability-identifier-naming)
// The start request's answer members ({"ok": true, "name", "notes", "gpus"}) or its failure.
Result<json::Ordered> start_follower(const std::filesystem::path& home, const json::Ordered& request);
// The longest an end takes: SIGTERM's wait, then SIGKILL's. Whoever waits for an end (a main
// server's remove) waits longer than this.
inline constexpr auto kFollowerTermWait = std::chrono::seconds(15);
inline constexpr auto kFollowerKillWait = std::chrono::seconds(5);
inline constexpr auto kFollowerEndBound = kFollowerTermWait + kFollowerKillWait;
// end_follower under the follower lock.
bool stop_follower(const std::filesystem::path& home);
// Ends the recorded part (SIGTERM to its group, SIGKILL 15 s later, at most 5 s more) and
// removes follower.json; true when a running part was signalled.
bool end_follower(const std::filesystem::path& home);

// follower.json as read back.
struct Follower {
  int64_t pid = 0;
  std::string model;
  std::string format;
  std::string leader;
  std::string mode;
  uint64_t started = 0;
  std::vector<std::string> notes;
  bool running = false;
  int64_t exit = -1;  // when not running: the recorded exit status, -1 when absent
};
std::optional<Follower> load_follower(const std::filesystem::path& home);
std::string follower_text(const Follower& follower);

// The process runs `exe` with "follow" as the next word (any word after the first is
// "follow" when `exe` is empty).
bool is_follower_process(pid_t pid, const std::string& exe);
// NOLINTEND(readability-identifier-naming)

// How the waits of a start and an end pass; tests put a fake clock in.
struct FollowerClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
void set_follower_clock(FollowerClock clock);  // empty members: the real clock

}  // namespace vorn::ai::cluster
