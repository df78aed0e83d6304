#include "keys/watch.hpp"

#include <algorithm>
#include <chrono>

namespace vorn::keys {

std::vector<std::string> key_rows(Key key) {
  switch (key) {
    case Key::RightAlt:
      return {"RALT"};
    case Key::LeftAlt:
      return {"LALT"};
    case Key::EitherAlt:
      return {"LALT", "RALT"};
    case Key::RightCtrl:
      return {"RCTL"};
    case Key::RightCmd:
      return {"RWIN"};
    case Key::Fn:
      break;
  }
  return {};
}

std::optional<KeyChange> classify(const platform::KeyLayout& layout, const platform::RawKey& key,
                                  std::uint64_t t) {
  if (key.repeat) return std::nullopt;
  KeyChange change;
  change.t = t;
  change.pressed = key.pressed;
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    if (layout.rows[r] == key.keycode) {
      change.id = key.keycode;
      change.kind = 0;
      change.row = static_cast<int>(r);
      return change;
    }
  }
  // Other modifiers only change flags; the watch does not see them, so holding Shift
  // with the hotkey is not a chord.
  const auto& mods = layout.modifiers;
  if (std::find(mods.begin(), mods.end(), key.keycode) != mods.end()) return std::nullopt;
  change.id = key.keycode + kOrdinaryKeyBase;
  change.kind = (layout.escape != 0 && key.keycode == layout.escape) ? 1 : 2;
  return change;
}

Event PressMachine::timed(const char* name, std::uint64_t t) const {
  return Event{{"event", name}, {"t", clock_.wall_ms(t)}};
}

std::optional<std::uint64_t> PressMachine::deadline() const {
  if (mode_ != ModeState::None && state_ == State::Pressed && !spoiled_) return since_ + kHoldMs;
  return std::nullopt;
}

void PressMachine::timeout(std::uint64_t now, std::vector<Event>& out) {
  const auto d = deadline();
  if (!d || now < *d) return;
  out.push_back(timed("down", since_));
  state_ = State::Held;
}

void PressMachine::enter_idle(std::optional<std::uint64_t> armed) {
  state_ = State::Idle;
  armed_ = armed;
}

void PressMachine::cancel(std::uint64_t t, const char* reason, std::vector<Event>& out) {
  Event e = timed("cancel", t);
  e["reason"] = reason;
  out.push_back(std::move(e));
}

void PressMachine::handle(const WatchItem& item, std::uint64_t now, std::vector<Event>& out) {
  if (const auto* e = std::get_if<EventMessage>(&item)) {
    out.push_back(e->event);
  } else if (const auto* w = std::get_if<WatchMessage>(&item)) {
    if ((state_ == State::Held || state_ == State::Latched) && mode_ != ModeState::None) {
      cancel(now, "unwatch", out);
    }
    enter_idle();
    mask_ = 0;
    held_.clear();
    mode_ = w->double_allowed ? ModeState::HoldOrDouble : ModeState::Hold;
  } else if (std::holds_alternative<UnwatchMessage>(item)) {
    if (mode_ == ModeState::None) return;
    if (state_ == State::Held || state_ == State::Latched) cancel(now, "unwatch", out);
    mode_ = ModeState::None;
  } else {
    key_change(std::get<KeyChange>(item), out);
  }
}

void PressMachine::key_change(const KeyChange& k, std::vector<Event>& out) {
  auto it = std::find(held_.begin(), held_.end(), k.id);
  if (k.pressed) {
    if (it != held_.end()) return;  // a repeat of a key already down
    held_.push_back(k.id);
  } else if (it != held_.end()) {
    held_.erase(it);
  }
  if (mode_ == ModeState::None) return;
  // A hold deadline served late still comes before the key event that followed it.
  if (state_ == State::Pressed && !spoiled_ && k.t >= since_ + kHoldMs) {
    out.push_back(timed("down", since_));
    state_ = State::Held;
  }
  if (k.kind == 0) {
    row_change(k, out);
  } else if (k.pressed) {
    other_key(k, out);
  }
}

void PressMachine::other_key(const KeyChange& k, std::vector<Event>& out) {
  const bool esc = k.kind == 1;
  switch (state_) {
    case State::Idle:
      armed_.reset();
      break;
    case State::Pressed:
      spoiled_ = true;
      break;
    case State::Held:
      cancel(k.t, esc ? "esc" : "chord", out);
      state_ = State::Spent;
      break;
    case State::Latched:
      if (esc) {
        cancel(k.t, "esc", out);
        if (mask_ == 0) {
          enter_idle();
        } else {
          state_ = State::Spent;
        }
      }
      break;
    case State::Spent:
      break;
  }
}

void PressMachine::row_change(const KeyChange& k, std::vector<Event>& out) {
  const std::uint8_t old_mask = mask_;
  const auto bit = static_cast<std::uint8_t>(1u << (static_cast<unsigned>(k.row) & 7u));
  mask_ = k.pressed ? static_cast<std::uint8_t>(old_mask | bit)
                    : static_cast<std::uint8_t>(old_mask & ~bit);
  if (old_mask == 0 && mask_ != 0) {
    if (state_ == State::Idle) {
      const bool double_tap = armed_ && mode_ == ModeState::HoldOrDouble &&
                              (k.t > *armed_ ? k.t - *armed_ : 0) <= kDoubleTapMs;
      if (double_tap) {
        out.push_back(timed("double", k.t));
        state_ = State::Latched;
        released_ = false;
      } else {
        state_ = State::Pressed;
        since_ = k.t;
        spoiled_ = false;
      }
    } else if (state_ == State::Latched && released_) {
      out.push_back(timed("down", k.t));
      state_ = State::Spent;
    }
  } else if (old_mask != 0 && mask_ == 0) {
    switch (state_) {
      case State::Pressed:
        if (!spoiled_ && mode_ == ModeState::HoldOrDouble) {
          enter_idle(k.t);
        } else {
          enter_idle();
        }
        break;
      case State::Held: {
        Event e = timed("up", k.t);
        e["held_ms"] = k.t > since_ ? k.t - since_ : 0;
        out.push_back(std::move(e));
        enter_idle();
        break;
      }
      case State::Latched:
        released_ = true;
        break;
      case State::Spent:
        enter_idle();
        break;
      case State::Idle:
        break;
    }
  }
}

void run_watch_worker(WatchChannel& channel, EventWriter& writer, std::atomic<bool>& hotkey_down,
                      const Clock& clock) {
  PressMachine machine(clock);
  std::vector<Event> out;
  for (;;) {
    out.clear();
    WatchItem item;
    if (const auto deadline = machine.deadline()) {
      const std::uint64_t now = clock.now_ms();
      const std::uint64_t wait = *deadline > now ? *deadline - now : 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      const auto status = channel.receive_until(until, item);
      if (status == WatchChannel::Status::Closed) return;
      if (status == WatchChannel::Status::Timeout) {
        machine.timeout(clock.now_ms(), out);
        for (const auto& e : out) writer.emit(e);
        continue;
      }
    } else {
      auto next = channel.receive();
      if (!next) return;
      item = std::move(*next);
    }
    machine.handle(item, clock.now_ms(), out);
    hotkey_down.store(machine.hotkey_down());
    for (const auto& e : out) writer.emit(e);
  }
}

TapStart start_tap(platform::KeyWatch& watch, Key key, Mode mode, WatchChannel& channel,
                   const std::optional<std::string>& echo_id, const Clock& clock,
                   int start_wait_ms) {
  TapStart result;
  const auto rows = key_rows(key);
  if (rows.empty()) {
    result.failure = platform::TapFailure{"failed", "The fn key cannot be watched on Linux."};
    return result;
  }
  // The layout is written once on the tap thread before its first key and read only there.
  auto layout = std::make_shared<platform::KeyLayout>();
  auto on_layout = [layout](const platform::KeyLayout& l) { *layout = l; };
  auto on_key = [layout, &channel, &clock](const platform::RawKey& raw) {
    if (auto change = classify(*layout, raw, clock.now_ms())) channel.send(*change);
  };
  auto started = watch.start(rows, on_layout, on_key, start_wait_ms);
  if (started.failure) {
    result.failure = std::move(started.failure);
    return result;
  }
  Event watching{{"event", "watching"}, {"key", key_name(key)}, {"mode", mode_name(mode)}};
  channel.send(EventMessage{with_id(std::move(watching), echo_id)});
  result.tap = std::move(started.tap);
  return result;
}

}  // namespace vorn::keys
