#include "engine/worker/platform/meminfo.hpp"

#include <fstream>
#include <sstream>

namespace vorn::engine::platform {

std::optional<Meminfo> meminfo(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t amount = 0;
    std::string unit;
    if (!(fields >> name >> amount)) continue;
    fields >> unit;
    if (unit != "kB") continue;
    if (name == "MemTotal:") total = amount * 1024;
    if (name == "MemAvailable:") available = amount * 1024;
  }
  if (!total || !available) return std::nullopt;
  return Meminfo{*total, *available};
}

bool huge_pages_on_advice(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
      const std::string mode = word.substr(1, word.size() - 2);
      return mode == "always" || mode == "madvise";
    }
  }
  return false;
}

}  // namespace vorn::engine::platform
