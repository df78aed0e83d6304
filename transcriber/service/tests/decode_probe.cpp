// Decoding probe for the oracle tests:
//   decode_probe mono FILE    the default audio track mixed down to mono at its own rate
//   decode_probe 16k FILE [S] the track at 16 kHz, as file jobs get it (at most S seconds)
//   decode_probe resample R   f32 samples at R Hz on stdin to 16 kHz
//   decode_probe taps N R     the resampler's filter taps for a step of N frames at R Hz
// Output: raw little-endian f32 on stdout (taps: f64); a failure prints its text on
// stderr and exits 1.

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "transcriber/service/decode.hpp"
#include "transcriber/service/platform/media.hpp"

namespace {

template <class T>
void put(const std::vector<T>& v) {
  std::fwrite(v.data(), sizeof(T), v.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::transcriber;
  if (argc != 3 && argc != 4) return 2;
  const std::string mode = argv[1];
  try {
    if (mode == "mono") {
      auto media = platform::Media::open(argv[2]);
      std::vector<float> all;
      std::vector<float> mono;
      media.decode([&](const float* x, std::size_t n, std::size_t c, std::uint32_t) {
        decode::mix_down(x, n, c, mono);
        all.insert(all.end(), mono.begin(), mono.end());
        return true;
      });
      put(all);
    } else if (mode == "16k") {
      const std::uint64_t longest = argc == 4 ? std::stoull(argv[3]) : decode::kLongestSeconds;
      put(decode::decode_file(argv[2], [](double) { return true; }, longest));
    } else if (mode == "resample") {
      std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), {});
      std::vector<float> in(bytes.size() / 4);
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(in.size() * 4),
                reinterpret_cast<char*>(in.data()));
      put(decode::to_16k(in, static_cast<std::uint32_t>(std::stoul(argv[2]))));
    } else if (mode == "taps") {
      put(platform::Resampler::design(std::stoul(argv[2]),
                                      static_cast<std::uint32_t>(std::stoul(argv[3]))));
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
