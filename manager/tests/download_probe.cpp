// Runs one download from the command line for the download tests and prints its outcome as
// one JSON line:
//   download_probe URL TARGET SHA256 SIZE CONNECTIONS CHUNK_SIZE|default
// Waits are shortened fifty-fold (a back-off of 1 s sleeps 20 ms) so that retries stay quick;
// the total of the waits asked for is reported in milliseconds.

#include "manager/download.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  namespace download = vorn::ai::download;
  if (argc != 7) {
    std::cerr << "usage: download_probe URL TARGET SHA256 SIZE CONNECTIONS CHUNK_SIZE\n";
    return 2;
  }
  std::atomic<uint64_t> asked_ms{0};
  auto seams = download::real_seams();
  seams.sleep = [&asked_ms](std::chrono::milliseconds d) {
    asked_ms.fetch_add(static_cast<uint64_t>(d.count()));
    std::this_thread::sleep_for(d / 50);
  };
  download::DownloadProgress progress;
  uint64_t reports = 0;
  auto report = [&reports] { ++reports; };
  std::string chunk = argv[6];
  // "default": download_file with its own chunk size; a number: fetch_file with that size.
  auto outcome =
      chunk == "default"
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
