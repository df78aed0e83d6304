#pragma once
// Reading a window property with Xlib. A window that closed, a property that is absent or
// a request that failed gives no value (the failure is trapped, never fatal); a property
// larger than asked for is cut at the length asked for, and `after` tells how much was
// left unread.

#include <X11/Xlib.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vorn::keys::platform::x11 {

struct Property {
  Atom type = None;
  int format = 0;
  std::string data;         // Xlib's client form (format 32 as C longs)
  unsigned long after = 0;  // bytes left unread on the server
};

// Bytes per element of a property in Xlib's client form (format 32 is a C long).
std::size_t unit_size(int format);

// At most `length` 32-bit units of the property `name` of `w`; `remove` deletes it from
// the window once it has been read whole. nullopt when the window has no such property.
std::optional<Property> read_property(Display* d, Window w, Atom name, long length,
                                      bool remove = false);

}  // namespace vorn::keys::platform::x11
