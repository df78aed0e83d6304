// Prints the model manifest of HOME MODEL FORMAT: the sorted lines, then "manifest " and the
// hash; or "failure " and the message (exit 1).
#include "manager/cluster/manifest.hpp"
#include "manager/home.hpp"
#include "manager/json_util.hpp"

#include <algorithm>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: manifest_probe HOME MODEL FORMAT\n";
    return 2;
  }
  namespace cluster = vorn::ai::cluster;
  const std::filesystem::path home = argv[1];
  const auto manifest = cluster::model_manifest(home, argv[2], argv[3]);
  if (!manifest) {
    std::cout << "failure " << manifest.failure().message << "\n";
    return 1;
  }
  // The lines again, for a readable difference when the hash does not match.
  const auto state = vorn::ai::home::load_state(home);
  const auto& record = state["models"][argv[2]];
  auto dir = vorn::ai::home::model_dir(home, state, argv[2]);
  std::vector<std::string> parts;
  for (const auto& part : record["formats"][argv[3]]["parts"]) {
    if (part.is_string()) parts.push_back(part.get<std::string>());
  }
  auto lines = cluster::manifest_lines(*dir / record["backend"].get<std::string>(), parts);
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout << "manifest " << *manifest << "\n";
  return std::cout.flush() ? 0 : 1;
}
