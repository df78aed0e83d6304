// Figures of the worker's process pieces: line transport throughput and latency, and how
// fast an idle worker ends on SIGTERM. Prints one JSON line.
//   worker_bench                     transport figures only
//   worker_bench ENGINE MODEL        also SIGTERM-to-exit of `ENGINE worker` on MODEL
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/worker/child.hpp"
#include "engine/worker/lines.hpp"
#include "engine/worker/transport.hpp"

namespace vorn::engine {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 200-byte lines through WorkerIO into a reader on the other end of a pipe.
double lines_per_second(int count) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  const std::string pad(200 - 12, 'x');
  double rate = 0.0;
  {
    WorkerIO io(in[0], out[1], 1 << 20, 1ULL << 31);
    std::thread reader([&] {
      LineReader lines(out[0], 1 << 20, {"long", "read"});
      int seen = 0;
      while (seen < count) {
        if (lines.read()) {
          ++seen;
        } else {
          std::this_thread::yield();
        }
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) io.send(Json{{"p", pad}});
    reader.join();
    rate = count / seconds_since(start);
  }
  for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  return rate;
}

// Send-to-read latency at a steady 1,000 lines a second; the 99th percentile in microseconds.
double p99_latency_us(int count) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  std::vector<double> latencies;
  {
    WorkerIO io(in[0], out[1], 1 << 20, 1ULL << 31);
    LineReader lines(out[0], 1 << 20, {"long", "read"});
    const std::string pad(180, 'x');
    for (int i = 0; i < count; ++i) {
      const auto sent = Clock::now();
      io.send(Json{{"p", pad}});
      while (!lines.read()) {
      }
      latencies.push_back(seconds_since(sent) * 1e6);
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(1));
    }
  }
  for (const int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  std::sort(latencies.begin(), latencies.end());
  return latencies[static_cast<std::size_t>(0.99 * (latencies.size() - 1))];
}

// SIGTERM to an idle worker until its exit is seen, in milliseconds; the 99th percentile.
double sigterm_p99_ms(const std::string& engine, const std::string& model, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    NativeChild child(engine, {{"INFERENCE_MODEL", model}, {"INFERENCE_BACKEND", "portable"},
                               {"INFERENCE_THREADS", "2"}},
                      {"worker"});
    while (!child.read()) {
      if (child.closed()) throw std::runtime_error("the worker ended before ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    ::kill(child.pid(), SIGTERM);
    while (!child.exited()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    times.push_back(seconds_since(start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  return times[static_cast<std::size_t>(0.99 * (times.size() - 1))];
}

}  // namespace
}  // namespace vorn::engine

int main(int argc, char** argv) {
  using namespace vorn::engine;
  Json figures{{"transport_lines_per_second", lines_per_second(400000)},
               {"transport_p99_us_at_1000_per_second", p99_latency_us(3000)}};
  if (argc == 3) figures["sigterm_p99_ms_idle"] = sigterm_p99_ms(argv[1], argv[2], 30);
  std::cout << dump_json(figures) << "\n";
  return 0;
}
