// The calibration searches at their sizes of concern: the memory plan at the combination cap
// (24 groups of two options, 2^24 combinations, four chunk sizes) when every combination fits
// and when none does over three degrees, and variant selection over 50,000 tensors in eight
// groups for both kinds.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "engine/calibrate/calibrate.hpp"

namespace {

using vorn::engine::calibrate::Ordered;
using vorn::engine::calibrate::Plain;

constexpr int kGroups = 24;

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

}  // namespace

BENCHMARK_MAIN();
