#pragma once
// The front application: the active window's program, and whether another client holds
// the keyboard grab (as password prompts do), which makes typing pointless and unsafe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::keys::platform {

struct FrontApp {
  std::optional<std::string> name;
  std::optional<std::string> bundle;
  std::optional<std::int64_t> pid;
  bool secure = false;
};

class Front {
 public:
  virtual ~Front() = default;
  // Never fails: what cannot be read is absent.
  virtual FrontApp front_app() = 0;
};

std::unique_ptr<Front> make_x11_front();

}  // namespace vorn::keys::platform
