#pragma once
// The worker thread: all live capture. It runs at most one session (a recording, a
// microphone test or a dictation), takes the new audio every pass (at most 20 ms apart),
// steps the window that has gained 0.5 s of new audio, and writes the session's events.
// Commands come from the main thread through an unbounded queue, one per pass.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "transcriber/service/audio/clock.hpp"
#include "transcriber/service/live.hpp"
#include "transcriber/service/platform/capture.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber {

namespace command {
struct Start {
  std::string id;
  CaptureSelection selection;
  bool monitor = false;
};
struct Dictate {
  std::string id;
  CaptureSelection selection;
};
struct Pause {
  bool paused = false;
};
struct Stop {};
struct EndDictation {
  std::string id;
  bool cancel = false;
};
struct Quit {};
}  // namespace command

using LiveCommand = std::variant<command::Start, command::Dictate, command::Pause, command::Stop,
                                 command::EndDictation, command::Quit>;

class CommandQueue {
 public:
  void send(LiveCommand c);
  // Waits until `deadline` for a command.
  std::optional<LiveCommand> receive_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LiveCommand> q_;
};

// What the worker needs from outside: the recogniser it steps windows with, the capture
// facility (null when the sound system cannot be reached), the clock, the writer.
struct WorkerContext {
  live::Recognise* recognise = nullptr;
  platform::CaptureFacility* facility = nullptr;
  const audio::Clock* clock = nullptr;
  EventWriter* writer = nullptr;
  // Called with each source's new samples before they reach its window (tests dump the
  // timelines through it).
  std::function<void(SourceKind, const std::vector<float>&)> on_samples;
};

class Worker {
 public:
  explicit Worker(WorkerContext ctx);
  ~Worker();
  // Handles one command and one pass; false once Quit was handled.
  bool pass(std::optional<LiveCommand> command);
  // Runs passes until Quit, waiting up to 20 ms for a command each time.
  void loop(CommandQueue& queue);

 private:
  struct Session;
  void handle(const LiveCommand& c);
  void start(const command::Start& c);
  void dictate(const command::Dictate& c);
  void pause(bool paused);
  void stop();
  void end_dictation(const command::EndDictation& c);
  void finish_recording();
  void finish_dictation(const char* reason);
  void device_lost(const std::exception& e);
  void run_pass();
  void send_update(const std::string& id, SourceKind kind, const live::Outcome& o, double ms);
  void partial(const live::Outcome& o, double ms, double heard);
  void error(const std::string& id, const std::string& text, bool with_message);

  WorkerContext ctx_;
  std::unique_ptr<Session> session_;
  audio::Instant last_levels_;
};

}  // namespace vorn::transcriber
