// Calibration at the sizes of mixture-of-experts models: select and assemble of 100,000
// tensors through the command as a user runs it (parsing included), and the aux check over
// twenty thousand keys. The ctest time limit of this program is the hang guard: each case takes
// seconds here and minutes or more on a reader, matcher or check gone quadratic.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/calibrate/calibrate.hpp"
#include "engine/calibrate/tests/generated_model.hpp"
#include "engine/quant/container.hpp"

namespace vorn::engine::calibrate {
namespace {

namespace fs = std::filesystem;
using quant::testing::generated_name;
using quant::testing::TempFolder;
using testing::GeneratedModel;
using testing::write_file;

constexpr std::size_t kTensors = 100000;

Plain run(const std::string& mode, const std::string& request) {
  std::ostringstream out, err;
  const int status = command(mode, request, out, err);
  EXPECT_EQ(status, 0) << err.str();
  return status == 0 ? Plain::parse(out.str())["result"] : Plain();
}

TEST(CalibrateScale, SelectsAHundredThousandTensors) {
  const GeneratedModel model(kTensors);
  const Plain result = run("select", model.select_request());
  EXPECT_EQ(result["tensor_count"], kTensors);
  // Each used source lends all its shards; its ranges cover the sections it supplies.
  EXPECT_EQ(result["links"].size(), 3u * 8u);
  std::map<std::string, std::size_t> supplied;
  for (std::size_t i = 0; i < kTensors; ++i) ++supplied[GeneratedModel::source_of(i)];
  ASSERT_EQ(result["requests"].size(), supplied.size());
  for (const auto& request : result["requests"]) {
    std::uint64_t covered = 0;
    for (const auto& [file, ranges] : request["ranges"].items()) {
      for (const auto& range : ranges) covered += range[1].get<std::uint64_t>() - range[0].get<std::uint64_t>();
    }
    // Codes and scales lie in slots of their own, apart: each range is one section.
    const std::size_t count = supplied.at(request["source"].get<std::string>());
    EXPECT_EQ(covered, count * (quant::testing::kGeneratedCodes + quant::testing::kGeneratedScales))
        << request["source"];
  }
}

TEST(CalibrateScale, AssemblesAHundredThousandTensorsIntoAContainerThatOpens) {
  const GeneratedModel model(kTensors);
  const fs::path out = model.folder.path() / "out";
  const Plain result = run("assemble", model.assemble_request());
  EXPECT_EQ(result["tensors"], kTensors);
  const quant::Container container(out / "container");
  ASSERT_EQ(container.tensors().size(), kTensors);
  for (const std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{3 * 64 * 12 + 4}, kTensors - 1}) {
    const quant::TensorEntry* entry = container.find(generated_name(i));
    ASSERT_NE(entry, nullptr);
    // Shards come in the order q8 < i4 < l3 by id bytes: i4 0-7, l3 8-15, q8 16-23.
    const std::string source = GeneratedModel::source_of(i);
    const std::int32_t base = source == "i4" ? 0 : source == "l3" ? 8 : 16;
    EXPECT_EQ(entry->sections.at("codes").shard, base + static_cast<std::int32_t>(i / (kTensors / 8)))
        << generated_name(i);
  }
}

TEST(CalibrateScale, AuxCheckOfTwentyThousandKeys) {
  constexpr int kKeys = 20000;
  TempFolder folder;
  const fs::path out = folder.path() / "out";
  // One shard of signs, one 16-byte section per key, and one tensor per key naming it.
  Plain aux = Plain::object();
  Plain tensors = Plain::object();
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "s" + std::to_string(i);
    aux[key] = {{"shard", 0}, {"offset", 256 * i}, {"bytes", 16}};
    tensors["t" + std::to_string(i)] = {{"transform", {{"kind", "hadamard128"}, {"signs", key}}},
                                        {"sections", Plain::object()}};
  }
  std::string signs(256 * kKeys, '\0');
  for (std::size_t i = 0; i < signs.size(); ++i) signs[i] = static_cast<char>(i * 131 >> 4);
  for (const char* id : {"a", "b"}) {
    const Plain manifest = {{"schema", "vorn.weights"}, {"version", 2}, {"registry_version", 1},
                            {"model", "m"}, {"recipe", id},
                            {"shards", {{{"file", "signs.bin"}, {"bytes", signs.size()}}}},
                            {"aux", aux}, {"tensors", tensors}};
    write_file(out / "sources" / id / "manifest.json", manifest.dump());
    write_file(out / "sources" / id / "signs.bin", signs);
  }
  const Plain table = {{"base", "a"}, {"kind", "container"},
                       {"groups", {{{"name", "odd"}, {"match", "[13579]$"}}}},
                       {"sources", {{"a", {{"part", 0}}}, {"b", {{"part", 1}}}}}};
  const Plain plan = Plain::parse(R"({"choice": {"odd": "b"}, "tp": 1, "need": 1, "card": 2,
    "weights": 3, "kl": 0.5, "download": 4, "tokens": 5, "chats": 1, "capacity": 6, "chunk": null})");
  EXPECT_EQ(assemble(table, plan, out)["tensors"], kKeys);
  // The last key's bytes differ in the source that supplies its tensor.
  signs[256 * (kKeys - 1) + 15] ^= 1;
  write_file(out / "sources/b/signs.bin", signs);
  std::string message;
  try {
    assemble(table, plan, out);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "calibration sources disagree on aux section s" + std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace vorn::engine::calibrate
