// The front application on X11: the window manager's active window (_NET_ACTIVE_WINDOW),
// or without a window manager the top-level window that holds the input focus. A window
// that closes while we read it gives absent values, never an error.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <climits>
#include <string_view>

#include "common/jsonl/text.hpp"
#include "keys/platform/display.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/property.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;

using x11::Property;

std::optional<Property> read_property(Display* d, Window w, Atom name) {
  return x11::read_property(d, w, name, 1 << 16);
}

std::optional<long> first_long(const std::optional<Property>& p) {
  if (!p || p->format != 32 || p->data.size() < sizeof(long)) return std::nullopt;
  return *reinterpret_cast<const long*>(p->data.data());
}

// The top-level window (a child of the root) that contains `w`.
Window top_level(Display* d, Window w) {
  x11::ErrorTrap trap;
  for (;;) {
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == None) return None;
    if (parent == root) return w;
    w = parent;
  }
}

Window front_window(Connection& c) {
  Display* d = c.get();
  if (auto active = first_long(read_property(d, c.root(), c.atom("_NET_ACTIVE_WINDOW")))) {
    if (*active != 0) return static_cast<Window>(*active);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == c.root()) return None;
  return top_level(d, focus);
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// How far ahead of the server's clock the grab check's time lies.
constexpr Time kGrabCheckAhead = 10 * 60 * 1000;

// Whether another client holds the keyboard grab, asked without taking it. The server
// answers a grab request with "already grabbed" before it looks at the request's time, and
// refuses a time ahead of its own clock without grabbing anything: so a request timed
// ten minutes ahead reports another client's grab and otherwise changes nothing (no grab,
// no focus events). Should a server grab all the same, the grab is released at once.
bool keyboard_grabbed(Connection& c) {
  Display* d = c.get();
  const Time now = c.server_time();
  if (now == CurrentTime) return false;
  const Time ahead = (now + kGrabCheckAhead) & 0xFFFFFFFFul;
  x11::ErrorTrap trap;
  const int r = XGrabKeyboard(d, c.root(), False, GrabModeAsync, GrabModeAsync,
                              ahead == CurrentTime ? 1 : ahead);
  if (r == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return r == AlreadyGrabbed || r == GrabFrozen;
}

// A property text as UTF-8: STRING (and COMPOUND_TEXT of plain Latin-1) holds Latin-1;
// UTF8_STRING is taken as it is, with invalid bytes replaced.
std::string property_text(Connection& c, const Property& p, std::string_view bytes) {
  if (p.type == c.atom("UTF8_STRING")) return jsonl::lossy_utf8(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Terminals by their window class or instance (lower case). Ctrl+V reaches a terminal's
// program as a literal ^V: terminals paste the clipboard with Ctrl+Shift+V, and xterm and
// rxvt with no key at all (their keys paste the primary selection).
constexpr std::string_view kShiftPasteTerminals[] = {
    "gnome-terminal", "gnome-terminal-server", "kgx", "org.gnome.console", "konsole",
    "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix",
    "terminology", "sakura", "guake", "tilda", "alacritty", "kitty", "org.wezfurlong.wezterm",
    "wezterm", "foot", "footclient", "st", "st-256color", "termite", "cool-retro-term",
    "roxterm", "deepin-terminal", "terminal", "io.elementary.terminal", "blackbox"};
constexpr std::string_view kNoPasteKeyTerminals[] = {"xterm", "uxterm", "koi8rxterm", "urxvt",
                                                     "rxvt", "eterm", "aterm"};

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

PasteKeys paste_keys_for(const std::optional<std::string>& klass,
                         const std::optional<std::string>& instance) {
  for (const auto* name : {&klass, &instance}) {
    if (!*name) continue;
    const std::string n = lower(**name);
    for (std::string_view t : kNoPasteKeyTerminals) {
      if (n == t) return PasteKeys::NoKey;
    }
    for (std::string_view t : kShiftPasteTerminals) {
      if (n == t) return PasteKeys::ControlShift;
    }
  }
  return PasteKeys::Control;
}

class XFront final : public Front {
 public:
  FrontApp front_app() override {
    FrontApp app;
    std::string why;
    Connection* conn = x11::thread_connection(why);
    if (!conn) return app;
    x11::Bounded bound(*conn);
    Display* d = conn->get();
    app.secure = keyboard_grabbed(*conn);
    const Window w = front_window(*conn);
    if (w == None || conn->broken()) return conn->broken() ? FrontApp{} : app;
    std::optional<std::string> instance;
    if (auto cls = read_property(d, w, XA_WM_CLASS); cls && cls->format == 8) {
      // WM_CLASS holds the instance and the class, each ending in NUL.
      const std::string_view s = cls->data;
      const std::size_t nul = s.find('\0');
      instance = property_text(*conn, *cls, s.substr(0, nul));
      if (nul != std::string::npos) {
        std::string_view klass = s.substr(nul + 1);
        if (!klass.empty() && klass.back() == '\0') klass.remove_suffix(1);
        if (!klass.empty()) app.name = property_text(*conn, *cls, klass);
      }
      if (instance->empty()) instance.reset();
    }
    app.paste_keys = paste_keys_for(app.name, instance);
    if (auto id = read_property(d, w, conn->atom("_GTK_APPLICATION_ID"));
        id && id->format == 8 && !id->data.empty()) {
      app.bundle = property_text(*conn, *id, id->data);
    } else {
      app.bundle = instance;
    }
    auto machine = read_property(d, w, XA_WM_CLIENT_MACHINE);
    if (machine && machine->format == 8 && machine->data == host_name()) {
      if (auto pid = first_long(read_property(d, w, conn->atom("_NET_WM_PID"))); pid && *pid > 0) {
        app.pid = *pid;
      }
    }
    if (conn->broken()) return FrontApp{};
    return app;
  }
};

}  // namespace

std::unique_ptr<Front> make_x11_front() {
  return std::make_unique<XFront>();
}

}  // namespace vorn::keys::platform
