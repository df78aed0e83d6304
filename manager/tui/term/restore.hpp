#pragma once
// The process-wide promise that the terminal is given back as it was found, whatever ends
// the program. While armed, it holds the saved terminal settings and:
// - SIGTERM and SIGHUP only note the signal (`stop_signal`), so that the menu's loop ends at
//   its next turn and the normal path restores the terminal;
// - SIGTSTP only notes the request (`take_suspend`): the loop gives the terminal back, stops
//   the process, and takes the terminal again once it continues;
// - SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGQUIT and every other signal whose default
//   ends the process (SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, ...) restore the terminal with
//   async-signal-safe calls (the saved settings, then the show-cursor and
//   leave-alternate-screen sequences) and are raised again under the disposition they had
//   before, so the fault report and the exit status stay what they would have been;
// - std::terminate restores the terminal and then calls the terminate handler before it.
// Disarming puts every previous handler back.

#include <termios.h>

namespace vorn::ai::tui::term {

// Saves what `restore_now` puts back and installs the handlers (once per arming).
void arm_restore(int in_fd, const struct termios& saved, int out_fd);
// Puts the previous handlers back; the terminal itself is left as it is.
void disarm_restore();
// While armed: the saved settings back on the input, then "\x1b[?25h" and "\x1b[?1049l" on
// the output. Async-signal-safe; errors are ignored; a second call does nothing.
void restore_now() noexcept;
// SIGTERM or SIGHUP when one of them asked the menu to end, else 0.
int stop_signal() noexcept;
// True once after SIGTSTP arrived.
bool take_suspend() noexcept;
// Stops the process until it is continued.
void stop_process() noexcept;

}  // namespace vorn::ai::tui::term
