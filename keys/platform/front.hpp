#pragma once
// The front application: the active window's program, whether another client holds
// the keyboard grab (as password prompts do), which makes typing pointless and unsafe,
// and the keys that paste there (terminals are known by their window class).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::keys::platform {

// How the front window pastes the clipboard from the keyboard: Ctrl+V; Ctrl+Shift+V in
// terminals (Ctrl+V is a literal ^V there); or no key at all (xterm and rxvt paste only
// the primary selection by key, and Ctrl+Shift+V reaches them as a literal ^V too).
enum class PasteKeys { Control, ControlShift, NoKey };

struct FrontApp {
  std::optional<std::string> name;
  std::optional<std::string> bundle;
  std::optional<std::int64_t> pid;
  bool secure = false;
  PasteKeys paste_keys = PasteKeys::Control;
};

class Front {
 public:
  virtual ~Front() = default;
  // Never fails: what cannot be read is absent.
  virtual FrontApp front_app() = 0;
};

std::unique_ptr<Front> make_x11_front();

}  // namespace vorn::keys::platform
