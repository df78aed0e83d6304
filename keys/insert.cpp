#include "keys/insert.hpp"

#include <optional>
#include <string>

#include "common/files/write.hpp"

namespace vorn::keys {
namespace {

struct Outcome {
  bool ok = false;
  int reason = 2;
  std::string message;
};

Outcome failure(int reason, std::string message) {
  return Outcome{false, reason, std::move(message)};
}

struct PendingRestore {
  platform::ClipboardSnapshot snapshot;
  std::uint64_t change_count = 0;
  std::uint64_t text_requests = 0;
  std::uint64_t pasted_at = 0;
};

void wait_for_hotkey_release(const std::atomic<bool>& hotkey_down, InsertContext& c) {
  const std::uint64_t deadline = c.clock.now_ms() + kHotkeyWaitMs;
  while (hotkey_down.load()) {
    if (c.clock.now_ms() >= deadline) break;
    c.sleep(10);
  }
}

// Whether a window asked for the text since `seen` requests, waiting for it a while.
bool answered(std::uint64_t seen, InsertContext& c) {
  if (c.clipboard.text_requests() <= seen) {
    c.clipboard.wait_text_request(seen, std::chrono::milliseconds(kPasteAnswerMs));
  }
  return c.clipboard.text_requests() > seen;
}

Outcome paste(const InsertRequest& r, InsertContext& c, const platform::FrontApp& front,
              std::optional<PendingRestore>& pending) {
  if (front.paste_keys == platform::PasteKeys::NoKey) return failure(2, kNoPasteKeyMessage);
  std::optional<platform::ClipboardSnapshot> snapshot;
  if (r.restore_clipboard) snapshot = c.clipboard.snapshot();
  if (!c.clipboard.set_text(r.text, true)) return failure(2, kClipboardMessage);
  platform::PasteKeys keys = front.paste_keys;
  if (front.name && c.shift_paste_apps.count(*front.name)) keys = platform::PasteKeys::ControlShift;
  std::uint64_t before = c.clipboard.text_requests();
  if (auto err = c.typist.press_paste(keys)) return failure(2, kPasteKeyMessage);
  // Counted once the paste key is out: a request served before (a clipboard manager that
  // saw our text arrive) is not the target's.
  std::uint64_t requests = c.clipboard.text_requests();
  std::uint64_t count = c.clipboard.change_count();
  std::uint64_t pasted_at = c.clock.now_ms();
  if (!answered(before, c)) {
    // A terminal that we did not know reads Ctrl+V as a character; it pastes with
    // Ctrl+Shift+V.
    if (keys != platform::PasteKeys::Control) return failure(2, kNotTakenMessage);
    before = c.clipboard.text_requests();
    if (auto err = c.typist.press_paste(platform::PasteKeys::ControlShift)) {
      return failure(2, kPasteKeyMessage);
    }
    requests = c.clipboard.text_requests();
    count = c.clipboard.change_count();
    pasted_at = c.clock.now_ms();
    if (!answered(before, c)) return failure(2, kNotTakenMessage);
    if (front.name) c.shift_paste_apps.insert(*front.name);
  }
  if (snapshot) pending = PendingRestore{std::move(*snapshot), count, requests, pasted_at};
  return Outcome{true, 0, {}};
}

// Puts the old clipboard back once the target had time to fetch our text: not before
// 300 ms, then at its first text request, and 2 s after the paste at the latest. A
// clipboard written by someone else meanwhile is left alone.
void finish_restore(PendingRestore& p, InsertContext& c) {
  const std::uint64_t elapsed = c.clock.now_ms() - p.pasted_at;
  if (elapsed < kRestoreMinMs) c.sleep(kRestoreMinMs - elapsed);
  const std::uint64_t now = c.clock.now_ms() - p.pasted_at;
  if (now < kRestoreMaxMs && c.clipboard.text_requests() <= p.text_requests) {
    c.clipboard.wait_text_request(p.text_requests, std::chrono::milliseconds(kRestoreMaxMs - now));
  }
  if (c.clipboard.change_count() != p.change_count) return;
  c.clipboard.restore(p.snapshot);
}

}  // namespace

void insert_one(const InsertRequest& r, EventWriter& writer, const std::atomic<bool>& hotkey_down,
                InsertContext& c) {
  wait_for_hotkey_release(hotkey_down, c);
  if (r.text.empty()) {
    writer.emit(insert_error_event(r.id, 2, kNothingMessage));
    return;
  }
  const platform::FrontApp front = c.front.front_app();
  std::optional<PendingRestore> pending;
  Outcome outcome;
  if (r.method == Method::Clipboard) {
    outcome =
        c.clipboard.set_text(r.text, false) ? Outcome{true, 0, {}} : failure(2, kClipboardMessage);
  } else if (front.secure) {
    outcome = failure(0, kSecureFieldMessage);
  } else if (auto problem = c.permissions.check().insert_problem) {
    outcome = failure(1, *problem);
  } else if (r.method == Method::Type) {
    // The client gets the fixed text; what went wrong in the X session goes to the log.
    if (auto err = c.typist.type_text(r.text)) {
      (void)files::write_all(2, "vorn-keys: " + *err + "\n");
      outcome = failure(2, kTypingMessage);
    } else {
      outcome = Outcome{true, 0, {}};
    }
  } else {
    if (r.restore_clipboard && c.restore_pending) c.restore_pending->store(true);
    outcome = paste(r, c, front, pending);
  }
  if (outcome.ok) {
    Event e{{"event", "inserted"}, {"id", r.id}, {"method", method_name(r.method)}};
    if (front.name) e["app"] = *front.name;
    writer.emit(e);
  } else {
    writer.emit(insert_error_event(r.id, outcome.reason, outcome.message));
  }
  if (pending) finish_restore(*pending, c);
  if (c.restore_pending) c.restore_pending->store(false);
}

void run_insert_worker(InsertChannel& channel, EventWriter& writer,
                       const std::atomic<bool>& hotkey_down, InsertContext& context) {
  while (auto request = channel.receive()) insert_one(*request, writer, hotkey_down, context);
  context.typist.settle();
}

}  // namespace vorn::keys
