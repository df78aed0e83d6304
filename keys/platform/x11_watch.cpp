// The keyboard tap on X11: XInput2 raw key events, selected on the root window. Raw
// events reach us whatever window has the focus and even while another client grabs the
// keyboard, and selecting them never takes input away from anyone.

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "keys/platform/display.hpp"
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
  std::optional<TapFailure> failure;

  TapCore() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~TapCore() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  void report(std::optional<TapFailure> f) {
    {
      std::lock_guard lock(mutex);
      started = true;
      failure = std::move(f);
    }
    started_cv.notify_all();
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

void run_tap(std::shared_ptr<TapCore> core, std::vector<std::string> names,
             std::function<void(const KeyLayout&)> on_layout,
             std::function<void(const RawKey&)> on_key) {
  std::string why;
  auto conn = Connection::open(why);
  if (!conn) {
    core->report(TapFailure{"failed", "The keyboard cannot be watched: " + why});
    return;
  }
  Display* d = conn->get();
  int opcode = 0;
  int major = 2, minor = 2;
  if (!conn->extension("XInputExtension", &opcode) || XIQueryVersion(d, &major, &minor) != Success ||
      (major * 100 + minor) < 202) {
    core->report(TapFailure{"failed",
                            "The keyboard cannot be watched: the X server lacks XInput 2.2."});
    return;
  }
  KeyLayout layout;
  if (!resolve_layout(d, names, layout)) {
    core->report(TapFailure{"failed", "The keyboard cannot be watched: the key is not on this keyboard."});
    return;
  }
  on_layout(layout);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  XISelectEvents(d, conn->root(), &mask, 1);
  XSync(d, False);
  if (conn->broken()) {
    core->report(TapFailure{"failed", "The keyboard cannot be watched: the X display was lost."});
    return;
  }
  core->report(std::nullopt);

  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {core->wake[0], POLLIN, 0}};
  while (!conn->broken()) {
    while (XPending(d) > 0 && !conn->broken()) {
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
    if (conn->broken()) break;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;  // stop requested
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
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
    const bool started = core->started_cv.wait_for(
        lock, std::chrono::milliseconds(start_wait_ms), [&] { return core->started; });
    Started result;
    if (!started) {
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
