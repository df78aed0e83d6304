// Unpacks one engine archive for the unpack tests and prints the outcome as one JSON line:
//   unpack_probe ARCHIVE FOLDER [--cwd]
// With --cwd the unpack runs on a thread of its own, and each line read from standard input
// is answered with the process's working folder as the main thread sees it then
// ({"cwd": ...}), until the input ends.

#include "manager/unpack.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const bool watch = argc == 4 && std::string(argv[3]) == "--cwd";
  if (argc != 3 && !watch) {
    std::cerr << "usage: unpack_probe ARCHIVE FOLDER [--cwd]\n";
    return 2;
  }
  vorn::ai::Status outcome = vorn::ai::done();
  std::thread unpacking([&] { outcome = vorn::ai::install::unpack_archive(argv[1], argv[2]); });
  if (watch) {
    for (std::string line; std::getline(std::cin, line);) {
      char here[4096];
      nlohmann::json seen;
      seen["cwd"] = ::getcwd(here, sizeof here) != nullptr ? here : "";
      std::cout << seen.dump() << std::endl;
    }
  }
  unpacking.join();
  nlohmann::json out;
  out["ok"] = outcome.ok();
  if (!outcome) out["message"] = outcome.failure().message;
  std::cout << out.dump() << "\n";
  return 0;
}
