#pragma once
// Sending a selection value to a requestor: at once when it fits one request, else in
// parts with the INCR protocol (the requestor deletes the property to ask for the next
// part; an empty part ends the transfer). A requestor that vanishes or stops asking ends
// its transfer (at the next failed write, or at the deadline): nothing is reported, the
// other transfers go on.

#include <X11/Xlib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <string>

#include "keys/platform/clipboard.hpp"

namespace vorn::keys::platform::x11 {

class IncrSender {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a requestor may take to read all the parts of one value.
  static constexpr auto kDeadline = std::chrono::seconds(10);

  // Forgets every transfer and takes the INCR atom of a new connection.
  void reset(Atom incr);
  // Writes `e` (as `type`) to `property` of `requestor`: whole, or its INCR announcement.
  void send(Display* d, Window requestor, Atom property, Atom type, const ClipboardEntry& e);
  // The requestor deleted `property`: writes the next part of its transfer, if it has one.
  void on_delete(Display* d, Window requestor, Atom property);
  // Drops the transfers whose deadline has passed.
  void expire();
  bool empty() const { return outgoing_.empty(); }

 private:
  struct Outgoing {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::string data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  Atom incr_ = None;
  std::list<Outgoing> outgoing_;
};

}  // namespace vorn::keys::platform::x11
