#pragma once
// Synthetic keys into the focused window (XTest on X11): the text itself, or the paste
// shortcut. Failures are plain messages for the client. Typing may leave keyboard map
// changes to undo a moment later (a target may read its keys late); `settle` undoes
// them at once.

#include <memory>
#include <optional>
#include <string>

#include "keys/platform/front.hpp"

namespace vorn::keys::platform {

class Typist {
 public:
  virtual ~Typist() = default;
  // Types UTF-8 text; nullopt on success, else the failure message.
  virtual std::optional<std::string> type_text(const std::string& text) = 0;
  // Presses the paste shortcut (Ctrl+V, or Ctrl+Shift+V); nullopt on success, else the
  // failure message.
  virtual std::optional<std::string> press_paste(PasteKeys keys) = 0;
  // Puts back at once whatever typing left to restore later (the helper is ending).
  virtual void settle() {}
  // The helper is ending now (quit with typing under way, or a stop signal): typing stops
  // at its next chunk, puts the keyboard's state back, and the keyboard map is restored.
  // Safe on any thread; later typing fails.
  virtual void stop() { settle(); }
};

std::unique_ptr<Typist> make_x11_typist();

}  // namespace vorn::keys::platform
