#pragma once
// The hotkey watch: key changes from the tap become "down", "up", "double" and "cancel"
// events through a press state machine. The machine is pure (times come with the
// messages), so it runs on a virtual clock in tests; the watch worker feeds it from the
// watch channel and serves the hold deadline.

#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "keys/channel.hpp"
#include "keys/events.hpp"
#include "keys/platform/watch.hpp"
#include "keys/protocol.hpp"

namespace vorn::keys {

inline constexpr std::uint64_t kHoldMs = 250;
inline constexpr std::uint64_t kDoubleTapMs = 350;
inline constexpr int kTapStartWaitMs = 3000;
// Ordinary keys get ids above every keycode, so they never share one with a row.
inline constexpr std::uint32_t kOrdinaryKeyBase = 0x10000;

struct KeyChange {
  std::uint64_t t = 0;  // monotonic ms since start
  std::uint32_t id = 0;
  int kind = 0;  // 0 a row of the watched key, 1 Escape, 2 any other key
  int row = 0;
  bool pressed = false;
};
struct EventMessage {
  Event event;
};
struct WatchMessage {
  bool double_allowed = true;
};
struct UnwatchMessage {};

using WatchItem = std::variant<KeyChange, EventMessage, WatchMessage, UnwatchMessage>;
using WatchChannel = Channel<WatchItem>;

// The XKB names of the physical keys that stand for a watched key (empty for fn).
std::vector<std::string> key_rows(Key key);

// A raw key as the worker sees it; nullopt for keys the watch ignores (autorepeat,
// modifiers outside the watched rows).
std::optional<KeyChange> classify(const platform::KeyLayout& layout, const platform::RawKey& key,
                                  std::uint64_t t);

class PressMachine {
 public:
  explicit PressMachine(const Clock& clock) : clock_(clock) {}

  // When a clean press turns into a hold (monotonic ms), while one is pending.
  std::optional<std::uint64_t> deadline() const;
  // The hold deadline has been reached at `now` (earlier calls change nothing).
  void timeout(std::uint64_t now, std::vector<Event>& out);
  // One message; `now` is the time of its arrival.
  void handle(const WatchItem& item, std::uint64_t now, std::vector<Event>& out);
  bool hotkey_down() const { return mode_ != ModeState::None && mask_ != 0; }

 private:
  enum class ModeState { None, Hold, HoldOrDouble };
  enum class State { Idle, Pressed, Held, Latched, Spent };

  void key_change(const KeyChange& k, std::vector<Event>& out);
  void other_key(const KeyChange& k, std::vector<Event>& out);
  void row_change(const KeyChange& k, std::vector<Event>& out);
  void cancel(std::uint64_t t, const char* reason, std::vector<Event>& out);
  void enter_idle(std::optional<std::uint64_t> armed = std::nullopt);
  Event timed(const char* name, std::uint64_t t) const;

  const Clock& clock_;
  ModeState mode_ = ModeState::None;
  std::uint8_t mask_ = 0;
  std::vector<std::uint32_t> held_;
  State state_ = State::Idle;
  std::optional<std::uint64_t> armed_;
  std::uint64_t since_ = 0;
  bool spoiled_ = false;
  bool released_ = false;
};

// The watch worker's body: runs until the channel is closed and drained.
void run_watch_worker(WatchChannel& channel, EventWriter& writer, std::atomic<bool>& hotkey_down,
                      const Clock& clock);

// Starts a tap for `key` that feeds `channel`; on success the "watching" event is queued
// on the channel and the tap is returned. Failures are (reason, message).
struct TapStart {
  std::unique_ptr<platform::Tap> tap;
  std::optional<platform::TapFailure> failure;
};
TapStart start_tap(platform::KeyWatch& watch, Key key, Mode mode, WatchChannel& channel,
                   const std::optional<std::string>& echo_id, const Clock& clock,
                   int start_wait_ms = kTapStartWaitMs);

}  // namespace vorn::keys
