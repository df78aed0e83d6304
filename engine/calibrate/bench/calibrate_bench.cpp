// The calibration searches at their sizes of concern: the memory plan near the work cap
// (22 groups of two options, 2^22 combinations, four chunk sizes, three degrees) when every
// combination fits and when none does, and variant selection over 50,000 tensors in eight
// groups for both kinds. Then the command as a user runs it, parsing included: `select` and
// `assemble` of generated container models of 10,000 and 100,000 tensors, and the container
// reader opening the 100,000-tensor result; the ratios of 100k to 10k are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/calibrate/calibrate.hpp"
#include "engine/calibrate/tests/generated_model.hpp"
#include "engine/quant/container.hpp"

namespace {

using vorn::engine::calibrate::Ordered;
using vorn::engine::calibrate::Plain;

constexpr int kGroups = 22;

// With `descending`, every combination in search order has a smaller divergence than the one
// before: each one becomes the best so far.
Ordered plan_table(std::uint32_t seed, bool descending = false) {
  std::mt19937 rng(seed);
  Ordered groups = Ordered::array();
  for (int g = 0; g < kGroups; ++g) {
    Ordered options = Ordered::object();
    for (const char* id : {"a", "b"}) {
      const double kl = !descending ? static_cast<double>(rng() % 1000000) * 1e-8
                        : id[0] == 'a' ? 1.0
                                       : 1.0 - static_cast<double>(1 << (kGroups - 1 - g)) * 1e-8;
      options[id] = {{"card", 1000000 + rng() % 1000000}, {"kl", kl}, {"download", 500000 + rng() % 500000}};
    }
    groups.push_back({{"name", "g" + std::to_string(g)}, {"options", options}});
  }
  Ordered table = {
      {"groups", groups},
      {"memory", {{"capacity", 8192}, {"kv_per_token", 65536}, {"state_per_slot", 1 << 20},
                  {"tp", {4, 2, 1}}, {"reserve_card", 1 << 28},
                  {"chunks", {{"512", 1 << 26}, {"1024", 1 << 27}, {"2048", 1 << 28}, {"4096", 1 << 29}}}}},
      {"fixed", {{"card", 1 << 30}, {"download", 1 << 30}}},
      {"sources", {{"a", {{"bits", 4}, {"about", "four bits"}}}, {"b", {{"bits", 8}}}}},
      {"baseline_kl", 0.001}};
  return table;
}

void BM_PlanAllFit(benchmark::State& state, bool descending) {
  const Ordered table = plan_table(1, descending);
  const Plain cards = Plain::array({std::uint64_t{1} << 50, std::uint64_t{1} << 50,
                                    std::uint64_t{1} << 50, std::uint64_t{1} << 50});
  const Plain request = {{"chats", 4}};
  for (auto _ : state) benchmark::DoNotOptimize(vorn::engine::calibrate::plan(table, cards, request));
  state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << kGroups) * 4);
}
BENCHMARK_CAPTURE(BM_PlanAllFit, random_order, false)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PlanAllFit, each_better, true)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlanNoneFitThreeDegrees(benchmark::State& state) {
  const Ordered table = plan_table(2);
  const Plain cards = Plain::array({1 << 20, 1 << 20, 1 << 20, 1 << 20});
  const Plain request = {{"chats", 4}};
  for (auto _ : state) {
    try {
      vorn::engine::calibrate::plan(table, cards, request);
      state.SkipWithError("the plan fitted");
    } catch (const vorn::engine::calibrate::PlanError&) {
    }
  }
  state.SetItemsProcessed(state.iterations() * (std::int64_t{1} << kGroups) * 4 * 3);
}
BENCHMARK(BM_PlanNoneFitThreeDegrees)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kTensors = 50000;
const char* const kKinds[] = {"attn.q", "attn.k", "attn.v", "attn.o", "mlp.gate", "mlp.up",
                              "mlp.down", "norm", "experts.gate", "experts.up"};

Plain select_table(const char* kind) {
  Plain groups = Plain::array();
  const char* patterns[] = {R"(\.attn\.(q|k)$)", R"(\.attn\.v$)", R"(\.attn\.o$)",
                            R"(\.mlp\.gate$)", R"(\.mlp\.up$)", R"(\.mlp\.down$)",
                            R"(^layers\.1[0-9]*\.experts)", R"(experts\.up$)"};
  for (int g = 0; g < 8; ++g) groups.push_back({{"name", "g" + std::to_string(g)}, {"match", patterns[g]}});
  return {{"base", "Q8"}, {"kind", kind}, {"groups", groups},
          {"sources", {{"Q8", {{"part", 0}}}, {"i4", {{"part", 1}}}, {"l3", {{"part", 2}}}}}};
}

std::string tensor_name(int i) {
  return "layers." + std::to_string(i / 10) + "." + kKinds[i % 10];
}

Plain select_documents(const std::string& kind) {
  Plain documents = Plain::object();
  for (const char* id : {"Q8", "i4", "l3"}) {
    Plain doc = Plain::object();
    Plain tensors = Plain::object();
    if (kind == "vrq") {
      for (int i = 0; i < kTensors; ++i) tensors[tensor_name(i)] = "t/" + std::to_string(i / 4) + ".bin";
    } else {
      constexpr int kShards = 100;
      constexpr std::uint64_t kSection = 4096;
      Plain shards = Plain::array();
      for (int s = 0; s < kShards; ++s) {
        shards.push_back({{"file", "s" + std::to_string(s) + ".bin"}, {"bytes", kSection * 2 * kTensors / kShards}});
      }
      for (int i = 0; i < kTensors; ++i) {
        const std::uint64_t shard = i % kShards;
        const std::uint64_t offset = (i / kShards) * 2 * kSection;
        tensors[tensor_name(i)] = {{"format", "I4"},
                                   {"sections", {{"codes", {{"shard", shard}, {"offset", offset}, {"bytes", kSection}}},
                                                 {"scales", {{"shard", shard}, {"offset", offset + kSection}, {"bytes", kSection}}}}}};
      }
      doc = {{"schema", "vorn.weights"}, {"version", 2}, {"registry_version", 1}, {"model", "m"},
             {"recipe", id}, {"shards", shards},
             {"aux", {{"signs", {{"shard", 0}, {"offset", 0}, {"bytes", 16}}}}}};
    }
    doc["tensors"] = std::move(tensors);
    documents[id] = std::move(doc);
  }
  return documents;
}

void BM_Select(benchmark::State& state, const char* kind) {
  const Plain table = select_table(kind);
  const Plain documents = select_documents(kind);
  Plain plan = {{"choice", Plain::object()}};
  const char* ids[] = {"Q8", "i4", "l3"};
  for (int g = 0; g < 8; ++g) plan["choice"]["g" + std::to_string(g)] = ids[g % 3];
  for (auto _ : state) benchmark::DoNotOptimize(vorn::engine::calibrate::select(table, plan, documents));
  state.SetItemsProcessed(state.iterations() * kTensors);
}
BENCHMARK_CAPTURE(BM_Select, vrq, "vrq")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Select, container, "container")->Unit(benchmark::kMillisecond)->Iterations(3);

// One generated model per size, made once and kept for every benchmark of that size.
vorn::engine::calibrate::testing::GeneratedModel& model(std::size_t tensors) {
  static std::map<std::size_t, std::unique_ptr<vorn::engine::calibrate::testing::GeneratedModel>> models;
  auto& slot = models[tensors];
  if (!slot) slot = std::make_unique<vorn::engine::calibrate::testing::GeneratedModel>(tensors);
  return *slot;
}

void run_command(benchmark::State& state, const char* mode, const std::string& request) {
  std::ostringstream out, err;
  if (vorn::engine::calibrate::command(mode, request, out, err) != 0) state.SkipWithError(err.str().c_str());
}

void BM_SelectCommand(benchmark::State& state) {
  const auto& m = model(static_cast<std::size_t>(state.range(0)));
  const std::string request = m.select_request();
  for (auto _ : state) run_command(state, "select", request);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SelectCommand)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AssembleCommand(benchmark::State& state) {
  const auto& m = model(static_cast<std::size_t>(state.range(0)));
  const std::string request = m.assemble_request();
  for (auto _ : state) run_command(state, "assemble", request);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AssembleCommand)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The assembled container (of the run above), opened and fully validated.
void BM_OpenContainer(benchmark::State& state) {
  const auto& m = model(static_cast<std::size_t>(state.range(0)));
  const auto folder = m.folder.path() / "out" / "container";
  if (!std::filesystem::exists(folder)) run_command(state, "assemble", m.assemble_request());
  for (auto _ : state) benchmark::DoNotOptimize(vorn::quant::Container(folder).tensors().size());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenContainer)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The console report, and then for each benchmark run at 10k and 100k tensors the ratio of
// their times (linear growth gives 10).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* name : {"BM_SelectCommand", "BM_AssembleCommand", "BM_OpenContainer"}) {
      const auto small = times_.find(std::string(name) + "/10000/iterations:3");
      const auto large = times_.find(std::string(name) + "/100000/iterations:3");
      if (small == times_.end() || large == times_.end() || small->second <= 0) continue;
      std::printf("%s: 100k / 10k = %.2f\n", name, large->second / small->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
