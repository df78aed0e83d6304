// The CLIPBOARD selection on X11, as its owner. One thread owns a connection and a hidden
// window: it serves our text (or a restored snapshot) to every client that asks, counts
// owner changes through XFixes, and runs the other threads' calls in turn. Values go out
// through the INCR sender (x11_incr_sender), another owner's are read by the selection
// reader (x11_selection_reader), and what we serve passes to the keeper in its wire format
// (x11_hand_over) when the helper ends.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "keys/platform/clipboard.hpp"
#include "keys/platform/display.hpp"
#include "keys/platform/x11_hand_over.hpp"
#include "keys/platform/x11_incr_sender.hpp"
#include "keys/platform/x11_selection_reader.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;
using Clock = std::chrono::steady_clock;

constexpr const char* kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
                                        "text/plain"};

std::string latin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      out +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      i += 2;
    } else {
      out += '?';
      i += c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
  }
  return out;
}

class XClipboard final : public Clipboard {
 public:
  explicit XClipboard(int keeper_fd = -1) : keeper_fd_(keeper_fd) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~XClipboard() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    poke();
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void hand_over() override {
    call<bool>(
        [this] {
          const bool ok = hand_over_here();
          std::lock_guard lock(mutex_);
          stop_ = true;  // nothing may take the clipboard back from the keeper
          return ok;
        },
        false);
  }

  // In the keeper: serves `entries` when the clipboard's owner is still `expected`.
  bool take_over(std::vector<ClipboardEntry> entries, Window expected) {
    return call<bool>(
        [&] {
          if (!connected()) return false;
          x11::Bounded bound(*conn_);
          if (XGetSelectionOwner(conn_->get(), clipboard_) != expected) return false;
          return take_ownership(std::move(entries));
        },
        false);
  }

  // In the keeper: waits until the clipboard is no longer ours.
  void wait_lost() {
    std::unique_lock lock(mutex_);
    lost_cv_.wait(lock, [&] { return lost_; });
  }

  ClipboardSnapshot snapshot() override {
    return call<ClipboardSnapshot>([this] { return take_snapshot(); }, {});
  }
  bool set_text(const std::string& text, bool transient) override {
    return call<bool>([&] { return own_text(text, transient); }, false);
  }
  std::uint64_t change_count() override {
    return call<std::uint64_t>(
        [this] {
          if (conn_ && !conn_->broken()) {
            x11::Bounded bound(*conn_);
            XSync(conn_->get(), False);
            drain();
          }
          return changes_.load();
        },
        changes_snapshot());
  }
  void restore(const ClipboardSnapshot& s) override {
    call<bool>([&] { return restore_here(s); }, false);
  }
  std::uint64_t text_requests() override {
    std::lock_guard lock(mutex_);
    return text_requests_;
  }
  void wait_text_request(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    served_cv_.wait_for(lock, timeout, [&] { return text_requests_ > seen; });
  }

 private:
  // Runs `fn` on the clipboard thread and waits for its result.
  template <class R>
  R call(std::function<R()> fn, R fallback) {
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stop_) return fallback;
      tasks_.push_back([task] { (*task)(); });
    }
    poke();
    return future.get();
  }
  std::uint64_t changes_snapshot() { return changes_.load(); }

  void mark_lost() {
    std::lock_guard lock(mutex_);
    lost_ = true;
    lost_cv_.notify_all();
  }

  // Sends what we serve to the keeper and waits until the keeper owns the clipboard.
  bool hand_over_here() {
    if (keeper_fd_ < 0 || !conn_ || conn_->broken() || entries_.empty()) return false;
    x11::Bounded bound(*conn_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   x11::kHandOverLimit + x11::kReplyLimit));
    if (XGetSelectionOwner(conn_->get(), clipboard_) != window_) return false;
    const std::string message = x11::encode_hand_over({window_, entries_});
    const auto deadline = Clock::now() + x11::kHandOverLimit;
    if (!x11::send_all(keeper_fd_, message, deadline)) return false;
    // The keeper answers one byte once it owns the clipboard; meanwhile we keep serving.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || conn_->broken()) return false;
      pollfd fds[2] = {{keeper_fd_, POLLIN, 0}, {ConnectionNumber(conn_->get()), POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::min<long>(left, 50)));
      drain();
      if (fds[0].revents) {
        char ack = 0;
        return ::read(keeper_fd_, &ack, 1) == 1 && ack == 1;
      }
    }
  }

  void poke() {
    const char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // (Re)connects when there is no usable connection; false without a display.
  bool connected() {
    if (conn_ && !conn_->broken()) return true;
    conn_.reset();
    window_ = None;
    entries_.clear();
    sender_.reset(None);
    std::string why;
    auto c = Connection::open(why);
    if (!c) return false;
    x11::Bounded bound(*c);
    Display* d = c->get();
    int fixes_error = 0;
    if (!XFixesQueryExtension(d, &fixes_event_, &fixes_error)) return false;
    conn_ = std::move(c);
    window_ = XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    clipboard_ = conn_->atom("CLIPBOARD");
    targets_ = conn_->atom("TARGETS");
    sender_.reset(conn_->atom("INCR"));
    reader_.attach(*conn_, clipboard_);
    XFixesSelectSelectionInput(d, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask |
                                   XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d, False);
    return !conn_->broken();
  }

  void loop() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      if (conn_ && !conn_->broken()) {
        x11::Bounded bound(*conn_);
        drain();
      }
      // A connection that broke (the server hung up while we read, or stopped answering)
      // serves nothing more: what we owned is gone, and the keeper's wait ends.
      if (conn_ && conn_->broken()) {
        conn_.reset();
        mark_lost();
      }
      sender_.expire();
      pollfd fds[2] = {
          {wake_[0], POLLIN, 0},
          {conn_ && !conn_->broken() ? ConnectionNumber(conn_->get()) : -1, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        if (stop_ || !tasks_.empty()) continue;
      }
      ::poll(fds, 2, sender_.empty() ? -1 : 200);
      if (fds[0].revents) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      if (fds[1].revents & (POLLHUP | POLLERR)) {
        conn_->abandon();
        conn_.reset();
        mark_lost();
      }
    }
    conn_.reset();
    mark_lost();
  }

  // Handles every event already queued or readable.
  void drain() {
    Display* d = conn_->get();
    while (!conn_->broken() && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
  }

  void handle(XEvent& ev) {
    if (ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
      if (n.selection == clipboard_) ++changes_;
    } else if (ev.type == SelectionRequest) {
      serve(ev.xselectionrequest);
    } else if (ev.type == SelectionClear) {
      if (ev.xselectionclear.selection == clipboard_) {
        entries_.clear();
        mark_lost();
      }
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      sender_.on_delete(conn_->get(), ev.xproperty.window, ev.xproperty.atom);
    }
  }

  bool is_text_target(Atom target) {
    for (const char* name : kTextTargets) {
      if (conn_->atom(name) == target) return true;
    }
    return false;
  }

  void serve(const XSelectionRequestEvent& req) {
    Display* d = conn_->get();
    Atom property = req.property == None ? req.target : req.property;
    bool ok = false;
    x11::ErrorTrap trap;  // the requestor may be gone already
    if (req.selection == clipboard_ && req.owner == window_ && !entries_.empty()) {
      if (req.target == targets_) {
        std::vector<Atom> list = {targets_, conn_->atom("TIMESTAMP")};
        for (const auto& e : entries_) list.push_back(conn_->atom(e.target.c_str()));
        XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        ok = true;
      } else if (req.target == conn_->atom("TIMESTAMP")) {
        long t = static_cast<long>(owned_at_);
        XChangeProperty(d, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        ok = true;
      } else {
        for (const auto& e : entries_) {
          if (conn_->atom(e.target.c_str()) != req.target) continue;
          sender_.send(d, req.requestor, property, conn_->atom(e.type.c_str()), e);
          ok = true;
          break;
        }
        if (ok && is_text_target(req.target)) {
          std::lock_guard lock(mutex_);
          ++text_requests_;
          served_cv_.notify_all();
        }
      }
    }
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.property = ok ? property : None;
    reply.time = req.time;
    XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  }

  bool own_text(const std::string& text, bool transient) {
    if (!connected()) return false;
    x11::Bounded bound(*conn_);
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
      if (c != '\0') clean += c;
    }
    std::vector<ClipboardEntry> entries = {
        {"UTF8_STRING", "UTF8_STRING", 8, clean},
        {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, clean},
        {"STRING", "STRING", 8, latin1(clean)},
    };
    if (transient)
      entries.push_back({"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", 8, "secret"});
    return take_ownership(std::move(entries));
  }

  bool take_ownership(std::vector<ClipboardEntry> entries) {
    Display* d = conn_->get();
    const Time t = conn_->server_time();
    entries_ = std::move(entries);
    owned_at_ = t;
    XSetSelectionOwner(d, clipboard_, window_, t);
    const bool ok = XGetSelectionOwner(d, clipboard_) == window_ && !conn_->broken();
    if (!ok) entries_.clear();
    return ok;
  }

  bool restore_here(const ClipboardSnapshot& s) {
    if (!connected()) return false;
    x11::Bounded bound(*conn_);
    Display* d = conn_->get();
    if (s.entries.empty()) {
      // Nothing was on the clipboard before: give it up if it is still ours.
      if (XGetSelectionOwner(d, clipboard_) == window_) {
        XSetSelectionOwner(d, clipboard_, None, conn_->server_time());
      }
      entries_.clear();
      XSync(d, False);
      return true;
    }
    return take_ownership(s.entries);
  }

  // Every target of the current owner, within the snapshot's time and size limits.
  ClipboardSnapshot take_snapshot() {
    ClipboardSnapshot s;
    if (!connected()) return s;
    x11::Bounded bound(*conn_);
    const Window owner = XGetSelectionOwner(conn_->get(), clipboard_);
    if (owner == None) return s;
    if (owner == window_) {
      s.entries = entries_;
      return s;
    }
    s.entries = reader_.read_all(bound);
    return s;
  }

  std::unique_ptr<Connection> conn_;
  Window window_ = None;
  Atom clipboard_ = None, targets_ = None;
  int fixes_event_ = 0;
  std::vector<ClipboardEntry> entries_;  // what we serve while we own the clipboard
  Time owned_at_ = CurrentTime;
  x11::IncrSender sender_;
  x11::SelectionReader reader_{[this](XEvent& ev) { handle(ev); }};
  std::atomic<std::uint64_t> changes_{0};  // counted on the clipboard thread

  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable served_cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::condition_variable lost_cv_;
  bool lost_ = false;
  int keeper_fd_ = -1;
  std::uint64_t text_requests_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(int keeper_fd) {
  return std::make_unique<XClipboard>(keeper_fd);
}

namespace x11 {

void keep_clipboard(HandOver hand_over, const std::function<void(bool)>& answer) {
  XClipboard clipboard;
  const bool owned =
      clipboard.take_over(std::move(hand_over.entries), static_cast<Window>(hand_over.owner));
  answer(owned);
  if (owned) clipboard.wait_lost();
}

}  // namespace x11
}  // namespace vorn::keys::platform
