// Synthetic keys on X11 through XTest. A character on the keyboard map is typed with its
// key (and Shift for the second level). A character missing from the map is typed
// through a spare keycode that we map to its keysym (two per spare, the second typed
// with Shift): the characters of one chunk get distinct spares, a spare keeps its character for
// later chunks and later texts when it can, and spares change only between chunks, after the server
// has delivered the chunk's keys and the target has read them.
//
// A client decodes a key with the keyboard map it fetches when it reads the key (an
// Xlib client that meets the map change fetches the server's map as it is then, not as
// it was when the key was typed), so a spare may change only once the target has read
// every key typed with it. A target whose window takes the window manager's ping
// (`_NET_WM_PING`, as GTK and Qt windows do) tells us so: the ping goes after the keys,
// and its answer comes once the target has handled them. A target without it gets a
// short pause instead. A target that reads late also needs the spares still mapped
// then: they get their empty mapping back one second after the last text, from a thread
// of ours (or at once when the helper ends). Caps Lock is unlocked while we type, so it never changes the text,
// and locked again afterwards; the keys carry the state they were typed with.

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keys/platform/display.hpp"
#include "keys/platform/typist.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kRestoreDelay = std::chrono::seconds(1);
// Before a spare changes its character, a target that takes no ping gets this long to
// read the keys typed with its old one.
constexpr auto kRemapPause = std::chrono::milliseconds(30);
// How long a ping's answer may take before the target counts as one without pings.
constexpr auto kPingLimit = std::chrono::milliseconds(1500);

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// The keysym that types a character; NoSymbol for controls, which are dropped.
KeySym keysym_of(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return NoSymbol;
  if (c < 0x100) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

// A spare keycode gives two characters: the first without and the second with Shift.
struct Slot {
  KeyCode code = 0;
  int level = 0;
  bool operator==(const Slot&) const = default;
};
struct SlotHash {
  std::size_t operator()(const Slot& s) const {
    return s.code * 2u + static_cast<unsigned>(s.level);
  }
};

void map_spare(Display* d, KeyCode code, KeySym first, KeySym second) {
  KeySym syms[2] = {first, second};
  XChangeKeyboardMapping(d, code, 2, syms, 1);
}

// The server's keyboard map as typing needs it. Keycodes that we mapped ourselves count
// as spares that already hold a character.
class Keymap {
 public:
  Keymap(Display* d, const std::set<KeyCode>& ours) {
    int min = 8, max = 255, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> mods;
    if (XModifierKeymap* m = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * m->max_keypermod; ++i) mods.push_back(m->modifiermap[i]);
      XFreeModifiermap(m);
    }
    for (int k = min; k <= max && syms; ++k) {
      const auto code = static_cast<KeyCode>(k);
      const KeySym* row = syms + (k - min) * per;
      if (ours.count(code)) {
        spares.push_back(code);
        for (int l = 0; l < std::min(per, 2); ++l) {
          if (row[l] != NoSymbol) held[Slot{code, l}] = row[l];
        }
        continue;
      }
      const bool is_mod = std::find(mods.begin(), mods.end(), code) != mods.end();
      bool empty = true;
      for (int l = 0; l < per; ++l) empty = empty && row[l] == NoSymbol;
      if (empty && !is_mod) spares.push_back(code);
      if (is_mod || empty) continue;
      for (int l = 0; l < std::min(per, 2); ++l) {
        if (row[l] != NoSymbol && !strokes.count(row[l])) strokes[row[l]] = Stroke{code, l == 1};
      }
      // A letter given once stands for both cases.
      if (per < 2 || row[1] == NoSymbol) {
        KeySym lower = 0, upper = 0;
        XConvertCase(row[0], &lower, &upper);
        if (upper != lower && !strokes.count(upper)) strokes[upper] = Stroke{code, true};
      }
    }
    if (syms) XFree(syms);
    shift = XKeysymToKeycode(d, XK_Shift_L);
  }

  std::map<KeySym, Stroke> strokes;
  std::vector<KeyCode> spares;
  std::unordered_map<Slot, KeySym, SlotHash> held;  // our spares and what they hold now
  KeyCode shift = 0;
};

// Spare slots over one text: which character each holds, and in which chunk it was last
// used, so that the one used longest ago is remapped first.
class Spares {
 public:
  explicit Spares(const Keymap& map) {
    for (KeyCode k : map.spares) {
      for (int l = 0; l < 2; ++l) slots_.push_back(Slot{k, l});
    }
    for (auto [slot, sym] : map.held) {
      sym_of_[slot] = sym;
      slot_of_[sym] = slot;
      last_[slot] = 0;
    }
  }

  std::optional<Slot> holding(KeySym sym, std::size_t chunk) {
    auto it = slot_of_.find(sym);
    if (it == slot_of_.end()) return std::nullopt;
    last_[it->second] = chunk;
    return it->second;
  }

  // A slot for `sym` not used in this chunk; `reused` tells that it held another
  // character before.
  std::optional<Slot> take(KeySym sym, std::size_t chunk, bool& reused) {
    std::optional<Slot> best;
    std::size_t best_chunk = chunk;
    for (const Slot& s : slots_) {
      if (!sym_of_.count(s)) {
        best = s;
        break;
      }
      if (last_[s] < best_chunk) {
        best_chunk = last_[s];
        best = s;
      }
    }
    if (!best) return std::nullopt;
    reused = sym_of_.count(*best) > 0;
    if (reused) slot_of_.erase(sym_of_[*best]);
    sym_of_[*best] = sym;
    slot_of_[sym] = *best;
    last_[*best] = chunk;
    return best;
  }

  KeySym sym(KeyCode code, int level) const {
    auto it = sym_of_.find(Slot{code, level});
    return it == sym_of_.end() ? NoSymbol : it->second;
  }

 private:
  std::vector<Slot> slots_;
  std::unordered_map<Slot, KeySym, SlotHash> sym_of_;
  std::unordered_map<KeySym, Slot> slot_of_;
  std::unordered_map<Slot, std::size_t, SlotHash> last_;
};

// The window manager's ping, sent to the top-level window that holds the focus: its answer
// tells that the target has handled every event sent to it before the ping.
class Ping {
 public:
  Ping(Display* d, Window root) : d_(d), root_(root) {
    protocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d, "_NET_WM_PING", False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // The focus may sit on an inner window; the protocols are on its top-level window,
    // which a window manager may have put into a frame.
    for (Window w = focus; w != None && w != PointerRoot && w != root;) {
      if (takes_ping(w)) {
        target_ = w;
        break;
      }
      Window root_of = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root_of, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    if (target_ == None) return;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root, &attrs)) {
      target_ = None;
      return;
    }
    // The answer goes to the root window for its structure listeners.
    old_mask_ = attrs.your_event_mask;
    XSelectInput(d, root, old_mask_ | SubstructureNotifyMask);
  }
  ~Ping() {
    if (target_ == None) return;
    XSelectInput(d_, root_, old_mask_);
    drop_root_events(None);
  }
  Ping(const Ping&) = delete;
  Ping& operator=(const Ping&) = delete;

  bool usable() const { return target_ != None; }

  // Pings and waits for the answer; false (and no more pings) when none comes in time.
  bool handled() {
    if (target_ == None) return false;
    const long stamp = ++stamp_;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target_;
    ev.xclient.message_type = protocols_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(ping_);
    ev.xclient.data.l[1] = stamp;
    ev.xclient.data.l[2] = static_cast<long>(target_);
    XSendEvent(d_, target_, False, NoEventMask, &ev);
    XFlush(d_);
    const auto until = SteadyClock::now() + kPingLimit;
    for (;;) {
      if (drop_root_events(stamp)) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
      if (r > 0) XEventsQueued(d_, QueuedAfterReading);  // into Xlib's queue
    }
    target_ = None;  // it does not answer: pauses from now on
    return false;
  }

 private:
  bool takes_ping(Window w) const {
    Atom* atoms = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(d_, w, &atoms, &count)) {
      for (int i = 0; i < count; ++i) found = found || atoms[i] == ping_;
      XFree(atoms);
    }
    return found;
  }

  struct Match {
    Window root;
    Atom protocols, ping;
    long stamp;
    bool answered = false;
  };

  // Takes the ping answers and the structure events on the root window out of the
  // queue (other events stay for their readers); true when the answer to `stamp` came.
  bool drop_root_events(long stamp) {
    Match m{root_, protocols_, ping_, stamp};
    XEvent ev;
    while (XCheckIfEvent(d_, &ev, &Ping::root_event, reinterpret_cast<XPointer>(&m))) {
    }
    return m.answered;
  }

  static Bool root_event(Display*, XEvent* ev, XPointer arg) {
    auto* m = reinterpret_cast<Match*>(arg);
    if (ev->type == ClientMessage) {
      const auto& c = ev->xclient;
      if (c.window != m->root || c.message_type != m->protocols || c.format != 32 ||
          static_cast<Atom>(c.data.l[0]) != m->ping)
        return False;
      if (c.data.l[1] == m->stamp) m->answered = true;
      return True;
    }
    switch (ev->type) {
      case CreateNotify:
      case DestroyNotify:
      case MapNotify:
      case UnmapNotify:
      case ReparentNotify:
      case ConfigureNotify:
      case GravityNotify:
      case CirculateNotify:
        return ev->xany.window == m->root ? True : False;
      default:
        return False;
    }
  }

  Display* d_;
  Window root_;
  Window target_ = None;
  Atom protocols_ = None, ping_ = None;
  long old_mask_ = 0;
  long stamp_ = 0;
};

bool caps_locked(Display* d) {
  XkbStateRec state;
  return XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
}

void press(Display* d, const Keymap& keymap, const Stroke& s) {
  if (s.shift && keymap.shift) XTestFakeKeyEvent(d, keymap.shift, True, CurrentTime);
  XTestFakeKeyEvent(d, s.code, True, CurrentTime);
  XTestFakeKeyEvent(d, s.code, False, CurrentTime);
  if (s.shift && keymap.shift) XTestFakeKeyEvent(d, keymap.shift, False, CurrentTime);
}

class XTypist final : public Typist {
 public:
  XTypist() : restorer_([this] { restore_loop(); }) {}
  ~XTypist() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    restorer_.join();
  }

  std::optional<std::string> type_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    restore_at_.reset();
    std::string why;
    Connection* conn = x11::thread_connection(why);
    if (!conn) return "Typing failed: " + why;
    x11::Bounded bound(*conn);
    if (!conn->extension("XTEST")) return std::string("Typing failed: the X server lacks XTEST.");
    auto result = type_on(*conn, bound, text);
    if (!ours_.empty()) restore_at_ = SteadyClock::now() + kRestoreDelay;
    cv_.notify_all();
    return result;
  }

  std::optional<std::string> press_paste() override {
    std::string why;
    Connection* conn = x11::thread_connection(why);
    if (!conn) return why;
    x11::Bounded bound(*conn);
    Display* d = conn->get();
    if (!conn->extension("XTEST")) return std::string("the X server lacks XTEST");
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    if (!ctrl || !v) return std::string("no key for Ctrl+V");
    XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(d, v, True, CurrentTime);
    XTestFakeKeyEvent(d, v, False, CurrentTime);
    XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
    XSync(d, False);
    if (conn->broken()) return conn->problem();
    return std::nullopt;
  }

  void settle() override {
    std::lock_guard lock(mutex_);
    restore_spares();
  }

 private:
  std::optional<std::string> type_on(Connection& conn, x11::Bounded& bound,
                                     const std::string& text) {
    Display* d = conn.get();
    std::vector<KeySym> syms;
    for (char32_t c : code_points(text)) {
      if (KeySym s = keysym_of(c); s != NoSymbol) syms.push_back(s);
    }
    const Keymap keymap(d, ours_);
    Spares spares(keymap);
    std::optional<Ping> ping;  // made when a spare first changes
    const bool caps = caps_locked(d);
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);

    std::optional<std::string> failure;
    std::size_t i = 0, chunk = 0;
    while (i < syms.size() && !failure) {
      bound.renew();  // each chunk gets the full time for its round trips
      ++chunk;
      std::vector<Stroke> strokes;
      std::set<KeyCode> remaps;
      bool reused = false;
      for (; i < syms.size(); ++i) {
        auto it = keymap.strokes.find(syms[i]);
        if (it != keymap.strokes.end()) {
          strokes.push_back(it->second);
          continue;
        }
        auto slot = spares.holding(syms[i], chunk);
        if (!slot) {
          bool was_used = false;
          slot = spares.take(syms[i], chunk, was_used);
          if (!slot) break;  // every spare serves this chunk: the next chunk remaps
          reused = reused || was_used;
          remaps.insert(slot->code);
          ours_.insert(slot->code);
        }
        strokes.push_back(Stroke{slot->code, slot->level == 1});
      }
      if (strokes.empty()) {
        failure = "Typing failed: the keyboard map has no spare key code.";
        break;
      }
      if (reused) {
        if (!ping) ping.emplace(d, conn.root());
        if (!ping->handled()) std::this_thread::sleep_for(kRemapPause);
      }
      for (KeyCode code : remaps) map_spare(d, code, spares.sym(code, 0), spares.sym(code, 1));
      if (!remaps.empty()) XSync(d, False);
      for (const auto& s : strokes) press(d, keymap, s);
      // The chunk's keys must reach the clients before any spare changes again.
      XSync(d, False);
      if (conn.broken()) failure = "Typing failed: " + conn.problem();
    }
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d, False);
    return failure;
  }

  // Gives our spares their empty mapping back. Called with the mutex held.
  void restore_spares() {
    restore_at_.reset();
    if (ours_.empty()) return;
    std::string why;
    if (Connection* conn = x11::thread_connection(why)) {
      x11::Bounded bound(*conn);
      for (KeyCode k : ours_) map_spare(conn->get(), k, NoSymbol, NoSymbol);
      XSync(conn->get(), False);
    }
    ours_.clear();
  }

  void restore_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (restore_at_) {
        if (cv_.wait_until(lock, *restore_at_, [&] {
              return stop_ || !restore_at_ || SteadyClock::now() >= *restore_at_;
            })) {
          if (!stop_ && restore_at_) restore_spares();
        }
      } else {
        cv_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::set<KeyCode> ours_;  // spares that we mapped and must give back
  std::optional<SteadyClock::time_point> restore_at_;
  bool stop_ = false;
  std::thread restorer_;
};

}  // namespace

std::unique_ptr<Typist> make_x11_typist() {
  return std::make_unique<XTypist>();
}

}  // namespace vorn::keys::platform
