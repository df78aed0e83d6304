#pragma once
// The front to the speech recognisers. The model folder is read once into ModelFiles
// (every part in memory, each part's size and BLAKE3 digest checked against the
// manifest), shared read-only by every thread; each user (the live worker, the check
// run, every file job) opens a Recognizer of its own over it and recognises windows of
// at most 30 s of 16 kHz mono audio into words with times. Failures are Error values.
// With the pelko engine the weights are built once, at loading, into one immutable model
// that every pelko recogniser shares, and the process-wide pool is made there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcriber/service/words.hpp"

namespace vorn::parakeet::model {
struct Geometry;
}

namespace vorn::transcriber::asr {

enum class EngineKind { Vorn, Pelko };

// The pelko recogniser's shared model and the pool its engines run on.
struct PelkoShared;

struct ModelFiles {
  std::string folder;
  std::string manifest;
  std::vector<std::vector<std::uint8_t>> parts;
  std::size_t vocabulary_part = 0;
  std::uint32_t threads = 1;
  EngineKind engine = EngineKind::Vorn;
  // Set for the pelko engine. Its model holds the weights, so of the part bytes only the
  // vocabulary's are kept.
  std::shared_ptr<const PelkoShared> pelko;

  std::span<const std::uint8_t> vocabulary() const { return parts[vocabulary_part]; }

  // `threads` 0 chooses (half the cores this process may use, rounded up, at most 8), and
  // a request above those cores is cut to them with a warning on standard error; `engine`
  // unset falls back to VORN_ASR_ENGINE. Parts are read below the folder, never through a
  // link, as regular files of their listed size whose digests must match.
  static std::shared_ptr<const ModelFiles> load(const std::string& folder, std::uint64_t threads,
                                                const std::optional<std::string>& engine);
};

// A recogniser's result before the front's finishing step.
struct Raw {
  std::vector<Word> words;
  std::string text;
};

// One opened recogniser engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Raw recognize(std::span<const float> samples) = 0;
  // "pelko", or "vorn " and the native backend's name.
  virtual std::string name() const = 0;
  virtual std::int64_t threads() const = 0;
};

class Recognizer {
 public:
  static Recognizer open(const std::shared_ptr<const ModelFiles>& files);
  explicit Recognizer(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}

  // At most 480,000 samples. Words in time order, none ending after the audio.
  std::vector<Word> recognize(std::span<const float> samples);
  std::string engine_name() const { return engine_->name(); }
  std::int64_t threads() const { return engine_->threads(); }

 private:
  std::unique_ptr<Engine> engine_;
};

// The finishing step shared by every engine: a text without words becomes one word over
// the whole window; no word ends after the window.
std::vector<Word> finish(Raw raw, std::size_t sample_count);

// How the native recogniser is opened: vorn_asr_open's signature.
using NativeOpen = std::function<void*(
    const void* parts, std::uint32_t part_count, const void* tensors, std::uint32_t tensor_count,
    const char* backend, std::int32_t threads, char* error, std::uint64_t error_size)>;
std::unique_ptr<Engine> open_native(const ModelFiles& files, const NativeOpen& open);
// A pelko engine over the loaded model: new buffers and a team on the process-wide pool,
// no weights read, hashed or copied.
std::unique_ptr<Engine> open_pelko(const ModelFiles& files);

// The sizes the pelko model is built with, from the model folder; the recogniser's own
// sizes unless a test build says otherwise.
using PelkoGeometry = std::function<parakeet::model::Geometry(const std::string& folder)>;
void set_pelko_geometry(PelkoGeometry geometry);

// The seam through which a test build opens recognisers of its own.
using Opener = std::function<std::unique_ptr<Engine>(const std::shared_ptr<const ModelFiles>&)>;
void set_opener(Opener opener);

}  // namespace vorn::transcriber::asr
