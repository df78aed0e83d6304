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
  // The helper is ending: what it serves on the clipboard passes to a keeper that serves
  // it on until another client takes the clipboard (on X11 a selection ends with the
  // client that owns it). No clipboard work is done after this.
  virtual void hand_over() {}
};

// `keeper_fd`: the socket to the keeper process (start_x11_clipboard_keeper), or -1.
std::unique_ptr<Clipboard> make_x11_clipboard(int keeper_fd = -1);

// Forks the keeper process: it waits for the clipboard that the helper hands over when
// it ends and serves it until another client takes the clipboard, or ends at once when
// nothing is handed over. Called while the process has a single thread; the socket to
// the keeper, or -1 when it cannot be started.
int start_x11_clipboard_keeper();

}  // namespace vorn::keys::platform
