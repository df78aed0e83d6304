#include "transcriber/service/platform/wav.hpp"

#include <cstring>
#include <string>

#include "transcriber/service/error.hpp"

namespace vorn::transcriber::platform {
namespace {

[[noreturn]] void ill_formed(const char* why) {
  throw fail(std::string("Ill-formed WAVE file: ") + why);
}
[[noreturn]] void short_read() {
  throw fail("Failed to read enough bytes.");
}

class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  bool has(std::size_t n) const { return b_.size() - at_ >= n; }
  const std::uint8_t* take(std::size_t n) {
    if (!has(n)) short_read();
    const auto* p = b_.data() + at_;
    at_ += n;
    return p;
  }
  std::uint16_t u16() {
    const auto* p = take(2);
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint32_t u32() {
    const auto* p = take(4);
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  }
  bool tag(const char* t) { return std::memcmp(take(4), t, 4) == 0; }
  void skip(std::size_t n) { take(n); }
  std::size_t at() const { return at_; }
  std::size_t left() const { return b_.size() - at_; }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kFloat = 3;
constexpr std::uint16_t kExtensible = 0xFFFE;

}  // namespace

WavReader::WavReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {
  Cursor c(bytes);
  if (!c.has(4) || !c.tag("RIFF")) ill_formed("no RIFF tag found");
  c.u32();
  if (!c.has(4) || !c.tag("WAVE")) ill_formed("no WAVE tag found");
  bool have_fmt = false;
  std::uint16_t block_align = 0;
  for (;;) {
    if (!c.has(8)) short_read();
    char id[4];
    std::memcpy(id, c.take(4), 4);
    const std::uint32_t len = c.u32();
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (len < 16) ill_formed("invalid fmt chunk size");
      const std::uint16_t tag = c.u16();
      const std::uint16_t channels = c.u16();
      const std::uint32_t rate = c.u32();
      c.u32();  // bytes per second
      block_align = c.u16();
      const std::uint16_t bits = c.u16();
      std::uint16_t sub = tag;
      if (tag == kPcm) {
        if (len != 16 && len != 18 && len != 40) ill_formed("unexpected fmt chunk size");
        c.skip(len - 16);
      } else if (tag == kFloat) {
        if (len != 16 && len != 18) ill_formed("unexpected fmt chunk size");
        c.skip(len - 16);
      } else if (tag == kExtensible) {
        if (len != 40) ill_formed("unexpected fmt chunk size");
        const std::uint16_t cb = c.u16();
        if (cb != 22) ill_formed("unexpected WAVEFORMATEXTENSIBLE size");
        const std::uint16_t valid_bits = c.u16();
        c.u32();  // channel mask
        sub = c.u16();
        c.skip(14);
        if (valid_bits > bits) ill_formed("sample bits exceeds size of sample");
      } else {
        throw fail("The wave format of the file is not supported.");
      }
      if (channels == 0) ill_formed("file contains zero channels");
      if (bits == 0) ill_formed("bits per sample is 0");
      if (bits % 8 != 0) ill_formed("bits per sample is not a multiple of 8");
      if (sub == kFloat && bits != 32) ill_formed("bits per sample is not 32");
      if (sub != kPcm && sub != kFloat) throw fail("The wave format of the file is not supported.");
      if (block_align != channels * (bits / 8)) ill_formed("inconsistent fmt chunk");
      format_ = {rate, channels, bits, sub == kFloat};
      have_fmt = true;
      continue;
    }
    if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) ill_formed("missing fmt chunk");
      if (len % block_align != 0) ill_formed("data chunk length is not a multiple of sample size");
      data_at_ = c.at();
      data_len_ = len;
      return;
    }
    c.skip(len);
  }
}

std::vector<std::int16_t> WavReader::samples_i16() const {
  if (format_.is_float) throw fail("The sample format differs from the destination format.");
  if (format_.bits > 16) throw fail("The sample has more bits than the destination type.");
  const std::size_t width = format_.bits / 8;
  const std::size_t count = data_len_ / width;
  std::vector<std::int16_t> out;
  out.reserve(std::min(count, (bytes_.size() - data_at_) / width));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = data_at_ + i * width;
    if (at + width > bytes_.size()) short_read();
    if (width == 1) {
      out.push_back(static_cast<std::int16_t>(static_cast<int>(bytes_[at]) - 128));
    } else {
      out.push_back(static_cast<std::int16_t>(bytes_[at] | (bytes_[at + 1] << 8)));
    }
  }
  return out;
}

}  // namespace vorn::transcriber::platform
