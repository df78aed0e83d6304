#include "keys/platform/x11_selection_reader.hpp"

#include <poll.h>

#include <algorithm>

#include "keys/platform/property.hpp"

namespace vorn::keys::platform::x11 {
namespace {

constexpr const char* kMetaTargets[] = {"TARGETS",        "MULTIPLE", "TIMESTAMP",
                                        "SAVE_TARGETS",   "DELETE",   "INSERT_SELECTION",
                                        "INSERT_PROPERTY"};

}  // namespace

void SelectionReader::attach(Connection& conn, Atom selection) {
  conn_ = &conn;
  requestor_ = None;
  selection_ = selection;
  targets_ = conn.atom("TARGETS");
  incr_ = conn.atom("INCR");
  transfer_ = conn.atom("VORN_KEYS_TRANSFER");
}

// The window that receives conversions of another owner's clipboard. After a transfer
// that failed part-way it is replaced, so that a late answer or the rest of an
// abandoned INCR transfer can never mix into a later conversion (and the old owner's
// writes to the destroyed window end its transfer).
Window SelectionReader::requestor() {
  if (requestor_ == None) {
    Display* d = conn_->get();
    requestor_ = XCreateSimpleWindow(d, conn_->root(), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, requestor_, PropertyChangeMask);
  }
  return requestor_;
}

void SelectionReader::drop_requestor() {
  if (requestor_ == None) return;
  ErrorTrap trap;
  XDestroyWindow(conn_->get(), requestor_);
  requestor_ = None;
}

// Converts the clipboard to `target` into an entry of at most `budget` bytes, before
// `deadline` (and within the deadline of one transfer).
SelectionReader::Got SelectionReader::convert(Atom target, ClipboardEntry& out,
                                              std::size_t budget, Clock::time_point deadline) {
  const Got got = convert_on(requestor(), target, out, budget,
                             std::min(deadline, Clock::now() + kTransferDeadline));
  if (got != Got::Value && got != Got::Refused) drop_requestor();
  return got;
}

SelectionReader::Got SelectionReader::convert_on(Window w, Atom target, ClipboardEntry& out,
                                                 std::size_t budget,
                                                 Clock::time_point deadline) {
  Display* d = conn_->get();
  XDeleteProperty(d, w, transfer_);
  XConvertSelection(d, selection_, target, transfer_, w, CurrentTime);
  XEvent ev;
  for (;;) {
    if (!wait_event(deadline, ev)) return Got::Late;
    if (ev.type == SelectionNotify && ev.xselection.requestor == w &&
        ev.xselection.selection == selection_ && ev.xselection.target == target) {
      break;
    }
    other_(ev);
  }
  if (ev.xselection.property == None) return Got::Refused;
  Atom type = None;
  int format = 0;
  std::string data;
  if (const Got got = read_transfer(w, type, format, data, budget); got != Got::Value) {
    return got;
  }
  if (type == incr_) {
    if (const Got got = read_incr(w, type, format, data, budget, deadline); got != Got::Value) {
      return got;
    }
  }
  char* type_name = XGetAtomName(d, type);
  out.type = type_name ? type_name : "";
  if (type_name) XFree(type_name);
  out.format = format ? format : 8;
  out.data = std::move(data);
  return Got::Value;
}

// The parts of an INCR transfer whose announcement is in `data`, until the empty part.
SelectionReader::Got SelectionReader::read_incr(Window w, Atom& type, int& format,
                                                std::string& data, std::size_t budget,
                                                Clock::time_point deadline) {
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
      other_(pe);
      continue;
    }
    std::string part;
    if (const Got got = read_transfer(w, type, format, part, budget - data.size());
        got != Got::Value) {
      return got;
    }
    if (part.empty()) return Got::Value;
    data += part;
  }
}

// Reads and deletes the transfer property of `w`, refusing one of more than `budget`
// bytes unread.
SelectionReader::Got SelectionReader::read_transfer(Window w, Atom& type, int& format,
                                                    std::string& data, std::size_t budget) {
  Display* d = conn_->get();
  // First only its size.
  const auto size = read_property(d, w, transfer_, 0);
  if (!size) return Got::Refused;
  if (size->after > budget) {
    XDeleteProperty(d, w, transfer_);
    return Got::TooLarge;
  }
  auto whole = read_property(d, w, transfer_, 0x1FFFFFFF, true);
  if (!whole) return Got::Refused;
  type = whole->type;
  format = whole->format;
  data = std::move(whole->data);
  return Got::Value;
}

// Next event before `deadline`; false on time-out or a lost display.
bool SelectionReader::wait_event(Clock::time_point deadline, XEvent& ev) {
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

std::vector<ClipboardEntry> SelectionReader::read_all(Bounded& bound) {
  std::vector<ClipboardEntry> entries;
  Display* d = conn_->get();
  const auto deadline = Clock::now() + kSnapshotTimeLimit;
  ClipboardEntry list;
  if (convert(targets_, list, kSnapshotSizeLimit, deadline) != Got::Value || list.format != 32) {
    return entries;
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
    for (const auto& have : entries) seen = seen || have.target == e.target;
    if (seen) continue;
    if (convert(target, e, kSnapshotSizeLimit - used, deadline) == Got::Value) {
      used += e.data.size();
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

}  // namespace vorn::keys::platform::x11
