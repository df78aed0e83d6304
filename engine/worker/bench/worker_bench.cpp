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
// Decoding speed is taken as the difference between a request for 129 tokens and one for 1
// token on a fresh prompt each (so model loading, prefill and process start cancel out), and
// the best of three rounds of each side counts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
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

// Seconds of one `run-ids` process for `tokens` greedy tokens after `prompt`.
double run_ids_seconds(const std::string& engine, const std::string& model,
                       const std::vector<std::int64_t>& prompt, int tokens) {
  const std::string path = "/tmp/worker_bench_request_" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(path);
    out << dump_json(Json{{"model", model},
                          {"prompt_ids", prompt},
                          {"max_tokens", tokens},
                          {"stop_ids", Json::array()}});
  }
  const auto start = Clock::now();
  NativeChild child(engine, {}, {"run-ids", path});
  const Json answer = read_until(child, [](const Json& e) { return e.contains("token_ids"); });
  while (!child.exited()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = seconds_since(start);
  std::remove(path.c_str());
  if (answer.at("token_ids").size() != static_cast<std::size_t>(tokens)) {
    throw std::runtime_error("run-ids stopped early");
  }
  return seconds;
}

// Seconds from sending a greedy request for `tokens` tokens to its "done".
double worker_seconds(NativeChild& worker, const std::string& id,
                      const std::vector<std::int64_t>& prompt, int tokens) {
  const auto start = Clock::now();
  worker.send(Json{{"id", id},
                   {"promptIds", prompt},
                   {"maxTokens", tokens},
                   {"ignoreEos", true},
                   {"sampling", {{"temperature", 0}}}});
  const Json done = read_until(worker, [&id](const Json& e) {
    return e.value("id", "") == id && (e.at("type") == "done" || e.at("type") == "error");
  });
  if (done.at("type") != "done") throw std::runtime_error("worker request failed: " + done.dump());
  return seconds_since(start);
}

// Decoded tokens a second through the worker and through run-ids on the same model.
Json decoding(const std::string& engine, const std::string& model) {
  constexpr int kPrompt = 512;
  constexpr int kTokens = 128;
  std::mt19937 random(7);
  double worker_best = 0;
  double run_ids_best = 0;
  NativeChild worker(engine, {{"INFERENCE_MODEL", model}}, {"worker"});
  read_until(worker, [](const Json& e) { return e.value("type", "") == "ready"; });
  for (int round = 0; round < 3; ++round) {
    const std::string tag = std::to_string(round);
    const double one = worker_seconds(worker, "one" + tag, random_prompt(random, kPrompt), 1);
    const double many =
        worker_seconds(worker, "many" + tag, random_prompt(random, kPrompt), kTokens + 1);
    worker_best = std::max(worker_best, kTokens / (many - one));
    const double once = run_ids_seconds(engine, model, random_prompt(random, kPrompt), 1);
    const double more = run_ids_seconds(engine, model, random_prompt(random, kPrompt), kTokens + 1);
    run_ids_best = std::max(run_ids_best, kTokens / (more - once));
  }
  worker.stop(5000);
  return Json{{"worker_tokens_per_second", worker_best},
              {"run_ids_tokens_per_second", run_ids_best},
              {"worker_to_run_ids", worker_best / run_ids_best}};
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
