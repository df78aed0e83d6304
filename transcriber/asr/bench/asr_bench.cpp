// asr_bench BUNDLE [--backend NAME] [--threads N] [--seconds S] [--runs N] [--samples FILE]
// Recognition speed and memory of the native recogniser on one bundle: the real-time factor
// (recognition time / audio time, best and median of the runs after a warm-up run that
// grows the buffers) and the process's peak resident memory. Run it once per backend, so
// that each figure of peak memory belongs to one backend.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "transcriber/asr/tools/folder.hpp"

int main(int argc, char** argv) try {
  using namespace vorn::asr;
  using Clock = std::chrono::steady_clock;
  if (argc < 2) {
    std::cerr << "usage: asr_bench BUNDLE [--backend NAME] [--threads N] [--seconds S] [--runs N]"
                 " [--samples FILE]\n";
    return 2;
  }
  std::string backend, samples_path;
  int threads = 0, runs = 3;
  double seconds = 30.0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--backend") backend = argv[i + 1];
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--samples") samples_path = argv[i + 1];
  }
  runs = std::max(runs, 1);
  const auto t0 = Clock::now();
  const auto folder = tools::read_folder(argv[1]);
  const auto t1 = Clock::now();
  auto handle = folder.open(backend, threads);
  const auto t2 = Clock::now();

  const auto n = static_cast<std::int64_t>(seconds * 16000.0);
  std::vector<float> samples(static_cast<std::size_t>(n));
  if (!samples_path.empty()) {
    const auto raw = tools::read_file(samples_path);
    for (std::int64_t i = 0; i < n; ++i) {
      std::memcpy(&samples[static_cast<std::size_t>(i)],
                  raw.data() + (4 * static_cast<std::size_t>(i)) % (raw.size() / 4 * 4), 4);
    }
  } else {
    for (std::int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      samples[static_cast<std::size_t>(i)] =
          static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 50 * std::sin(t)) * t));
    }
  }
  // Each run is timed whole and by phase: front end, subsampler and encoder, decoder.
  std::vector<double> times, front, encode, decode;
  std::size_t steps = 0;
  auto& model = *handle->model;
  for (int r = 0; r <= runs; ++r) {
    const auto a = Clock::now();
    const auto feats = model.features(samples.data(), n);
    const auto b = Clock::now();
    const int frames = model.run_subsampler(feats);
    model.run_encoder(frames);
    const auto c = Clock::now();
    steps = model.run_decoder(frames).size();
    const auto d = Clock::now();
    if (r == 0) continue;
    times.push_back(std::chrono::duration<double>(d - a).count());
    front.push_back(std::chrono::duration<double>(b - a).count());
    encode.push_back(std::chrono::duration<double>(c - b).count());
    decode.push_back(std::chrono::duration<double>(d - c).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::sort(times.begin(), times.end());
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const std::chrono::duration<double> read = t1 - t0, open = t2 - t1;
  std::cout << "backend " << handle->backend_name << ", " << handle->backend->threads()
            << " threads, " << seconds << " s of audio, " << steps << " steps\n"
            << "read " << read.count() << " s, open " << open.count() << " s\n"
            << "recognition best " << times.front() << " s, median " << times[times.size() / 2]
            << " s\n"
            << "median phases: front end " << median(front) << " s, encoder " << median(encode)
            << " s, decoder " << median(decode) << " s\n"
            << "real-time factor best " << times.front() / seconds << ", median "
            << times[times.size() / 2] / seconds << "\n"
            << "peak memory " << static_cast<double>(ru.ru_maxrss) / 1024.0 << " MiB\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asr_bench: " << e.what() << "\n";
  return 1;
}
