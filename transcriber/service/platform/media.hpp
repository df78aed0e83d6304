#pragma once
// The media decoder (FFmpeg's libavformat, libavcodec, libswresample) behind one small
// interface: a file opened as a regular file and read through our own I/O context
// (64 KiB), probed with its extension as a hint among a fixed list of containers, its
// default audio track decoded with a fixed list of codecs, every buffer handed over as
// interleaved 32-bit floats. No protocol is ever opened: a playlist or a concat list
// cannot make it read another file or connect anywhere.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::transcriber::platform {

class Media {
 public:
  // Throws Error with the file-job texts: "Cannot open {path}" (cause: the system's
  // error), the unreadable and undecodable texts, "The file has no audio track.",
  // "The file's audio track has no codec Ostrel knows.".
  static Media open(const std::string& path);
  Media(Media&&) noexcept;
  ~Media();

  std::optional<std::uint32_t> rate() const;
  std::optional<std::uint64_t> frames() const;

  // Hands every decoded buffer (interleaved f32, `count` values of `channels` channels,
  // its rate or 0) to on_buffer until the end of the track or until it returns false.
  // Damaged packets are skipped. Throws "Reading the file failed: {error}" and
  // "Decoding the audio failed: {error}".
  using OnBuffer = std::function<bool(const float* interleaved, std::size_t count,
                                      std::size_t channels, std::uint32_t rate)>;
  void decode(const OnBuffer& on_buffer);

 private:
  struct State;
  explicit Media(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The extension given to the probe as a hint: the text after the last dot of the last
// path component, unless that dot starts the name or the name is "..".
std::optional<std::string> extension_hint(const std::string& path);

}  // namespace vorn::transcriber::platform
