#pragma once
// Talking to the person at the terminal (or to nobody, when the input is a pipe or closed):
// prompts, answer lines, questions with defaults, sizes as text; and the process-wide flags
// that signal handlers share with long-running steps.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cli {

// What Ctrl-C says before the process ends; stored from normal code, read by the handler.
enum class ConsoleMode : uint8_t { Plain = 0, Download = 1, WaitForLoad = 2, Menu = 3 };

// The process-wide flags keep their documented upper-case names.
// NOLINTBEGIN(readability-identifier-naming)
extern std::atomic<uint8_t> CONSOLE_MODE;
extern std::atomic<bool> INTERRUPTED;
extern std::atomic<uint32_t> RELAYED_SIGNALS;
// Set whenever read_line gives no line; the install questions stop asking after it.
extern std::atomic<bool> INPUT_ENDED;
// NOLINTEND(readability-identifier-naming)

void set_console_mode(ConsoleMode mode);

// The console in `mode` for as long as it lives, and back in the plain mode however the
// step ends (a failure or an early return included).
class ModeScope {
 public:
  explicit ModeScope(ConsoleMode mode) { set_console_mode(mode); }
  ~ModeScope() { set_console_mode(ConsoleMode::Plain); }
  ModeScope(const ModeScope&) = delete;
  ModeScope& operator=(const ModeScope&) = delete;
};

// SIGINT handler of every vorn-ai process: one raw write of the mode's text, then _exit(130);
// in the menu it only raises INTERRUPTED.
void on_interrupt(int sig);
// Records signal `sig` in RELAYED_SIGNALS and does nothing else.
void on_relay_signal(int sig);
// Takes and clears the recorded signals, in the order SIGTERM, SIGINT, SIGHUP.
std::vector<int> take_signals();

// SIGINT to on_interrupt (restarting system calls), SIGPIPE to its default action.
void install_interrupt_handler();
// SIGTERM, SIGINT and SIGHUP to on_relay_signal: for the supervisor and the node agent.
void install_relay_handlers();

// Where questions read and write; the process's own streams unless a caller says otherwise.
struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
};

// Writes and flushes `text` with every control character but the line feed replaced
// (text::printable_lines): whatever a line holds from the site or a peer, the terminal gets
// no escape sequence, no carriage return and no bidirectional control from it.
void print_flush(std::string_view text, const Console& io = {});
// Draws `text` over the current line (carriage return, the text filtered as above, erase to
// the end of the line), ending the line when `finish`.
void redraw_line(std::string_view text, bool finish, const Console& io = {});
// The errno of the first failed write to standard output (after flushing it), or 0.
int output_error();
// The console's line kinds: "• " a step under way, "✓ " a success (standard output), "✗ " a
// failure (standard error).
void progress_line(std::string_view text, const Console& io = {});
void success_line(std::string_view text, const Console& io = {});
void failure_line(std::string_view text, std::FILE* err = stderr);
// One line without its line ending, or false (end of input, read error, not UTF-8).
bool read_line(std::string& line, const Console& io = {});
std::string ask(std::string_view question, std::string_view default_answer, const Console& io = {});
bool ask_yes_no(std::string_view question, bool default_yes, const Console& io = {});

// Binary units under decimal names: "500 MB", "1.5 GB", "25 GB".
std::string size_text(uint64_t bytes);

namespace detail {
// The once-per-process "no terminal to answer" note; tests reset it.
extern std::atomic<bool> NOTE_SHOWN;  // NOLINT(readability-identifier-naming)
}  // namespace detail

}  // namespace vorn::ai::cli
