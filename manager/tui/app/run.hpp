#pragma once
// The entry of the menu: checks for a terminal, takes it (raw mode, alternate screen, hidden
// cursor, restore on signals and crashes), runs the loop, and gives the terminal back on
// every way out. SIGTERM and SIGHUP end the menu with exit code 128 + the signal, the end of
// input with 0.

#include "manager/failure.hpp"
#include "manager/tui/app/channel.hpp"

#include <functional>

namespace vorn::ai::tui {

// The menu on the process's terminal; `load` starts a reload of the menu data (a detached
// thread that sends `Loaded`). Returns the process's exit code or the failure.
Result<int> run_menu(const std::function<void(app::Sender)>& load);

}  // namespace vorn::ai::tui
