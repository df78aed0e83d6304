#pragma once
// What the helper can do in this session: watch the keyboard and post keys need a
// display with the right extensions. There are no privacy permissions to ask for on X11;
// the answers are checks of the display.

#include <memory>
#include <optional>
#include <string>

namespace vorn::keys::platform {

struct SessionStatus {
  std::optional<std::string> watch_problem;
  std::optional<std::string> insert_problem;
};

class Permissions {
 public:
  virtual ~Permissions() = default;
  virtual SessionStatus check() = 0;
};

std::unique_ptr<Permissions> make_x11_permissions();

}  // namespace vorn::keys::platform
