// pelko_bench BUNDLE SAMPLES [--threads N] [--isa NAME] [--repeat N] [--native]
// Recognises raw little-endian f32 samples (16 kHz) with the pelko recogniser and prints,
// as JSON: the real-time factor, the time of each stage (front end, encoder, decoder) of the
// best run, the steps, the round trip of one barrier among 8 members, the resident memory
// after loading the model and what a second engine on the same model adds. --native also
// times the native recogniser on the same bundle and samples, with the same thread count,
// and gives the ratio of the two real-time factors.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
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

int fail(const std::string& text) {
  std::cerr << "pelko_bench: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: pelko_bench BUNDLE SAMPLES [--threads N] [--isa NAME] [--repeat N]\n";
    return 2;
  }
  std::size_t threads = 1;
  int repeat = 3;
  bool native = false;
  for (int i = 3; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--native") {
      native = true;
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
  double best = 1e30;
  double front = 0.0;
  double encoder = 0.0;
  double decoder = 0.0;
  std::size_t steps = 0;
  std::vector<float> features;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = Clock::now();
    auto frames = (*model)->frontend.compute(samples, features);
    if (!frames) return fail(frames.error().text());
    const double t_front = seconds_since(t0);
    const auto t1 = Clock::now();
    auto z = engine.encode(features);
    if (!z) return fail(z.error().text());
    const double t_enc = seconds_since(t1);
    const auto t2 = Clock::now();
    const auto s = engine.decode(*z);
    const double t_dec = seconds_since(t2);
    const double total = t_front + t_enc + t_dec;
    if (total < best) {
      best = total;
      front = t_front;
      encoder = t_enc;
      decoder = t_dec;
      steps = s.size();
    }
  }
  const double one_engine = resident_mb();
  parakeet::session::Engine second(*model, pool);
  if (auto r = second.recognize(samples); !r) return fail(r.error().text());
  const double two_engines = resident_mb();

  nlohmann::json out;
  out["isa"] = kernels::arch::active().name;
  out["threads"] = threads;
  out["audio_seconds"] = audio;
  out["load_seconds"] = load_seconds;
  out["real_time_factor"] = best / audio;
  out["front_end_seconds"] = front;
  out["encoder_seconds"] = encoder;
  out["decoder_seconds"] = decoder;
  out["steps"] = steps;
  out["barrier_round_trip_us_8"] = barrier_round_trip(8, 20000) * 1e6;
  out["model_mb"] = with_model - base;
  out["engine_mb"] = one_engine - with_model;
  out["second_engine_mb"] = two_engines - one_engine;
  out["peak_mb"] = peak_mb();
  if (native) {
    const auto folder = asr::tools::read_folder(argv[1]);
    auto handle = folder.open("", static_cast<int>(threads));
    auto& m = *handle->model;
    double native_best = 1e30;
    std::size_t native_steps = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto t = Clock::now();
      const auto s = m.recognize(samples.data(), static_cast<std::int64_t>(samples.size()));
      const double took = seconds_since(t);
      if (took < native_best) {
        native_best = took;
        native_steps = s.size();
      }
    }
    out["native_backend"] = handle->backend_name;
    out["native_real_time_factor"] = native_best / audio;
    out["native_steps"] = native_steps;
    out["pelko_to_native"] = best / native_best;
  }
  std::cout << out.dump() << "\n";
  return std::cout.flush() ? 0 : 1;
} catch (const std::exception& e) {
  return fail(e.what());
}
