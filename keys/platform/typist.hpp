#pragma once
// Synthetic keys into the focused window (XTest on X11): the text itself, or the paste
// shortcut. Failures are plain messages for the client. Typing may leave keyboard map
// changes to undo a moment later (a target may read its keys late); `settle` undoes
// them at once.

#include <memory>
#include <optional>
#include <string>

namespace vorn::keys::platform {

class Typist {
 public:
  virtual ~Typist() = default;
  // Types UTF-8 text; nullopt on success, else the failure message.
  virtual std::optional<std::string> type_text(const std::string& text) = 0;
  // Presses the paste shortcut (Ctrl+V); nullopt on success, else the failure message.
  virtual std::optional<std::string> press_paste() = 0;
  // Puts back at once whatever typing left to restore later (the helper is ending).
  virtual void settle() {}
};

std::unique_ptr<Typist> make_x11_typist();

}  // namespace vorn::keys::platform
