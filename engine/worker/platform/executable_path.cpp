#include "engine/worker/platform/executable_path.hpp"

#include <unistd.h>

#include <vector>

namespace vorn::engine::platform {

std::optional<std::string> executable_path() {
  // readlink gives no length up front, so grow the room until the link fits.
  std::vector<char> room(256);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", room.data(), room.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < room.size())
      return std::string(room.data(), static_cast<std::size_t>(n));
    if (room.size() >= (std::size_t{1} << 20)) return std::nullopt;
    room.resize(room.size() * 2);
  }
}

}  // namespace vorn::engine::platform
