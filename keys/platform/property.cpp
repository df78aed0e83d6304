#include "keys/platform/property.hpp"

#include "keys/platform/display.hpp"

namespace vorn::keys::platform::x11 {

std::size_t unit_size(int format) {
  return format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
}

std::optional<Property> read_property(Display* d, Window w, Atom name, long length, bool remove) {
  Property p;
  unsigned long items = 0;
  unsigned char* bytes = nullptr;
  ErrorTrap trap;
  const int status = XGetWindowProperty(d, w, name, 0, length, remove ? True : False,
                                        AnyPropertyType, &p.type, &p.format, &items, &p.after,
                                        &bytes);
  if (status != Success || trap.error_code() != 0 || p.type == None) {
    if (bytes) XFree(bytes);
    return std::nullopt;
  }
  if (bytes) {
    p.data.assign(reinterpret_cast<char*>(bytes), items * unit_size(p.format ? p.format : 8));
    XFree(bytes);
  }
  return p;
}

}  // namespace vorn::keys::platform::x11
