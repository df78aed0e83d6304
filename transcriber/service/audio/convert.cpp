#include "transcriber/service/audio/convert.hpp"

#include <algorithm>
#include <span>

namespace vorn::transcriber::audio::convert {
namespace {

Duration frames_to_time(std::uint64_t frames, std::uint32_t rate) {
  // frames * 1e9 / rate rounded to nearest, in 128 bits against overflow.
  const unsigned __int128 num = static_cast<unsigned __int128>(frames) * 1000000000u;
  const unsigned __int128 q = (num + rate / 2) / rate;
  return Duration(static_cast<std::int64_t>(q));
}

}  // namespace

Converter::Converter(std::uint32_t r)
    : resampler(std::make_unique<platform::Resampler>(r)),
      step(resampler->step_in()),
      skip(resampler->delay()),
      rate(r) {}

Instant Converter::expected() const {
  return *anchor + frames_to_time(received, rate);
}

std::optional<Chunk> Converter::run(bool final) {
  if (!anchor) return std::nullopt;
  if (final) {
    const std::size_t len = input.size();
    const std::size_t want = len == 0 ? step : ((len + step - 1) / step + 1) * step;
    input.resize(want, 0.0f);
  }
  std::vector<float> out;
  std::size_t at = 0;
  while (input.size() - at >= step) {
    resampler->process(std::span<const float>(input).subspan(at, step), out);
    at += step;
  }
  input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(at));
  const std::size_t drop = std::min(out.size(), skip);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
  skip -= drop;
  if (final) {
    const std::uint64_t lasted = received * 16000 / rate;
    const std::uint64_t room = lasted > produced ? lasted - produced : 0;
    if (out.size() > room) out.resize(static_cast<std::size_t>(room));
  }
  const Instant at_time = *anchor + frames_to_time(produced, 16000);
  produced += out.size();
  if (out.empty()) return std::nullopt;
  return Chunk{std::move(out), at_time};
}

std::optional<Chunk> Converter::end_run() {
  auto chunk = run(true);
  resampler->reset();
  input.clear();
  anchor.reset();
  received = 0;
  produced = 0;
  skip = resampler->delay();
  return chunk;
}

}  // namespace vorn::transcriber::audio::convert
