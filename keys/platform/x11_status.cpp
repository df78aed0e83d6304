// What this X session allows: a display, XInput 2.2 (or RECORD) to watch keys, XTEST and XFIXES to
// insert text. Checked afresh on every call.

#include <X11/extensions/XInput2.h>

#include "keys/platform/display.hpp"
#include "keys/platform/status.hpp"

namespace vorn::keys::platform {
namespace {

class XPermissions final : public Permissions {
 public:
  SessionStatus check() override {
    SessionStatus s;
    std::string why;
    x11::Connection* conn = x11::thread_connection(why);
    if (!conn) {
      s.watch_problem = why;
      s.insert_problem = why;
      return s;
    }
    x11::Bounded bound(*conn);
    int major = 2, minor = 2;
    const bool xi2 = conn->extension("XInputExtension") &&
                     XIQueryVersion(conn->get(), &major, &minor) == Success &&
                     major * 100 + minor >= 202;
    if (!xi2 && !conn->extension("RECORD")) {
      s.watch_problem =
          "The X server lacks XInput 2.2 and RECORD, so the hotkey cannot be watched.";
    }
    if (!conn->extension("XTEST")) {
      s.insert_problem = "The X server lacks XTEST, so text cannot be typed.";
    } else if (!conn->extension("XFIXES")) {
      s.insert_problem = "The X server lacks XFIXES, so the clipboard cannot be followed.";
    }
    if (conn->broken()) {
      s.watch_problem = s.insert_problem = conn->problem();
    }
    return s;
  }
};

}  // namespace

std::unique_ptr<Permissions> make_x11_permissions() {
  return std::make_unique<XPermissions>();
}

}  // namespace vorn::keys::platform
