#include "transcriber/service/worker.hpp"

#include <cmath>

#include "transcriber/service/audio/capture.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/transcript.hpp"

namespace vorn::transcriber {
namespace {

constexpr std::uint64_t kDue = 8000;
constexpr auto kLevelsEvery = std::chrono::milliseconds(100);
constexpr auto kWait = std::chrono::milliseconds(20);
constexpr std::int64_t kLongestDictation = 629;  // whole seconds beyond which it ends

double round_half_away(double v, double scale) {
  return std::round(v * scale) / scale;
}

}  // namespace

void CommandQueue::send(LiveCommand c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
}

std::optional<LiveCommand> CommandQueue::receive_until(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  LiveCommand c = std::move(q_.front());
  q_.pop_front();
  return c;
}

struct Dictation {
  std::vector<std::string> committed;
  std::vector<std::string> provisional;
  std::string last_text;
  audio::Instant started_at{};
  double recognize_ms = 0;
};

struct Worker::Session {
  std::string id;
  audio::Capture capture;
  std::vector<live::Window> windows;
  std::vector<SourceKind> kinds;
  std::optional<Dictation> dictation;
  bool paused = false;
  bool monitor = false;
};

Worker::Worker(WorkerContext ctx) : ctx_(std::move(ctx)), last_levels_(ctx_.clock->now()) {}
Worker::~Worker() = default;

void Worker::loop(CommandQueue& queue) {
  for (;;) {
    auto c = queue.receive_until(std::chrono::steady_clock::now() + kWait);
    if (!pass(std::move(c))) return;
  }
}

bool Worker::pass(std::optional<LiveCommand> command) {
  if (command) {
    if (std::holds_alternative<command::Quit>(*command)) {
      if (session_) stop();
      return false;
    }
    handle(*command);
  }
  run_pass();
  return true;
}

void Worker::error(const std::string& id, const std::string& text, bool with_message) {
  Json e{{"error", text}, {"event", "error"}, {"id", id}};
  if (with_message) e["message"] = text;
  ctx_.writer->write(e);
}

void Worker::handle(const LiveCommand& c) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, command::Start>)
          start(v);
        else if constexpr (std::is_same_v<T, command::Dictate>)
          dictate(v);
        else if constexpr (std::is_same_v<T, command::Pause>)
          pause(v.paused);
        else if constexpr (std::is_same_v<T, command::Stop>) {
          if (session_) stop();
        } else if constexpr (std::is_same_v<T, command::EndDictation>)
          end_dictation(v);
      },
      c);
}

void Worker::start(const command::Start& c) {
  if (session_) {
    const char* who = session_->dictation ? "A dictation" : "A recording";
    error(c.id, std::string(who) + " (" + session_->id + ") is already running.", false);
    return;
  }
  try {
    auto capture = audio::Capture::start(c.selection, ctx_.facility, *ctx_.clock);
    auto s =
        std::make_unique<Session>(Session{c.id, std::move(capture), {}, {}, {}, false, c.monitor});
    s->kinds = s->capture.kinds();
    for (std::size_t i = 0; i < s->kinds.size(); ++i) s->windows.emplace_back(6.0, 1.5);
    ctx_.writer->write({{"channels", channels_json(s->kinds)},
                        {"event", "started"},
                        {"id", c.id},
                        {"monitor", c.monitor}});
    session_ = std::move(s);
  } catch (const std::exception& e) {
    error(c.id, full_text(e), false);
  }
}

void Worker::dictate(const command::Dictate& c) {
  if (session_) {
    const char* phrase = session_->dictation ? "a dictation"
                         : session_->monitor ? "the microphone test"
                                             : "a recording";
    const char* busy = session_->dictation ? "dictation"
                       : session_->monitor ? "monitor"
                                           : "recording";
    const std::string text = std::string("busy: ") + phrase + " (" + session_->id + ") is running";
    ctx_.writer->write(
        {{"busy", busy}, {"error", text}, {"event", "error"}, {"id", c.id}, {"message", text}});
    return;
  }
  try {
    auto capture = audio::Capture::start(c.selection, ctx_.facility, *ctx_.clock);
    auto s = std::make_unique<Session>(Session{c.id, std::move(capture), {}, {}, {}, false, false});
    s->kinds = s->capture.kinds();
    for (std::size_t i = 0; i < s->kinds.size(); ++i) s->windows.emplace_back(3.0, 1.0);
    ctx_.writer->write({{"channels", channels_json(s->kinds)},
                        {"dictation", true},
                        {"event", "started"},
                        {"id", c.id},
                        {"monitor", false}});
    s->dictation = Dictation{};
    s->dictation->started_at = ctx_.clock->now();
    session_ = std::move(s);
  } catch (const std::exception& e) {
    error(c.id, full_text(e), true);
  }
}

void Worker::pause(bool paused) {
  if (!session_) return;
  Session& s = *session_;
  const bool with_message = s.dictation.has_value();
  try {
    if (!s.capture.test_mode()) {
      if (paused) {
        for (auto* st : s.capture.streams()) st->pause();
        s.capture.pause();
      } else {
        s.capture.pump(true);
        s.capture.resume();
        for (auto* st : s.capture.streams()) st->play();
      }
    } else if (paused) {
      s.capture.pause();
    } else {
      s.capture.resume();
    }
  } catch (const std::exception& e) {
    error(s.id, full_text(e), with_message);
    return;
  }
  s.paused = paused;
  ctx_.writer->write({{"event", "paused"}, {"id", s.id}, {"paused", paused}});
}

void Worker::stop() {
  if (session_->dictation) {
    finish_dictation(nullptr);
  } else {
    finish_recording();
  }
}

void Worker::end_dictation(const command::EndDictation& c) {
  auto refuse = [&] {
    const std::string text = c.id.empty() ? std::string("No dictation is running.")
                                          : "No dictation " + c.id + " is running.";
    error(c.id, text, true);
  };
  if (!session_ || !session_->dictation) return refuse();
  if (!c.id.empty() && c.id != session_->id) return refuse();
  if (c.cancel) {
    auto s = std::move(session_);
    try {
      s->capture.take(true);
    } catch (const std::exception&) {
    }
    ctx_.writer->write({{"event", "cancelled"}, {"id", s->id}});
    return;
  }
  finish_dictation(nullptr);
}

void Worker::finish_recording() {
  auto s = std::move(session_);
  if (s->monitor) {
    try {
      s->capture.take(true);
    } catch (const std::exception&) {
    }
    ctx_.writer->write({{"event", "stopped"}, {"heard", 0.0}, {"id", s->id}});
    return;
  }
  try {
    auto pieces = s->capture.take(true);
    for (std::size_t i = 0; i < pieces.size() && i < s->windows.size(); ++i) {
      if (ctx_.on_samples) ctx_.on_samples(pieces[i].kind, pieces[i].samples);
      auto& w = s->windows[i];
      w.samples.insert(w.samples.end(), pieces[i].samples.begin(), pieces[i].samples.end());
      const auto t0 = std::chrono::steady_clock::now();
      try {
        const auto o = w.flush(*ctx_.recognise);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        send_update(s->id, pieces[i].kind, o, ms);
      } catch (const std::exception& e) {
        error(s->id, full_text(e), false);
      }
    }
  } catch (const std::exception& e) {
    error(s->id, full_text(e), false);
  }
  double heard = 0.0;
  for (const auto& w : s->windows) heard = std::max(heard, w.position());
  ctx_.writer->write({{"event", "stopped"}, {"heard", number(heard)}, {"id", s->id}});
}

void Worker::finish_dictation(const char* reason) {
  auto s = std::move(session_);
  Dictation& d = *s->dictation;
  const auto began = std::chrono::steady_clock::now();
  const bool device = reason && std::string(reason) == "device";
  if (!device) {
    try {
      auto pieces = s->capture.take(true);
      for (std::size_t i = 0; i < pieces.size() && i < s->windows.size(); ++i) {
        if (ctx_.on_samples) ctx_.on_samples(pieces[i].kind, pieces[i].samples);
        auto& w = s->windows[i];
        w.samples.insert(w.samples.end(), pieces[i].samples.begin(), pieces[i].samples.end());
      }
    } catch (const std::exception& e) {
      error(s->id, full_text(e), true);
    }
  }
  for (auto& w : s->windows) {
    if (!w.open && !w.samples.empty()) {
      const float r = live::rms(w.samples);
      if (r < live::kSilence || std::isnan(r)) {
        w.offset += w.samples.size();
        w.samples.clear();
        continue;
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    try {
      const auto o = w.flush(*ctx_.recognise);
      d.recognize_ms +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      d.provisional.clear();
      for (const auto& seg : o.committed) d.committed.push_back(seg.text);
    } catch (const std::exception& e) {
      error(s->id, full_text(e), true);
    }
  }
  double heard = 0.0;
  for (const auto& w : s->windows) heard = std::max(heard, w.position());
  const std::string text = transcript::join(d.committed, d.provisional);
  const auto flush_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
  ctx_.writer->write({{"event", "dictated"},
                      {"flush_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(flush_ms, 0))},
                      {"id", s->id},
                      {"ms", static_cast<std::uint64_t>(std::llround(heard * 1000.0))},
                      {"recognize_ms", static_cast<std::uint64_t>(std::llround(d.recognize_ms))},
                      {"text", text}});
  Json stopped{{"event", "stopped"}, {"heard", number(heard)}, {"id", s->id}};
  if (reason) stopped["reason"] = reason;
  ctx_.writer->write(stopped);
}

void Worker::device_lost(const std::exception& e) {
  if (session_->dictation) {
    error(session_->id, full_text(e), true);
    finish_dictation("device");
    return;
  }
  const std::string id = session_->id;
  error(id, full_text(e), false);
  session_.reset();
  ctx_.writer->write({{"event", "stopped"}, {"id", id}, {"reason", "device"}});
}

void Worker::send_update(const std::string& id, SourceKind kind, const live::Outcome& o,
                         double ms) {
  if (o.committed.empty() && o.provisional.empty()) return;
  ctx_.writer->write({{"channel", channel_label(kind)},
                      {"committed", segments_json(o.committed)},
                      {"event", "update"},
                      {"heard", number(o.heard)},
                      {"id", id},
                      {"ms", number(round_half_away(ms, 10.0))},
                      {"provisional", segments_json(o.provisional)}});
}

void Worker::partial(const live::Outcome& o, double ms, double heard) {
  Dictation& d = *session_->dictation;
  d.recognize_ms += ms;
  for (const auto& s : o.committed) d.committed.push_back(s.text);
  d.provisional.clear();
  for (const auto& s : o.provisional) d.provisional.push_back(s.text);
  const std::string text = transcript::join(d.committed, d.provisional);
  if (text == d.last_text) return;
  d.last_text = text;
  ctx_.writer->write(
      {{"event", "partial"}, {"heard", number(heard)}, {"id", session_->id}, {"text", text}});
}

void Worker::run_pass() {
  if (!session_) return;
  Session& s = *session_;
  const audio::Instant now = ctx_.clock->now();
  if (s.dictation && (now - s.dictation->started_at) >= audio::Duration(0) &&
      std::chrono::duration_cast<std::chrono::seconds>(now - s.dictation->started_at).count() >
          kLongestDictation) {
    finish_dictation("limit");
    return;
  }
  if (s.paused) return;
  if (now - last_levels_ >= kLevelsEvery) {
    last_levels_ = now;
    Json levels = Json::object();
    for (const auto& [kind, level] : s.capture.levels()) {
      levels[channel_label(kind)] = number(round_half_away(static_cast<double>(level), 1000.0));
    }
    ctx_.writer->write({{"event", "levels"}, {"id", s.id}, {"levels", levels}});
  }
  std::vector<audio::Piece> pieces;
  try {
    pieces = s.capture.take(false);
  } catch (const std::exception& e) {
    device_lost(e);
    return;
  }
  if (s.monitor) return;
  for (std::size_t i = 0; i < pieces.size() && i < s.windows.size(); ++i) {
    if (ctx_.on_samples) ctx_.on_samples(pieces[i].kind, pieces[i].samples);
    auto& w = s.windows[i];
    w.samples.insert(w.samples.end(), pieces[i].samples.begin(), pieces[i].samples.end());
    w.fresh += pieces[i].samples.size();
  }
  std::optional<std::size_t> due;
  for (std::size_t i = 0; i < s.windows.size(); ++i) {
    if (s.windows[i].fresh < kDue) continue;
    if (!due || s.windows[i].fresh >= s.windows[*due].fresh) due = i;
  }
  if (!due) return;
  auto& w = s.windows[*due];
  w.fresh = 0;
  if (!w.open && !w.samples.empty()) {
    const float r = live::rms(w.samples);
    if (r < live::kSilence || std::isnan(r)) {
      w.offset += w.samples.size();
      w.samples.clear();
      return;
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  try {
    const auto o = w.step(*ctx_.recognise, false);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (s.dictation) {
      partial(o, ms, w.position());
    } else {
      send_update(s.id, s.kinds[*due], o, ms);
    }
  } catch (const std::exception& e) {
    error(s.id, full_text(e), s.dictation.has_value());
  }
}

}  // namespace vorn::transcriber
