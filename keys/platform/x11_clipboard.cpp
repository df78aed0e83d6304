// The CLIPBOARD selection on X11. One thread owns a connection and a hidden window: it
// serves our text (or a restored snapshot) to every client that asks, counts owner
// changes through XFixes, and runs the other threads' calls in turn. Large values go out
// and come in with the INCR protocol.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "keys/platform/clipboard.hpp"
#include "keys/platform/display.hpp"

namespace vorn::keys::platform {
namespace {

using x11::Connection;
using Clock = std::chrono::steady_clock;

constexpr auto kTransferDeadline = std::chrono::seconds(1);
// A snapshot of the old clipboard reads at most this long and this many bytes in all; a
// target that does not fit is left out, and the targets still unread at the time limit.
constexpr auto kSnapshotTimeLimit = std::chrono::seconds(3);
constexpr std::size_t kSnapshotSizeLimit = std::size_t{64} << 20;
constexpr auto kOutgoingIncrDeadline = std::chrono::seconds(10);
constexpr const char* kMetaTargets[] = {"TARGETS",        "MULTIPLE", "TIMESTAMP",
                                        "SAVE_TARGETS",   "DELETE",   "INSERT_SELECTION",
                                        "INSERT_PROPERTY"};
constexpr const char* kTextTargets[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain;charset=utf-8",
                                        "text/plain"};

// Bytes per element of a property in Xlib's client form (format 32 is a C long).
std::size_t unit_size(int format) {
  return format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
}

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

struct Outgoing {  // an INCR transfer we are sending
  Window requestor;
  Atom property;
  Atom type;
  int format;
  std::string data;
  std::size_t offset = 0;
  Clock::time_point deadline;
};

// The hand-over to the keeper: how long it may take, and how large the message may be.
constexpr auto kHandOverLimit = std::chrono::seconds(3);
constexpr std::uint64_t kHandOverSizeLimit = std::uint64_t{1} << 30;
constexpr std::uint32_t kMaxHandOverEntries = 4096;

// Writes all of `data` before `deadline`; false on an error or time-out.
bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `n` bytes (blocking); false at the end of input or on an error.
bool receive_all(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_text(std::string& out, const std::string& s) {
  put<std::uint64_t>(out, s.size());
  out += s;
}
template <class T>
bool get(int fd, T& v) {
  return receive_all(fd, reinterpret_cast<char*>(&v), sizeof v);
}
bool get_text(int fd, std::string& s, std::uint64_t& budget) {
  std::uint64_t n = 0;
  if (!get(fd, n) || n > budget) return false;
  budget -= n;
  s.resize(n);
  return receive_all(fd, s.data(), n);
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
                                   kHandOverLimit + x11::kReplyLimit));
    if (XGetSelectionOwner(conn_->get(), clipboard_) != window_) return false;
    std::string message;
    put<std::uint64_t>(message, window_);
    put<std::uint32_t>(message, static_cast<std::uint32_t>(entries_.size()));
    for (const auto& e : entries_) {
      put_text(message, e.target);
      put_text(message, e.type);
      put<std::int32_t>(message, e.format);
      put_text(message, e.data);
    }
    const auto deadline = Clock::now() + kHandOverLimit;
    if (!send_all(keeper_fd_, message, deadline)) return false;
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
    outgoing_.clear();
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
    requestor_ = None;
    clipboard_ = conn_->atom("CLIPBOARD");
    targets_ = conn_->atom("TARGETS");
    incr_ = conn_->atom("INCR");
    transfer_ = conn_->atom("VORN_KEYS_TRANSFER");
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
      expire_outgoing();
      pollfd fds[2] = {
          {wake_[0], POLLIN, 0},
          {conn_ && !conn_->broken() ? ConnectionNumber(conn_->get()) : -1, POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        if (stop_ || !tasks_.empty()) continue;
      }
      ::poll(fds, 2, outgoing_.empty() ? -1 : 200);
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
      continue_outgoing(ev.xproperty.window, ev.xproperty.atom);
    }
  }

  bool is_text_target(Atom target) {
    for (const char* name : kTextTargets) {
      if (conn_->atom(name) == target) return true;
    }
    return false;
  }

  std::size_t incr_threshold() {
    const long max = XExtendedMaxRequestSize(conn_->get()) ? XExtendedMaxRequestSize(conn_->get())
                                                           : XMaxRequestSize(conn_->get());
    return std::min<std::size_t>(static_cast<std::size_t>(max) * 4 / 2, 256 * 1024);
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
          send_value(req.requestor, property, e);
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

  void send_value(Window requestor, Atom property, const ClipboardEntry& e) {
    Display* d = conn_->get();
    const Atom type = conn_->atom(e.type.c_str());
    const std::size_t unit = unit_size(e.format);
    if (e.data.size() <= incr_threshold()) {
      XChangeProperty(d, requestor, property, type, e.format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(e.data.data()),
                      static_cast<int>(e.data.size() / unit));
      return;
    }
    XSelectInput(d, requestor, PropertyChangeMask);
    long size = static_cast<long>(e.data.size() / unit * static_cast<std::size_t>(e.format / 8));
    XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    outgoing_.push_back(Outgoing{requestor, property, type, e.format, e.data, 0,
                                 Clock::now() + kOutgoingIncrDeadline});
  }

  void continue_outgoing(Window window, Atom property) {
    Display* d = conn_->get();
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      const std::size_t unit = unit_size(it->format);
      const std::size_t left = it->data.size() - it->offset;
      const std::size_t n = std::min(left, incr_threshold() / unit * unit);
      x11::ErrorTrap trap;
      XChangeProperty(d, window, property, it->type, it->format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                      static_cast<int>(n / unit));
      it->offset += n;
      if (n == 0 || trap.failed(d)) {
        XSelectInput(d, window, NoEventMask);
        outgoing_.erase(it);
      }
      return;
    }
  }

  void expire_outgoing() {
    const auto now = Clock::now();
    outgoing_.remove_if([&](const Outgoing& o) { return now > o.deadline; });
  }

  // A server time for our requests: the time of a property change on our window.
  Time server_time() {
    Display* d = conn_->get();
    XChangeProperty(d, window_, transfer_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    const auto deadline = Clock::now() + kTransferDeadline;
    while (wait_event(deadline, ev)) {
      if (ev.type == PropertyNotify && ev.xproperty.window == window_ &&
          ev.xproperty.atom == transfer_) {
        return ev.xproperty.time;
      }
      handle(ev);
    }
    return CurrentTime;
  }

  // Next event before `deadline`; false on time-out or a lost display.
  bool wait_event(Clock::time_point deadline, XEvent& ev) {
    Display* d = conn_->get();
    for (;;) {
      if (conn_->broken()) return false;
      if (XPending(d) > 0) {
        XNextEvent(d, &ev);
        return !conn_->broken();
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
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
    const Time t = server_time();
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
        XSetSelectionOwner(d, clipboard_, None, server_time());
      }
      entries_.clear();
      XSync(d, False);
      return true;
    }
    return take_ownership(s.entries);
  }

  // The window that receives conversions of another owner's clipboard. After a transfer
  // that failed part-way it is replaced, so that a late answer or the rest of an
  // abandoned INCR transfer can never mix into a later conversion (and the old owner's
  // writes to the destroyed window end its transfer).
  Window requestor() {
    if (requestor_ == None) {
      Display* d = conn_->get();
      requestor_ = XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
      XSelectInput(d, requestor_, PropertyChangeMask);
    }
    return requestor_;
  }
  void drop_requestor() {
    if (requestor_ == None) return;
    x11::ErrorTrap trap;
    XDestroyWindow(conn_->get(), requestor_);
    requestor_ = None;
  }

  enum class Got { Value, Refused, TooLarge, Late };

  // Converts the clipboard to `target` into an entry of at most `budget` bytes, before
  // `deadline` (and within the deadline of one transfer).
  Got convert(Atom target, ClipboardEntry& out, std::size_t budget, Clock::time_point deadline) {
    const Got got = convert_on(requestor(), target, out, budget,
                               std::min(deadline, Clock::now() + kTransferDeadline));
    if (got != Got::Value && got != Got::Refused) drop_requestor();
    return got;
  }

  Got convert_on(Window w, Atom target, ClipboardEntry& out, std::size_t budget,
                 Clock::time_point deadline) {
    Display* d = conn_->get();
    XDeleteProperty(d, w, transfer_);
    XConvertSelection(d, clipboard_, target, transfer_, w, CurrentTime);
    XEvent ev;
    for (;;) {
      if (!wait_event(deadline, ev)) return Got::Late;
      if (ev.type == SelectionNotify && ev.xselection.requestor == w &&
          ev.xselection.selection == clipboard_ && ev.xselection.target == target) {
        break;
      }
      handle(ev);
    }
    if (ev.xselection.property == None) return Got::Refused;
    Atom type = None;
    int format = 0;
    std::string data;
    if (const Got got = read_property(w, type, format, data, budget); got != Got::Value) {
      return got;
    }
    if (type == incr_) {
      // The INCR value announces a lower bound of the size.
      if (data.size() >= sizeof(long) &&
          static_cast<unsigned long>(*reinterpret_cast<const long*>(data.data())) > budget) {
        return Got::TooLarge;
      }
      data.clear();
      for (;;) {
        XEvent pe;
        if (!wait_event(deadline, pe)) return Got::Late;
        if (!(pe.type == PropertyNotify && pe.xproperty.window == w &&
              pe.xproperty.atom == transfer_ && pe.xproperty.state == PropertyNewValue)) {
          handle(pe);
          continue;
        }
        std::string part;
        if (const Got got = read_property(w, type, format, part, budget - data.size());
            got != Got::Value) {
          return got;
        }
        if (part.empty()) break;
        data += part;
      }
    }
    char* type_name = XGetAtomName(d, type);
    out.type = type_name ? type_name : "";
    if (type_name) XFree(type_name);
    out.format = format ? format : 8;
    out.data = std::move(data);
    return Got::Value;
  }

  // Reads and deletes the transfer property of `w`, refusing one of more than `budget`
  // bytes unread.
  Got read_property(Window w, Atom& type, int& format, std::string& data, std::size_t budget) {
    Display* d = conn_->get();
    unsigned long items = 0, after = 0;
    unsigned char* bytes = nullptr;
    // First only its size.
    if (XGetWindowProperty(d, w, transfer_, 0, 0, False, AnyPropertyType, &type, &format, &items,
                           &after, &bytes) != Success) {
      return Got::Refused;
    }
    if (bytes) XFree(bytes);
    bytes = nullptr;
    if (type == None) return Got::Refused;
    if (after > budget) {
      XDeleteProperty(d, w, transfer_);
      return Got::TooLarge;
    }
    if (XGetWindowProperty(d, w, transfer_, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &items, &after, &bytes) != Success) {
      return Got::Refused;
    }
    if (bytes) {
      data.assign(reinterpret_cast<char*>(bytes), items * unit_size(format ? format : 8));
      XFree(bytes);
    }
    return type != None ? Got::Value : Got::Refused;
  }

  // Every target of the current owner, within the snapshot's time and size limits.
  ClipboardSnapshot take_snapshot() {
    ClipboardSnapshot s;
    if (!connected()) return s;
    x11::Bounded bound(*conn_);
    Display* d = conn_->get();
    const Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return s;
    if (owner == window_) {
      s.entries = entries_;
      return s;
    }
    const auto deadline = Clock::now() + kSnapshotTimeLimit;
    ClipboardEntry list;
    if (convert(targets_, list, kSnapshotSizeLimit, deadline) != Got::Value ||
        list.format != 32) {
      return s;
    }
    const auto* atoms = reinterpret_cast<const Atom*>(list.data.data());
    const std::size_t n = list.data.size() / sizeof(Atom);
    std::vector<Atom> meta;
    for (const char* name : kMetaTargets) meta.push_back(conn_->atom(name));
    std::size_t used = 0;
    for (std::size_t i = 0; i < n && Clock::now() < deadline && !conn_->broken(); ++i) {
      bound.renew();
      const Atom target = atoms[i];
      if (target == None || std::find(meta.begin(), meta.end(), target) != meta.end()) continue;
      char* name = XGetAtomName(d, target);
      if (!name) continue;
      ClipboardEntry e;
      e.target = name;
      XFree(name);
      bool seen = false;
      for (const auto& have : s.entries) seen = seen || have.target == e.target;
      if (seen) continue;
      if (convert(target, e, kSnapshotSizeLimit - used, deadline) == Got::Value) {
        used += e.data.size();
        s.entries.push_back(std::move(e));
      }
    }
    return s;
  }

  std::unique_ptr<Connection> conn_;
  Window window_ = None;
  Window requestor_ = None;
  Atom clipboard_ = None, targets_ = None, incr_ = None, transfer_ = None;
  int fixes_event_ = 0;
  std::vector<ClipboardEntry> entries_;  // what we serve while we own the clipboard
  Time owned_at_ = CurrentTime;
  std::list<Outgoing> outgoing_;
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

namespace {

// The keeper's life: one hand-over (or none), then serving until the clipboard is lost.
int run_keeper(int fd) {
  std::uint64_t window = 0;
  std::uint32_t count = 0;
  if (!get(fd, window) || !get(fd, count) || count == 0 || count > kMaxHandOverEntries) return 0;
  std::uint64_t budget = kHandOverSizeLimit;
  std::vector<ClipboardEntry> entries(count);
  for (auto& e : entries) {
    std::int32_t format = 8;
    if (!get_text(fd, e.target, budget) || !get_text(fd, e.type, budget) || !get(fd, format) ||
        !get_text(fd, e.data, budget)) {
      return 0;
    }
    if (format != 8 && format != 16 && format != 32) return 0;
    e.format = format;
  }
  XClipboard clipboard;
  const char ack = clipboard.take_over(std::move(entries), static_cast<Window>(window)) ? 1 : 0;
  (void)!::write(fd, &ack, 1);
  ::close(fd);
  if (ack) clipboard.wait_lost();
  return 0;
}

}  // namespace

int start_x11_clipboard_keeper() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    // The keeper holds none of the helper's descriptors: its standard streams are the null
    // device, so that the helper's end of output is not delayed by it.
    ::close(sv[0]);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd < 3; ++fd) {
      if (null >= 0) ::dup2(null, fd);
    }
    if (::dup2(sv[1], 3) != 3) ::_exit(0);
    ::close_range(4, ~0u, 0);
    ::setsid();
    ::_exit(run_keeper(3));
  }
  ::close(sv[1]);
  return sv[0];
}

}  // namespace vorn::keys::platform
