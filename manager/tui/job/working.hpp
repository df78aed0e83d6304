#pragma once
// What a Working screen shows of its background job, and what the menu does when the job
// ends well. The job's lines fill it (job.hpp); the drawing reads it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vorn::ai::tui::job {

// What the menu does when a job ends with code 0.
struct JobAfter {
  enum class Kind : uint8_t { Installed, Started, Restarted, Stopped, Removed, NodeAgent };
  Kind kind = Kind::Stopped;
  std::string model;
  std::string format;
  bool on = false;  // NodeAgent
};

// The success status of an after-action (not an error; shown for 8 seconds).
std::string success_status(const JobAfter& after);

// "Stopped. Install the same format again to resume its download."
extern const char* const kCancelledStatus;

struct Progress {
  double percent = 0;
  std::string detail;
};

// The stages an install and start go through.
enum class Stage : uint8_t { None, Downloading, Starting, Answering };

// What a Working screen shows of its job.
struct Working {
  std::string title;
  std::string step;                // the latest step line
  std::deque<std::string> lines;   // the child's lines, the newest 500
  std::optional<Progress> progress;
  bool done = false;
  int code = 0;  // valid when done
  std::chrono::steady_clock::time_point started;
  JobAfter after;
  Stage stage = Stage::None;
  bool from_install_form = false;
  bool cancelled = false;
};

inline constexpr std::size_t kJobLines = 500;

}  // namespace vorn::ai::tui::job
