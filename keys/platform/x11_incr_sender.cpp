#include "keys/platform/x11_incr_sender.hpp"

#include <algorithm>

#include "keys/platform/display.hpp"
#include "keys/platform/property.hpp"

namespace vorn::keys::platform::x11 {
namespace {

// The largest part of one request: half the server's request size, at most 256 KiB.
std::size_t incr_threshold(Display* d) {
  const long max = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  return std::min<std::size_t>(static_cast<std::size_t>(max) * 4 / 2, 256 * 1024);
}

}  // namespace

void IncrSender::reset(Atom incr) {
  incr_ = incr;
  outgoing_.clear();
}

void IncrSender::send(Display* d, Window requestor, Atom property, Atom type,
                      const ClipboardEntry& e) {
  const std::size_t unit = unit_size(e.format);
  if (e.data.size() <= incr_threshold(d)) {
    XChangeProperty(d, requestor, property, type, e.format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(e.data.data()),
                    static_cast<int>(e.data.size() / unit));
    return;
  }
  XSelectInput(d, requestor, PropertyChangeMask);
  long size = static_cast<long>(e.data.size() / unit * static_cast<std::size_t>(e.format / 8));
  XChangeProperty(d, requestor, property, incr_, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&size), 1);
  outgoing_.push_back(
      Outgoing{requestor, property, type, e.format, e.data, 0, Clock::now() + kDeadline});
}

void IncrSender::on_delete(Display* d, Window requestor, Atom property) {
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    if (it->requestor != requestor || it->property != property) continue;
    const std::size_t unit = unit_size(it->format);
    const std::size_t left = it->data.size() - it->offset;
    const std::size_t n = std::min(left, incr_threshold(d) / unit * unit);
    ErrorTrap trap;
    XChangeProperty(d, requestor, property, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n / unit));
    it->offset += n;
    if (n == 0 || trap.failed(d)) {
      XSelectInput(d, requestor, NoEventMask);
      outgoing_.erase(it);
    }
    return;
  }
}

void IncrSender::expire() {
  const auto now = Clock::now();
  outgoing_.remove_if([&](const Outgoing& o) { return now > o.deadline; });
}

}  // namespace vorn::keys::platform::x11
