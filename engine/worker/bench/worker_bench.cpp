// Figures of the worker's process pieces: line transport throughput and latency, how fast an
// idle worker ends on SIGTERM, what an idle worker costs, and the worker's decoding speed
// against the one-shot `run-ids` command on the same model. Prints one JSON line.
//   worker_bench                            transport figures only
//   worker_bench ENGINE MODEL               also SIGTERM-to-exit and idle CPU of
//                                           `ENGINE worker` on MODEL (a tiny model)
//   worker_bench ENGINE MODEL BENCH_MODEL   also greedy decoding of 128 tokens after a
//                                           512-token prompt through the worker and through
//                                           `ENGINE run-ids` on BENCH_MODEL (for instance the
//                                           dense benchmark's Qwen3-0.6B-shaped model with a
//                                           tokenizer); both see the same INFERENCE_* settings
//
// Decoding speed is the pace from the first decoded token to the last on a fresh prompt: for
// the worker as its client receives the token events, for `run-ids` as its progress record
// ticks once per step (watched from here). Process start, loading and prefill stay out of
// both; the median of five rounds, taken in turns, counts. Give both the same threads with
// INFERENCE_THREADS and pin the bench (taskset) so that they share the same processors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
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

// SIGTERM to an idle worker until its exit is seen, in milliseconds: the median and the 99th
// percentile.
Json sigterm_ms(const std::string& engine, const std::string& model, int runs) {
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
  return Json{{"median", times[times.size() / 2]},
              {"p99", times[static_cast<std::size_t>(0.99 * (times.size() - 1))]}};
}


// A child's lines until `done` holds for one of them; throws when the child ends first.
Json read_until(NativeChild& child, const std::function<bool(const Json&)>& done) {
  for (;;) {
    if (auto line = child.read()) {
      Json event = parse_json(*line);
      if (done(event)) return event;
      continue;
    }
    if (child.closed()) throw std::runtime_error("the child ended early");
    pollfd none{};
    ::poll(&none, 0, 1);
  }
}

std::vector<std::int64_t> random_prompt(std::mt19937& random, int length) {
  std::uniform_int_distribution<std::int64_t> pick(1000, 100000);
  std::vector<std::int64_t> ids(static_cast<std::size_t>(length));
  for (auto& id : ids) id = pick(random);
  return ids;
}

// Decoding pace of one `run-ids` process, in steps a second: its progress record (a counter
// and a phase name, ticked once per step) is watched from here, and the pace is taken from the
// first decoding step ("pass") to the last, so that process start, loading and prefill stay out.
double run_ids_rate(const std::string& engine, const std::string& model,
                    const std::vector<std::int64_t>& prompt, int tokens) {
  const std::string stem = "/tmp/worker_bench_" + std::to_string(::getpid());
  const std::string request = stem + "_request.json";
  const std::string record = stem + "_progress";
  {
    std::ofstream out(request);
    out << dump_json(Json{{"model", model},
                          {"prompt_ids", prompt},
                          {"max_tokens", tokens},
                          {"stop_ids", Json::array()}});
    std::ofstream zero(record, std::ios::binary);
    zero << std::string(56, '\0');
  }
  const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the progress record");
  NativeChild child(engine, {{"INFERENCE_PROGRESS_FILE", record}}, {"run-ids", request});
  std::uint64_t first_ticks = 0;
  std::uint64_t last_ticks = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  bool decoding = false;
  std::optional<std::string> answer;
  while (!answer) {
    unsigned char bytes[56] = {};
    if (::pread(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) {
      const auto now = Clock::now();
      std::uint64_t ticks = 0;
      for (int i = 7; i >= 0; --i) ticks = (ticks << 8) | bytes[i];
      const std::string phase(reinterpret_cast<const char*>(bytes + 8),
                              ::strnlen(reinterpret_cast<const char*>(bytes + 8), 48));
      if (phase == "pass" && !decoding) {
        decoding = true;
        first_ticks = last_ticks = ticks;
        first = last = now;
      } else if (decoding && ticks != last_ticks) {
        last_ticks = ticks;
        last = now;
      }
    }
    answer = child.read();
    if (!answer) {
      if (child.closed()) throw std::runtime_error("run-ids ended without an answer");
      // A step takes tens of milliseconds: looking every millisecond times it closely enough,
      // and a tighter loop takes processor time from the crew it measures (the worker's side
      // waits in poll and costs nothing).
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  while (!child.exited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::close(fd);
  std::remove(request.c_str());
  std::remove(record.c_str());
  if (parse_json(*answer).at("token_ids").size() != static_cast<std::size_t>(tokens)) {
    throw std::runtime_error("run-ids stopped early");
  }
  if (last_ticks <= first_ticks) throw std::runtime_error("run-ids showed no decoding steps");
  return static_cast<double>(last_ticks - first_ticks) / std::chrono::duration<double>(last - first).count();
}

// Decoding pace of the worker for one greedy request, in tokens a second, as its client sees
// it: from the first decoded token's event to the last one's.
double worker_rate(NativeChild& worker, const std::string& id, const std::vector<std::int64_t>& prompt,
                   int tokens) {
  worker.send(Json{{"id", id},
                   {"promptIds", prompt},
                   {"maxTokens", tokens},
                   {"ignoreEos", true},
                   {"sampling", {{"temperature", 0}}}});
  std::int64_t first_count = 0;
  std::int64_t last_count = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  for (;;) {
    auto line = worker.read();
    if (!line) {
      if (worker.closed()) throw std::runtime_error("the worker ended early");
      pollfd ready{worker.output_descriptor(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      continue;
    }
    const auto now = Clock::now();
    const Json event = parse_json(*line);
    if (event.value("id", "") != id) continue;
    const std::string type = event.value("type", "");
    if (type == "error") throw std::runtime_error("worker request failed: " + event.dump());
    if (type == "done") break;
    // The first token comes from the prefill; decoding is timed from there on.
    const std::int64_t count = event.value("outputTokens", std::int64_t{0});
    if (type != "delta" || count <= last_count) continue;
    if (first_count == 0) {
      first_count = count;
      first = now;
    }
    last_count = count;
    last = now;
  }
  if (last_count <= first_count) throw std::runtime_error("the worker showed no decoding steps");
  return static_cast<double>(last_count - first_count) / std::chrono::duration<double>(last - first).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Decoded tokens a second through the worker and through run-ids on the same model, prompt
// length, token count and INFERENCE_* settings (the threads included); the median of five
// rounds, the two sides taking turns so that a change in the machine's load hits both.
Json decoding(const std::string& engine, const std::string& model) {
  constexpr int kPrompt = 512;
  constexpr int kTokens = 128;
  constexpr int kRounds = 5;
  std::mt19937 random(7);
  std::vector<double> worker_rates;
  std::vector<double> run_ids_rates;
  NativeChild worker(engine, {{"INFERENCE_MODEL", model}}, {"worker"});
  read_until(worker, [](const Json& e) { return e.value("type", "") == "ready"; });
  worker_rate(worker, "warm", random_prompt(random, 16), 4);
  for (int round = 0; round < kRounds; ++round) {
    worker_rates.push_back(worker_rate(worker, "r" + std::to_string(round), random_prompt(random, kPrompt), kTokens + 1));
    run_ids_rates.push_back(run_ids_rate(engine, model, random_prompt(random, kPrompt), kTokens + 1));
  }
  worker.stop(5000);
  const double worker_pace = median(worker_rates);
  const double run_ids_pace = median(run_ids_rates);
  return Json{{"worker_tokens_per_second", worker_pace},
              {"run_ids_tokens_per_second", run_ids_pace},
              {"worker_to_run_ids", worker_pace / run_ids_pace},
              {"worker_rounds", worker_rates},
              {"run_ids_rounds", run_ids_rates}};
}

// CPU time of an idle worker over five seconds, as a percentage of one core.
double idle_cpu_percent(const std::string& engine, const std::string& model) {
  NativeChild child(engine, {{"INFERENCE_MODEL", model}, {"INFERENCE_BACKEND", "portable"},
                             {"INFERENCE_THREADS", "2"}},
                    {"worker"});
  read_until(child, [](const Json& e) { return e.value("type", "") == "ready"; });
  const auto cpu_seconds = [&child] {
    std::ifstream stat("/proc/" + std::to_string(child.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double used = cpu_seconds() - before;
  child.stop(5000);
  return used / 5.0 * 100.0;
}

}  // namespace
}  // namespace vorn::engine

int main(int argc, char** argv) {
  using namespace vorn::engine;
  Json figures{{"transport_lines_per_second", lines_per_second(400000)},
               {"transport_p99_us_at_1000_per_second", p99_latency_us(3000)}};
  if (argc >= 3) {
    figures["sigterm_ms_idle"] = sigterm_ms(argv[1], argv[2], 30);
    figures["idle_cpu_percent"] = idle_cpu_percent(argv[1], argv[2]);
  }
  if (argc >= 4) figures["decoding"] = decoding(argv[1], argv[3]);
  std::cout << dump_json(figures) << "\n";
  return 0;
}
