// keys_probe: an ordinary X client for the keyboard helper's tests. It shows a window,
// records the keys it receives as Xlib decodes them (following keyboard mapping
// changes), pastes on Ctrl+V after a chosen delay, and on command sets its window
// properties, reads late, grabs the keyboard or owns the clipboard with several targets.
// Commands are JSON lines on standard input; answers are JSON lines on standard output.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string from_hex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b >= 0xC2 && b <= 0xC3 && i + 1 < utf8.size()) {
      out += static_cast<char>(((b & 0x03) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

struct Target {
  std::string type;
  std::string data;
};

class Probe {
 public:
  Probe() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) {
      std::fprintf(stderr, "keys_probe: no display\n");
      std::exit(2);
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    im_ = XOpenIM(d_, nullptr, nullptr, nullptr);
  }

  void run() {
    std::string buf;
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(d_), POLLIN, 0}};
      process_x();
      int timeout = -1;
      if (paste_at_) {
        timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*paste_at_ - Clock::now())
                .count());
        if (timeout < 0) timeout = 0;
      }
      ::poll(fds, 2, timeout);
      if (paste_at_ && Clock::now() >= *paste_at_) {
        paste_at_.reset();
        request_paste();
      }
      if (fds[0].revents) {
        char chunk[4096];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          const std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          if (!line.empty() && !command(Json::parse(line))) return;
        }
      }
    }
  }

 private:
  void reply(Json j) { std::cout << j.dump() << std::endl; }

  Atom atom(const char* n) { return XInternAtom(d_, n, False); }

  void set_string(Atom prop, Atom type, const std::string& v) {
    XChangeProperty(d_, win_, prop, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
  }

  bool command(const Json& c) {
    const std::string cmd = c.at("cmd");
    if (cmd == "setup") {
      win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 300, 200, 0, 0, 0xffffff);
      XSelectInput(d_, win_,
                   KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask |
                       PropertyChangeMask);
      const std::string instance = c.value("instance", "probe");
      const std::string klass = c.value("class", "KeysProbe");
      std::string wm_class = instance + '\0' + klass + '\0';
      // As ICCCM wants it: STRING, that is Latin-1 (the names arrive as UTF-8).
      if (c.value("latin1", false)) wm_class = to_latin1(wm_class);
      set_string(XA_WM_CLASS, XA_STRING, wm_class);
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      set_string(XA_WM_CLIENT_MACHINE, XA_STRING, c.value("machine", std::string(host)));
      long pid = ::getpid();
      XChangeProperty(d_, win_, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&pid), 1);
      // Like GTK and Qt windows, the probe answers the window manager's ping unless told not to.
      if (c.value("ping", true)) {
        Atom ping = atom("_NET_WM_PING");
        XSetWMProtocols(d_, win_, &ping, 1);
      }
      if (c.contains("gtk_id"))
        set_string(atom("_GTK_APPLICATION_ID"), atom("UTF8_STRING"), c["gtk_id"]);
      XMapWindow(d_, win_);
      for (;;) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == MapNotify) break;
      }
      if (im_) {
        ic_ = XCreateIC(im_, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow,
                        win_, XNFocusWindow, win_, nullptr);
      }
      XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
      if (c.value("active", true)) set_active(win_);
      XSync(d_, False);
      reply({{"ok", "setup"}, {"window", win_}, {"pid", pid}});
    } else if (cmd == "active") {
      set_active(c.at("window").get<Window>());
      XSync(d_, False);
      reply({{"ok", "active"}});
    } else if (cmd == "destroy") {
      XDestroyWindow(d_, win_);
      XSync(d_, False);
      reply({{"ok", "destroy"}});
    } else if (cmd == "state") {
      XSync(d_, False);
      process_x();
      reply({{"text", text_},
             {"keys", keys_},
             {"pasted", pasted_},
             {"focus_out", focus_out_},
             {"focus_in", focus_in_},
             {"pings", pings_}});
    } else if (cmd == "length") {
      XSync(d_, False);
      process_x();
      reply({{"length", text_.size()}});
    } else if (cmd == "clear") {
      text_.clear();
      keys_ = Json::array();
      pasted_ = Json::array();
      reply({{"ok", "clear"}});
    } else if (cmd == "sleep") {
      // Reads nothing from the server meanwhile: the keys wait in the connection.
      std::this_thread::sleep_for(std::chrono::milliseconds(c.at("ms").get<int>()));
      reply({{"ok", "sleep"}});
    } else if (cmd == "serve_delay") {
      // How long the probe takes before it answers a request for one of its targets.
      serve_delay_ms_ = c.at("ms");
      reply({{"ok", "serve_delay"}});
    } else if (cmd == "paste_delay") {
      paste_delay_ms_ = c.at("ms");
      reply({{"ok", "paste_delay"}});
    } else if (cmd == "grab") {
      const int r = XGrabKeyboard(d_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      XSync(d_, False);
      reply({{"ok", "grab"}, {"status", r}});
    } else if (cmd == "ungrab") {
      XUngrabKeyboard(d_, CurrentTime);
      XSync(d_, False);
      reply({{"ok", "ungrab"}});
    } else if (cmd == "own") {
      owned_.clear();
      for (auto& [name, t] : c.at("targets").items()) {
        owned_[name] = Target{t.at("type"), from_hex(t.at("hex"))};
      }
      XSetSelectionOwner(d_, atom("CLIPBOARD"), win_, CurrentTime);
      XSync(d_, False);
      reply({{"ok", "own"}, {"owner", XGetSelectionOwner(d_, atom("CLIPBOARD")) == win_}});
    } else if (cmd == "paste_keys") {
      // "ctrl": only Ctrl+V pastes (Ctrl+Shift+V is a key like another); "ctrl+shift": only
      // Ctrl+Shift+V pastes, as in terminals; "any": both.
      paste_keys_ = c.at("keys");
      reply({{"ok", "paste_keys"}});
    } else if (cmd == "hold") {
      // Presses or lets go of a key on the server's own keyboard device, as a user's hand
      // on a real keyboard does (XTest's device holds what XTest clients press).
      const KeyCode code =
          c.contains("code")
              ? static_cast<KeyCode>(c.at("code").get<int>())
              : XKeysymToKeycode(d_, XStringToKeysym(c.at("key").get<std::string>().c_str()));
      const bool ok = code && keyboard() &&
                      XTestFakeDeviceKeyEvent(d_, keyboard(), code, c.at("down").get<bool>(),
                                              nullptr, 0, CurrentTime);
      XSync(d_, False);
      reply({{"ok", "hold"}, {"sent", ok}});
    } else if (cmd == "lock_group") {
      XkbLockGroup(d_, XkbUseCoreKbd, c.at("group").get<unsigned>());
      XSync(d_, False);
      reply({{"ok", "lock_group"}});
    } else if (cmd == "keyboard") {
      // The keyboard's state: the effective group, the modifiers and the keys down.
      XkbStateRec st{};
      XkbGetState(d_, XkbUseCoreKbd, &st);
      char bits[32] = {};
      XQueryKeymap(d_, bits);
      Json down = Json::array();
      for (int k = 0; k < 256; ++k) {
        if (static_cast<unsigned char>(bits[k / 8]) & (1u << (k % 8))) down.push_back(k);
      }
      reply({{"group", st.group},
             {"base_mods", st.base_mods},
             {"latched_mods", st.latched_mods},
             {"locked_mods", st.locked_mods},
             {"down", down}});
    } else if (cmd == "quit") {
      return false;
    }
    return true;
  }

  // The server's keyboard device other than XTest's ("Xvfb keyboard"), opened once.
  XDevice* keyboard() {
    if (keyboard_) return keyboard_;
    int count = 0;
    XDeviceInfo* list = XListInputDevices(d_, &count);
    for (int i = 0; list && i < count; ++i) {
      if (list[i].use == IsXExtensionKeyboard && list[i].name &&
          !std::strstr(list[i].name, "XTEST")) {
        keyboard_ = XOpenDevice(d_, list[i].id);
        break;
      }
    }
    if (list) XFreeDeviceList(list);
    return keyboard_;
  }

  void set_active(Window w) {
    long v = static_cast<long>(w);
    XChangeProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
  }

  void process_x() {
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (XFilterEvent(&ev, None)) continue;
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress:
        case KeyRelease:
          key(ev.xkey);
          break;
        case FocusOut:
          ++focus_out_;
          break;
        case FocusIn:
          ++focus_in_;
          break;
        case SelectionNotify:
          paste_notify(ev.xselection);
          break;
        case ClientMessage:
          answer_ping(ev.xclient);
          break;
        case PropertyNotify:
          incr_part(ev.xproperty);
          break;
        case SelectionRequest:
          serve(ev.xselectionrequest);
          break;
        default:
          break;
      }
    }
  }

  // The ping's answer goes back to the root window, as the window manager expects it.
  void answer_ping(XClientMessageEvent c) {
    if (c.message_type != atom("WM_PROTOCOLS") || c.format != 32 ||
        static_cast<Atom>(c.data.l[0]) != atom("_NET_WM_PING"))
      return;
    ++pings_;
    const Window root = DefaultRootWindow(d_);
    c.window = root;
    XSendEvent(d_, root, False, SubstructureNotifyMask | SubstructureRedirectMask,
               reinterpret_cast<XEvent*>(&c));
    XFlush(d_);
  }

  void key(XKeyEvent& k) {
    char buf[64] = {};
    KeySym sym = NoSymbol;
    int n = 0;
    if (k.type == KeyPress) {
      Status status = 0;
      if (ic_) {
        n = Xutf8LookupString(ic_, &k, buf, sizeof buf - 1, &sym, &status);
        if (status != XLookupChars && status != XLookupBoth) n = 0;
      } else {
        n = XLookupString(&k, buf, sizeof buf - 1, &sym, nullptr);
      }
    } else {
      sym = XLookupKeysym(&k, 0);
    }
    keys_.push_back({k.type == KeyPress ? "press" : "release", k.keycode, sym, k.state});
    if (k.type != KeyPress) return;
    const bool shift = (k.state & ShiftMask) != 0;
    const bool pastes = paste_keys_ == "any" || (paste_keys_ == "ctrl") != shift;
    if ((k.state & ControlMask) && (sym == 'v' || sym == 'V') && pastes) {
      if (paste_delay_ms_ >= 0)
        paste_at_ = Clock::now() + std::chrono::milliseconds(paste_delay_ms_);
      return;
    }
    if (k.state & ControlMask) return;
    std::string s(buf, static_cast<std::size_t>(n > 0 ? n : 0));
    if (sym == XK_Return || sym == XK_KP_Enter) s = "\n";
    if (sym == XK_Tab) s = "\t";
    text_ += s;
  }

  void request_paste() {
    incr_.clear();
    XConvertSelection(d_, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("PROBE_PASTE"), win_,
                      CurrentTime);
    XFlush(d_);
  }

  void paste_notify(const XSelectionEvent& e) {
    if (e.property == None) {
      pasted_.push_back(nullptr);
      return;
    }
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, win_, e.property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (type == atom("INCR")) {
      in_incr_ = true;
    } else {
      pasted_.push_back(std::string(reinterpret_cast<char*>(data), items));
    }
    if (data) XFree(data);
  }

  void incr_part(const XPropertyEvent& e) {
    if (!in_incr_ || e.atom != atom("PROBE_PASTE") || e.state != PropertyNewValue) return;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d_, win_, e.atom, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                       &items, &after, &data);
    if (items == 0) {
      in_incr_ = false;
      pasted_.push_back(incr_);
    } else {
      incr_.append(reinterpret_cast<char*>(data), items);
    }
    if (data) XFree(data);
  }

  void serve(const XSelectionRequestEvent& r) {
    Atom prop = r.property == None ? r.target : r.property;
    bool ok = false;
    if (r.target == atom("TARGETS")) {
      std::vector<Atom> list = {atom("TARGETS")};
      for (auto& [name, t] : owned_) list.push_back(atom(name.c_str()));
      XChangeProperty(d_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      ok = true;
    } else {
      char* name = XGetAtomName(d_, r.target);
      auto it = owned_.find(name ? name : "");
      if (name) XFree(name);
      if (it != owned_.end()) {
        if (serve_delay_ms_ > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(serve_delay_ms_));
        XChangeProperty(d_, r.requestor, prop, atom(it->second.type.c_str()), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data.data()),
                        static_cast<int>(it->second.data.size()));
        ok = true;
      }
    }
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.property = ok ? prop : None;
    n.time = r.time;
    XSendEvent(d_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(d_);
  }

  Display* d_ = nullptr;
  XIM im_ = nullptr;
  XIC ic_ = nullptr;
  Window win_ = None;
  std::string text_;
  Json keys_ = Json::array();
  Json pasted_ = Json::array();
  int focus_out_ = 0;
  int focus_in_ = 0;
  int pings_ = 0;
  int paste_delay_ms_ = -1;
  std::string paste_keys_ = "any";
  XDevice* keyboard_ = nullptr;
  int serve_delay_ms_ = 0;
  std::optional<Clock::time_point> paste_at_;
  bool in_incr_ = false;
  std::string incr_;
  std::map<std::string, Target> owned_;
};

}  // namespace

int main() {
  std::setlocale(LC_ALL, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  Probe probe;
  probe.run();
  return 0;
}
