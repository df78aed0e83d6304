#pragma once
// The clipboard (CLIPBOARD selection on X11): our text offered under the text targets,
// snapshots of another owner's contents with every target, and their restore. The change
// count moves whenever the clipboard gets a new owner (ours included), so a restore can
// tell that someone wrote the clipboard after the paste.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::keys::platform {

struct ClipboardEntry {
  std::string target;  // target (format) name, e.g. "UTF8_STRING"
  std::string type;    // type of the data as the owner gave it
  int format = 8;      // 8, 16 or 32
  std::string data;
};

struct ClipboardSnapshot {
  std::vector<ClipboardEntry> entries;  // empty: the clipboard had no owner or nothing readable
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual ClipboardSnapshot snapshot() = 0;
  // Takes the clipboard with `text`; `transient` marks it for clipboard managers to skip.
  virtual bool set_text(const std::string& text, bool transient) = 0;
  virtual std::uint64_t change_count() = 0;
  // Serves the snapshot's entries (an empty snapshot gives the clipboard up).
  virtual void restore(const ClipboardSnapshot& snapshot) = 0;
  // How many requests for a text target our text has served so far.
  virtual std::uint64_t text_requests() = 0;
  // Waits until more than `seen` text requests have been served, or `timeout` passes.
  virtual void wait_text_request(std::uint64_t seen, std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<Clipboard> make_x11_clipboard();

}  // namespace vorn::keys::platform
