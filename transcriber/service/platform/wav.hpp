#pragma once
// A small WAV reader for the test input: the RIFF/WAVE header and chunks, the format
// (plain and extensible forms), and the samples as 16-bit integers (8-bit samples
// re-centred). Its failures have the texts the client sees ("Ill-formed WAVE file: no
// RIFF tag found", "Failed to read enough bytes.").

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::transcriber::platform {

struct WavFormat {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  bool is_float = false;
};

class WavReader {
 public:
  // Parses the header; throws Error with the reader's message.
  explicit WavReader(std::span<const std::uint8_t> bytes);
  const WavFormat& format() const { return format_; }
  // Every sample the data chunk announces, as i16; throws Error on the first that cannot be.
  std::vector<std::int16_t> samples_i16() const;
  std::size_t sample_count() const { return data_len_ / (format_.bits / 8 ? format_.bits / 8 : 1); }

 private:
  std::span<const std::uint8_t> bytes_;
  WavFormat format_;
  std::size_t data_at_ = 0;
  std::size_t data_len_ = 0;
};

}  // namespace vorn::transcriber::platform
