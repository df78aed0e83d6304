#pragma once
// Text insertion: the insert worker takes requests one at a time, waits for the hotkey's
// release, and pastes, types or only sets the clipboard. A paste counts as done only when
// a window asks for the text within 2 s of the paste key: Ctrl+V, or Ctrl+Shift+V in
// terminals and in a window that took no Ctrl+V (remembered by its class); a paste that
// nothing took fails. A paste with restore puts the old clipboard back once the target
// has fetched our text (or 2 s after the paste at the latest, 300 ms at the earliest),
// unless someone wrote the clipboard since.

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "keys/channel.hpp"
#include "keys/events.hpp"
#include "keys/platform/clipboard.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/status.hpp"
#include "keys/platform/typist.hpp"
#include "keys/protocol.hpp"

namespace vorn::keys {

inline constexpr std::uint64_t kHotkeyWaitMs = 1500;
inline constexpr std::uint64_t kRestoreMinMs = 300;
inline constexpr std::uint64_t kRestoreMaxMs = 2000;
// How long the target of a paste may take to ask for the text before the paste counts
// as not taken (then a window that got Ctrl+V gets Ctrl+Shift+V, as terminals want).
inline constexpr std::uint64_t kPasteAnswerMs = 2000;

using InsertChannel = Channel<InsertRequest>;

struct InsertContext {
  platform::Typist& typist;
  platform::Clipboard& clipboard;
  platform::Front& front;
  platform::Permissions& permissions;
  const Clock& clock;
  std::function<void(std::uint64_t ms)> sleep;
  // Set from the snapshot of a paste with restore until its restore is done, so that the
  // helper's end can wait for it.
  std::atomic<bool>* restore_pending = nullptr;
  // Window classes that took no Ctrl+V but a Ctrl+Shift+V: they get that at once.
  std::set<std::string> shift_paste_apps = {};
};

// One request, start to end, including a pending restore.
void insert_one(const InsertRequest& request, EventWriter& writer,
                const std::atomic<bool>& hotkey_down, InsertContext& context);

void run_insert_worker(InsertChannel& channel, EventWriter& writer,
                       const std::atomic<bool>& hotkey_down, InsertContext& context);

// A paste that no window took, and one into a window without a paste key.
inline constexpr const char* kNotTakenMessage =
    "Nothing took the pasted text (no window asked for the clipboard): it is on the clipboard.";
inline constexpr const char* kNoPasteKeyMessage =
    "This terminal has no key that pastes the clipboard (xterm and rxvt paste the primary "
    "selection): nothing was pasted.";

// The message of a secure-input refusal and of the others the worker writes.
inline constexpr const char* kSecureFieldMessage =
    "A password field is active (another program holds the keyboard): nothing was typed.";
inline constexpr const char* kNothingMessage = "Nothing to insert.";
inline constexpr const char* kClipboardMessage =
    "The clipboard could not be set (no X display session?).";
inline constexpr const char* kPasteKeyMessage = "Ctrl+V could not be posted.";
inline constexpr const char* kTypingMessage = "Typing failed.";

}  // namespace vorn::keys
