// Figures of the scheduler's prefix-cache paths, in one run:
//
//   scheduler_cache_bench [index|scan|sessions|burst]
//
// With a name, only that figure runs (for profiling one path).
//
// 1. One admission pass (costs, choice and admission record) at window 16 over 64 slots that
//    hold live conversations, with 4,096 stored snapshots, in index and in scan mode: this
//    process's CPU time, the first pass (which builds the prompts' lookup memos) and the
//    median of later ones (the budget is 150 µs in index mode).
// 2. Chat sessions in virtual time on the fake (8 slots; a pass costs 2 ms + 0.02 ms per row):
//    histories of 2k to 8k tokens, 4 to 8 turns of 40 new tokens and 32 output tokens, each
//    turn arriving 0.5 s (mean, exponential) after the previous answer; sessions arrive as a
//    Poisson process at 80 % of the request throughput measured without the cache when every
//    session starts at once. Prompt rows computed and time to first token p50, cache on
//    against off (targets: at most 0.3x the rows and 0.5x the TTFT).
// 3. Bursts of 8 requests on a shared 4k prefix (40 own tokens each): prompt rows computed
//    with provider waits against without (target: at most 0.4x).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/scheduler/scheduler.hpp"
#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/fakes/fake_slots.hpp"

namespace {

using namespace vorn::engine;
using nlohmann::json;
using vorn::engine::test::FakeCache;
using vorn::engine::test::FakeOptions;
using vorn::engine::test::FakeSlots;
using vorn::engine::test::VirtualClock;
using Ids = std::vector<std::int64_t>;

const std::string kSpace(16, 's');

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

SchedulerModel fake_model() {
  SchedulerModel m;
  m.decode = [](const std::vector<std::int64_t>& ids) { return std::string(ids.size(), 'x'); };
  m.settings_source = [](const Json&) {
    return std::pair<Json, Json>{Json{{"temperature", 0}}, Json::object()};
  };
  m.seed_source = [] { return std::uint64_t{1}; };
  return m;
}

PreparedRequest make_request(const std::string& id, const Ids& prompt, std::int32_t output,
                             double arrival, std::uint64_t turn_at = 0) {
  PreparedRequest r;
  r.request = Json{{"id", id},
                   {"thinking", false},
                   {"acceptedAtMs", 0.0},
                   {"maxTokens", output},
                   {"returnTokenIds", true}};
  r.prompt.ids = prompt;
  r.prompt.positions.resize(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) r.prompt.positions[i] = static_cast<std::int64_t>(i);
  r.prompt.cache_namespace = kSpace;
  r.prompt.turn_at = turn_at;
  r.arrival = arrival;
  return r;
}

Ids tokens(std::mt19937_64& rng, std::size_t n) {
  Ids out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int64_t>(10 + rng() % 30000));
  return out;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void admission_pass(const char* mode) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 64;
  o.clock = &clock;
  o.log = false;
  FakeSlots fake(o);
  FakeCache backend(fake);
  ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
  SchedulerConfig c;
  c.capacity = 32768;
  c.max_output = 64;
  c.slice = 256;
  c.window = 16;
  c.cache_size = 8ULL << 30;
  c.lookup = mode;
  c.clock = clock.clock();
  c.wall_clock = clock.wall();
  Scheduler s(fake, slots, c, fake_model(), [](const json&) {}, &backend, nullptr, nullptr);
  PrefixStore& store = *SchedulerAccess::store(s);
  std::mt19937_64 rng(5);
  std::vector<Ids> roots;
  for (int i = 0; i < 64; ++i) roots.push_back(tokens(rng, 4096));
  for (int i = 0; i < 4096; ++i) {
    auto snapshot = std::make_shared<CacheSnapshot>();
    const Ids& root = roots[static_cast<std::size_t>(i) % roots.size()];
    const std::size_t n = 256 + rng() % 3800;
    snapshot->ids.assign(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(n));
    snapshot->ids.push_back(40000 + i);  // each ends in its own token
    snapshot->cache_namespace = kSpace;
    store.add(snapshot);
  }
  for (std::int32_t slot = 0; slot < 64; ++slot) {
    PrefixCache& cache = *SchedulerAccess::cache(s, slot);
    const Ids& root = roots[static_cast<std::size_t>(slot)];
    const Ids live(root.begin(), root.begin() + 1000 + slot * 20);
    fake.state(slot).sequence = live;
    cache.cache_namespace = kSpace;
    cache.extend(live, std::nullopt);
  }
  for (int i = 0; i < 16; ++i) {
    const Ids& root = roots[static_cast<std::size_t>(i * 5) % roots.size()];
    Ids prompt(root.begin(), root.begin() + 2000 + i * 100);
    const Ids more = tokens(rng, 50);
    prompt.insert(prompt.end(), more.begin(), more.end());
    s.submit(make_request("q" + std::to_string(i), prompt, 32, 0.0));
  }
  SchedulerAccess::fill(s);
  double t0 = cpu_seconds();
  SchedulerAccess::choose(s);
  const double first = (cpu_seconds() - t0) * 1e6;
  std::vector<double> passes;
  for (int i = 0; i < 200; ++i) {
    t0 = cpu_seconds();
    SchedulerAccess::choose(s);
    passes.push_back((cpu_seconds() - t0) * 1e6);
  }
  // getrusage ticks coarsely: the mean of many passes is the steadier figure.
  t0 = cpu_seconds();
  for (int i = 0; i < 2000; ++i) SchedulerAccess::choose(s);
  const double mean = (cpu_seconds() - t0) * 1e6 / 2000;
  std::printf("admission pass, %s mode, window 16, 64 slots, 4096 snapshots: first %.0f us, "
              "later %.1f us mean (median %.1f us)%s\n",
              mode, first, mean, percentile(passes, 0.5),
              std::string(mode) == "index" ? " (budget 150)" : "");
}

struct Turn {
  double at = 0.0;
  int session = 0;
};

struct SessionRun {
  std::uint64_t rows = 0;
  std::vector<double> ttft;
  double seconds = 0.0;
  std::size_t requests = 0;
};

// Sessions arriving at `rate` per second (0: all at once).
SessionRun sessions(bool cache, double rate) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 8;
  o.clock = &clock;
  o.log = false;
  o.max_rows = 512;
  o.capacity = 16384;
  o.pass_s = 0.002;
  o.row_s = 0.00002;
  FakeSlots fake(o);
  FakeCache backend(fake);
  ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
  SchedulerConfig c;
  c.capacity = 16384;
  c.max_output = 64;
  c.slice = 512;
  c.batch = 512;
  c.clock = clock.clock();
  c.wall_clock = clock.wall();
  if (cache) {
    c.cache_size = 2ULL << 30;
    c.turn_gap = 256;
  }
  std::map<std::string, double> arrived;
  std::map<std::string, double> first;
  std::vector<json> done;
  Scheduler s(
      fake, slots, c, fake_model(),
      [&](const json& e) {
        const std::string id = e.at("id");
        if (e.at("type") == "delta" && first.count(id) == 0) first[id] = clock.seconds();
        if (e.at("type") == "done" || e.at("type") == "error") done.push_back(e);
      },
      &backend, nullptr, nullptr);
  std::mt19937_64 rng(11);
  const int count = 48;
  std::vector<Ids> history(count);
  std::vector<int> turns(count);
  std::vector<int> turn(count, 0);
  std::vector<Turn> queue;
  double at = 0.0;
  std::exponential_distribution<double> gap(rate > 0 ? rate : 1.0);
  std::exponential_distribution<double> think(2.0);
  for (int i = 0; i < count; ++i) {
    history[static_cast<std::size_t>(i)] = tokens(rng, 2048 + rng() % 6144);
    turns[static_cast<std::size_t>(i)] = 4 + static_cast<int>(rng() % 5);
    if (rate > 0) at += gap(rng);
    queue.push_back({at, i});
  }
  std::map<std::string, std::pair<int, Ids>> prompts;
  SessionRun run;
  std::size_t handled = 0;
  while (true) {
    std::sort(queue.begin(), queue.end(), [](const Turn& a, const Turn& b) { return a.at > b.at; });
    while (!queue.empty() && queue.back().at <= clock.seconds()) {
      const Turn t = queue.back();
      queue.pop_back();
      const auto k = static_cast<std::size_t>(t.session);
      const std::uint64_t turn_at = history[k].size();
      const Ids more = tokens(rng, 40);
      Ids prompt = history[k];
      prompt.insert(prompt.end(), more.begin(), more.end());
      const std::string id = "s" + std::to_string(t.session) + "t" + std::to_string(turn[k]);
      arrived[id] = clock.seconds();
      prompts[id] = {t.session, prompt};
      s.submit(make_request(id, prompt, 32, clock.seconds(), turn_at));
      run.requests += 1;
    }
    const bool busy = s.tick();
    for (; handled < done.size(); ++handled) {
      const json& e = done[handled];
      const std::string id = e.at("id");
      auto& [session, prompt] = prompts.at(id);
      const auto k = static_cast<std::size_t>(session);
      history[k] = prompt;
      const Ids out = e.value("tokenIds", Ids{});
      history[k].insert(history[k].end(), out.begin(), out.end());
      turn[k] += 1;
      if (turn[k] < turns[k]) queue.push_back({clock.seconds() + think(rng), session});
    }
    if (!busy) {
      if (queue.empty()) break;
      double next = queue.front().at;
      for (const Turn& t : queue) next = std::min(next, t.at);
      if (next > clock.seconds()) clock.advance(next - clock.seconds());
    }
  }
  for (const auto& [id, t] : first) run.ttft.push_back((t - arrived.at(id)) * 1000.0);
  run.rows = fake.prompt_rows();
  run.seconds = clock.seconds();
  return run;
}

void chat_sessions() {
  const SessionRun saturated = sessions(false, 0.0);
  const double throughput = static_cast<double>(saturated.requests) / saturated.seconds;
  const double per_session = static_cast<double>(saturated.requests) / 48.0;
  const double rate = 0.8 * throughput / per_session;
  const SessionRun off = sessions(false, rate);
  const SessionRun on = sessions(true, rate);
  std::printf("chat sessions at 80%% load (%.2f requests/s, %zu requests): prompt rows %llu "
              "with the cache against %llu without (%.2fx, target 0.3); TTFT p50 %.1f ms "
              "against %.1f ms (%.2fx, target 0.5); p99 %.1f against %.1f ms\n",
              0.8 * throughput, on.requests, static_cast<unsigned long long>(on.rows),
              static_cast<unsigned long long>(off.rows),
              static_cast<double>(on.rows) / static_cast<double>(off.rows),
              percentile(on.ttft, 0.5), percentile(off.ttft, 0.5),
              percentile(on.ttft, 0.5) / percentile(off.ttft, 0.5), percentile(on.ttft, 0.99),
              percentile(off.ttft, 0.99));
}

std::uint64_t burst(bool waits) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 9;
  o.clock = &clock;
  o.log = false;
  o.max_rows = 512;
  o.capacity = 16384;
  o.pass_s = 0.002;
  o.row_s = 0.00002;
  FakeSlots fake(o);
  FakeCache backend(fake);
  backend.copies_state = true;
  ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
  SchedulerConfig c;
  c.capacity = 16384;
  c.max_output = 64;
  c.slice = 256;
  c.batch = 512;
  c.cache_size = 2ULL << 30;
  c.provider_waits = waits;
  c.clock = clock.clock();
  c.wall_clock = clock.wall();
  Scheduler s(fake, slots, c, fake_model(), [](const json&) {}, &backend, nullptr, nullptr);
  std::mt19937_64 rng(13);
  const Ids prefix = tokens(rng, 4096);
  for (int i = 0; i < 8; ++i) {
    Ids prompt = prefix;
    const Ids own = tokens(rng, 40);
    prompt.insert(prompt.end(), own.begin(), own.end());
    s.submit(make_request("b" + std::to_string(i), prompt, 16, 0.0));
  }
  while (s.tick()) {
  }
  return fake.prompt_rows();
}

}  // namespace

// Whether the figures reached standard output; a failed write makes the run fail.
int finished() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "scheduler_cache_bench: cannot write the figures to standard output\n");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (argc > 2 || !(only.empty() || only == "index" || only == "scan" || only == "sessions" ||
                    only == "burst")) {
    std::fprintf(stderr, "usage: scheduler_cache_bench [index | scan | sessions | burst]\n");
    return 2;
  }
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  try {
    if (wanted("index")) admission_pass("index");
    if (wanted("scan")) admission_pass("scan");
    if (wanted("sessions")) chat_sessions();
    if (!wanted("burst")) return finished();
    const std::uint64_t with = burst(true);
    const std::uint64_t without = burst(false);
    std::printf("burst of 8 on a shared 4k prefix: prompt rows %llu with provider waits against "
                "%llu without (%.2fx, target 0.4)\n",
                static_cast<unsigned long long>(with), static_cast<unsigned long long>(without),
                static_cast<double>(with) / static_cast<double>(without));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scheduler_cache_bench: %s\n", e.what());
    return 1;
  }
  return finished();
}
