#pragma once
// Test doubles of the helper's seams: a virtual clock and recording platform facilities.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/jsonl/writer.hpp"
#include "keys/events.hpp"
#include "keys/platform/clipboard.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/status.hpp"
#include "keys/platform/typist.hpp"
#include "keys/platform/watch.hpp"

namespace vorn::keys::testing {

inline constexpr std::uint64_t kWallStart = 1'700'000'000'000;

class VirtualClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return now_.load(); }
  std::uint64_t wall_start_ms() const override { return kWallStart; }
  void set(std::uint64_t t) { now_.store(t); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::uint64_t> now_{0};
};

// Collects written lines.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
  EventWriter writer{[this](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line.substr(0, line.size() - 1));
    return true;
  }};
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

}  // namespace vorn::keys::testing

namespace vorn::keys::testing {

// Records every call in `log`, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeTypist final : public platform::Typist {
 public:
  FakeTypist(Log& log, VirtualClock& clock) : log_(log), clock_(clock) {}
  std::optional<std::string> type_text(const std::string& text) override {
    log_.add("type " + text + " @" + std::to_string(clock_.now_ms()));
    return fail_type;
  }
  std::optional<std::string> press_paste(platform::PasteKeys keys) override {
    const bool shift = keys == platform::PasteKeys::ControlShift;
    log_.add((shift ? "ctrl+shift+v @" : "ctrl+v @") + std::to_string(clock_.now_ms()));
    if (on_paste) on_paste();
    if (shift && on_shift_paste) on_shift_paste();
    return fail_paste;
  }
  std::optional<std::string> fail_type;
  std::optional<std::string> fail_paste;
  std::function<void()> on_paste;  // what else happens while the paste key goes out
  std::function<void()> on_shift_paste;  // what else happens on Ctrl+Shift+V

 private:
  Log& log_;
  VirtualClock& clock_;
};

// A clipboard whose target asks for the text `request_after_ms` after the paste key.
class FakeClipboard final : public platform::Clipboard {
 public:
  FakeClipboard(Log& log, VirtualClock& clock) : log_(log), clock_(clock) {}
  platform::ClipboardSnapshot snapshot() override {
    log_.add("snapshot");
    return saved;
  }
  bool set_text(const std::string& text, bool transient) override {
    log_.add("set " + text + (transient ? " transient" : ""));
    if (!accept) return false;
    ++changes;
    pasted_at = clock_.now_ms();
    return true;
  }
  // A foreign write lands right after the paste key.
  std::uint64_t change_count() override {
    return changes + (foreign_write && clock_.now_ms() > pasted_at ? 1 : 0);
  }
  void restore(const platform::ClipboardSnapshot& s) override {
    log_.add("restore " + std::to_string(s.entries.size()) + " @" +
             std::to_string(clock_.now_ms()));
  }
  // Requests of the target, and of others (a clipboard manager) counted in `other_requests`.
  std::uint64_t text_requests() override {
    return other_requests +
           (request_after_ms && clock_.now_ms() >= pasted_at + *request_after_ms ? 1 : 0);
  }
  void wait_text_request(std::uint64_t seen, std::chrono::milliseconds timeout) override {
    const std::uint64_t until = clock_.now_ms() + static_cast<std::uint64_t>(timeout.count());
    if (request_after_ms && pasted_at + *request_after_ms <= until && seen <= other_requests) {
      clock_.set(std::max(clock_.now_ms(), pasted_at + *request_after_ms));
    } else {
      clock_.set(until);
    }
  }

  platform::ClipboardSnapshot saved{{{"UTF8_STRING", "UTF8_STRING", 8, "old"}}};
  bool accept = true;
  bool foreign_write = false;
  std::optional<std::uint64_t> request_after_ms;
  std::uint64_t changes = 0;
  std::uint64_t pasted_at = 0;
  std::uint64_t other_requests = 0;

 private:
  Log& log_;
  VirtualClock& clock_;
};

class FakeFront final : public platform::Front {
 public:
  platform::FrontApp front_app() override { return app; }
  platform::FrontApp app{std::string("Probe"), std::string("probe"), 42, false};
};

class FakePermissions final : public platform::Permissions {
 public:
  platform::SessionStatus check() override { return status; }
  platform::SessionStatus status;
};

}  // namespace vorn::keys::testing

namespace vorn::keys::testing {

// A tap whose keys the test injects; the layout is right Alt = 108, Escape = 9.
class FakeKeyWatch final : public platform::KeyWatch {
 public:
  explicit FakeKeyWatch(Log& log) : log_(log) {}
  class FakeTap final : public platform::Tap {
   public:
    FakeTap(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
    ~FakeTap() override { log_.add("stop " + name_); }

   private:
    Log& log_;
    std::string name_;
  };
  Started start(const std::vector<std::string>& names,
                std::function<void(const platform::KeyLayout&)> on_layout,
                std::function<void(const platform::RawKey&)> on_key, int) override {
    std::string name;
    for (const auto& n : names) name += n;
    log_.add("start " + name);
    Started s;
    if (refuse) {
      s.failure = platform::TapFailure{"failed", "no tap"};
      return s;
    }
    platform::KeyLayout layout{{}, 9, {50}};
    for (std::size_t i = 0; i < names.size(); ++i)
      layout.rows.push_back(static_cast<std::uint32_t>(108 + i));
    on_layout(layout);
    std::lock_guard lock(mutex_);
    on_key_ = std::move(on_key);
    s.tap = std::make_unique<FakeTap>(log_, name);
    return s;
  }
  void key(std::uint32_t code, bool pressed) {
    std::lock_guard lock(mutex_);
    if (on_key_) on_key_(platform::RawKey{code, pressed, false});
  }
  bool refuse = false;

 private:
  Log& log_;
  std::mutex mutex_;
  std::function<void(const platform::RawKey&)> on_key_;
};

}  // namespace vorn::keys::testing
