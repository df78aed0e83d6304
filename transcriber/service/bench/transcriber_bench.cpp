// transcriber_bench [BUNDLE] [--minutes N] [--busy N] [--seconds S]
//
// File decoding: makes a 48 kHz stereo MP3 of N minutes (120 by default) with ffmpeg,
// decodes it to 16 kHz mono as a file job does, and reports the speed (times real time,
// one core) and the peak memory of the decoding (measured in a child process, against
// the goal of the 16 kHz samples plus 64 MiB). The decoding runs once quietly and once
// beside N busy threads.
// A 10-hour silent FLAC (a few dozen kilobytes): the peak memory of a job's decoding,
// which stops at the longest audio a job takes.
// Recognition: with a bundle folder, the --check path on S seconds (60) of that audio:
// the real-time factor of each recogniser (native, then pelko), each with the default
// thread count.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "transcriber/service/asr.hpp"
#include "transcriber/service/decode.hpp"
#include "transcriber/service/file_job.hpp"

namespace {

using namespace vorn::transcriber;
using Clock = std::chrono::steady_clock;

struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the decoding
  std::size_t samples = 0;
  long peak_kib = 0;
  bool refused = false;  // decoding ended with an error (the length cap)
};

// Decodes in a child so that its peak resident size is the decoding's alone.
Measured decode_in_child(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const auto t0 = Clock::now();
    Measured m;
    try {
      m.samples = decode::decode_file(path, [](double) { return true; }).size();
    } catch (const std::exception&) {
      m.refused = true;
    }
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    m.peak_kib = ru.ru_maxrss;
    m.cpu_seconds = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                    ru.ru_stime.tv_usec / 1e6;
    if (::write(fds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) {
    std::fprintf(stderr, "the decoding child failed\n");
    std::exit(1);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

void report(const char* what, const Measured& m, double audio_seconds, long baseline_kib) {
  const double goal_mib = m.samples * 4.0 / (1 << 20) + 64;
  const double peak_mib = (m.peak_kib - baseline_kib) / 1024.0;
  std::printf(
      "%-22s %8.2f s  %7.1fx real time (%.1fx per CPU second)  peak %7.1f MiB above "
      "start (goal %.1f MiB) %s\n",
      what, m.seconds, audio_seconds / m.seconds, audio_seconds / m.cpu_seconds, peak_mib, goal_mib,
      peak_mib <= goal_mib ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string bundle;
  int minutes = 120;
  int busy = static_cast<int>(std::thread::hardware_concurrency());
  double check_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc)
      minutes = std::atoi(argv[++i]);
    else if (a == "--busy" && i + 1 < argc)
      busy = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc)
      check_seconds = std::atof(argv[++i]);
    else
      bundle = a;
  }
  char dir[] = "/tmp/transcriber-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string mp3 = std::string(dir) + "/long.mp3";
  const std::string make =
      "ffmpeg -v error -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=" +
      std::to_string(minutes * 60) +
      "' -f lavfi -i 'anoisesrc=r=48000:a=0.05:d=" + std::to_string(minutes * 60) +
      "' -filter_complex '[0][1]amerge=inputs=2' -ac 2 -b:a 128k " + mp3;
  std::printf("making %d minutes of 48 kHz stereo MP3...\n", minutes);
  if (std::system(make.c_str()) != 0) return 1;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const long baseline = ru.ru_maxrss;
  const double audio = minutes * 60.0;
  report("decode+resample", decode_in_child(mp3), audio, baseline);
  {
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; i < busy; ++i) {
      spinners.emplace_back([&] {
        volatile double x = 1;
        while (!stop.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
      });
    }
    char label[64];
    std::snprintf(label, sizeof label, "same, %d busy threads", busy);
    report(label, decode_in_child(mp3), audio, baseline);
    stop = true;
    for (auto& t : spinners) t.join();
  }
  {
    const std::string flac = std::string(dir) + "/silent10h.flac";
    const std::string silent =
        "ffmpeg -v error -f lavfi -i anullsrc=r=8000:cl=mono -t 36000 -c:a flac "
        "-frame_size 65535 " + flac;
    if (std::system(silent.c_str()) != 0) return 1;
    const Measured m = decode_in_child(flac);
    std::printf("silent 10 h FLAC        %8.2f s  %s  peak %7.1f MiB above start (the cap: %.1f MiB "
                "of 16 kHz samples)\n",
                m.seconds, m.refused ? "refused at the length cap" : "DECODED WHOLE",
                (m.peak_kib - baseline) / 1024.0, decode::kLongestSeconds * 16000 * 4.0 / (1 << 20));
  }
  if (!bundle.empty()) {
    auto samples = decode::decode_file(mp3, [](double) { return true; });
    samples.resize(
        std::min<std::size_t>(samples.size(), static_cast<std::size_t>(check_seconds * 16000)));
    for (const char* engine : {"vorn", "pelko"}) {
      const auto loading = Clock::now();
      auto files = asr::ModelFiles::load(bundle, 0, std::string(engine));
      auto recognizer = asr::Recognizer::open(files);
      std::printf("load %-14s %8.2f s\n", recognizer.engine_name().c_str(),
                  std::chrono::duration<double>(Clock::now() - loading).count());
      const auto t0 = Clock::now();
      walk_windows(samples, recognizer, [](std::vector<Segment>, double) { return true; });
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("--check %-14s %8.2f s for %.0f s of audio: %.1fx real time, %lld threads\n",
                  recognizer.engine_name().c_str(), s, samples.size() / 16000.0,
                  samples.size() / 16000.0 / s, static_cast<long long>(recognizer.threads()));
    }
  }
  std::system((std::string("rm -rf ") + dir).c_str());
  return 0;
}
