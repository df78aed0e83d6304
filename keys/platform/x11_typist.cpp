// Synthetic keys on X11 through XTest. A character on the keyboard map is typed with its
// key (and Shift for the second level). A character missing from the map is typed
// through a spare keycode that we map to its keysym: the characters of one chunk get
// distinct spares, a spare keeps its character for the rest of the text when it can, and
// spares change only between chunks, after the server has delivered the chunk's keys. At
// the end the spares get their empty mapping back. Caps Lock is unlocked while we type,
// so it never changes the text, and locked again afterwards.

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

#include "keys/platform/display.hpp"
#include "keys/platform/typist.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;

// Time for a late reader to fetch the map before spares are given back.
constexpr auto kRestoreGrace = std::chrono::milliseconds(150);

std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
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

class Keymap {
 public:
  explicit Keymap(Display* d) : d_(d) {
    XDisplayKeycodes(d, &min_, &max_);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_), max_ - min_ + 1, &per);
    std::vector<KeyCode> mods;
    if (XModifierKeymap* m = XGetModifierMapping(d)) {
      for (int i = 0; i < 8 * m->max_keypermod; ++i) mods.push_back(m->modifiermap[i]);
      XFreeModifiermap(m);
    }
    for (int k = min_; k <= max_ && syms; ++k) {
      const KeySym* row = syms + (k - min_) * per;
      const bool is_mod = std::find(mods.begin(), mods.end(), k) != mods.end();
      bool empty = true;
      for (int l = 0; l < per; ++l) empty = empty && row[l] == NoSymbol;
      if (empty && !is_mod) spares_.push_back(static_cast<KeyCode>(k));
      if (is_mod || empty) continue;
      for (int l = 0; l < std::min(per, 2); ++l) {
        if (row[l] != NoSymbol && !strokes_.count(row[l])) {
          strokes_[row[l]] = Stroke{static_cast<KeyCode>(k), l == 1};
        }
      }
      // A letter given once stands for both cases.
      if (per >= 1 && (per < 2 || row[1] == NoSymbol) && row[0] != NoSymbol) {
        KeySym lower = 0, upper = 0;
        XConvertCase(row[0], &lower, &upper);
        if (upper != lower && !strokes_.count(upper)) strokes_[upper] = Stroke{static_cast<KeyCode>(k), true};
      }
    }
    if (syms) XFree(syms);
    shift_ = XKeysymToKeycode(d, XK_Shift_L);
  }

  std::optional<Stroke> find(KeySym s) const {
    auto it = strokes_.find(s);
    if (it == strokes_.end()) return std::nullopt;
    return it->second;
  }
  const std::vector<KeyCode>& spares() const { return spares_; }
  KeyCode shift() const { return shift_; }

 private:
  Display* d_;
  int min_ = 8, max_ = 255;
  std::map<KeySym, Stroke> strokes_;
  std::vector<KeyCode> spares_;
  KeyCode shift_ = 0;
};

void map_spare(Display* d, KeyCode code, KeySym sym) {
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(d, code, 2, syms, 1);
}

class XTypist final : public Typist {
 public:
  std::optional<std::string> type_text(const std::string& text) override {
    std::string why;
    auto conn = Connection::open(why);
    if (!conn) return "Typing failed: " + why;
    Display* d = conn->get();
    if (!conn->extension("XTEST")) return std::string("Typing failed: the X server lacks XTEST.");

    std::vector<KeySym> syms;
    for (char32_t c : code_points(text)) {
      if (KeySym s = keysym_of(c); s != NoSymbol) syms.push_back(s);
    }
    Keymap keymap(d);
    const bool caps = caps_locked(d);
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);

    // Spare keycode → keysym it holds now, and when it was last used (chunk number).
    std::unordered_map<KeyCode, KeySym> spare_sym;
    std::unordered_map<KeyCode, std::size_t> spare_chunk;
    std::unordered_map<KeySym, KeyCode> sym_spare;
    std::vector<KeyCode> used;  // spares we changed
    std::size_t i = 0, chunk = 0;
    while (i < syms.size()) {
      ++chunk;
      std::vector<Stroke> strokes;
      std::vector<std::pair<KeyCode, KeySym>> remaps;
      for (; i < syms.size(); ++i) {
        if (auto s = keymap.find(syms[i])) {
          strokes.push_back(*s);
          continue;
        }
        auto it = sym_spare.find(syms[i]);
        if (it != sym_spare.end()) {
          spare_chunk[it->second] = chunk;
          strokes.push_back(Stroke{it->second, false});
          continue;
        }
        auto spare = pick_spare(keymap.spares(), spare_sym, spare_chunk, chunk);
        if (!spare) {
          if (strokes.empty()) return finish(d, caps, used, "Typing failed: no spare key code.");
          break;  // every spare serves this chunk: the next chunk remaps
        }
        if (auto old = spare_sym.find(*spare); old != spare_sym.end()) sym_spare.erase(old->second);
        else used.push_back(*spare);
        spare_sym[*spare] = syms[i];
        spare_chunk[*spare] = chunk;
        sym_spare[syms[i]] = *spare;
        remaps.emplace_back(*spare, syms[i]);
        strokes.push_back(Stroke{*spare, false});
      }
      for (auto [code, sym] : remaps) map_spare(d, code, sym);
      if (!remaps.empty()) XSync(d, False);
      for (const auto& s : strokes) press(d, keymap, s);
      // The chunk's keys must reach the clients before any spare changes again.
      XSync(d, False);
      if (conn->broken()) return finish(d, caps, used, "Typing failed: the X display was lost.");
    }
    return finish(d, caps, used, std::nullopt);
  }

  std::optional<std::string> press_paste() override {
    std::string why;
    auto conn = Connection::open(why);
    if (!conn) return why;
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
    if (conn->broken()) return std::string("the X display was lost");
    return std::nullopt;
  }

 private:
  static bool caps_locked(Display* d) {
    XkbStateRec state;
    return XkbGetState(d, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
  }

  // A spare not used by the current chunk: a fresh one first, else the least recently used.
  static std::optional<KeyCode> pick_spare(const std::vector<KeyCode>& spares,
                                           const std::unordered_map<KeyCode, KeySym>& sym,
                                           const std::unordered_map<KeyCode, std::size_t>& last,
                                           std::size_t chunk) {
    std::optional<KeyCode> best;
    std::size_t best_chunk = chunk;
    for (KeyCode k : spares) {
      if (!sym.count(k)) return k;
      const std::size_t c = last.at(k);
      if (c < best_chunk) {
        best_chunk = c;
        best = k;
      }
    }
    return best;
  }

  static void press(Display* d, const Keymap& keymap, const Stroke& s) {
    if (s.shift && keymap.shift()) XTestFakeKeyEvent(d, keymap.shift(), True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, False, CurrentTime);
    if (s.shift && keymap.shift()) XTestFakeKeyEvent(d, keymap.shift(), False, CurrentTime);
  }

  static std::optional<std::string> finish(Display* d, bool caps, const std::vector<KeyCode>& used,
                                           std::optional<std::string> result) {
    if (!used.empty()) {
      XSync(d, False);
      std::this_thread::sleep_for(kRestoreGrace);
      for (KeyCode k : used) map_spare(d, k, NoSymbol);
    }
    if (caps) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    XSync(d, False);
    return result;
  }
};

}  // namespace

std::unique_ptr<Typist> make_x11_typist() {
  return std::make_unique<XTypist>();
}

}  // namespace vorn::keys::platform
