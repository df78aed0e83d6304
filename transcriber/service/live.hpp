#pragma once
// Live windows: the not yet final audio of one source, stepped by the worker. Each step
// recognises the buffer (at most 30 s) and decides which words are final ("committed":
// at a pause of `gap` seconds, or, once the window holds `cut_after` seconds, at the
// last sentence end or the widest pause) and which may still change ("provisional").
// Committed audio leaves the window, so committed text is never recognised again.
// Words are grouped into sentence segments of at most 12 s. The only failure is the
// recogniser's, passed on unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transcriber/service/words.hpp"

namespace vorn::transcriber::asr {
class Recognizer;
}

namespace vorn::transcriber::live {

// What a window recognises with: asr::Recognizer, or a scripted stand-in in tests.
class Recognise {
 public:
  virtual ~Recognise() = default;
  virtual std::vector<Word> operator()(std::span<const float> samples) = 0;
};

class RecognizerRef final : public Recognise {
 public:
  explicit RecognizerRef(asr::Recognizer& r) : r_(r) {}
  std::vector<Word> operator()(std::span<const float> samples) override;

 private:
  asr::Recognizer& r_;
};

struct Outcome {
  std::vector<Segment> committed;
  std::vector<Segment> provisional;
  double heard = 0;
};

inline constexpr std::size_t kRate = 16000;
inline constexpr std::size_t kWindowSamples = 480000;
inline constexpr float kSilence = 0.002f;

struct Window {
  Window(double cut_after_s, double gap_s) : cut_after(cut_after_s), gap(gap_s) {}

  std::vector<float> samples;
  std::vector<Word> words;
  std::uint64_t offset = 0;
  double cut_after;
  double gap;
  std::uint64_t tail = 0;
  bool open = false;
  std::uint64_t fresh = 0;  // kept by the worker

  Outcome step(Recognise& recognise, bool final);
  Outcome flush(Recognise& recognise);
  std::vector<Segment> commit(const std::vector<Word>& committed, double cut);
  // (offset + samples) / 16000: the seconds of the source the window has seen.
  double position() const;
};

std::optional<std::pair<std::size_t, double>> find_cut(const std::vector<Word>& words, double limit,
                                                       double margin);
std::vector<Segment> segments(const std::vector<Word>& words);
void split(std::span<const Word> run, std::vector<Segment>& out);

// Root mean square in single precision (sum of squares in order, divided, rooted).
float rms(std::span<const float> samples);
// Seconds to samples: nearest, halves away from zero, negative values to 0.
std::uint64_t to_samples(double seconds);

}  // namespace vorn::transcriber::live
