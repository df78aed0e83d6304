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
// of ours (or at once when the helper ends, also when it is ended by a signal).
//
// The text must not depend on the keyboard's state:
// - the keys are chosen for the XKB group in force when each chunk is sent (a second
//   layout locked gives other characters on the same keys); a character that the group
//   does not give on its first two levels goes through a spare, which gives the same
//   characters in every group;
// - Caps Lock is unlocked while we type and locked again afterwards, latched modifiers
//   are unlatched and latched again;
// - modifier keys that are down (Shift or Control held, the hotkey still held) are let go
//   for the typing and pressed again afterwards, each one only while it is still held:
//   a key held on a keyboard device other than XTest's is pressed again only when that
//   device still holds it (the user may have let go meanwhile, and a press of ours would
//   leave it stuck). A lock key held is let go of and not pressed again (a press toggles
//   its lock). The keys carry the state they were typed with.

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <bitset>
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
#include "keys/platform/synthetic.hpp"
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
// Characters per chunk: the group and the held modifiers are read again before each one,
// and an ending helper stops between two.
constexpr std::size_t kChunkKeys = 20;
// How long an ending helper waits for the typing to stop before it gives the spares back.
constexpr auto kStopWait = std::chrono::seconds(5);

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

// A key event of ours: recorded first, so that the keyboard watch knows it for ours.
void fake_key(Display* d, KeyCode code, bool press) {
  synthetic::expect(code, press);
  XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
}

// Keys that change the state of other keys: those on the modifier map, and those whose
// XKB action sets or latches modifiers or a group (AltGr may act on Mod5 without being on
// the map under its own keycode). With `locks_only`, the lock keys alone (Caps Lock, Num
// Lock, a group lock): held, they set their modifier like the others, but a press toggles
// their lock, so they are let go of and never pressed again.
std::vector<KeyCode> modifier_keys(Display* d, bool locks_only = false) {
  std::vector<KeyCode> mods;
  std::vector<KeyCode> locks;
  auto add = [](std::vector<KeyCode>& to, KeyCode k) {
    if (k != 0 && std::find(to.begin(), to.end(), k) == to.end()) to.push_back(k);
  };
  if (XModifierKeymap* m = XGetModifierMapping(d)) {
    for (int i = 0; i < 8 * m->max_keypermod; ++i) add(mods, m->modifiermap[i]);
    XFreeModifiermap(m);
  }
  if (XkbDescPtr xkb =
          XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask, XkbUseCoreKbd)) {
    for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
      const auto code = static_cast<KeyCode>(k);
      if (!XkbKeyHasActions(xkb, code)) continue;
      for (int i = 0; i < XkbKeyNumActions(xkb, code); ++i) {
        switch (XkbKeyActionsPtr(xkb, code)[i].type) {
          case XkbSA_SetMods:
          case XkbSA_LatchMods:
          case XkbSA_SetGroup:
          case XkbSA_LatchGroup:
            add(mods, code);
            break;
          case XkbSA_LockMods:
          case XkbSA_LockGroup:
            add(locks, code);
            break;
          default:
            break;
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  return locks_only ? locks : mods;
}

// The server's keyboard map as typing needs it: which key gives a character, with or
// without Shift, in one XKB group under the locked modifiers; and the spare keycodes.
// Keycodes that we mapped ourselves count as spares that already hold a character.
class Keymap {
 public:
  Keymap(Display* d, const std::set<KeyCode>& ours) {
    xkb_ = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    mods_ = modifier_keys(d);
    shift = XKeysymToKeycode(d, XK_Shift_L);
    if (!xkb_) return;
    for (int k = xkb_->min_key_code; k <= xkb_->max_key_code; ++k) {
      const auto code = static_cast<KeyCode>(k);
      if (ours.count(code)) {
        spares.push_back(code);
        const int width = XkbKeyNumGroups(xkb_, code) > 0 ? XkbKeyGroupWidth(xkb_, code, 0) : 0;
        for (int l = 0; l < std::min(width, 2); ++l) {
          const KeySym sym = XkbKeySymEntry(xkb_, code, l, 0);
          if (sym != NoSymbol) held[Slot{code, l}] = sym;
        }
        continue;
      }
      const bool is_mod = std::find(mods_.begin(), mods_.end(), code) != mods_.end();
      if (XkbKeyNumSyms(xkb_, code) == 0 && !is_mod) spares.push_back(code);
    }
  }
  ~Keymap() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The keys for `group` (0 to 3, the effective group) under the locked modifiers `mods`
  // (Caps Lock aside: it is unlocked while we type). Read again when either changes.
  const std::map<KeySym, Stroke>& strokes_for(unsigned group, unsigned mods) {
    mods &= ~static_cast<unsigned>(LockMask);
    if (built_ && group == group_ && mods == locked_) return strokes_;
    built_ = true;
    group_ = group;
    locked_ = mods;
    strokes_.clear();
    if (!xkb_) return strokes_;
    for (int k = xkb_->min_key_code; k <= xkb_->max_key_code; ++k) {
      const auto code = static_cast<KeyCode>(k);
      if (std::find(spares.begin(), spares.end(), code) != spares.end()) continue;
      if (std::find(mods_.begin(), mods_.end(), code) != mods_.end()) continue;
      for (const bool with_shift : {false, true}) {
        const unsigned state = XkbBuildCoreState(mods | (with_shift ? ShiftMask : 0u), group);
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb_, code, state, &consumed, &sym) || sym == NoSymbol) continue;
        if (!strokes_.count(sym)) strokes_[sym] = Stroke{code, with_shift};
      }
    }
    return strokes_;
  }

  std::vector<KeyCode> spares;
  std::unordered_map<Slot, KeySym, SlotHash> held;  // our spares and what they hold now
  KeyCode shift = 0;

 private:
  XkbDescPtr xkb_ = nullptr;
  std::vector<KeyCode> mods_;
  std::map<KeySym, Stroke> strokes_;
  bool built_ = false;
  unsigned group_ = 0;
  unsigned locked_ = 0;
};

// The keys that keyboard devices other than XTest's hold down: what the user holds on
// real keyboards (XTest's device also holds what other programs pressed through XTest).
class Devices {
 public:
  explicit Devices(Display* d) : d_(d) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return;
    int count = 0;
    XDeviceInfo* list = XListInputDevices(d, &count);
    for (int i = 0; list && i < count; ++i) {
      if (list[i].use != IsXExtensionKeyboard) continue;
      const bool xtest = list[i].name && std::strstr(list[i].name, "XTEST") != nullptr;
      if (XDevice* dev = XOpenDevice(d, list[i].id)) (xtest ? xtest_ : real_).push_back(dev);
    }
    if (list) XFreeDeviceList(list);
  }
  ~Devices() {
    for (auto* group : {&real_, &xtest_}) {
      for (XDevice* dev : *group) XCloseDevice(d_, dev);
    }
  }
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  std::bitset<256> real_down() const { return down(real_); }
  std::bitset<256> xtest_down() const { return down(xtest_); }

 private:
  std::bitset<256> down(const std::vector<XDevice*>& devices) const {
    std::bitset<256> keys;
    for (XDevice* dev : devices) {
      XDeviceState* state = XQueryDeviceState(d_, dev);
      if (!state) continue;
      auto* c = state->data;
      for (int i = 0; i < state->num_classes; ++i) {
        if (c->c_class == KeyClass) {
          const auto* k = reinterpret_cast<XKeyState*>(c);
          for (int code = 0; code < 256 && code / 8 < 32; ++code) {
            if (k->keys[code / 8] & (1 << (code % 8))) keys.set(static_cast<std::size_t>(code));
          }
        }
        c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
      }
      XFreeDeviceState(state);
    }
    return keys;
  }

  Display* d_;
  std::vector<XDevice*> real_;
  std::vector<XDevice*> xtest_;
};

std::bitset<256> keys_down(Display* d) {
  char bits[32] = {};
  XQueryKeymap(d, bits);
  std::bitset<256> keys;
  for (int code = 0; code < 256; ++code) {
    if (static_cast<unsigned char>(bits[code / 8]) & (1u << (code % 8))) {
      keys.set(static_cast<std::size_t>(code));
    }
  }
  return keys;
}

// Lets go of the modifier keys that are down and of latched modifiers while typing or
// pasting, and puts them back at the end: a key only while it is still held (see the
// header), the latches as they were.
class ModifierPause {
 public:
  explicit ModifierPause(Display* d)
      : d_(d), devices_(d), mods_(modifier_keys(d)), locks_(modifier_keys(d, true)) {
    // A key that we pressed again for the user, who has let go of it since, stays down on
    // XTest's device while the keyboard shows it up; our own presses of it would then
    // count as repeats. Letting go of it there changes nothing that a client sees.
    const auto down = keys_down(d);
    const auto xtest = devices_.xtest_down();
    for (KeyCode k : mods_) {
      if (xtest.test(k) && !down.test(k)) fake_key(d, k, false);
    }
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success && state.latched_mods != 0) {
      latched_ = state.latched_mods;
      XkbLatchModifiers(d, XkbUseCoreKbd, latched_, 0);
    }
    let_go_of_held();
  }
  ~ModifierPause() {
    const auto real = held_.empty() ? std::bitset<256>() : devices_.real_down();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->lock) continue;
      if (!it->on_real_keyboard || real.test(it->code)) fake_key(d_, it->code, true);
    }
    if (latched_) XkbLatchModifiers(d_, XkbUseCoreKbd, latched_, latched_);
    XSync(d_, False);
  }
  ModifierPause(const ModifierPause&) = delete;
  ModifierPause& operator=(const ModifierPause&) = delete;

  // Lets go of every modifier key that is down now (also those pressed since the start).
  void let_go_of_held() {
    const auto down = keys_down(d_);
    std::bitset<256> real;
    bool real_read = false;
    for (KeyCode k : mods_) {
      if (!down.test(k)) continue;
      const bool known = std::any_of(held_.begin(), held_.end(), [k](const Held& h) { return h.code == k; });
      if (!real_read) {
        real = devices_.real_down();
        real_read = true;
      }
      fake_key(d_, k, false);
      const bool lock = std::find(locks_.begin(), locks_.end(), k) != locks_.end();
      if (!known) held_.push_back(Held{k, real.test(k), lock});
    }
    if (real_read) XSync(d_, False);
  }

 private:
  struct Held {
    KeyCode code;
    bool on_real_keyboard;
    bool lock;
  };
  Display* d_;
  Devices devices_;
  std::vector<KeyCode> mods_;
  std::vector<KeyCode> locks_;
  std::vector<Held> held_;
  unsigned latched_ = 0;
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
  // Pings the top-level window that holds the focus, when it takes pings.
  Ping(Display* d, Window root) : Ping(d, root, focus_target(d, root)) {}
  // Pings `target` (None: no pings).
  Ping(Display* d, Window root, Window target) : d_(d), root_(root) {
    protocols_ = XInternAtom(d, "WM_PROTOCOLS", False);
    ping_ = XInternAtom(d, "_NET_WM_PING", False);
    target_ = target;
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

  // The top-level window that holds the focus when it takes pings, else None. The focus
  // may sit on an inner window; the protocols are on its top-level window, which a window
  // manager may have put into a frame.
  static Window focus_target(Display* d, Window root) {
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    for (Window w = focus; w != None && w != PointerRoot && w != root;) {
      if (takes_ping(d, w, ping)) return w;
      Window root_of = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root_of, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    return None;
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
  static bool takes_ping(Display* d, Window w, Atom ping) {
    Atom* atoms = nullptr;
    int count = 0;
    bool found = false;
    if (XGetWMProtocols(d, w, &atoms, &count)) {
      for (int i = 0; i < count; ++i) found = found || atoms[i] == ping;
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

// The effective group and the locked modifiers now.
std::pair<unsigned, unsigned> group_and_locks(Display* d) {
  XkbStateRec state{};
  if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) return {0, 0};
  return {state.group, state.locked_mods};
}

void press(Display* d, const Keymap& keymap, const Stroke& s) {
  if (s.shift && keymap.shift) fake_key(d, keymap.shift, true);
  fake_key(d, s.code, true);
  fake_key(d, s.code, false);
  if (s.shift && keymap.shift) fake_key(d, keymap.shift, false);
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
    std::unique_lock lock(mutex_);
    if (ending_.load()) return std::string("Typing failed: the helper is ending.");
    restore_at_.reset();
    std::string why;
    Connection* conn = x11::thread_connection(why);
    if (!conn) return "Typing failed: " + why;
    x11::Bounded bound(*conn);
    if (!conn->extension("XTEST")) return std::string("Typing failed: the X server lacks XTEST.");
    auto result = type_on(*conn, bound, text);
    if (!ours_.empty()) {
      restore_at_ = SteadyClock::now() + kRestoreDelay;
      reader_ = Ping::focus_target(conn->get(), conn->root());
    }
    cv_.notify_all();
    return result;
  }

  std::optional<std::string> press_paste(PasteKeys keys) override {
    std::string why;
    Connection* conn = x11::thread_connection(why);
    if (!conn) return why;
    x11::Bounded bound(*conn);
    Display* d = conn->get();
    if (!conn->extension("XTEST")) return std::string("the X server lacks XTEST");
    const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(d, XK_v);
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    const bool with_shift = keys == PasteKeys::ControlShift;
    if (!ctrl || !v || (with_shift && !shift)) return std::string("no key for the paste shortcut");
    {
      // Shift, Alt or the hotkey held would make another shortcut of it.
      ModifierPause pause(d);
      fake_key(d, ctrl, true);
      if (with_shift) fake_key(d, shift, true);
      fake_key(d, v, true);
      fake_key(d, v, false);
      if (with_shift) fake_key(d, shift, false);
      fake_key(d, ctrl, false);
      XSync(d, False);
    }
    if (conn->broken()) return conn->problem();
    return std::nullopt;
  }

  void settle() override {
    std::lock_guard lock(mutex_);
    restore_spares();
  }

  void stop() override {
    ending_.store(true);
    // The typing stops at its next chunk; a typist stuck longer than that (a server that
    // does not answer cuts its connection within its own limits) is not waited for.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(kStopWait)) return;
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
    Keymap keymap(d, ours_);
    Spares spares(keymap);
    std::optional<Ping> ping;  // made when a spare first changes
    const bool caps = caps_locked(d);
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
    std::optional<std::string> failure;
    {
      ModifierPause pause(d);
      std::size_t i = 0, chunk = 0;
      while (i < syms.size() && !failure) {
        if (ending_.load()) {
          failure = "Typing failed: the helper is ending.";
          break;
        }
        bound.renew();  // each chunk gets the full time for its round trips
        ++chunk;
        pause.let_go_of_held();
        const auto [group, locks] = group_and_locks(d);
        const auto& strokes_now = keymap.strokes_for(group, locks);
        std::vector<Stroke> strokes;
        std::set<KeyCode> remaps;
        bool reused = false;
        for (; i < syms.size() && strokes.size() < kChunkKeys; ++i) {
          auto it = strokes_now.find(syms[i]);
          if (it != strokes_now.end()) {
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
        // A spare that changes, or one mapped anew after keys of this text went out, waits
        // until the target has read those keys: an Xlib client that is still fetching the
        // map for an earlier change when the next one arrives drops the later one, and
        // reads the new keys as nothing.
        if (reused || (!remaps.empty() && chunk > 1)) {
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
    }
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d, False);
    return failure;
  }

  // Gives our spares their empty mapping back. Called with the mutex held. A target that
  // takes pings has read the keys typed with them first (a reader that is late, on a
  // loaded machine, would decode them with the empty mapping).
  void restore_spares() {
    restore_at_.reset();
    if (ours_.empty()) return;
    std::string why;
    if (Connection* conn = x11::thread_connection(why)) {
      x11::Bounded bound(*conn);
      if (reader_ != None) {
        Ping ping(conn->get(), conn->root(), reader_);
        ping.handled();
        bound.renew();
      }
      for (KeyCode k : ours_) map_spare(conn->get(), k, NoSymbol, NoSymbol);
      XSync(conn->get(), False);
    }
    ours_.clear();
    reader_ = None;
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

  std::timed_mutex mutex_;
  std::condition_variable_any cv_;
  std::atomic<bool> ending_{false};
  std::set<KeyCode> ours_;  // spares that we mapped and must give back
  Window reader_ = None;    // the window the last text went to, when it takes pings
  std::optional<SteadyClock::time_point> restore_at_;
  bool stop_ = false;
  std::thread restorer_;
};

}  // namespace

std::unique_ptr<Typist> make_x11_typist() {
  return std::make_unique<XTypist>();
}

}  // namespace vorn::keys::platform
