// Machine probes and package unpacking:
//   detect        a whole detection of the Ubuntu fixture machine (its probes are shell fakes)
//   spawn         run_with_timeout of /bin/true against a bare posix_spawn and waitpid
//   timeout       how far past a 200 ms limit run_with_timeout returns (counter "late_ms")
//   unpack_xz     the data member of a 256 MiB (uncompressed) package through our reader,
//                 against `xz -dc` of the same member in the same run (counter "ratio")
// VORN_BENCH_UNPACK_MIB changes the unpack size.

#include "manager/compat.hpp"
#include "manager/hardware.hpp"
#include "manager/system_tools.hpp"

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vorn::ai;

void detect(benchmark::State& state) {
  const fs::path machines = fs::path(VORN_MANAGER_FIXTURES) / "machines" / "ubuntu-h100";
  hardware::System s;
  s.root = machines;
  s.path = (machines / "bin").string();
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.uname = []() -> std::optional<hardware::KernelNames> {
    return hardware::KernelNames{"x86_64", "6.8.0"};
  };
  for (auto _ : state) benchmark::DoNotOptimize(hardware::detect("/", s));
}
BENCHMARK(detect)->Unit(benchmark::kMillisecond);

void spawn_with_timeout(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(system_tools::run_with_timeout("/bin/true", {}, 10));
}
BENCHMARK(spawn_with_timeout)->Unit(benchmark::kMicrosecond);

void spawn_bare(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(spawn_bare)->Unit(benchmark::kMicrosecond);

// Time this thread spent ready but waiting for a core (the scheduler's own count): on a
// loaded machine it tells how much of a late return was spent queued rather than working.
double queued_ms() {
  std::ifstream in("/proc/thread-self/schedstat");
  uint64_t ran = 0;
  uint64_t waited = 0;
  if (!(in >> ran >> waited)) return 0;
  return static_cast<double>(waited) / 1e6;
}

void timeout_return(benchmark::State& state) {
  std::vector<double> late;
  double queued_max = 0;
  for (auto _ : state) {
    const double queued_before = queued_ms();
    const auto start = std::chrono::steady_clock::now();
    auto r = system_tools::run_captured("/bin/sleep", {"1000"}, std::chrono::milliseconds(200));
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    late.push_back(took - 200);
    queued_max = std::max(queued_max, queued_ms() - queued_before);
    benchmark::DoNotOptimize(r);
  }
  std::sort(late.begin(), late.end());
  state.counters["late_ms_p50"] = late[late.size() / 2];
  state.counters["late_ms_max"] = late.back();
  state.counters["queued_ms_max"] = queued_max;
}
BENCHMARK(timeout_return)->Unit(benchmark::kMillisecond)->Iterations(20);

struct Package {
  fs::path dir;
  fs::path xz;
  fs::path deb;
  compat::ArMember member;
};

const Package& package() {
  static Package p = [] {
    Package out;
    out.dir = fs::temp_directory_path() / ("hardware-bench-" + std::to_string(::getpid()));
    fs::create_directories(out.dir);
    const char* mib_env = std::getenv("VORN_BENCH_UNPACK_MIB");
    const uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 256;
    // Library-like bytes: runs of a few hundred kinds of words, compressible about 4:1.
    {
      std::ofstream raw(out.dir / "data.tar", std::ios::binary);
      std::mt19937_64 rng(7);
      std::string chunk(1 << 20, '\0');
      for (uint64_t i = 0; i < mib; ++i) {
        for (size_t j = 0; j < chunk.size(); j += 8) {
          const uint64_t v = rng() % 509;
          std::memcpy(&chunk[j], &v, 8);
        }
        raw.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    std::system(("xz -0 -T4 -k -f " + (out.dir / "data.tar").string()).c_str());
    out.xz = out.dir / "data.tar.xz";
    const auto size = fs::file_size(out.xz);
    std::string header = "data.tar.xz";
    header.resize(16, ' ');
    std::string fields = "0           0     0     100644  " + std::to_string(size);
    fields.resize(42, ' ');
    {
      std::ofstream deb(out.dir / "p.deb", std::ios::binary);
      deb << "!<arch>\n" << header << fields << "`\n";
      std::ifstream in(out.xz, std::ios::binary);
      deb << in.rdbuf();
    }
    out.deb = out.dir / "p.deb";
    out.member = compat::read_ar(out.deb)->front();
    return out;
  }();
  return p;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void unpack_xz(benchmark::State& state) {
  const auto& p = package();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { (void)compat::extract_data(p.deb, p.member, p.dir / "ours.tar"); });
    theirs += seconds_of([&] {
      std::system(("xz -dc " + p.xz.string() + " > " + (p.dir / "theirs.tar").string()).c_str());
    });
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["xz_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ratio"] = theirs / ours;  // 1.0 = as fast as xz -dc
}
BENCHMARK(unpack_xz)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(fs::temp_directory_path() / ("hardware-bench-" + std::to_string(::getpid())), ec);
  return 0;
}
