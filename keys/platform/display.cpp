#include "keys/platform/display.hpp"

#include <cstdlib>
#include <mutex>

namespace vorn::keys::platform::x11 {
namespace {

thread_local ErrorTrap* current_trap = nullptr;

// A lost server is reported through the connection; the process goes on.
int on_io_error(Display*) {
  return 0;
}

void on_io_exit(Display*, void* user_data) {
  static_cast<std::atomic<bool>*>(user_data)->store(true);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

int on_x_error(Display*, XErrorEvent* event) {
  // Errors outside a trap are requests whose failure nobody waits for (a window that
  // closed while we answered it); they are dropped.
  if (current_trap && current_trap->code_ == 0) current_trap->code_ = event->error_code;
  return 0;
}

std::unique_ptr<Connection> Connection::open(std::string& why) {
  install_handlers();
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    why = "No X display: DISPLAY is not set.";
    return nullptr;
  }
  Display* display = XOpenDisplay(name);
  if (!display) {
    why = std::string("The X display ") + name + " could not be opened.";
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display) {
  XSetIOErrorExitHandler(display_, on_io_exit, &broken_);
}

Connection::~Connection() {
  // Xlib cannot close a display after an I/O error (its lock state is gone by then); such
  // a connection is left behind. It happens once per connection when the server goes.
  if (!broken_.load()) XCloseDisplay(display_);
}

bool Connection::extension(const char* name, int* opcode, int* event_base) const {
  int op = 0, ev = 0, err = 0;
  if (!XQueryExtension(display_, name, &op, &ev, &err)) return false;
  if (opcode) *opcode = op;
  if (event_base) *event_base = ev;
  return true;
}

ErrorTrap::ErrorTrap() : outer_(current_trap) {
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  current_trap = outer_;
}

bool ErrorTrap::failed(Display* display) {
  XSync(display, False);
  return code_ != 0;
}

}  // namespace vorn::keys::platform::x11
