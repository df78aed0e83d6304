#include "engine/api/server/serve.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/api/server/config.hpp"
#include "engine/api/server/event_route.hpp"
#include "engine/api/server/hub.hpp"
#include "engine/api/server/server.hpp"
#include "engine/api/server/stats.hpp"
#include "engine/worker/child.hpp"
#include "engine/worker/executable.hpp"
#include "engine/worker/process.hpp"
#include "engine/worker/signals.hpp"
#include "engine/worker/stall.hpp"

namespace vorn::engine::api {
namespace {

constexpr int kLinesPerPass = 128;
// Longest sleep of the serving loop: it bounds how late a stall, a stop or a signal is seen.
constexpr int kIdleWaitMs = 100;
// Sleep while the writer still holds bytes or a closed pipe waits for its exit status.
constexpr int kBusyWaitMs = 5;
// How often the loop looks at the worker's exit status and progress while lines keep it busy.
constexpr double kCheckSeconds = 0.01;
// How long a child whose output has closed may take to be seen exiting.
constexpr double kExitGraceSeconds = 2.0;

// One status line on standard error.
void status(const Json& line) { log_line(line); }

void warn(const std::string& text) { status(Json{{"warning", text}}); }

// Connections and pipes need descriptors; the soft limit often stands far below the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Sleeps until the worker writes, lines wait for it in the hub, SIGINT or SIGTERM arrives, or
// `timeout_ms` passed.
void wait_for_work(const NativeChild& child, const Hub& hub, int timeout_ms) {
  pollfd watched[3] = {{hub.wake_descriptor(), POLLIN, 0}, {worker_wake_fd(), POLLIN, 0},
                       {-1, POLLIN, 0}};
  // A pipe at its end stays readable; polling it would spin through the exit grace.
  if (!child.closed()) watched[2].fd = child.output_descriptor();
  ::poll(watched, 3, timeout_ms);
}

// The worker's environment: the engine's variables with the serving process's changes, the
// progress file, no API keys, and this process as the launcher the worker must not outlive.
std::map<std::string, std::string> worker_overlay(std::map<std::string, std::string> overlay,
                                                  const ProgressWatch& progress) {
  overlay["INFERENCE_PROGRESS_FILE"] = progress.path();
  overlay["INFERENCE_API_KEY"] = "";
  overlay["INFERENCE_API_KEYS"] = "";
  overlay["INFERENCE_EXIT_WITH_PARENT"] = std::to_string(::getpid());
  return overlay;
}

void blank_keys(char** argv, const std::vector<int>& positions) {
  for (const int i : positions) std::memset(argv[i], 0, std::strlen(argv[i]));
}

// The first status line: where the API listens, the model, how many keys and the isolation.
void announce_listening(const Config& config, const std::string& isolation, int port) {
  Json line = Json::object();
  // An IPv6 address in a URL stands in brackets, or its colons would read as the port's.
  const bool v6 = config.host.find(':') != std::string::npos && config.host.front() != '[';
  const std::string host = v6 ? "[" + config.host + "]" : config.host;
  line["openai_api"] = "http://" + host + ":" + std::to_string(port) + "/v1";
  line["model"] = config.served_name;
  line["apiKeys"] = static_cast<std::uint64_t>(config.keys.size());
  line["cacheIsolation"] = isolation;
  status(line);
}

// What ended a worker: the reason, and the exit status the command ends with for it.
struct WorkerEnd {
  std::string reason;
  int exit_code = 0;
};

// Hands up to kLinesPerPass of the worker's lines to the hub; the first ready event once the
// model has loaded is announced. Returns how many lines it read.
int pass_lines(NativeChild& child, Hub& hub, bool& announced, bool& ever_ready) {
  int read = 0;
  for (; read < kLinesPerPass; ++read) {
    auto line = child.read();
    if (!line) break;
    // Most events (each token's delta) are routed by their type and id and parsed by
    // the thread that writes their stream.
    if (const auto route = route_event(*line); route && route->type != "ready") {
      hub.emit_text(std::move(*line), *route);
      continue;
    }
    Json event = parse_json(*line);
    const Json& type = event.at("type");
    const bool is_ready = type.is_string() && type.get_ref<const std::string&>() == "ready";
    const std::int64_t slots = is_ready ? event.value("slots", std::int64_t{0}) : 0;
    hub.emit(std::move(event), line->size());
    if (is_ready && !announced && hub.loading().empty()) {
      Json ready = Json::object();
      ready["openai_api_ready"] = true;
      ready["slots"] = slots;
      status(ready);
      announced = true;
      ever_ready = true;
    }
  }
  return read;
}

// One worker's life: the hub's commands sent to it, its lines handed to the hub, and its exit,
// a closed pipe or a stall watched. Returns why it ended, or nothing when the server stopped or
// a signal came first.
std::optional<WorkerEnd> run_worker(NativeChild& child, Hub& hub, Server& server, ProgressWatch& progress,
                                    const Config& config, bool& ever_ready) {
  ProgressStall stall(config.stall_seconds, config.load_stall_seconds);
  bool announced = false;
  std::optional<double> closed_since;
  double next_check = 0;
  while (server.running() && !worker_interrupted()) {
    try {
      for (auto& line : hub.commands()) {
        if (!child.send_line(std::move(line))) throw std::runtime_error("native worker input failed");
      }
      hub.set_unwritten(child.unwritten());
      const int read = pass_lines(child, hub, announced, ever_ready);
      if (read > 0) server.events_delivered();
      // The worker's exit, its progress and a stall change slowly: while lines flow they are
      // looked at every few milliseconds, not once per line.
      const double now = monotonic_seconds();
      if (!child.closed() && !child.write_failed() && now < next_check) {
        if (read < kLinesPerPass) wait_for_work(child, hub, child.unwritten() > 0 ? kBusyWaitMs : kIdleWaitMs);
        continue;
      }
      next_check = now + kCheckSeconds;
      if (const auto code = child.exited(); code && child.closed()) {
        return WorkerEnd{"worker exited with status " + std::to_string(*code), *code > 1 ? *code : 1};
      }
      // A child that ends closes its pipes a moment before it can be reaped; its exit
      // status, not a closed pipe, is the reason, so a closed pipe gets a short grace.
      if ((child.closed() || child.write_failed()) && !closed_since) {
        closed_since = monotonic_seconds();
      }
      if (closed_since && monotonic_seconds() - *closed_since > kExitGraceSeconds) {
        throw std::runtime_error("native worker pipe closed");
      }
      const auto reading = progress.read();
      if (auto verdict = stall.check(reading.ticks, hub.loading().empty(), hub.inflight() > 0)) {
        Json line = Json::object();
        line["worker_stalled"] = *verdict;
        line["phase"] = valid_utf8(reading.phase);
        status(line);
        return WorkerEnd{*verdict, 70};
      }
      if (read < kLinesPerPass) {
        wait_for_work(child, hub, closed_since || child.unwritten() > 0 ? kBusyWaitMs : kIdleWaitMs);
      }
    } catch (const std::exception& e) {
      status(Json{{"worker_failed", valid_utf8(e.what())}});
      return WorkerEnd{valid_utf8(e.what()), 70};
    }
  }
  return std::nullopt;
}

// The wait before restart number `recent + 1`, announced: the backoff doubled per restart in
// the last hour, at most five minutes.
double restart_wait(const Config& config, std::size_t recent, const std::string& reason) {
  const double wait = std::min(
      300.0, config.restart_backoff * std::pow(2.0, static_cast<double>(std::min<std::size_t>(recent, 16))));
  Json restart = Json::object();
  restart["reason"] = reason;
  restart["restart"] = static_cast<std::uint64_t>(recent + 1);
  restart["of"] = config.worker_restarts;
  restart["in_s"] = wait;
  status(Json{{"worker_restart", restart}});
  return wait;
}

// Sleeps `seconds` before a restart; false when the server stops or a signal comes first.
bool wait_for_restart(const Server& server, double seconds) {
  const double until = monotonic_seconds() + seconds;
  while (monotonic_seconds() < until) {
    if (!server.running() || worker_interrupted()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The end of serving: open requests fail with the last reason, their answers are written,
// then the worker and the server stop.
void finish(Hub& hub, Server& server, NativeChild& child) {
  std::string final_reason = "worker exited";
  if (worker_interrupted()) {
    final_reason = "server stopping";
  } else if (!hub.failure().empty()) {
    final_reason = hub.failure();
  }
  hub.fail(final_reason, "");
  // Every open request now holds its last event: let the answers and streams be written.
  server.drain(std::chrono::seconds(5));
  child.stop(60000);
  server.stop();
}

}  // namespace

int serve(int argc, char** argv, const ServeLimits& limits) {
  worker_signals();
  exit_with_parent();
  ServeSettings settings = serve_settings(argc, argv, worker_environment());
  blank_keys(argv, settings.key_arguments);
  if (settings.help) {
    std::cout << kServeUsage << std::endl;
    if (!std::cout) throw std::runtime_error("cannot write to standard output");
    return 0;
  }
  for (const auto& text : settings.warnings) warn(text);
  raise_descriptor_limit();
  const Config& config = settings.config;
  const std::string isolation = cache_isolation(config);

  Hub hub(limits.hub);
  TextAccess text = text_access(settings.tokenizer);
  ProgressWatch progress;
  const auto overlay = worker_overlay(settings.environment, progress);
  const std::vector<std::string> arguments{"worker"};
  const auto executable = worker_executable();
  auto child = std::make_unique<NativeChild>(executable, overlay, arguments);
  Server server(config, hub, text, limits.server);
  announce_listening(config, isolation, server.start());

  bool ever_ready = false;
  std::deque<double> restarts;
  int exit_status = 0;
  for (;;) {
    const auto end = run_worker(*child, hub, server, progress, config, ever_ready);
    if (!end) break;
    const double now = monotonic_seconds();
    while (!restarts.empty() && now - restarts.front() >= 3600) restarts.pop_front();
    const auto recent = restarts.size();
    const bool allowed = static_cast<std::int64_t>(recent) < config.worker_restarts && ever_ready;
    hub.fail(end->reason, allowed ? "restarting the worker after: " + end->reason : std::string());
    child->stop(0);
    if (!allowed) {
      exit_status = end->exit_code;
      break;
    }
    if (!wait_for_restart(server, restart_wait(config, recent, end->reason))) break;
    restarts.push_back(monotonic_seconds());
    progress.reset();
    hub.restart();
    child.reset();
    child = std::make_unique<NativeChild>(executable, overlay, arguments);
  }
  finish(hub, server, *child);
  return exit_status;
}

}  // namespace vorn::engine::api
