// Parse and rate a 16 MiB catalog: time of each step and the peak memory they add, against
// the document's size. Prints one line per step.

#include "manager/catalog.hpp"

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

namespace catalog = vorn::ai::catalog;

// A catalog of about `bytes` bytes: models with a cuda and a metal backend, six formats each.
std::string make_catalog(size_t bytes) {
  std::string doc = R"({"engines": {"cu": {"backend": "cuda", "file": "e/cu.tgz", "sha256": "ab",
    "cpu_flags": ["avx2"], "glibc": "2.31"}, "mt": {"backend": "metal", "file": "e/mt.tgz",
    "sha256": "cd", "match": {"os": "darwin"}}}, "gated": ["org/"], "models": [)";
  for (size_t i = 0; doc.size() < bytes; ++i) {
    const auto id = "org/model-" + std::to_string(i);
    doc += (i ? "," : "") + std::string(R"({"id": ")") + id + R"(", "name": "Model )" +
           std::to_string(i) + R"(", "about": "A model for the benchmark", "backends": {)";
    for (const char* backend : {"cuda", "metal"}) {
      doc += std::string(backend[0] == 'c' ? "" : ",") + "\"" + backend + R"(": {"engines": ["cu", "mt"],
        "parts": {"w16": {"bytes": 16106127360, "download_sha256": "00ff"},
                  "w8": {"bytes": 8053063680, "download_sha256": "11ee"}}, "formats": {)";
      const char* formats[] = {"exact", "standard", "compact", "small", "throughput", "custom"};
      for (int f = 0; f < 6; ++f) {
        doc += std::string(f ? "," : "") + "\"" + formats[f] + R"(": {"parts": ["w16", "w8"],
          "gpu_gb": )" + std::to_string(8 * (f + 1)) + R"(, "gpus": 1, "ram_gb": 32,
          "memory_gb": 48, "settings": [{"id": "ctx", "kind": "number", "min": 1, "max": 1000}]})";
      }
      doc += "}}";
    }
    doc += "}}";
  }
  return doc + "]}";
}

// CPU time of this thread: on a loaded machine the wall time also counts the waits for a core.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long peak_kib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  const auto doc = make_catalog(16u << 20);
  const long before = peak_kib();
  const double c0 = cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  auto parsed = catalog::parse(doc);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = cpu_ms();
  if (!parsed) {
    std::fprintf(stderr, "%s\n", parsed.failure().message.c_str());
    return 1;
  }
  catalog::MachineFacts machine;
  machine.os = "linux";
  machine.arch = "x86_64";
  machine.glibc = "2.36";
  machine.cpu_flags = {"avx2"};
  machine.memory = 128ull << 30;
  machine.gpus = {{80ull << 30, 90}, {80ull << 30, 90}};
  const auto* engine = catalog::default_engine(*parsed, machine);
  auto rated = catalog::rate_formats(*parsed, machine, engine, {}, {true, 1ull << 40, 1ull << 40});
  const auto t2 = std::chrono::steady_clock::now();
  const double c2 = cpu_ms();
  const long after = peak_kib();
  const double mib = static_cast<double>(doc.size()) / (1 << 20);
  const double added_mib = static_cast<double>(after - before) / 1024;
  std::printf("catalog: %.1f MiB, %zu models\n", mib, parsed->models.size());
  std::printf("parse: %.1f ms (cpu %.1f ms)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0);
  std::printf("rate: %.1f ms (cpu %.1f ms, %zu ratings)\n",
              std::chrono::duration<double, std::milli>(t2 - t1).count(), c2 - c1, rated.size());
  std::printf("peak memory added: %.1f MiB (%.2fx the document)\n", added_mib, added_mib / mib);
}
