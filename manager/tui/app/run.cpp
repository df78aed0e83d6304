#include "manager/tui/app/run.hpp"

#include "common/files/files.hpp"
#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/tui/data/load.hpp"
#include "manager/update.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/term/restore.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vorn::ai::tui {

Result<int> run_menu(const std::function<void(app::Sender)>& load,
                     const std::function<void(app::Sender)>& service_status) {
  if (::isatty(0) != 1 || ::isatty(1) != 1)
    return Failure{"the menu needs a terminal; the commands work without one (`vorn-ai --help`)", 1};
  cli::set_console_mode(cli::ConsoleMode::Menu);
  app::Receiver receiver;
  app::App menu;
  term::RealTerminal terminal;
  app::SystemClock clock;
  app::Seams seams{terminal, clock, load, {}, service_status, {}, {}};
  try {
    terminal.enter();
  } catch (const term::TermError& e) {
    return Failure{e.what(), 1};
  }
  app::LoopEnd end;
  try {
    (void)terminal.size();  // a terminal whose size cannot be read fails before the first frame
    end = app::event_loop(menu, seams, receiver);
  } catch (const term::TermError& e) {
    terminal.leave();
    return Failure{e.what(), 1};
  }
  terminal.leave();
  if (menu.exit_note) cli::print_flush(*menu.exit_note + "\n");
  if (end.stop_signal != 0) return 128 + end.stop_signal;
  if (menu.updated) {
    const auto exe = update::current_exe();
    if (!exe) return exe.failure();
    std::string path = exe->string();
    std::string word = "tui";
    char* const argv[] = {path.data(), word.data(), nullptr};
    ::execv(path.c_str(), argv);
    return Failure{"cannot start the updated vorn-ai: " + files::os_error_text(errno), 1};
  }
  return 0;
}

Result<int> run() {
  const std::filesystem::path home = home::dir();
  auto result =
      run_menu([home](app::Sender sender) { data::start_detached(std::move(sender), home, &data::load); },
               [home](app::Sender sender) {
                 data::start_detached(std::move(sender), home, &data::service_status);
               });
  if (result) {
    // A reader may still be at work (a catalog fetch takes up to a minute). Ending without
    // the static destructors leaves everything it uses in place until the process is gone.
    std::fflush(nullptr);
    std::_Exit(*result);
  }
  return result;
}

}  // namespace vorn::ai::tui
