#pragma once
// The menu's event loop and the key handlers of its screens. The loop alone touches the
// App. Each turn: draw the whole frame, wait up to 100 ms for a key and dispatch it, apply
// every message waiting in the channel, drop an expired status, hand a copy request to the
// terminal, and end when quit is set. SIGTERM or SIGHUP (noted by the terminal restore) and
// the end of input end the loop too.
//
// Everything the loop depends on that tests replace is in `Seams`: the terminal, the
// clocks, and how a reload of the menu data starts.
//
// The turn itself is loop.cpp; the screens' keys are screen_keys.cpp and model_keys.cpp (the
// cluster screens' cluster_keys.cpp), the jobs and terminal commands jobs.cpp.

#include "manager/tui/app/channel.hpp"
#include "manager/tui/app/state.hpp"
#include "manager/tui/term/terminal.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::tui::app {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() = 0;
  virtual std::chrono::system_clock::time_point wall() = 0;
};

class SystemClock final : public Clock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
};

struct Seams {
  term::Terminal& terminal;
  Clock& clock;
  // Starts a reload of the menu data that reports through the sender (a detached thread in
  // the program).
  std::function<void(Sender)> load;
  // The vorn-ai that terminal commands run; empty means this program's own executable.
  std::filesystem::path executable;
  // Starts a reading of the service status that reports through the sender; empty: the
  // status is never read again after a load.
  std::function<void(Sender)> service_status;
  // Starts a cluster thread's work (a join, a search, a scan, opening the join window);
  // empty: a detached thread.
  std::function<void(std::function<void()>)> detach;
  // Stops the process until it is continued (SIGSTOP in the program); empty: the real one.
  std::function<void()> stop_process;
};

// How long a stopping menu waits for its running job to end after passing the stop on.
inline constexpr std::chrono::seconds kJobStopWait{10};

// How often the service status is read while the menu shows loaded data.
inline constexpr std::chrono::seconds kStatusInterval{2};

// How often the server log screen reads what its file gained.
inline constexpr std::chrono::milliseconds kLogInterval{500};
// The lines the server log screen opens with.
inline constexpr std::size_t kLogOpeningLines = 500;
// The longest the chat's opening question to the server may take.
inline constexpr std::chrono::seconds kChatOpeningLimit{5};

// How the loop ended.
struct LoopEnd {
  int stop_signal = 0;       // SIGTERM or SIGHUP that ended it, else 0
  bool input_ended = false;  // the terminal's input closed
};

// Runs until quit is set, a stop signal arrives or the input ends; a terminal error is
// thrown as term::TermError.
LoopEnd event_loop(App& app, Seams& seams, Receiver& receiver);

// One key press as the loop dispatches it (Control-C, the dialog, the top screen).
void dispatch_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);

// Runs a command that needs the terminal: the menu steps aside (normal screen), the title
// is printed, the executable runs with the command's arguments and the terminal, then the
// person presses Enter and the menu takes the terminal back and acts on the exit code.
void run_terminal_command(App& app, Seams& seams, Receiver& receiver, term::Surface& surface,
                          const TerminalCommand& command);

// Pushes the Model screen of an installed model, with the format the person came with.
void open_model(App& app, const std::string& model_id, std::optional<std::string> format_choice);

// After new data or a new service status: closes a Model or Settings screen on top whose
// model is no longer installed, and an API endpoint screen whose model no longer runs ready.
void after_load(App& app);

// The server log screen of a log file: its last lines, read without blocking (a FIFO or a
// device in the log's place reads as empty).
ServerLogScreen server_log_screen(const std::filesystem::path& path, MonoTime now);

// Opens the chat with the running model, asking the server whether the model thinks by
// default (at most kChatOpeningLimit); "The model is not running." when no model runs.
void open_chat(App& app, const std::string& name, MonoTime now);

// Starts a reload unless one runs.
void start_loading(App& app, Seams& seams, Receiver& receiver);

// Starts a background job: this program (or the seam's executable) with `args`, shown on a
// new Working screen with the title; false with an error status when it cannot start.
bool start_job(App& app, Seams& seams, Receiver& receiver, std::string title, job::JobAfter after,
               const std::vector<std::string>& args, bool from_install_form);

// Applies a job's line or end to the topmost Working screen (a line without one is
// dropped). The end clears job_running, closes the job's pidfd and reloads the data; a good
// end does what the job's after-action says, a bad one leaves the screen showing it.
void apply_job(App& app, Seams& seams, Receiver& receiver, job::JobEvent&& event);

// Applies one message of a background thread to the App.
void apply(App& app, UiMessage&& message, MonoTime now);

// The work that runs after the messages are applied: a new reading of the service status
// every two seconds while data has loaded and neither a loader nor a status reader runs,
// and the server log screen's reading of its file every half second while it is on top.
void periodic_work(App& app, Seams& seams, Receiver& receiver);

// "\x1b]52;c;{}\x07" with the text in standard Base64: asks the terminal to put the text on
// the clipboard.
std::string clipboard_request(std::string_view text);

}  // namespace vorn::ai::tui::app
