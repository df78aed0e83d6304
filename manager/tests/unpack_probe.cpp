// Unpacks one engine archive for the unpack tests and prints the outcome as one JSON line:
//   unpack_probe ARCHIVE FOLDER

#include "manager/unpack.hpp"

#include <nlohmann/json.hpp>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: unpack_probe ARCHIVE FOLDER\n";
    return 2;
  }
  auto outcome = vorn::ai::install::unpack_archive(argv[1], argv[2]);
  nlohmann::json out;
  out["ok"] = outcome.ok();
  if (!outcome) out["message"] = outcome.failure().message;
  std::cout << out.dump() << "\n";
  return 0;
}
