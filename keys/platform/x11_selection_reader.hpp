#pragma once
// Reading another client's selection: each target converted into a property of a window of
// ours (INCR transfers included), within a time limit per transfer and per snapshot and a
// size limit per snapshot. A target that is refused or does not fit is left out, and the
// targets still unread at the time limit. Events that arrive meanwhile and are not part of
// the transfer go to the owner's handler, in order.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "keys/platform/clipboard.hpp"
#include "keys/platform/display.hpp"

namespace vorn::keys::platform::x11 {

class SelectionReader {
 public:
  using Clock = std::chrono::steady_clock;
  // A snapshot reads at most this long and this many bytes in all.
  static constexpr auto kSnapshotTimeLimit = std::chrono::seconds(3);
  static constexpr std::size_t kSnapshotSizeLimit = std::size_t{64} << 20;
  // How long one transfer may take.
  static constexpr auto kTransferDeadline = std::chrono::seconds(1);

  // `other` handles the events that are not part of a transfer.
  explicit SelectionReader(std::function<void(XEvent&)> other) : other_(std::move(other)) {}

  // Starts on a new connection (whose windows are all new) reading `selection`.
  void attach(Connection& conn, Atom selection);
  // Every target of the selection's current owner, within the snapshot's limits; `bound`
  // is renewed between targets.
  std::vector<ClipboardEntry> read_all(Bounded& bound);

 private:
  enum class Got { Value, Refused, TooLarge, Late };

  Window requestor();
  void drop_requestor();
  Got convert(Atom target, ClipboardEntry& out, std::size_t budget, Clock::time_point deadline);
  Got convert_on(Window w, Atom target, ClipboardEntry& out, std::size_t budget,
                 Clock::time_point deadline);
  Got read_transfer(Window w, Atom& type, int& format, std::string& data, std::size_t budget);
  Got read_incr(Window w, Atom& type, int& format, std::string& data, std::size_t budget,
                Clock::time_point deadline);
  bool wait_event(Clock::time_point deadline, XEvent& ev);

  std::function<void(XEvent&)> other_;
  Connection* conn_ = nullptr;
  Window requestor_ = None;
  Atom selection_ = None, targets_ = None, incr_ = None, transfer_ = None;
};

}  // namespace vorn::keys::platform::x11
