// pelko_bench BUNDLE SAMPLES [--threads N] [--isa NAME] [--repeat N] [--busy N] [--pelko-only]
// Recognises raw little-endian f32 samples (16 kHz) with the pelko recogniser and prints,
// as JSON: the real-time factor and the time of each stage (front end, encoder, decoder) of
// the median run, the steps, the round trip of one barrier among 8 members, the resident
// memory after loading the model and what a second engine on the same model adds. In the
// same run it times the native recogniser on the same bundle and samples, with the same
// thread count, and gives the ratio of the two real-time factors (--pelko-only skips it).
// --busy N repeats the pelko runs beside N busy processes (one spinning thread each) and
// gives that median and its ratio to the quiet one.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files/read.hpp"
#include "transcriber/pelko/tools/geometry_file.hpp"
#include "transcriber/asr/tools/folder.hpp"
#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/parakeet/session.hpp"
#include "transcriber/pelko/team/pool.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident memory now, in MB, from /proc/self/statm.
double resident_mb() {
  std::ifstream f("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * 4096.0 / (1 << 20);
}

double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

double barrier_round_trip(std::size_t members, int rounds) {
  team::Pool pool(members);
  team::Team crew(pool);
  double took = 0.0;
  crew.run([&](const team::Ctx& ctx) {
    ctx.barrier();
    const auto t = Clock::now();
    for (int i = 0; i < rounds; ++i) ctx.barrier();
    if (ctx.rank == 0) took = seconds_since(t);
  });
  return took / rounds;
}

// One recognition's stages, in seconds.
struct Run {
  double front = 0.0;
  double encoder = 0.0;
  double decoder = 0.0;
  std::size_t steps = 0;
  double total() const { return front + encoder + decoder; }
};

// The run of median total time among `runs` (the upper one of an even count).
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.total() < b.total(); });
  return runs[runs.size() / 2];
}

// Processes that each spin one thread until they are ended.
class Busy {
 public:
  explicit Busy(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile double x = 1;
        for (;;) x = x * 1.0000001 + 1e-9;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Busy() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  std::vector<pid_t> pids_;
};

int fail(const std::string& text) {
  std::cerr << "pelko_bench: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: pelko_bench BUNDLE SAMPLES [--threads N] [--isa NAME] [--repeat N] "
                 "[--busy N] [--pelko-only]\n";
    return 2;
  }
  std::size_t threads = 1;
  int repeat = 5;
  int busy = 0;
  bool native = true;
  for (int i = 3; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--pelko-only" || a == "--native") {
      native = a == "--native";
      --i;
      continue;
    }
    if (i + 1 >= argc) return fail("no value for " + a);
    if (a == "--threads") {
      threads = std::stoul(argv[i + 1]);
    } else if (a == "--isa") {
      if (!kernels::arch::select(argv[i + 1])) return fail(std::string("no backend ") + argv[i + 1]);
    } else if (a == "--repeat") {
      repeat = std::max(1, std::stoi(argv[i + 1]));
    } else if (a == "--busy") {
      busy = std::max(0, std::stoi(argv[i + 1]));
    } else {
      return fail("unknown option " + a);
    }
  }
  if (threads == 0) return fail("--threads takes at least 1");
  const double base = resident_mb();
  const auto load_start = Clock::now();
  auto store = bundle::load::read_folder(argv[1]);
  if (!store) return fail(store.error().text());
  auto model = parakeet::model::Model::load(*store, parakeet::model::geometry_of(argv[1]));
  if (!model) return fail(model.error().text());
  store = bundle::Error::format("released");  // the store's copy of the bytes goes
  const double load_seconds = seconds_since(load_start);
  const double with_model = resident_mb();
  const std::string raw = files::read_regular(argv[2], 64ull << 20);
  std::vector<float> samples(raw.size() / 4);
  std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  const double audio = static_cast<double>(samples.size()) / 16000.0;

  team::Pool pool(threads);
  parakeet::session::Engine engine(*model, pool);
  std::vector<float> features;
  auto measure = [&]() -> Run {
    std::vector<Run> runs;
    for (int r = 0; r < repeat; ++r) {
      Run run;
      const auto t0 = Clock::now();
      auto frames = (*model)->frontend.compute(samples, features);
      if (!frames) throw std::runtime_error(frames.error().text());
      run.front = seconds_since(t0);
      const auto t1 = Clock::now();
      auto z = engine.encode(features);
      if (!z) throw std::runtime_error(z.error().text());
      run.encoder = seconds_since(t1);
      const auto t2 = Clock::now();
      run.steps = engine.decode(*z).size();
      run.decoder = seconds_since(t2);
      runs.push_back(run);
    }
    return median(std::move(runs));
  };
  const Run quiet = measure();
  const double one_engine = resident_mb();
  parakeet::session::Engine second(*model, pool);
  if (auto r = second.recognize(samples); !r) return fail(r.error().text());
  const double two_engines = resident_mb();

  nlohmann::json out;
  out["isa"] = kernels::arch::active().name;
  out["threads"] = threads;
  out["audio_seconds"] = audio;
  out["load_seconds"] = load_seconds;
  out["runs"] = repeat;
  out["real_time_factor"] = quiet.total() / audio;
  out["front_end_seconds"] = quiet.front;
  out["encoder_seconds"] = quiet.encoder;
  out["decoder_seconds"] = quiet.decoder;
  out["steps"] = quiet.steps;
  out["barrier_round_trip_us_8"] = barrier_round_trip(8, 20000) * 1e6;
  out["model_mb"] = with_model - base;
  out["engine_mb"] = one_engine - with_model;
  out["second_engine_mb"] = two_engines - one_engine;
  out["peak_mb"] = peak_mb();
  if (native) {
    const auto folder = asr::tools::read_folder(argv[1]);
    auto handle = folder.open("", static_cast<int>(threads));
    auto& m = *handle->model;
    std::vector<double> took;
    std::size_t native_steps = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto t = Clock::now();
      native_steps = m.recognize(samples.data(), static_cast<std::int64_t>(samples.size())).size();
      took.push_back(seconds_since(t));
    }
    std::sort(took.begin(), took.end());
    const double native_median = took[took.size() / 2];
    out["native_backend"] = handle->backend_name;
    out["native_real_time_factor"] = native_median / audio;
    out["native_steps"] = native_steps;
    out["pelko_to_native"] = quiet.total() / native_median;
  }
  if (busy > 0) {
    Busy beside(busy);
    const Run loaded = measure();
    out["busy_processes"] = busy;
    out["busy_real_time_factor"] = loaded.total() / audio;
    out["busy_to_quiet"] = loaded.total() / quiet.total();
  }
  std::cout << out.dump() << "\n";
  return std::cout.flush() ? 0 : 1;
} catch (const std::exception& e) {
  return fail(e.what());
}
