#pragma once
// Decoding of a media file to 16 kHz mono, and the conversion of mono audio at any rate
// to 16 kHz. Decoding streams: each decoded buffer is mixed down to mono and fed to the
// converter at once, so only the 16 kHz result is held. A change of the sample rate in
// the middle of a track ends the converter's run and starts a new one at the new rate.
// Failures are Error values with the texts the client shows ("The file has no audio
// track.", "Reading the file failed: ..."). What a job holds is bounded by the longest
// audio it takes: a small file that decodes to hours more fails as soon as it passes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcriber/service/platform/resampler.hpp"

namespace vorn::transcriber::decode {

// Mono at `rate` to 16 kHz: m = floor(n * 16000 / rate) samples, output sample i at input
// time i / 16000 s (the resampler's delay removed).
std::vector<float> to_16k(std::span<const float> mono, std::uint32_t rate);

// The same, fed in pieces; runs at different rates follow each other.
class To16k {
 public:
  void push(std::span<const float> mono, std::uint32_t rate);
  // Ends the last run and returns everything.
  std::vector<float> finish();
  std::size_t size() const { return out_.size(); }

 private:
  void end_run();
  void emit(std::vector<float>& produced);

  std::vector<float> out_;
  std::unique_ptr<platform::Resampler> resampler_;
  std::uint32_t rate_ = 0;
  std::vector<float> input_;  // less than one step
  std::uint64_t received_ = 0;
  std::uint64_t produced_ = 0;  // resampler output since the run began, delay included
  std::size_t run_start_ = 0;   // index in out_ where the run's samples begin
};

// Interleaved frames to mono: each frame's values summed in channel order (single
// precision) and divided by the channel count; a trailing partial frame is dropped.
void mix_down(const float* interleaved, std::size_t count, std::size_t channels,
              std::vector<float>& mono);

// Called during decoding at every 1 % of the length the container states (never
// without one): with the fraction done when a progress event is due (250 ms since the
// last), with -1 when it is not. Returning false stops decoding with "stopped".
using DecodeProgress = std::function<bool(double fraction)>;

// The longest audio a file may decode to, in seconds at 16 kHz: a long meeting fits, and
// a few hundred kilobytes of compressed silence cannot make a job hold gigabytes.
inline constexpr std::uint64_t kLongestSeconds = 4 * 3600;

// "The audio in this file is longer than {limit}, the longest Ostrel transcribes."
std::string too_long(std::uint64_t seconds);

// Opens, probes and decodes `path`, returning its default audio track at 16 kHz mono.
// Audio longer than `longest` seconds fails with too_long as soon as it is decoded.
std::vector<float> decode_file(const std::string& path, const DecodeProgress& progress,
                               std::uint64_t longest = kLongestSeconds);

// "This file is not audio or video Ostrel can read ({error})."
std::string unreadable(const std::string& error);
// "The audio in this file is in a format Ostrel cannot decode ({error})."
std::string undecodable(const std::string& error);

}  // namespace vorn::transcriber::decode
