#include "manager/console.hpp"

#include "manager/text.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vorn::ai::cli {

// The process-wide flags keep their documented upper-case names.
// NOLINTBEGIN(readability-identifier-naming)
std::atomic<uint8_t> CONSOLE_MODE{static_cast<uint8_t>(ConsoleMode::Plain)};
std::atomic<bool> INTERRUPTED{false};
std::atomic<uint32_t> RELAYED_SIGNALS{0};
std::atomic<bool> INPUT_ENDED{false};

namespace detail {
std::atomic<bool> NOTE_SHOWN{false};
// NOLINTEND(readability-identifier-naming)
}

static_assert(std::atomic<uint8_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

void set_console_mode(ConsoleMode mode) {
  CONSOLE_MODE.store(static_cast<uint8_t>(mode), std::memory_order_seq_cst);
}

void on_interrupt(int) {
  INTERRUPTED.store(true, std::memory_order_seq_cst);
  const auto mode = static_cast<ConsoleMode>(CONSOLE_MODE.load(std::memory_order_seq_cst));
  if (mode == ConsoleMode::Menu) return;
  static constexpr char kPlain[] = "\nStopped.\n";
  static constexpr char kDownload[] =
      "\nStopped. Run the same command again to resume the download.\n";
  static constexpr char kWait[] =
      "\nStopped waiting. The model keeps loading in the background: `vorn-ai status`, "
      "`vorn-ai stop`.\n";
  const char* text = kPlain;
  size_t len = sizeof kPlain - 1;
  if (mode == ConsoleMode::Download) {
    text = kDownload;
    len = sizeof kDownload - 1;
  } else if (mode == ConsoleMode::WaitForLoad) {
    text = kWait;
    len = sizeof kWait - 1;
  }
  // Only async-signal-safe calls here: the process may be anywhere, holding any lock.
  [[maybe_unused]] auto n = ::write(2, text, len);
  ::_exit(130);
}

void on_relay_signal(int sig) {
  if (sig > 0 && sig < 32) RELAYED_SIGNALS.fetch_or(uint32_t{1} << sig, std::memory_order_seq_cst);
}

std::vector<int> take_signals() {
  const uint32_t bits = RELAYED_SIGNALS.exchange(0, std::memory_order_seq_cst);
  std::vector<int> out;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (bits & (uint32_t{1} << sig)) out.push_back(sig);
  }
  return out;
}

namespace {
void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void install_interrupt_handler() {
  install(SIGINT, on_interrupt);
  std::signal(SIGPIPE, SIG_DFL);
}

void install_relay_handlers() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) install(sig, on_relay_signal);
}

namespace {
// The first error met writing standard output; cli::run turns it into the exit status.
std::atomic<int> stdout_error{0};
}  // namespace

namespace {
void write_flush(std::string_view text, const Console& io) {
  ::flockfile(io.out);
  const bool written = std::fwrite(text.data(), 1, text.size(), io.out) == text.size();
  const bool flushed = std::fflush(io.out) == 0;
  if ((!written || !flushed) && io.out == stdout) {
    int expected = 0;
    stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  ::funlockfile(io.out);
}
}  // namespace

void print_flush(std::string_view text, const Console& io) {
  // The one boundary of the console: no text reaches the terminal with a control of its own.
  write_flush(text::printable_lines(text), io);
}

void redraw_line(std::string_view text, bool finish, const Console& io) {
  write_flush("\r" + text::printable(text) + "\x1b[K" + (finish ? "\n" : ""), io);
}

int output_error() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    int expected = 0;
    stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
  }
  return stdout_error.load();
}

void progress_line(std::string_view text, const Console& io) {
  print_flush("\u2022 " + std::string(text) + "\n", io);
}

void success_line(std::string_view text, const Console& io) {
  print_flush("\u2713 " + std::string(text) + "\n", io);
}

void failure_line(std::string_view text, std::FILE* err) {
  // What the command printed so far comes first, as the person saw it happen.
  std::fflush(stdout);
  print_flush("\u2717 " + std::string(text) + "\n", {stdin, err});
}

bool read_line(std::string& line, const Console& io) {
  line.clear();
  ::flockfile(io.in);
  bool got = false;
  bool failed = false;
  for (;;) {
    const int c = ::getc_unlocked(io.in);
    if (c == EOF) {
      if (::ferror_unlocked(io.in) && errno == EINTR) {
        ::clearerr_unlocked(io.in);
        continue;
      }
      failed = ::ferror_unlocked(io.in) != 0;
      break;
    }
    got = true;
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  ::funlockfile(io.in);
  if (!got || failed || !text::valid_utf8(line)) {
    INPUT_ENDED.store(true);
    line.clear();
    return false;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

namespace {
void no_answer_note(std::string_view default_text, const Console& io) {
  print_flush("\n", io);
  if (!detail::NOTE_SHOWN.exchange(true)) {
    print_flush("(no terminal to answer: taking the default, " + std::string(default_text) + ")\n",
                io);
  }
}
}  // namespace

std::string ask(std::string_view question, std::string_view default_answer, const Console& io) {
  print_flush(std::string(question) + " [" + std::string(default_answer) + "]: ", io);
  std::string line;
  if (!read_line(line, io)) {
    no_answer_note(default_answer, io);
    return std::string(default_answer);
  }
  auto answer = text::trim(line);
  return answer.empty() ? std::string(default_answer) : answer;
}

bool ask_yes_no(std::string_view question, bool default_yes, const Console& io) {
  const std::string prompt = std::string(question) + " [" + (default_yes ? "Y/n" : "y/N") + "]: ";
  for (;;) {
    print_flush(prompt, io);
    std::string line;
    if (!read_line(line, io)) {
      no_answer_note(default_yes ? "yes" : "no", io);
      return default_yes;
    }
    // Lower-casing beyond ASCII cannot turn any other character into one of the letters of
    // y, yes, n or no, so ASCII lower-casing gives the same answers as full Unicode here.
    const auto answer = text::ascii_lower(text::trim(line));
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    print_flush("  Answer y or n.\n", io);
  }
}

std::string size_text(uint64_t bytes) {
  constexpr double kGib = 1073741824.0;
  constexpr double kMib = 1048576.0;
  char buf[64];
  if (bytes < (uint64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.0f MB", std::round(static_cast<double>(bytes) / kMib));
  } else if (bytes < 10 * (uint64_t{1} << 30)) {
    // Exact halves round away from zero, as in the other units.
    std::snprintf(buf, sizeof buf, "%.1f GB",
                  std::round(static_cast<double>(bytes) / kGib * 10) / 10);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f GB", std::round(static_cast<double>(bytes) / kGib));
  }
  return buf;
}

}  // namespace vorn::ai::cli
