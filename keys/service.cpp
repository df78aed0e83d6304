#include "keys/service.hpp"

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "common/jsonl/lines.hpp"
#include "common/jsonl/text.hpp"
#include "keys/insert.hpp"
#include "keys/watch.hpp"

namespace vorn::keys {
namespace {

// State the workers share with the main loop; a worker left running at exit keeps it.
struct Shared {
  WatchChannel watch_channel;
  InsertChannel insert_channel;
  std::atomic<bool> hotkey_down{false};
  std::atomic<bool> watch_done{false};
  std::atomic<bool> insert_done{false};
  std::atomic<bool> restore_pending{false};
};

void wait_done(const std::atomic<bool>& done, int limit_ms, int step_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

class MainLoop {
 public:
  MainLoop(EventWriter& writer, const Clock& clock, Platform& platform,
           std::shared_ptr<Shared> shared)
      : writer_(writer), clock_(clock), platform_(platform), shared_(std::move(shared)) {}

  // False when the loop must end (quit).
  bool handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (jsonl::trim_unicode(line).empty()) return true;
    auto parsed = parse_request(line);
    if (auto* e = std::get_if<Event>(&parsed)) {
      writer_.emit(*e);
      return true;
    }
    auto& p = std::get<Parsed>(parsed);
    return std::visit([&](auto& r) { return dispatch(r, p.echo_id); }, p.request);
  }

  void release_tap() { tap_.reset(); }

 private:
  bool dispatch(const WatchRequest& r, const std::optional<std::string>& id) {
    release_tap();
    shared_->watch_channel.send(WatchMessage{r.mode == Mode::HoldOrDouble});
    auto started = start_tap(platform_.watch, r.key, r.mode, shared_->watch_channel, id, clock_);
    if (started.failure) {
      shared_->watch_channel.send(UnwatchMessage{});
      Event e = error_event(id, std::string("watch"), started.failure->message);
      e["reason"] = started.failure->reason;
      e["key"] = key_name(r.key);
      writer_.emit(e);
    } else {
      tap_ = std::move(started.tap);
    }
    return true;
  }
  bool dispatch(const UnwatchRequest&, const std::optional<std::string>& id) {
    release_tap();
    shared_->watch_channel.send(UnwatchMessage{});
    writer_.emit(with_id(Event{{"event", "unwatched"}}, id));
    return true;
  }
  bool dispatch(const FrontRequest&, const std::optional<std::string>& id) {
    const auto f = platform_.front.front_app();
    Event e{{"event", "front"},
            {"app", nullptr},
            {"bundle", nullptr},
            {"pid", nullptr},
            {"secure", f.secure}};
    if (f.name) e["app"] = *f.name;
    if (f.bundle) e["bundle"] = *f.bundle;
    if (f.pid) e["pid"] = *f.pid;
    writer_.emit(with_id(std::move(e), id));
    return true;
  }
  bool dispatch(InsertRequest& r, const std::optional<std::string>&) {
    shared_->insert_channel.send(std::move(r));
    return true;
  }
  bool dispatch(const PermissionsRequest&, const std::optional<std::string>& id) {
    // Nothing to ask the user for on X11: `prompt` only re-checks.
    const auto s = platform_.permissions.check();
    writer_.emit(with_id(Event{{"event", "permissions"},
                               {"accessibility", !s.insert_problem},
                               {"input_monitoring", !s.watch_problem}},
                         id));
    return true;
  }
  bool dispatch(const OpenSettingsRequest&, const std::optional<std::string>& id) {
    writer_.emit(error_event(id, std::string("open_settings"),
                             "There are no privacy settings panes to open on Linux."));
    return true;
  }
  bool dispatch(const QuitRequest&, const std::optional<std::string>&) { return false; }

  EventWriter& writer_;
  const Clock& clock_;
  Platform& platform_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<platform::Tap> tap_;
};

}  // namespace

Event ready_event(const platform::SessionStatus& status) {
  Event e{{"event", "ready"},
          {"version", kVersion},
          {"platform", kPlatform},
          {"can_watch", !status.watch_problem},
          {"can_insert", !status.insert_problem},
          {"keys", platform_keys(kPlatform)},
          {"accessibility", !status.insert_problem},
          {"input_monitoring", !status.watch_problem},
          {"needs_permission", false}};
  std::string why;
  for (const auto* part : {&status.watch_problem, &status.insert_problem}) {
    if (!*part || why == **part) continue;
    if (!why.empty()) why += ' ';
    why += **part;
  }
  if (!why.empty()) e["why"] = why;
  return e;
}

void run_service(int in_fd, EventWriter& writer, const Clock& clock, Platform& platform,
                 ServiceOptions options) {
  writer.emit(ready_event(platform.permissions.check()));

  auto shared = std::make_shared<Shared>();
  std::thread([shared, &writer, &clock] {
    run_watch_worker(shared->watch_channel, writer, shared->hotkey_down, clock);
    shared->watch_done.store(true);
  }).detach();
  auto sleep = options.sleep ? options.sleep : [](std::uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  auto context = std::make_shared<InsertContext>(
      InsertContext{platform.typist, platform.clipboard, platform.front, platform.permissions,
                    clock, sleep, &shared->restore_pending});
  std::thread([shared, context, &writer] {
    run_insert_worker(shared->insert_channel, writer, shared->hotkey_down, *context);
    shared->insert_done.store(true);
  }).detach();

  MainLoop loop(writer, clock, platform, shared);
  jsonl::LineReader lines(options.line_cap);
  bool running = true;
  const std::string too_long =
      "Bad request: a request line is longer than " + std::to_string(options.line_cap) + " bytes";
  auto on_line = [&](std::string_view line) {
    if (!running) return;
    // The reader hands over a line whose newline came in the same chunk whole; the cap
    // holds for those too.
    if (line.size() > options.line_cap) {
      writer.emit(error_event(std::nullopt, std::nullopt, too_long));
      return;
    }
    // A line that is not UTF-8 ends the input, as a read error does.
    if (!jsonl::is_utf8(line)) {
      running = false;
      return;
    }
    running = loop.handle_line(line);
  };
  auto on_too_long = [&] { writer.emit(error_event(std::nullopt, std::nullopt, too_long)); };
  std::string buffer(1 << 16, '\0');
  while (running) {
    const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (auto last = lines.finish()) on_line(*last);
      break;
    }
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_line, on_too_long);
  }

  loop.release_tap();
  shared->watch_channel.send(UnwatchMessage{});
  shared->watch_channel.close();
  shared->insert_channel.close();
  const auto start = std::chrono::steady_clock::now();
  wait_done(shared->insert_done, options.insert_wait_ms, 10);
  // Typing still under way is cut short: the keyboard map and the held keys must be put
  // back before the process ends under it.
  if (!shared->insert_done.load()) platform.typist.stop();
  // The old clipboard must be back before the end; it is bounded by its own limits.
  const auto restore_deadline = start + std::chrono::milliseconds(options.restore_wait_ms);
  while (shared->restore_pending.load() && std::chrono::steady_clock::now() < restore_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  wait_done(shared->watch_done, options.watch_wait_ms, 5);
  platform.clipboard.hand_over();
}

}  // namespace vorn::keys
