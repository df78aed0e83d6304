// One status round to every node of HOME's cluster.json, repeated: the median and the 99th
// percentile of the round in milliseconds. Run it on a main server with its nodes up
// (status_round.py makes such a cluster in network namespaces).
#include "manager/cluster/file.hpp"
#include "manager/cluster/members.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cluster_status_round HOME ROUNDS\n");
    return 2;
  }
  namespace cluster = vorn::ai::cluster;
  const std::filesystem::path home = argv[1];
  const int rounds = std::max(1, std::atoi(argv[2]));
  const auto file = cluster::load(home);
  std::vector<double> ms;
  size_t failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto results = cluster::ask_members(home, file.nodes);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    for (const auto& r : results) failures += r ? 0 : 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("members %zu rounds %d failures %zu median %.2f ms p99 %.2f ms\n", file.nodes.size(), rounds, failures,
              ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  return failures == 0 ? 0 : 1;
}
