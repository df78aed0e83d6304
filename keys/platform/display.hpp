#pragma once
// One Xlib connection per thread, owned by a Connection. Protocol errors (a window that
// closed between two requests) are recorded by an ErrorTrap on the calling thread rather
// than ending the process, and a lost server marks the connection broken: its requests
// then fail quietly and the helper reports failures instead of exiting.

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

namespace vorn::keys::platform::x11 {

class Connection {
 public:
  // nullptr with `why` set when no display can be opened.
  static std::unique_ptr<Connection> open(std::string& why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool broken() const { return broken_.load(); }
  // The server hung up (seen on the socket before Xlib saw it): no more Xlib calls on
  // this connection, since Xlib would only meet the I/O error inside them.
  void abandon() { broken_.store(true); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  // Whether the server has the extension; its event base and major opcode when it does.
  bool extension(const char* name, int* opcode = nullptr, int* event_base = nullptr) const;

 private:
  explicit Connection(Display* display);
  Display* display_;
  std::atomic<bool> broken_{false};
};

// The process-wide Xlib error handler (installed by Connection::open).
int on_x_error(Display* display, XErrorEvent* event);

// Records protocol errors of this thread's requests while it lives (traps nest).
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs `display` and tells whether any request failed since the trap was set.
  bool failed(Display* display);
  int error_code() const { return code_; }

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  ErrorTrap* outer_;
  int code_ = 0;
};

}  // namespace vorn::keys::platform::x11
