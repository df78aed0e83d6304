// Placement on a two-node host described by fixture files, with injected GPU lists and
// bindings; the real binding runs in a child process.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "engine/worker/placement.hpp"

namespace vorn::engine::startup {
namespace {

const std::string kHost = std::string(FIXTURES) + "/two-nodes";

std::vector<Gpu> three_gpus() {
  return {{"0", "GPU-aaa", "00000000:3B:00.0"},
          {"1", "GPU-bbb", "00000000:AF:00.0"},
          {"2", "GPU-ccc", "0000:d8:00.0"}};
}

// Records the CPUs asked for and grants them.
struct Recorder {
  std::vector<int> asked;
  Binding binding() {
    return [this](const std::vector<int>& cpus) {
      asked = cpus;
      return cpus;
    };
  }
};

TEST(NumaLists, ParseTable) {
  EXPECT_EQ(numa::parse_list("0-3,8"), (std::vector<int>{0, 1, 2, 3, 8}));
  EXPECT_EQ(numa::parse_list("3,1,1"), (std::vector<int>{1, 3}));
  EXPECT_EQ(numa::parse_list(""), std::vector<int>{});
  EXPECT_EQ(numa::parse_list("1048576"), std::vector<int>{1048576});
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"1,", "NUMA: trailing comma"},         {"3-1", "NUMA: inverted range"},
      {"a", "NUMA: invalid list"},            {" 1", "NUMA: invalid list"},
      {"1,,2", "NUMA: invalid list"},         {"-2", "NUMA: invalid list"},
      {"1048577", "NUMA: list exceeds OS mask bound"}};
  for (const auto& [text, message] : refused) {
    try {
      numa::parse_list(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), message) << text;
    }
  }
}

TEST(ConfigureNuma, DetectsTwoUsableNodesAndPlacesEachGpu) {
  Settings settings;
  Recorder recorder;
  const Json report = configure_numa(settings, three_gpus, recorder.binding(),
                                     topology_files(kHost), true);
  EXPECT_EQ(report.at("policy"), "auto");
  EXPECT_EQ(report.at("implicit"), true);
  EXPECT_EQ(report.at("hostNodes"), Json({0, 1}));  // node 2 holds no allowed memory
  const Json& devices = report.at("devices");
  ASSERT_EQ(devices.size(), 3U);
  EXPECT_EQ(devices[0].at("bdf"), "0000:3b:00.0");
  EXPECT_EQ(devices[0].at("node"), 1);
  EXPECT_EQ(devices[0].at("cpus"), Json({4, 5}));  // node 1's CPUs that are allowed
  EXPECT_TRUE(devices[1].at("node").is_null());
  EXPECT_EQ(devices[1].at("reason"), "GPU NUMA node unknown or outside allowed memory nodes");
  EXPECT_EQ(devices[2].at("cpus"), Json({0, 1, 2, 3}));
  EXPECT_EQ(report.at("fallback"), Json({"GPU NUMA node unknown or outside allowed memory nodes"}));
  EXPECT_EQ(recorder.asked, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(report.at("processCpus"), Json({0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(report.at("nodes"), Json({0, 1}));
  EXPECT_EQ(settings.at("VORN_NUMA"), "auto");
  EXPECT_EQ(settings.at("VORN_NUMA_NODES"), "0,1");
}

TEST(ConfigureNuma, PolicyWordsAndVisibleDevices) {
  struct Case {
    Settings settings;
    const char* outcome;  // the fallback joined, or the error of strict
  };
  const std::vector<Case> cases = {
      {{{"VORN_NUMA", "auto"}, {"CUDA_VISIBLE_DEVICES", "0,0"}}, "duplicate or unknown GPU: '0'"},
      {{{"VORN_NUMA", "auto"}, {"CUDA_VISIBLE_DEVICES", "0,"}}, "duplicate or unknown GPU: ''"},
      {{{"VORN_NUMA", "auto"}, {"CUDA_VISIBLE_DEVICES", " GPU-ccc "}}, ""},
      {{{"VORN_NUMA", "strict"}, {"CUDA_VISIBLE_DEVICES", "0,0"}},
       "NUMA: duplicate or unknown GPU: '0'"},
      {{{"VORN_NUMA", "strict"}, {"CUDA_VISIBLE_DEVICES", "1"}},
       "NUMA: GPU NUMA node unknown or outside allowed memory nodes"},
      {{{"VORN_NUMA", "strict"}, {"CUDA_VISIBLE_DEVICES", "2"}}, ""},
  };
  for (Case c : cases) {
    Recorder recorder;
    std::string outcome;
    try {
      const Json report = configure_numa(c.settings, three_gpus, recorder.binding(),
                                         topology_files(kHost), true);
      for (const auto& reason : report.at("fallback")) {
        outcome += (outcome.empty() ? "" : "; ") + reason.get<std::string>();
      }
      EXPECT_EQ(report.at("implicit"), false);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.settings.at("CUDA_VISIBLE_DEVICES");
  }
}

TEST(ConfigureNuma, RefusesUnknownPolicyWordsAndFailsStrictWithoutGpus) {
  for (const char* word : {"Auto", "", "on"}) {
    Settings settings{{"VORN_NUMA", word}};
    try {
      configure_numa(settings, [] { return std::vector<Gpu>{}; }, {}, topology_files(kHost), true);
      ADD_FAILURE() << "accepted " << word;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "VORN_NUMA: off, auto or strict");
    }
  }
  Settings strict{{"VORN_NUMA", "strict"}};
  EXPECT_THROW(
      {
        try {
          configure_numa(strict, native_gpus, {}, topology_files(kHost), true);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "NUMA: no visible GPUs");
          throw;
        }
      },
      std::runtime_error);
  Settings loose{{"VORN_NUMA", "auto"}};
  const Json report = configure_numa(loose, native_gpus, {}, topology_files(kHost), true);
  EXPECT_EQ(report.at("fallback"), Json({"no visible GPUs"}));
  EXPECT_EQ(loose.at("VORN_NUMA_NODES"), "");
}

TEST(ConfigureNuma, ADetectionFailureOrOneNodeMeansOff) {
  Settings settings;
  const Json missing = configure_numa(settings, native_gpus, {},
                                      topology_files(std::string(FIXTURES) + "/none"), true);
  EXPECT_EQ(missing, (Json{{"policy", "off"}}));
  EXPECT_EQ(settings.at("VORN_NUMA"), "off");
}

TEST(Process, BindsTheProcessToItsGpusCpusInAChild) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  if (!CPU_ISSET(0, &mine)) GTEST_SKIP() << "CPU 0 is not ours to bind to";
  // GPU 2 sits on node 0, whose allowed CPUs are 0-3; a host with fewer CPUs cannot bind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VORN_NUMA", "auto", 1);
    Process process({{"VORN_NUMA", "auto"}, {"CUDA_VISIBLE_DEVICES", "2"}}, three_gpus,
                    topology_files(kHost));
    // The binding holds only node 0's CPUs and keeps every one of them this process had.
    // (A mask narrowed by `taskset` alone does not bound the new one: the kernel grants any
    // online CPU of the cpuset, so CPUs 2-3 may come back.)
    const auto now = numa::current_cpus();
    bool within = !now.empty();
    for (const int cpu : now) within = within && cpu >= 0 && cpu < 4;
    for (int cpu = 0; cpu < 4; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) within = within && std::count(now.begin(), now.end(), cpu) == 1;
    }
    const char* nodes = std::getenv("VORN_NUMA_NODES");
    std::_Exit(within && nodes != nullptr && std::string(nodes) == "0" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorn::engine::startup
