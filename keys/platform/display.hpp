#pragma once
// Xlib connections. Protocol errors (a window that closed between two requests) are
// recorded by an ErrorTrap on the calling thread rather than ending the process, and a
// lost server marks the connection broken: its requests then fail quietly and the helper
// reports failures instead of exiting.
//
// A server that stops answering (a frozen or stopped X server) must not hang the helper
// either. Opening waits a bounded time, and every round trip made while a `Bounded` scope
// lives has a time limit: a watchdog cuts the connection's socket when it is exceeded,
// the blocked call returns as on a lost server, and the connection counts as broken and
// `unanswered`. One connection is kept per thread (`thread_connection`) and opened again
// after it broke.

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace vorn::keys::platform::x11 {

// How long opening a display may take, and a round trip inside a `Bounded` scope.
inline constexpr std::chrono::milliseconds kOpenLimit{2000};
inline constexpr std::chrono::milliseconds kReplyLimit{2000};

class Connection {
 public:
  // nullptr with `why` set when no display can be opened in time.
  static std::unique_ptr<Connection> open(std::string& why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool broken() const { return broken_.load(); }
  // Whether the connection was cut because the server did not answer in time.
  bool unanswered() const { return unanswered_.load(); }
  // The message for a failed request on this connection ("" while it works).
  std::string problem() const;
  // The server hung up (seen on the socket before Xlib saw it): no more Xlib calls on
  // this connection, since Xlib would only meet the I/O error inside them.
  void abandon() { broken_.store(true); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  // Whether the server has the extension; its event base and major opcode when it does.
  bool extension(const char* name, int* opcode = nullptr, int* event_base = nullptr) const;
  // The server's time now, read from a property change on a window of ours (CurrentTime
  // when the server does not answer).
  Time server_time();

 private:
  friend class Watchdog;
  Connection(Display* display, std::string name);
  // Shuts the socket down: a call waiting for the server returns with an I/O error.
  void cut();
  Display* display_;
  std::string name_;
  Window clock_window_ = None;
  std::atomic<bool> broken_{false};
  std::atomic<bool> unanswered_{false};
};

// While it lives, a round trip on `conn` that waits longer than `limit` cuts the
// connection. `renew` starts the limit afresh (a long task that keeps making progress).
class Bounded {
 public:
  explicit Bounded(Connection& conn, std::chrono::milliseconds limit = kReplyLimit);
  ~Bounded();
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  void renew();

 private:
  Connection& conn_;
  std::chrono::milliseconds limit_;
  std::uint64_t id_;
};

// This thread's connection: opened on first use, opened again once it broke; nullptr
// with `why` set when no display can be opened.
Connection* thread_connection(std::string& why);

// The message for a display that does not answer.
std::string unanswered_message(const std::string& display_name);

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
