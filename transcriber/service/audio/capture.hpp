#pragma once
// The capture of a recording or dictation: each live input (microphone, system audio)
// becomes 16 kHz mono samples on its own timeline from one common start instant. Each
// take pumps the queued packets through the source's converter, places the chunks on
// the timeline by their stamps (summing overlaps, zeros in gaps) and hands out every
// sample older than 200 ms. Paused time is left out of the timeline. With
// VORN_TRANSCRIBER_TEST_INPUT set, WAV files stand in for the inputs, paced by the clock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcriber/service/audio/clock.hpp"
#include "transcriber/service/audio/convert.hpp"
#include "transcriber/service/audio/queue.hpp"
#include "transcriber/service/platform/capture.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber::audio {

struct LiveSource {
  std::shared_ptr<PacketQueue> queue;
  convert::Converter converter;
  std::unique_ptr<platform::Stream> stream;
  std::vector<float> pending;
  Instant start{};
  std::uint64_t taken = 0;
  float gain = 1.0f;
  std::shared_ptr<Level> level;
  SourceKind kind = SourceKind::Microphone;
};

struct TestSource {
  std::vector<float> samples;
  std::uint64_t taken = 0;
  float level = 0;
  SourceKind kind = SourceKind::Microphone;
};

struct Piece {
  SourceKind kind = SourceKind::Microphone;
  std::vector<float> samples;
};

namespace mix {
// Adds the chunk to the source's pending samples at its place on the timeline.
void place(LiveSource& source, const convert::Chunk& chunk, Duration paused_for);
}  // namespace mix

class Capture {
 public:
  // Test mode when VORN_TRANSCRIBER_TEST_INPUT is set (and valid UTF-8); otherwise the
  // devices through the facility. Throws Error, releasing whatever was opened.
  static Capture start(const CaptureSelection& selection, platform::CaptureFacility* facility,
                       const Clock& clock);
  // Test mode from a variable's value.
  static Capture start_test(const std::string& value, SourceChoice choice, const Clock& clock);

  std::vector<Piece> take(bool final);
  void pump(bool final);
  std::vector<SourceKind> kinds() const;
  std::vector<std::pair<SourceKind, float>> levels();
  void pause();
  void resume();
  bool test_mode() const { return test_started_.has_value(); }
  bool paused() const { return paused_at_.has_value(); }
  // The streams of the live sources (for the worker's pause and play).
  std::vector<platform::Stream*> streams();

  explicit Capture(const Clock& clock) : clock_(&clock) {}

 private:
  std::vector<Piece> take_test(bool final);

  const Clock* clock_;
  std::vector<LiveSource> live_;
  std::vector<TestSource> test_;
  Duration paused_for_{0};
  std::optional<Instant> paused_at_;
  std::optional<Instant> test_started_;
};

}  // namespace vorn::transcriber::audio
