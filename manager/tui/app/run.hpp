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
// thread that sends `Loaded`), `service_status` a reading of the service status (one that
// sends `ServiceStatus`). Returns the process's exit code or the failure.
Result<int> run_menu(const std::function<void(app::Sender)>& load,
                     const std::function<void(app::Sender)>& service_status);

// The menu of this program's home folder (bare `vorn-ai` and `vorn-ai tui`): its data and
// the service status are read by detached threads.
Result<int> run();

}  // namespace vorn::ai::tui
