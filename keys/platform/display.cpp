#include "keys/platform/display.hpp"

#include <deque>

#include "keys/platform/synthetic.hpp"

#include <X11/Xatom.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace vorn::keys::platform::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;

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

// Set while an open that gave up waiting is still inside XOpenDisplay: the server does
// not answer, so further opens fail at once instead of leaving more threads behind.
std::atomic<bool> open_in_flight{false};

struct OpenJob {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  Display* display = nullptr;
};

}  // namespace

// Cuts connections whose bounded round trips take too long. One thread for the process,
// started with the first bounded scope and never ended (the helper ends with _exit).
class Watchdog {
 public:
  static Watchdog& instance() {
    static Watchdog* dog = new Watchdog;  // never destroyed: its thread lives to the end
    return *dog;
  }

  std::uint64_t arm(Connection& conn, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++next_id_;
    armed_[id] = Entry{&conn, SteadyClock::now() + limit};
    wake_.notify_one();
    return id;
  }
  void renew(std::uint64_t id, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    if (auto it = armed_.find(id); it != armed_.end()) it->second.deadline = SteadyClock::now() + limit;
  }
  void disarm(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    armed_.erase(id);
  }

 private:
  struct Entry {
    Connection* conn;
    SteadyClock::time_point deadline;
  };

  Watchdog() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (armed_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = SteadyClock::time_point::max();
      for (const auto& [id, e] : armed_) first = std::min(first, e.deadline);
      if (SteadyClock::now() < first) {
        wake_.wait_until(lock, first);
        continue;
      }
      const auto now = SteadyClock::now();
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second.deadline <= now) {
          it->second.conn->cut();
          it = armed_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> armed_;
  std::uint64_t next_id_ = 0;
};

int on_x_error(Display*, XErrorEvent* event) {
  // Errors outside a trap are requests whose failure nobody waits for (a window that
  // closed while we answered it); they are dropped.
  if (current_trap && current_trap->code_ == 0) current_trap->code_ = event->error_code;
  return 0;
}

std::string unanswered_message(const std::string& display_name) {
  return "The X display " + display_name + " does not answer.";
}

std::unique_ptr<Connection> Connection::open(std::string& why) {
  install_handlers();
  const char* env = std::getenv("DISPLAY");
  if (!env || !*env) {
    why = "No X display: DISPLAY is not set.";
    return nullptr;
  }
  const std::string name = env;
  if (open_in_flight.load()) {
    why = unanswered_message(name);
    return nullptr;
  }
  // XOpenDisplay has no time limit of its own: it runs on a thread of its own, which
  // closes what it got if nobody waits for it any more.
  auto job = std::make_shared<OpenJob>();
  std::thread([job, name] {
    Display* d = XOpenDisplay(name.c_str());
    std::unique_lock lock(job->mutex);
    if (job->abandoned) {
      lock.unlock();
      if (d) XCloseDisplay(d);
      open_in_flight.store(false);
      return;
    }
    job->display = d;
    job->done = true;
    job->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(job->mutex);
  if (!job->done_cv.wait_for(lock, kOpenLimit, [&] { return job->done; })) {
    job->abandoned = true;
    open_in_flight.store(true);
    why = unanswered_message(name);
    return nullptr;
  }
  if (!job->display) {
    why = "The X display " + name + " could not be opened.";
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(job->display, name));
}

Connection::Connection(Display* display, std::string name)
    : display_(display), name_(std::move(name)) {
  XSetIOErrorExitHandler(display_, on_io_exit, &broken_);
}

Connection::~Connection() {
  // Closing syncs with the server: it must answer first. Xlib cannot close a display
  // after an I/O error (its lock state is gone by then); such a connection leaves its
  // memory behind, and only its socket is closed.
  if (!broken()) {
    Bounded bound(*this);
    XSync(display_, False);
  }
  if (!broken()) {
    XCloseDisplay(display_);
  } else {
    ::close(ConnectionNumber(display_));
  }
}

std::string Connection::problem() const {
  if (unanswered()) return unanswered_message(name_);
  if (broken()) return "The X display " + name_ + " was lost.";
  return {};
}

void Connection::cut() {
  unanswered_.store(true);
  ::shutdown(ConnectionNumber(display_), SHUT_RDWR);
}

bool Connection::extension(const char* name, int* opcode, int* event_base) const {
  int op = 0, ev = 0, err = 0;
  if (!XQueryExtension(display_, name, &op, &ev, &err)) return false;
  if (opcode) *opcode = op;
  if (event_base) *event_base = ev;
  return true;
}

Time Connection::server_time() {
  if (broken()) return CurrentTime;
  const Atom clock = atom("VORN_KEYS_CLOCK");
  if (clock_window_ == None) {
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    clock_window_ = XCreateWindow(display_, root(), -10, -10, 1, 1, 0, 0, InputOnly,
                                  CopyFromParent, CWEventMask, &attrs);
  }
  XChangeProperty(display_, clock_window_, clock, XA_STRING, 8, PropModeAppend, nullptr, 0);
  // The server sends the property's event before the reply that ends the sync.
  XSync(display_, False);
  XEvent ev;
  struct Match {
    Window window;
    Atom atom;
  } match{clock_window_, clock};
  Time t = CurrentTime;
  while (!broken() && XCheckIfEvent(
                          display_, &ev,
                          [](Display*, XEvent* e, XPointer arg) -> Bool {
                            const auto* m = reinterpret_cast<const Match*>(arg);
                            return e->type == PropertyNotify && e->xproperty.window == m->window &&
                                   e->xproperty.atom == m->atom;
                          },
                          reinterpret_cast<XPointer>(&match))) {
    t = ev.xproperty.time;
  }
  return broken() ? CurrentTime : t;
}

Bounded::Bounded(Connection& conn, std::chrono::milliseconds limit)
    : conn_(conn), limit_(limit), id_(Watchdog::instance().arm(conn, limit)) {}

Bounded::~Bounded() {
  Watchdog::instance().disarm(id_);
}

void Bounded::renew() {
  Watchdog::instance().renew(id_, limit_);
}

Connection* thread_connection(std::string& why) {
  thread_local std::unique_ptr<Connection> conn;
  if (conn && !conn->broken()) return conn.get();
  conn.reset();
  conn = Connection::open(why);
  return conn.get();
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

namespace vorn::keys::platform::synthetic {
namespace {

// A sent event reaches the watch within milliseconds; a record this old was never seen.
constexpr auto kLapse = std::chrono::seconds(2);
constexpr std::size_t kMaxRecords = 4096;

struct Record {
  std::uint32_t keycode;
  bool pressed;
  std::chrono::steady_clock::time_point at;
};

std::mutex records_mutex;
std::deque<Record> records;

void drop_lapsed(std::chrono::steady_clock::time_point now) {
  while (!records.empty() && (now - records.front().at > kLapse || records.size() > kMaxRecords)) {
    records.pop_front();
  }
}

}  // namespace

void expect(std::uint32_t keycode, bool pressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(records_mutex);
  drop_lapsed(now);
  records.push_back(Record{keycode, pressed, now});
}

bool take(std::uint32_t keycode, bool pressed) {
  std::lock_guard lock(records_mutex);
  drop_lapsed(std::chrono::steady_clock::now());
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->keycode == keycode && it->pressed == pressed) {
      records.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace vorn::keys::platform::synthetic
