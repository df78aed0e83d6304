#include <gtest/gtest.h>

#include <string>

#include "engine/calibrate/calibrate.hpp"

namespace vorn::engine::calibrate {
namespace {

std::string error_of(const Plain& table, const Plain& plan, const Plain& documents) {
  try {
    select(table, plan, documents);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

const Plain kVrqTable = Plain::parse(R"({
  "base": "base", "kind": "vrq",
  "groups": [{"name": "mlp", "match": "mlp"}, {"name": "attn", "match": "attn|mlp\\.up"}],
  "sources": {"base": {"part": 0}, "B": {"part": "b"}, "a": {"part": [1]}, "unused": {"part": 2}}})");

const Plain kVrqDocs = Plain::parse(R"({
  "base": {"head": "h", "name": "m", "tensors": {"embed": "e.bin", "l0.mlp.up": "m.bin",
                                                   "l0.attn.q": "a.bin", "l0.attn.k": "a.bin"}},
  "B": {"tensors": {"l0.mlp.up": "./b/m.bin"}},
  "a": {"tensors": {"l0.attn.q": "x/a.bin", "l0.attn.k": "x/a.bin"}},
  "unused": {"tensors": {}}})");

TEST(CalibrateSelect, VrqPicksTheFirstMatchingGroupAndListsFilesOnce) {
  const Plain plan = Plain::parse(R"({"choice": {"mlp": "B", "attn": "a", "other": "unused"}})");
  const Plain result = select(kVrqTable, plan, kVrqDocs);
  EXPECT_EQ(result["picked"], Plain::parse(R"({"embed": "base", "l0.attn.k": "a",
                                              "l0.attn.q": "a", "l0.mlp.up": "B"})"));
  // Byte order: "B" before "a" before "base"; an unused choice is still required.
  EXPECT_EQ(result["required_indexes"], Plain::parse(R"(["B", "a", "base", "unused"])"));
  EXPECT_EQ(result["requests"], Plain::parse(R"([
    {"files": ["./b/m.bin"], "part": "b", "source": "B"},
    {"files": ["x/a.bin"], "part": [1], "source": "a"},
    {"files": ["e.bin"], "part": 0, "source": "base"}])"));
  EXPECT_EQ(result["links"], Plain::array());
  EXPECT_EQ(result["metadata"], Plain::parse(R"({
    "name": "m", "mix": {"calibrated": {"attn": "a", "mlp": "B", "other": "unused"}},
    "tensors": {"embed": "sources/base/e.bin", "l0.attn.k": "sources/a/x/a.bin",
                "l0.attn.q": "sources/a/x/a.bin", "l0.mlp.up": "sources/B/./b/m.bin"}})"));
}

TEST(CalibrateSelect, ChoosingTheBaseEverywhereMixesNothing) {
  const Plain result =
      select(kVrqTable, Plain::parse(R"({"choice": {"mlp": "base", "attn": "base"}})"), kVrqDocs);
  EXPECT_FALSE(result["metadata"].contains("mix"));
  EXPECT_FALSE(result["metadata"].contains("head"));
  EXPECT_EQ(result["requests"].size(), 1u);
}

TEST(CalibrateSelect, RefusalsComeInTheirOrder) {
  Plain long_name = kVrqDocs;
  long_name["base"]["tensors"][std::string(100000, 'x') + "mlp"] = "m.bin";
  long_name["B"]["tensors"][std::string(100000, 'x') + "mlp"] = "m.bin";
  Plain table = kVrqTable;
  table["groups"][0]["match"] = ".*mlp";
  const Plain plan = Plain::parse(R"({"choice": {"mlp": "B", "attn": "a"}})");
  // The matcher's time is linear in the name: a long name is matched like any other.
  EXPECT_EQ(select(table, plan, long_name)["picked"][std::string(100000, 'x') + "mlp"], "B");

  Plain other_kind = kVrqTable;
  other_kind["kind"] = "zip";
  EXPECT_EQ(error_of(other_kind, plan, kVrqDocs), "calibrator kind must be vrq or container");
  // A missing required source is reported before the kind.
  EXPECT_NE(error_of(other_kind, Plain::parse(R"({"choice": {"mlp": "B", "attn": "a", "x": "gone"}})"), kVrqDocs)
                .find("gone"),
            std::string::npos);
  EXPECT_EQ(error_of(kVrqTable, Plain::parse(R"({"choice": {"mlp": "../B", "attn": "a"}})"), kVrqDocs),
            "calibrator source path escapes its folder");
  EXPECT_EQ(error_of(kVrqTable, Plain::parse(R"({"choice": {"mlp": "x/", "attn": "a"}})"), kVrqDocs),
            "calibrator source id must be one path component");
  // A pattern nested deeper than the regular-expression compiler can recurse.
  Plain deep = kVrqTable;
  deep["groups"][0]["match"] = std::string(100000, '(') + "mlp" + std::string(100000, ')');
  EXPECT_EQ(error_of(deep, plan, kVrqDocs), "calibrator group pattern is too long");
  Plain longest = kVrqTable;
  longest["groups"][0]["match"] = "mlp|" + std::string(1020, 'z');
  EXPECT_EQ(error_of(longest, plan, kVrqDocs), "no error");
  EXPECT_EQ(select(longest, plan, kVrqDocs)["picked"]["l0.mlp.up"], "B");
  longest["groups"][0]["match"] = "mlp|" + std::string(1021, 'z');
  EXPECT_EQ(error_of(longest, plan, kVrqDocs), "calibrator group pattern is too long");
  Plain bad_regex = kVrqTable;
  bad_regex["groups"].push_back({{"name", "z"}, {"match", "("}});
  EXPECT_EQ(error_of(bad_regex, plan, kVrqDocs).rfind("calibrator group pattern ( cannot be used: ", 0), 0u);
  Plain escaping = kVrqDocs;
  escaping["B"]["tensors"]["l0.mlp.up"] = "a/../../m.bin";
  EXPECT_EQ(error_of(kVrqTable, plan, escaping), "calibrator source path escapes its folder");
}

// Patterns that make a backtracking matcher run for ever (this program's time limit is the
// guard) are matched in time linear in the name.
TEST(CalibrateSelect, GroupPatternsTakeTimeLinearInTheName) {
  const std::string as(1024, 'a');
  const std::string half(500, 'a');
  Plain documents = {{"base", {{"tensors", {{as, "x.bin"}, {half, "y.bin"}}}}},
                     {"other", {{"tensors", {{as, "x.bin"}, {half, "y.bin"}}}}}};
  Plain table = {{"base", "base"}, {"kind", "vrq"},
                 {"groups", {{{"name", "star"}, {"match", "(a*)*b"}},
                             {{"name", "counted"}, {"match", "(?:a?){500}a{500}"}}}},
                 {"sources", {{"base", {{"part", 0}}}, {"other", {{"part", 1}}}}}};
  const Plain plan = {{"choice", {{"star", "other"}, {"counted", "other"}}}};
  const Plain result = select(table, plan, documents);
  // No "b" anywhere: the first group never matches; 500 or more "a" match the second.
  EXPECT_EQ(result["picked"][as], "other");
  EXPECT_EQ(result["picked"][half], "other");
  table["groups"][1]["match"] = "^(?:a?){500}a{501}";
  EXPECT_EQ(select(table, plan, documents)["picked"][half], "base");

  // Patterns that need backtracking to mean anything are refused, naming the pattern.
  for (const char* pattern : {"(a)\\1", "a(?=b)", "(?<=a)b"}) {
    table["groups"][1]["match"] = pattern;
    const std::string message = error_of(table, plan, documents);
    EXPECT_EQ(message.rfind("calibrator group pattern " + std::string(pattern) + " cannot be used: ", 0), 0u)
        << message;
  }
}

// Two used sources of 3 and 2 shards; an aux key in both; ranges that touch, overlap, nest
// and repeat.
const Plain kContainerTable = Plain::parse(R"({
  "base": "q8", "kind": "container", "groups": [{"name": "mlp", "match": "^mlp"}],
  "sources": {"q8": {"part": "q"}, "i4": {"part": "i"}}})");

const Plain kContainerDocs = Plain::parse(R"({
  "q8": {"schema": "s", "version": 1, "registry_version": 2, "model": {"m": 1},
         "recipe": "r8",
         "shards": [{"file": "s0.bin", "bytes": 300, "x": 1}, {"file": "s1.bin", "bytes": 100},
                    {"file": "dir/s2.bin", "bytes": 10}],
         "tensors": {"embed": {"dtype": "f", "sections": {"w": {"shard": 0, "offset": 0, "bytes": 100},
                                                           "s": {"shard": 0, "offset": 100, "bytes": 100}}},
                     "norm": {"dtype": "f", "sections": [{"shard": 0, "offset": 0, "bytes": 100}]},
                     "mlp.up": {"sections": [{"shard": 1, "offset": 0, "bytes": 1}]}},
         "aux": {"signs": {"shard": 1, "offset": 50, "bytes": 50}}},
  "i4": {"recipe": "r4",
         "shards": [{"file": "a.bin", "bytes": 200}, {"file": "b.bin", "bytes": 5}],
         "tensors": {"mlp.up": {"sections": [{"shard": 1, "offset": 0, "bytes": 5},
                                             {"shard": 0, "offset": 0, "bytes": 150}]},
                     "mlp.down": {"sections": [{"shard": 0, "offset": 100, "bytes": 100}]}},
         "aux": {"signs": {"shard": 0, "offset": 190, "bytes": 10}, "extra": {"shard": 1, "offset": 0, "bytes": 1}}}})");

TEST(CalibrateSelect, ContainerRangesShardsAndManifest) {
  Plain docs = kContainerDocs;
  docs["q8"]["tensors"]["mlp.down"] = {{"sections", Plain::array()}};
  const Plain result = select(kContainerTable, Plain::parse(R"({"choice": {"mlp": "i4"}})"), docs);
  EXPECT_EQ(result["requests"], Plain::parse(R"([
    {"part": "i", "ranges": {"a.bin": [[0, 200]], "b.bin": [[0, 5]]}, "source": "i4"},
    {"part": "q", "ranges": {"s0.bin": [[0, 200]], "s1.bin": [[50, 100]]}, "source": "q8"}])"));
  EXPECT_EQ(result["links"], Plain::parse(R"([
    ["data-00000.bin", "../sources/i4/a.bin"], ["data-00001.bin", "../sources/i4/b.bin"],
    ["data-00002.bin", "../sources/q8/s0.bin"], ["data-00003.bin", "../sources/q8/s1.bin"],
    ["data-00004.bin", "../sources/q8/dir/s2.bin"]])"));
  const Plain& m = result["metadata"];
  EXPECT_EQ(m["recipe"], Plain::parse(R"({"calibrated": {"mlp": "i4"}, "name": "calibrated",
                                         "sources": {"i4": "r4", "q8": "r8"}})"));
  EXPECT_EQ(m["provenance"], Plain::parse(R"({"tool": "vorn calibrate"})"));
  EXPECT_EQ(m["passthrough"], Plain::array());
  EXPECT_EQ(m["shards"][2], Plain::parse(R"({"file": "data-00002.bin", "bytes": 300, "x": 1})"));
  // The first source in id order keeps its shard numbers; the second moves up by two.
  EXPECT_EQ(m["tensors"]["mlp.up"]["sections"][0]["shard"], 1u);
  EXPECT_EQ(m["tensors"]["embed"]["sections"]["s"], Plain::parse(R"({"shard": 2, "offset": 100, "bytes": 100})"));
  EXPECT_EQ(m["aux"]["signs"], Plain::parse(R"({"shard": 0, "offset": 190, "bytes": 10})"));
  EXPECT_EQ(m["aux"]["extra"]["shard"], 1u);
  EXPECT_EQ(m["model"], Plain::parse(R"({"m": 1})"));
}

TEST(CalibrateSelect, ContainerRangesMustLieInTheirShard) {
  Plain docs = kContainerDocs;
  docs["i4"]["tensors"]["mlp.up"]["sections"][0]["bytes"] = 6;  // one past b.bin's end
  EXPECT_EQ(error_of(kContainerTable, Plain::parse(R"({"choice": {"mlp": "i4"}})"), docs),
            "calibrator tensor range exceeds its shard");
  docs["i4"]["tensors"]["mlp.up"]["sections"][0]["bytes"] = -1;
  EXPECT_EQ(error_of(kContainerTable, Plain::parse(R"({"choice": {"mlp": "i4"}})"), docs),
            "Weight header requires a nonnegative representable integer");
  Plain shard_name = kContainerDocs;
  shard_name["i4"]["shards"][0]["file"] = "/etc/passwd";
  EXPECT_EQ(error_of(kContainerTable, Plain::parse(R"({"choice": {"mlp": "i4"}})"), shard_name),
            "calibrator source paths must be relative");
}

}  // namespace
}  // namespace vorn::engine::calibrate
