#include "transcriber/service/audio/capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/jsonl/text.hpp"
#include "transcriber/service/audio/device.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/platform/file.hpp"
#include "transcriber/service/platform/wav.hpp"

namespace vorn::transcriber::audio {
namespace {

constexpr Duration kHoldBack = std::chrono::milliseconds(200);
constexpr Duration kJump = std::chrono::milliseconds(20);
constexpr Duration kStall = std::chrono::milliseconds(100);
constexpr std::uint64_t kTestFileCap = 1ull << 30;
constexpr const char* kTestUsage = "VORN_TRANSCRIBER_TEST_INPUT: me=FILE;others=FILE";

class Monotonic final : public Clock {
 public:
  Instant now() const override {
    return std::chrono::duration_cast<Instant>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

TestSource read_test_file(const std::string& path, SourceKind kind) {
  const auto bytes = platform::File::open(path).read_all(kTestFileCap);
  platform::WavReader wav(bytes);
  if (wav.format().rate != 16000 || wav.format().channels != 1) {
    throw fail(path + ": 16 kHz mono WAV");
  }
  const auto raw = wav.samples_i16();
  TestSource s;
  s.kind = kind;
  s.samples.resize(raw.size());
  // 8-bit samples are re-centred bytes: they take the full range at 1/128.
  const float scale = wav.format().bits == 8 ? 128.0f : 32768.0f;
  for (std::size_t i = 0; i < raw.size(); ++i) s.samples[i] = static_cast<float>(raw[i]) / scale;
  return s;
}

}  // namespace

const Clock& monotonic_clock() {
  static const Monotonic kClock;
  return kClock;
}

Capture Capture::start_test(const std::string& value, SourceChoice choice, const Clock& clock) {
  Capture c(clock);
  std::size_t from = 0;
  while (from <= value.size()) {
    std::size_t semi = value.find(';', from);
    if (semi == std::string::npos) semi = value.size();
    const std::string part = value.substr(from, semi - from);
    from = semi + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string::npos) throw fail(kTestUsage);
    const std::string key = part.substr(0, eq);
    const std::string path = part.substr(eq + 1);
    if (key == "me" && choice != SourceChoice::System) {
      c.test_.push_back(read_test_file(path, SourceKind::Microphone));
    } else if (key == "others" && choice != SourceChoice::Microphone) {
      c.test_.push_back(read_test_file(path, SourceKind::System));
    }
  }
  c.test_started_ = clock.now();
  return c;
}

Capture Capture::start(const CaptureSelection& selection, platform::CaptureFacility* facility,
                       const Clock& clock) {
  if (const char* v = std::getenv("VORN_TRANSCRIBER_TEST_INPUT"); v && jsonl::is_utf8(v)) {
    return start_test(v, selection.source, clock);
  }
  if (!facility) {
    throw fail(std::string("Microphone: ") +
               platform::kind_text(platform::ErrorKind::HostUnavailable));
  }
  Capture c(clock);
  const Instant start = clock.now();
  auto open_source = [&](SourceKind kind, const std::string& id) {
    auto level = std::make_shared<Level>();
    auto opened = device::open(*facility, id, kind, level, clock);
    c.live_.push_back(LiveSource{std::move(opened.queue),
                                 std::move(opened.converter),
                                 std::move(opened.stream),
                                 {},
                                 start,
                                 0,
                                 1.0f,
                                 level,
                                 kind});
  };
  if (selection.source != SourceChoice::System) {
    open_source(SourceKind::Microphone, selection.microphone);
  }
  if (selection.source != SourceChoice::Microphone) {
    open_source(SourceKind::System, selection.output);
  }
  for (auto& s : c.live_) s.stream->play();
  return c;
}

void Capture::pump(bool final) {
  for (auto& s : live_) {
    std::vector<convert::Chunk> chunks;
    auto hold = [&](std::optional<convert::Chunk> c) {
      if (c) chunks.push_back(std::move(*c));
    };
    while (auto p = s.queue->try_receive()) {
      if (p->failed) throw fail(*p->failed);
      auto& conv = s.converter;
      if (conv.anchor) {
        const Duration d = p->at - conv.expected();
        if (d > kJump || d < -kJump) hold(conv.end_run());
      }
      if (!conv.anchor) conv.anchor = p->at;
      conv.received += p->samples.size();
      conv.input.insert(conv.input.end(), p->samples.begin(), p->samples.end());
      hold(conv.run(false));
    }
    if (final) {
      hold(s.converter.end_run());
    } else if (s.converter.anchor && clock_->now() - s.converter.expected() >= kStall) {
      hold(s.converter.end_run());
    }
    for (const auto& c : chunks) mix::place(s, c, paused_for_);
  }
}

std::vector<Piece> Capture::take(bool final) {
  if (test_mode()) return take_test(final);
  if (final) {
    for (auto& s : live_) {
      s.stream.reset();
      s.queue->close();
    }
  }
  if (final || paused())
    pump(true);
  else
    pump(false);
  const Instant now = paused_at_ ? *paused_at_ : clock_->now();
  Instant t = now - paused_for_;
  if (!final && !paused()) t -= kHoldBack;
  std::vector<Piece> out;
  for (auto& s : live_) {
    std::uint64_t due = 0;
    if (t >= s.start) {
      const std::int64_t pos = to_samples(t - s.start);
      if (pos > static_cast<std::int64_t>(s.taken)) due = static_cast<std::uint64_t>(pos) - s.taken;
    }
    const std::uint64_t count = final ? std::max<std::uint64_t>(s.pending.size(), due) : due;
    if (s.pending.size() < count) s.pending.resize(static_cast<std::size_t>(count), 0.0f);
    s.taken += count;
    Piece piece{s.kind, {}};
    piece.samples.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < piece.samples.size(); ++i) {
      float v = s.pending[i] * s.gain;
      if (v < -1.0f) v = -1.0f;
      if (v > 1.0f) v = 1.0f;
      piece.samples[i] = v;
    }
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(count));
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<Piece> Capture::take_test(bool final) {
  const Instant now = paused_at_ ? *paused_at_ : clock_->now();
  Duration elapsed = now - *test_started_;
  if (elapsed < Duration(0)) elapsed = Duration(0);
  elapsed -= paused_for_;
  const std::int64_t target =
      elapsed.count() <= 0 ? 0 : static_cast<std::int64_t>(elapsed.count() * 16 / 1000000);
  std::vector<Piece> out;
  for (auto& s : test_) {
    const std::uint64_t size = s.samples.size();
    const std::uint64_t end =
        final ? size : std::min<std::uint64_t>(size, static_cast<std::uint64_t>(target));
    const std::uint64_t next = std::max(end, s.taken);
    Piece piece{s.kind, std::vector<float>(s.samples.begin() + static_cast<std::ptrdiff_t>(s.taken),
                                           s.samples.begin() + static_cast<std::ptrdiff_t>(next))};
    s.taken = next;
    for (std::size_t b = 0; b < piece.samples.size(); b += 320) {
      const std::size_t n = std::min<std::size_t>(320, piece.samples.size() - b);
      float sum = 0.0f;
      for (std::size_t i = 0; i < n; ++i) sum += piece.samples[b + i] * piece.samples[b + i];
      s.level = std::max(s.level, std::sqrt(sum / static_cast<float>(n)));
    }
    out.push_back(std::move(piece));
  }
  return out;
}

std::vector<SourceKind> Capture::kinds() const {
  std::vector<SourceKind> out;
  for (const auto& s : live_) out.push_back(s.kind);
  for (const auto& s : test_) out.push_back(s.kind);
  return out;
}

std::vector<std::pair<SourceKind, float>> Capture::levels() {
  std::vector<std::pair<SourceKind, float>> out;
  for (auto& s : live_) out.emplace_back(s.kind, s.level->take());
  for (auto& s : test_) {
    out.emplace_back(s.kind, s.level);
    s.level = 0;
  }
  return out;
}

void Capture::pause() {
  paused_at_ = clock_->now();
}

void Capture::resume() {
  if (!paused_at_) return;
  paused_for_ += clock_->now() - *paused_at_;
  paused_at_.reset();
}

std::vector<platform::Stream*> Capture::streams() {
  std::vector<platform::Stream*> out;
  for (auto& s : live_) {
    if (s.stream) out.push_back(s.stream.get());
  }
  return out;
}

}  // namespace vorn::transcriber::audio
