// Runs one download from the command line for the download tests and prints its outcome as
// one JSON line:
//   download_probe URL TARGET SHA256 SIZE CONNECTIONS CHUNK_SIZE|default
//   download_probe chunks BASE_URL PART_FOLDER LIST_FILE CONNECTIONS
// Waits are shortened fifty-fold (a back-off of 1 s sleeps 20 ms) so that retries stay quick;
// the total of the waits asked for is reported in milliseconds. VORN_PROBE_CLOCK_SPEED=N makes
// the downloads' clock run N times faster than the real one (the stall watch then judges a
// 30 s window in 30/N s). VORN_TEST_ORIGINS replaces the built-in hosts (mirror tests).

#include "manager/download.hpp"
#include "manager/download_chunks.hpp"
#include "manager/download_list.hpp"
#include "manager/tests/test_origins.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  namespace download = vorn::ai::download;
  const bool chunks = argc == 6 && std::string(argv[1]) == "chunks";
  if (argc != 7 && !chunks) {
    std::cerr << "usage: download_probe URL TARGET SHA256 SIZE CONNECTIONS CHUNK_SIZE\n";
    return 2;
  }
  vorn::ai::testing::use_test_origins();
  std::atomic<uint64_t> asked_ms{0};
  auto seams = download::real_seams();
  if (const char* speed = std::getenv("VORN_PROBE_CLOCK_SPEED")) {
    const auto factor = std::stoll(speed);
    const auto start = download::Clock::now();
    seams.now = [start, factor] { return start + (download::Clock::now() - start) * factor; };
  }
  seams.sleep = [&asked_ms](std::chrono::milliseconds d) {
    asked_ms.fetch_add(static_cast<uint64_t>(d.count()));
    std::this_thread::sleep_for(d / 50);
  };
  download::DownloadProgress progress;
  uint64_t reports = 0;
  auto report = [&reports] { ++reports; };
  std::string chunk = chunks ? "" : argv[6];
  auto fetch_part = [&]() -> vorn::ai::Status {
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto entries = download::parse_list(text.str());
    if (!entries) return entries.failure();
    return download::fetch_chunks(argv[2], argv[3], *entries, progress, std::stoull(argv[5]),
                                  report, seams);
  };
  // "default": download_file with its own chunk size; a number: fetch_file with that size.
  auto outcome =
      chunks ? fetch_part()
      : chunk == "default"
          ? download::download_file(argv[1], argv[2], argv[3], std::stoull(argv[4]), progress,
                                    std::stoull(argv[5]), report, seams)
          : download::fetch_file(argv[1], argv[2], argv[3], std::stoull(argv[4]), progress,
                                 std::stoull(argv[5]), report, std::stoull(chunk), seams);
  nlohmann::json out;
  out["ok"] = outcome.ok();
  if (!outcome) {
    out["code"] = outcome.failure().code;
    out["message"] = outcome.failure().message;
  }
  out["done"] = progress.done.load();
  out["total"] = progress.total.load();
  out["waits_ms"] = asked_ms.load();
  std::cout << out.dump() << "\n";
  return 0;
}
