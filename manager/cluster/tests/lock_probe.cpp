// Adds one to the number in HOME/counter, COUNT times, each time under the cluster lock and
// with threads of its own: a lost update shows as a total below the sum of all additions.
#include "manager/cluster/lock.hpp"

#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

bool add_one(const std::filesystem::path& home) {
  const auto lock = vorn::ai::cluster::cluster_lock(home);
  if (!lock) {
    std::cerr << lock.failure().message << "\n";
    return false;
  }
  long value = 0;
  {
    std::ifstream in(home / "counter");
    in >> value;
  }
  std::this_thread::yield();
  std::ofstream out(home / "counter", std::ios::trunc);
  out << value + 1;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path home = argv[1];
  const int count = std::stoi(argv[2]);
  bool ok = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < count; i += 2) {
        if (!add_one(home)) ok = false;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return ok ? 0 : 1;
}
