#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/calibrate/calibrate.hpp"
#include "engine/json/json.hpp"
#include "engine/quant/json_text.hpp"

namespace vorn::engine::calibrate {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// One group with two options, a chunk table and tp 1 and 2: the shape of a small table.
Ordered table_with(const char* patch = "{}") {
  Ordered table = Ordered::parse(R"({
    "memory": {"capacity": 8192, "page_rows": 256, "kv_per_token": 1000, "state_per_slot": 0,
               "reserve_card": 0, "tp": [1, 2], "chunks": {"512": 100, "2048": 1000}},
    "groups": [{"name": "mlp", "options": {"b8": {"card": 4000000000, "kl": 0.0, "download": 10},
                                           "a4": {"card": 2000000000, "kl": 0.5, "download": 5}}}],
    "fixed": {"card": 1000000000, "download": 7},
    "sources": {"a4": {"bits": 4, "about": "four bits"}, "b8": {}},
    "env": {"INFERENCE_SLICE": "1024"}, "env_narrow": {"NARROW": "1"}})");
  table.merge_patch(Ordered::parse(patch));
  return table;
}

Plain cards(std::initializer_list<std::uint64_t> sizes) {
  Plain list = Plain::array();
  for (const auto size : sizes) list.push_back(size);
  return list;
}

std::string plan_error(const Ordered& table, const Plain& card_list, const Plain& request = Plain::object()) {
  try {
    plan(table, card_list, request);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(CalibratePlan, SizesFollowChatsContextAndSlots) {
  struct Case {
    const char* request;
    const char* env;
    std::uint64_t chats, tokens;
  };
  const Case cases[] = {
      {"{}", "{}", 16, 131072},                          // 16 chats of 8192
      {R"({"chats": 17})", "{}", 32, 262144},            // rounded up to 32
      {R"({"chats": 0})", "{}", 16, 131072},             // 0 means the default
      {R"({"chats": 5, "context": 100})", "{}", 5, 8448},  // the slot rows win
      {R"({"chats": 40, "context": 9000})", R"({"INFERENCE_SLOTS": "1"})", 1, 8448},
  };
  for (const auto& c : cases) {
    const Ordered table = table_with((std::string(R"({"env": )") + c.env + "}").c_str());
    const Plain result = plan(table, cards({1000 * kGiB}), Plain::parse(c.request));
    EXPECT_EQ(result["plan"]["chats"], c.chats) << c.request;
    EXPECT_EQ(result["plan"]["tokens"], c.tokens) << c.request;
    EXPECT_EQ(result["plan"]["capacity"], 8192u);
  }
}

TEST(CalibratePlan, LargerDegreeWinsAndTheCardIsTheSmallestOfTheFirstT) {
  // Three cards: degree 2 fits on the first two; the third, smaller card is not used.
  const Plain result = plan(table_with(R"({"memory": {"tp": [1, 2, 4]}})"),
                            cards({300 * kGiB, 200 * kGiB, 1 * kGiB}), Plain::object());
  EXPECT_EQ(result["plan"]["tp"], 2u);
  EXPECT_EQ(result["plan"]["card"], 200 * kGiB);
  EXPECT_EQ(plan_error(table_with(R"({"memory": {"tp": [4]}})"), cards({1, 2, 3})),
            "needs at least 4 GPUs");
}

TEST(CalibratePlan, BestCombinationAndItsPlanObject) {
  // Both options fit; the lower divergence wins at the larger chunk.
  const Plain result = plan(table_with(), cards({1000 * kGiB, 1000 * kGiB}), Plain::object());
  const Plain& p = result["plan"];
  EXPECT_EQ(p["choice"], Plain::parse(R"({"mlp": "b8"})"));
  EXPECT_EQ(p["chunk"], 2048u);
  EXPECT_EQ(p["weights"], 5000000000u);
  EXPECT_EQ(p["download"], 17u);
  EXPECT_EQ(p["narrow"], false);
  EXPECT_EQ(p["groups"], Plain::parse(R"([["mlp", "b8", "b8"]])"));
  // need = ceil(1000 + (131072 * 1000 + 5e9) / 2 + 0)
  EXPECT_EQ(p["need"], 2565537000u);
  EXPECT_EQ(result["env"], Plain::parse(R"({"INFERENCE_CHUNK": "2048", "INFERENCE_SLICE": "1024"})"));
  EXPECT_EQ(result["summary"]["need_gib"], 2.39);
  EXPECT_EQ(result["summary"]["weights_gib"], 4.66);
}

TEST(CalibratePlan, NarrowChoiceAndShortfallMessages) {
  // Only the four-bit option fits on 2 GB cards at degree 2.
  const std::uint64_t card = 2000000000;
  const Plain result = plan(table_with(), cards({card, card}), Plain::object());
  EXPECT_EQ(result["plan"]["choice"]["mlp"], "a4");
  EXPECT_EQ(result["plan"]["narrow"], true);
  EXPECT_EQ(result["env"]["NARROW"], "1");
  EXPECT_EQ(result["plan"]["groups"], Plain::parse(R"([["mlp", "a4", "four bits"]])"));
  EXPECT_EQ(plan_error(table_with(R"({"notes": {"x": "try a smaller model"}})"), cards({kGiB, kGiB})),
            "needs 1.5 GB on each of 2 GPUs for 131072 tokens of KV, this machine has 1.0 GB "
            "(fewer chats or less context per chat (--chats, --context) need less; try a smaller "
            "model)");
  EXPECT_EQ(plan_error(table_with(R"({"env": {"INFERENCE_SLOTS": "1"}})"), cards({kGiB / 2})),
            "needs 2.8 GB on each of 1 GPU for 8448 tokens of KV, this machine has 0.5 GB");
  EXPECT_EQ(plan_error(table_with(R"({"memory": {"host": 3221225472}})"), cards({kGiB}),
                       Plain::parse(R"({"ram": 1572864})")),
            "needs 3.0 GB of RAM, this machine has 2 MB");
}

TEST(CalibratePlan, TiesGoToLargerChunkThenMoreWeightsThenLessDownload) {
  // Equal divergence after nine decimals; a larger weight wins, then a smaller download.
  const Ordered table = table_with(R"({"memory": {"chunks": null, "other_card": 0, "tp": [1]},
    "groups": [{"name": "g", "options": {
      "a": {"card": 100, "kl": 0.1000000000001, "download": 9},
      "b": {"card": 200, "kl": 0.1, "download": 9},
      "c": {"card": 200, "kl": 0.1, "download": 3},
      "d": {"card": 200, "kl": 0.1, "download": 3}}}],
    "sources": {"a": {}, "b": {}, "c": {}, "d": {}}})");
  EXPECT_EQ(plan(table, cards({1000 * kGiB}), Plain::object())["plan"]["choice"]["g"], "c");
}

TEST(CalibratePlan, NearTiesRoundAndEveryBestSoFarNeedsItsSource) {
  // Sums closer than a rounding step are compared rounded; further apart, as they are.
  const char* near = R"({"memory": {"chunks": null, "other_card": 0, "tp": [1]},
    "groups": [{"name": "g", "options": {
      "a": {"card": 100, "kl": 0.1000000004, "download": 9},
      "b": {"card": 200, "kl": 0.1000000026, "download": 9},
      "c": {"card": 300, "kl": 0.1, "download": 9}}}],
    "sources": {"a": {}, "b": {}, "c": {}}})";
  const Plain result = plan(table_with(near), cards({1000 * kGiB}), Plain::object());
  EXPECT_EQ(result["plan"]["choice"]["g"], "c");
  EXPECT_EQ(result["plan"]["kl"], 0.1);
  // "a" is the best plan until "c" comes; its missing source fails the plan on the way.
  Ordered missing = table_with(near);
  missing["sources"].erase("a");
  EXPECT_EQ(plan_error(missing, cards({1000 * kGiB})), "[json.exception.out_of_range.403] key 'a' not found");
}

TEST(CalibratePlan, RefusesBadTables) {
  struct Case {
    const char* patch;
    const char* message;
  };
  const Case cases[] = {
      {R"({"memory": {"page_rows": 0}})", "calibrator page_rows must be positive"},
      {R"({"memory": {"tp": []}})", "calibrator tp must contain positive ranks"},
      {R"({"memory": {"tp": [2, 0]}})", "calibrator tp must contain positive ranks"},
      {R"({"memory": {"capacity": 9223372036854775700}})", "calibrator byte count overflows"},
      {R"({"memory": {"kv_per_token": 9223372036854775807}})", "calibrator byte count overflows"},
      {R"({"memory": {"capacity": -1}})", "Weight header requires a nonnegative representable integer"},
      {R"({"memory": {"chunks": {"-1": 5}}})", "stoull"},
      {R"({"memory": {"chunks": {" 12": 5}}})", "stoull"},
      {R"({"groups": [{"name": "g", "options": {}}, {"name": "g", "options": {}}]})",
       "calibrator group names must be unique"},
      {R"({"groups": [{"name": "g", "options": {}}]})", "needs at least 1 GPUs"},
      {R"({"memory": {"reserve_card": 1e300}})", "calibrator card need is out of range"},
      // Divergences whose sum is no longer a finite number.
      {R"({"baseline_kl": 1.7e308, "groups": [{"name": "mlp", "options": {"b8": {"card": 1, "kl": 1.7e308,
                                                                           "download": 1}}}]})",
       "calibrator number is out of range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_error(table_with(c.patch), cards({kGiB, kGiB})), c.message) << c.patch;
  }
  EXPECT_EQ(plan_error(table_with(), Plain::object()),
            "calibrator cards must be an array and options an object");
}

// A table of `groups` groups of two options and `chunks` chunk sizes.
Ordered wide_table(int groups, int chunks, const char* tp) {
  Ordered table = table_with();
  table["groups"] = Ordered::array();
  for (int i = 0; i < groups; ++i) {
    table["groups"].push_back({{"name", "g" + std::to_string(i)},
                               {"options", {{"a4", {{"card", 1}, {"kl", 0}, {"download", 1}}},
                                            {"b8", {{"card", 1}, {"kl", 0}, {"download", 1}}}}}});
  }
  table["memory"]["chunks"] = Ordered::object();
  for (int i = 1; i <= chunks; ++i) table["memory"]["chunks"][std::to_string(i * 16)] = i;
  table["memory"]["tp"] = Ordered::parse(tp);
  return table;
}

TEST(CalibratePlan, RefusesSearchesTooLargeToFinish) {
  // The work is combinations x chunk sizes x degrees that can be tried; refused before any
  // is done (this program's time limit would catch a search that ran them).
  struct Case {
    int groups, chunks;
    const char* tp;
    std::size_t cards;
    const char* message;
  };
  const Case cases[] = {
      {27, 1, "[1]", 1, "calibrator plan is too large to search: 134217728 combinations, 1 chunk sizes "
                        "and 1 degrees make more than 67108864 evaluations"},
      {20, 64, "[1, 2]", 2, "calibrator plan is too large to search: 1048576 combinations, 64 chunk "
                            "sizes and 2 degrees make more than 67108864 evaluations"},
      // Repeated degrees are searched once, and degrees beyond the cards not at all.
      {20, 128, "[1, 1, 2, 2, 8]", 2, "calibrator plan is too large to search: 1048576 combinations, "
                                      "128 chunk sizes and 2 degrees make more than 67108864 evaluations"},
      {70, 1, "[1]", 1, "calibrator plan is too large to search: more than 18446744073709551615 "
                        "combinations, 1 chunk sizes and 1 degrees make more than 67108864 evaluations"},
  };
  for (const auto& c : cases) {
    Plain card_list = Plain::array();
    for (std::size_t i = 0; i < c.cards; ++i) card_list.push_back(kGiB);
    EXPECT_EQ(plan_error(wide_table(c.groups, c.chunks, c.tp), card_list), c.message) << c.groups;
  }
  // With one group empty the product is 0: nothing to search, no refusal for size. (First,
  // so that the walk ends at once.)
  Ordered table = wide_table(27, 1, "[1]");
  table["groups"].insert(table["groups"].begin(),
                         Ordered{{"name", "empty"}, {"options", Ordered::object()}});
  EXPECT_EQ(plan_error(table, cards({kGiB})), "needs at least 1 GPUs");
}

TEST(CalibratePlan, SearchesARepeatedDegreeOnce) {
  // 2^18 combinations and 16 chunk sizes: within the work cap only when the 1s count once.
  const Ordered table = wide_table(18, 16, "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]");
  const Plain result = plan(table, cards({64 * kGiB}), Plain::object());
  EXPECT_EQ(result["plan"]["tp"], 1u);
  EXPECT_EQ(result["plan"]["chunk"], 256u);
}

TEST(CalibratePlan, NumbersBeyondSixtyFourBitsAreNumbers) {
  // The table's reader keeps such integers exactly; where the table holds a number they count
  // as one (here a divergence too large to choose).
  const Ordered table = parse_json(R"({
    "memory": {"capacity": 8192, "page_rows": 256, "kv_per_token": 1000, "state_per_slot": 0,
               "reserve_card": 0, "tp": [1], "other_card": 100000000000000000000000000},
    "groups": [{"name": "mlp", "options": {"b8": {"card": 4000000000, "kl": 100000000000000000000000, "download": 10},
                                           "a4": {"card": 2000000000, "kl": 0.5, "download": 5}}}],
    "fixed": {"card": 1000000000, "download": 7}, "sources": {"a4": {}, "b8": {}}})");
  // other_card of 10^26 bytes per card is past any need there can be.
  EXPECT_EQ(plan_error(table, cards({kGiB})), "calibrator card need is out of range");
  Ordered fits = table;
  fits["memory"]["other_card"] = 0;
  const Plain result = plan(fits, cards({64 * kGiB}), Plain::object());
  EXPECT_EQ(result["plan"]["choice"]["mlp"], "a4");
}

TEST(CalibratePlan, SearchesTablesOfManyGroups) {
  // One option each: a single combination, but as many levels as groups.
  constexpr int kGroups = 100000;
  Ordered table = table_with();
  table["groups"] = Ordered::array();
  for (int i = 0; i < kGroups; ++i) {
    table["groups"].push_back({{"name", "g" + std::to_string(i)},
                               {"options", {{"b8", {{"card", 3}, {"kl", 0}, {"download", 2}}}}}});
  }
  const Plain result = plan(table, cards({64 * kGiB}), Plain::object());
  EXPECT_EQ(result["plan"]["choice"].size(), std::size_t{kGroups});
  EXPECT_EQ(result["plan"]["choice"]["g99999"], "b8");
  EXPECT_EQ(result["plan"]["weights"], 1000000000u + 3u * kGroups);
  EXPECT_EQ(result["plan"]["download"], 7u + 2u * kGroups);
}

TEST(CalibrateNumbers, FixedAndSizeStrings) {
  EXPECT_EQ(size_string(1073741824), "1.0 GB");
  EXPECT_EQ(size_string(10737418240), "10 GB");
  EXPECT_EQ(size_string(1048576), "1 MB");
  EXPECT_EQ(size_string(1572864), "2 MB");
  EXPECT_EQ(size_string(12884901888), "12 GB");
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // ties to even on the exact binary value
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // 2.675 is below 2.675 in binary
  EXPECT_EQ(fixed(1e20, 0), "100000000000000000000");
  EXPECT_THROW(fixed(1e300, 300), std::invalid_argument);
}

TEST(CalibrateEnvironment, ChunkAndSlice) {
  const Plain table = Plain::parse(R"({"env": {"INFERENCE_SLICE": "4096", "A": "1"},
                                      "env_narrow": {"A": "2"}})");
  EXPECT_EQ(environment(table, Plain::parse(R"({"narrow": true, "chunk": 2048})")),
            Plain::parse(R"({"A": "2", "INFERENCE_CHUNK": "2048", "INFERENCE_SLICE": "2048"})"));
  EXPECT_EQ(environment(table, Plain::parse(R"({"narrow": false, "chunk": null})")),
            Plain::parse(R"({"A": "1", "INFERENCE_SLICE": "4096"})"));
  EXPECT_THROW(environment(table, Plain::parse(R"({"narrow": 1, "chunk": null})")), Plain::exception);
}

TEST(CalibratePaths, RelativeRule) {
  struct Case {
    const char* text;
    bool single;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"a", true, ""},
      {"./x.bin", false, ""},
      {"a/b", false, ""},
      {"", false, "calibrator source paths must be relative"},
      {"c:x", false, "calibrator source paths must be relative"},
      {"a\\b", false, "calibrator source paths must be relative"},
      {"/etc", false, "calibrator source paths must be relative"},
      {"a/../b", false, "calibrator source path escapes its folder"},
      {"..", true, "calibrator source path escapes its folder"},
      {"a/", true, "calibrator source id must be one path component"},
      {".", true, "calibrator source id must be one path component"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      EXPECT_EQ(relative(c.text, c.single), c.text);
    } catch (const std::invalid_argument& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.text;
  }
  EXPECT_THROW(relative(std::string("a\0b", 3), false), std::invalid_argument);
}

class CalibrateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("calibrate-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "out" / "sources" / "a");
    fs::create_directories(root_ / "elsewhere");
    out_ = fs::canonical(root_ / "out");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, out_;
};

TEST_F(CalibrateFiles, WithinKeepsPathsInsideTheFolder) {
  EXPECT_EQ(within(out_, "container.new/x"), out_ / "container.new" / "x");
  EXPECT_EQ(within(out_, "sources/a"), out_ / "sources" / "a");
  fs::create_directory_symlink(root_ / "elsewhere", out_ / "away");
  fs::create_directory_symlink(out_ / "sources", out_ / "inside");
  EXPECT_EQ(within(out_, "inside/a"), out_ / "sources" / "a");
  for (const char* bad : {".", "away", "away/x", "sources/.."}) {
    EXPECT_ANY_THROW(within(out_, bad)) << bad;
  }
}

TEST_F(CalibrateFiles, CleanTreeRefusesLinksAndToleratesMissingEntries) {
  fs::create_directory_symlink(root_ / "elsewhere", out_ / "container");
  std::ofstream(root_ / "elsewhere" / "keep") << "x";
  EXPECT_THROW(clean_tree(out_, "container"), std::invalid_argument);
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "keep"));
  EXPECT_NO_THROW(clean_tree(out_, "missing"));
  clean_tree(out_, "sources");
  EXPECT_FALSE(fs::exists(out_ / "sources"));
}

TEST_F(CalibrateFiles, WriteJsonIndentsByOneSpaceAndRefusesPlantedLinks) {
  write_json(out_ / "plan.json", Plain::parse(R"({"b": 1, "a": [true], "c": "é"})"));
  std::ifstream in(out_ / "plan.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\n \"a\": [\n  true\n ],\n \"b\": 1,\n \"c\": \"é\"\n}\n");
  EXPECT_FALSE(fs::exists(out_ / "plan.json.new"));
  // A link at the staging name must not redirect the write to its target.
  std::ofstream(root_ / "elsewhere" / "victim") << "keep";
  fs::create_symlink(root_ / "elsewhere" / "victim", out_ / "index.json.new");
  EXPECT_THROW(write_json(out_ / "index.json", Plain::object()), std::invalid_argument);
  std::ifstream victim(root_ / "elsewhere" / "victim");
  std::string kept;
  victim >> kept;
  EXPECT_EQ(kept, "keep");
  ASSERT_EQ(::mkfifo((out_ / "f.json.new").c_str(), 0600), 0);
  EXPECT_ANY_THROW(write_json(out_ / "f.json", Plain::object()));
}

TEST_F(CalibrateFiles, DocumentsPastTheContainerReadersCapAreRefused) {
  // What assembly writes must open in the container reader: documents are read with its cap.
  const fs::path big = root_ / "big.json";
  std::ofstream(big).close();
  fs::resize_file(big, quant::kManifestCap + 1);  // sparse: only the size is looked at
  std::string message;
  try {
    read_json(big);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, big.string() + ": larger than 268435456 bytes");
}

TEST_F(CalibrateFiles, IntegersBeyondSixtyFourBitsAreWrittenAsTheTableHasThem) {
  std::ofstream(root_ / "table.json") << R"({"base": "base", "kind": "vrq", "groups": [],
    "sources": {"base": {"part": [123456789012345678901234567890, -98765432109876543210]}}})";
  std::ofstream(root_ / "base.json") << R"({"tensors": {"t": "t.bin"}})";
  std::ofstream(root_ / "request.json")
      << R"({"schema": "vorn.engine.calibrate.request", "version": 1, "table": ")"
      << (root_ / "table.json").string() << R"(", "sources": {"base": ")"
      << (root_ / "base.json").string() << R"("}, "plan": {"choice": {}}})";
  std::ostringstream out, err;
  ASSERT_EQ(command("select", root_ / "request.json", out, err), 0) << err.str();
  EXPECT_NE(out.str().find(R"("part":[123456789012345678901234567890,-98765432109876543210])"),
            std::string::npos)
      << out.str();
}

TEST_F(CalibrateFiles, CommandReportsErrorsOnStandardError) {
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(root_ / name) << text;
    return (root_ / name).string();
  };
  const std::string table = write("table.json", table_with().dump());
  struct Case {
    const char* mode;
    std::string request;
    const char* message;
  };
  const std::string good = R"({"schema": "vorn.engine.calibrate.request", "version": 1, "table": ")";
  const Case cases[] = {
      {"plan", good + root_.string() + "/missing.json\", \"cards\": [1]}",
       "cannot read calibration table"},
      {"Plan", good + table + "\", \"cards\": [1]}",
       "calibrate operation must be plan, select or assemble"},
      {"plan", R"({"schema": "vorn.engine.calibrate.request", "version": 2, "table": "x"})",
       "unsupported calibrator request schema"},
      {"plan", R"({"schema": "vorn.engine.calibrate.request", "version": 1.0, "table": "x"})",
       "Weight header requires a nonnegative representable integer"},
      {"plan", R"({"schema": "other", "version": 1, "table": "x"})",
       "unsupported calibrator request schema"},
  };
  for (const auto& c : cases) {
    const std::string request = write("request.json", c.request);
    std::ostringstream out, err;
    EXPECT_EQ(command(c.mode, request, out, err), 2);
    EXPECT_EQ(out.str(), "");
    const Plain doc = Plain::parse(err.str());
    EXPECT_EQ(doc["error"]["kind"], "CalibrationError");
    EXPECT_EQ(doc["error"]["message"], c.message) << c.request;
    EXPECT_EQ(doc["operation"], c.mode);
  }
  const std::string request = write("request.json", good + table + "\", \"cards\": [1]}");
  std::ostringstream out, err;
  EXPECT_EQ(command("plan", request, out, err), 2);
  EXPECT_EQ(Plain::parse(err.str())["error"]["kind"], "PlanError");
  const std::string fits = write("fits.json", good + table + "\", \"cards\": [1099511627776]}");
  std::ostringstream out2, err2;
  EXPECT_EQ(command("plan", fits, out2, err2), 0);
  EXPECT_EQ(err2.str(), "");
  EXPECT_EQ(out2.str().rfind(R"({"operation":"plan","result":{"env":)", 0), 0u) << out2.str();
  EXPECT_EQ(out2.str().back(), '\n');
}

}  // namespace
}  // namespace vorn::engine::calibrate
