// The keyboard tap on X11: XInput2 raw key events, selected on the root window. Raw
// events reach us whatever window has the focus and even while another client grabs the
// keyboard, and selecting them never takes input away from anyone. A server without
// XInput 2.2 is watched through the RECORD extension instead (also listen-only); there
// server autorepeat shows as a release and a press with one time stamp, which we drop.
// VORN_KEYS_X11_TAP=record picks RECORD on any server (for tests).

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/record.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "keys/platform/display.hpp"
#include "keys/platform/synthetic.hpp"
#include "keys/platform/watch.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;

// What the tap thread and its owner share; a tap thread left running on its own (it did
// not start in time) keeps it alive.
struct TapCore {
  int wake[2] = {-1, -1};
  std::mutex mutex;
  std::condition_variable started_cv;
  bool started = false;
  bool abandoned = false;  // the owner stopped waiting: a late start must end at once
  std::optional<TapFailure> failure;

  TapCore() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~TapCore() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Tells the owner how the start went; false when nobody waits any more (the tap must
  // not run then: a newer watch has its own tap and its own keys).
  bool report(std::optional<TapFailure> f) {
    bool wanted = false;
    {
      std::lock_guard lock(mutex);
      started = true;
      failure = std::move(f);
      wanted = !abandoned;
    }
    started_cv.notify_all();
    return wanted;
  }
};

class XTap final : public Tap {
 public:
  XTap(std::shared_ptr<TapCore> core, std::thread thread)
      : core_(std::move(core)), thread_(std::move(thread)) {}
  ~XTap() override {
    const char byte = 1;
    (void)!::write(core_->wake[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<TapCore> core_;
  std::thread thread_;
};

std::string key_name_of(const XkbDescPtr xkb, int keycode) {
  const char* n = xkb->names->keys[keycode].name;
  return std::string(n, strnlen(n, XkbKeyNameLength));
}

// Keycodes of the named physical keys, of Escape and of every modifier.
bool resolve_layout(Display* d, const std::vector<std::string>& names, KeyLayout& layout) {
  XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd);
  if (!xkb) return false;
  if (XkbGetNames(d, XkbKeyNamesMask, xkb) != Success || !xkb->names || !xkb->names->keys) {
    XkbFreeKeyboard(xkb, 0, True);
    return false;
  }
  layout.rows.assign(names.size(), 0);
  for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
    const std::string name = key_name_of(xkb, k);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name && layout.rows[i] == 0) layout.rows[i] = static_cast<std::uint32_t>(k);
    }
    if (name == "ESC" && layout.escape == 0) layout.escape = static_cast<std::uint32_t>(k);
  }
  XkbFreeKeyboard(xkb, 0, True);
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      if (map->modifiermap[i] != 0) layout.modifiers.push_back(map->modifiermap[i]);
    }
    XFreeModifiermap(map);
  }
  for (auto row : layout.rows) {
    if (row == 0) return false;
  }
  return true;
}

bool has_xi22(Connection& conn, int& opcode) {
  int major = 2, minor = 2;
  return conn.extension("XInputExtension", &opcode) &&
         XIQueryVersion(conn.get(), &major, &minor) == Success && major * 100 + minor >= 202;
}

// Waits for the connection or the stop pipe; false when the tap must end.
bool wait_readable(Connection& conn, int fd, int wake, int timeout_ms, bool& timed_out) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  timed_out = n == 0;
  if (n < 0 && errno != EINTR) return false;
  if (fds[1].revents) return false;  // stop requested
  if (fds[0].revents & (POLLHUP | POLLERR)) {
    conn.abandon();
    return false;
  }
  return !conn.broken();
}

void xi2_loop(Connection& conn, int opcode, TapCore& core,
              const std::function<void(const RawKey&)>& on_key) {
  Display* d = conn.get();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  {
    x11::Bounded bound(conn);
    XISelectEvents(d, conn.root(), &mask, 1);
    XSync(d, False);
  }
  if (conn.broken()) {
    core.report(TapFailure{"failed", "The keyboard cannot be watched: " + conn.problem()});
    return;
  }
  if (!core.report(std::nullopt)) return;
  bool timed_out = false;
  do {
    while (XPending(d) > 0 && !conn.broken()) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      const int type = ev.xcookie.evtype;
      if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
        const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
        on_key(RawKey{static_cast<std::uint32_t>(raw->detail), type == XI_RawKeyPress,
                      (raw->flags & XIKeyRepeat) != 0});
      }
      XFreeEventData(d, &ev.xcookie);
    }
  } while (!conn.broken() && wait_readable(conn, ConnectionNumber(d), core.wake[0], -1, timed_out));
}

// Key events as RECORD reports them. A release is held back until the next event: when
// that is a press of the same key with the same time, both are autorepeat.
class RecordKeys {
 public:
  explicit RecordKeys(const std::function<void(const RawKey&)>& on_key) : on_key_(on_key) {}

  static void intercept(XPointer self, XRecordInterceptData* data) {
    if (data->category == XRecordFromServer && data->data && data->data_len >= 1) {
      const unsigned char type = data->data[0] & 0x7F;
      if (type == KeyPress || type == KeyRelease) {
        reinterpret_cast<RecordKeys*>(self)->event(data->data[1], type == KeyPress,
                                                   data->server_time);
      }
    }
    XRecordFreeData(data);
  }

  void flush() {
    if (!pending_) return;
    down_.erase(pending_->keycode);
    on_key_(*pending_);
    pending_.reset();
  }

 private:
  void event(std::uint32_t keycode, bool pressed, Time time) {
    if (pending_ && pressed && pending_->keycode == keycode && pending_time_ == time) {
      pending_.reset();  // a repeat: the key stays down
      on_key_(RawKey{keycode, true, true});
      return;
    }
    flush();
    if (pressed) {
      const bool repeat = !down_.insert(keycode).second;
      on_key_(RawKey{keycode, true, repeat});
    } else {
      pending_ = RawKey{keycode, false, false};
      pending_time_ = time;
    }
  }

  const std::function<void(const RawKey&)>& on_key_;
  std::set<std::uint32_t> down_;
  std::optional<RawKey> pending_;
  Time pending_time_ = 0;
};

void record_loop(Connection& control, TapCore& core,
                 const std::function<void(const RawKey&)>& on_key) {
  std::string why;
  auto data = Connection::open(why);
  std::optional<x11::Bounded> setup;
  setup.emplace(control);
  int major = 1, minor = 13;
  if (!data || !control.extension("RECORD") ||
      !XRecordQueryVersion(control.get(), &major, &minor)) {
    core.report(TapFailure{
        "failed", "The keyboard cannot be watched: the X server lacks XInput 2.2 and RECORD."});
    return;
  }
  XRecordRange* range = XRecordAllocRange();
  range->device_events.first = KeyPress;
  range->device_events.last = KeyRelease;
  XRecordClientSpec clients = XRecordAllClients;
  const XRecordContext context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
  XFree(range);
  // The context must exist on the server before the other connection enables it.
  XSync(control.get(), False);
  RecordKeys keys(on_key);
  if (!context || !XRecordEnableContextAsync(data->get(), context, RecordKeys::intercept,
                                             reinterpret_cast<XPointer>(&keys))) {
    if (context) XRecordFreeContext(control.get(), context);
    core.report(TapFailure{"failed", "The keyboard cannot be watched: RECORD refused the tap."});
    return;
  }
  setup.reset();
  const bool wanted = core.report(std::nullopt);
  bool timed_out = false;
  while (wanted) {
    XRecordProcessReplies(data->get());
    if (data->broken()) break;
    const bool go_on =
        wait_readable(*data, ConnectionNumber(data->get()), core.wake[0], 5, timed_out);
    if (timed_out) keys.flush();
    if (!go_on) break;
  }
  if (data->broken()) control.abandon();  // the server is gone: no requests on the other one
  if (!control.broken()) {
    x11::Bounded bound(control);
    XRecordDisableContext(control.get(), context);
    XRecordFreeContext(control.get(), context);
    XSync(control.get(), False);
  }
}

void run_tap(std::shared_ptr<TapCore> core, std::vector<std::string> names,
             std::function<void(const KeyLayout&)> on_layout,
             std::function<void(const RawKey&)> on_key) {
  std::string why;
  auto conn = Connection::open(why);
  if (!conn) {
    core->report(TapFailure{"failed", "The keyboard cannot be watched: " + why});
    return;
  }
  KeyLayout layout;
  std::optional<x11::Bounded> setup;
  setup.emplace(*conn);
  if (!resolve_layout(conn->get(), names, layout)) {
    core->report(TapFailure{"failed", conn->broken() ? "The keyboard cannot be watched: " +
                                                           conn->problem()
                                                     : "The keyboard cannot be watched: the "
                                                       "key is not on this keyboard."});
    return;
  }
  on_layout(layout);
  // The helper's own synthetic keys are not the user's.
  on_key = [user = std::move(on_key)](const RawKey& key) {
    if (!key.repeat && synthetic::take(key.keycode, key.pressed)) return;
    user(key);
  };
  const char* forced = std::getenv("VORN_KEYS_X11_TAP");
  int opcode = 0;
  const bool xi2 = !(forced && std::strcmp(forced, "record") == 0) && has_xi22(*conn, opcode);
  setup.reset();
  if (xi2) {
    xi2_loop(*conn, opcode, *core, on_key);
  } else {
    record_loop(*conn, *core, on_key);
  }
}

class XKeyWatch final : public KeyWatch {
 public:
  Started start(const std::vector<std::string>& names,
                std::function<void(const KeyLayout&)> on_layout,
                std::function<void(const RawKey&)> on_key, int start_wait_ms) override {
    auto core = std::make_shared<TapCore>();
    std::thread thread(run_tap, core, names, std::move(on_layout), std::move(on_key));
    std::unique_lock lock(core->mutex);
    const bool started = core->started_cv.wait_for(lock, std::chrono::milliseconds(start_wait_ms),
                                                   [&] { return core->started; });
    Started result;
    if (!started) {
      core->abandoned = true;
      lock.unlock();
      thread.detach();
      result.failure = TapFailure{"failed", "The keyboard tap did not start."};
      return result;
    }
    if (core->failure) {
      result.failure = core->failure;
      lock.unlock();
      thread.join();
      return result;
    }
    lock.unlock();
    result.tap = std::make_unique<XTap>(core, std::move(thread));
    return result;
  }
};

}  // namespace

std::unique_ptr<KeyWatch> make_x11_key_watch() {
  return std::make_unique<XKeyWatch>();
}

}  // namespace vorn::keys::platform
