#include "engine/quant/container.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/quant/tests/temp_folder.hpp"

namespace vorn::quant {
namespace {

using nlohmann::json;
using testing::TempFolder;

// A small valid container: one 8 KiB shard and an I4 matrix of 16 x 256 with fp16 scales
// ("codes" 2048 bytes at 0, "scales" 64 bytes at 2048).
json base_manifest() {
  return json::parse(R"({
    "schema": "vorn.weights", "version": 2, "registry_version": 1,
    "shards": [{"file": "a.bin", "bytes": 8192}],
    "tensors": {
      "w": {"format": "I4", "shape": [16, 256], "scale_dtype": "fp16",
            "sections": {"codes": {"shard": 0, "offset": 0, "bytes": 2048},
                         "scales": {"shard": 0, "offset": 2048, "bytes": 64}}}
    }
  })");
}

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { folder.write_sized("a.bin", 8192); }

  std::string prefix() const { return folder.path().string() + ": "; }

  // Writes the manifest, opens the container and returns the error text ("" on success).
  std::string open(const json& manifest) {
    folder.write("manifest.json", manifest.dump());
    try {
      Container container(folder.path());
    } catch (const std::invalid_argument& error) {
      return error.what();
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
    return "";
  }

  // Opens the container over the folder as it stands and returns the error text.
  std::string open_existing() {
    try {
      Container container(folder.path());
    } catch (const std::invalid_argument& error) {
      return error.what();
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
    return "";
  }

  TempFolder folder;
};

struct Mutation {
  const char* what;
  std::function<void(json&)> change;
  std::string error;  // after the folder prefix; "" means accepted
  bool prefixed = true;
};

json section(int shard, std::uint64_t offset, std::uint64_t bytes) {
  return {{"shard", shard}, {"offset", offset}, {"bytes", bytes}};
}

TEST_F(ContainerTest, MutationTable) {
  folder.write_sized("sub/b.bin", 4096);
  folder.write("prepared/p/manifest.json", "{}");
  folder.write_sized("big.bin", 23249408);  // sparse: I4 [4096, 11008] codes + scales
  std::filesystem::create_directories(folder.path() / "dir.bin");
  std::filesystem::create_directories(folder.path() / "prepared/empty");

  const auto tensor = [](json& m) -> json& { return m["tensors"]["w"]; };
  const auto big_i4 = [](json& m, int version, std::int64_t cols) {
    m["version"] = version;
    m["shards"].push_back({{"file", "big.bin"}, {"bytes", 23249408}});
    const std::uint64_t codes = 4096 * ((static_cast<std::uint64_t>(cols) * 4 + 7) / 8);
    m["tensors"]["big"] = {
        {"format", "I4"},
        {"shape", {4096, cols}},
        {"scale_dtype", "fp16"},
        {"sections",
         {{"codes", section(1, 0, codes)}, {"scales", section(1, 22544384, 4096 * 86 * 2)}}}};
  };
  const auto hadamard = [](json& m, std::uint64_t sign_bytes) {
    m["tensors"]["w"]["transform"] = {{"kind", "hadamard128"}, {"signs", "w.signs"}};
    m["aux"] = {{"w.signs", section(0, 4096, sign_bytes)}};
  };
  const std::string transform_error =
      "tensor w: transform hadamard128 needs kind hadamard128 and an aux section 'w.signs' of "
      "k/8 bytes";

  const Mutation cases[] = {
      {"valid", [](json&) {}, ""},
      {"version 1", [](json& m) { m["version"] = 1; }, ""},
      {"version 3", [](json& m) { m["version"] = 3; },
       "schema vorn.weights version 3, expected vorn.weights 1"},
      {"version 1.0", [](json& m) { m["version"] = 1.0; },
       "schema vorn.weights version 1.0, expected vorn.weights 1"},
      {"version 2^32+1", [](json& m) { m["version"] = 4294967297ll; },
       "schema vorn.weights version 4294967297, expected vorn.weights 1"},
      {"no version", [](json& m) { m.erase("version"); },
       "schema vorn.weights version 0, expected vorn.weights 1"},
      {"no schema", [](json& m) { m.erase("schema"); },
       "schema ? version 2, expected vorn.weights 1"},
      {"other schema", [](json& m) { m["schema"] = "vorn.other"; },
       "schema vorn.other version 2, expected vorn.weights 1"},
      {"registry 2", [](json& m) { m["registry_version"] = 2; },
       "registry_version 2, this build knows 1"},
      {"registry 2^32+1", [](json& m) { m["registry_version"] = 4294967297ll; },
       "registry_version 4294967297, this build knows 1"},
      {"shard short", [](json& m) { m["shards"][0]["bytes"] = 8193; },
       "shard a.bin is 8192 bytes, manifest says 8193"},
      {"shard negative", [](json& m) { m["shards"][0]["bytes"] = -8192; },
       "shard a.bin is 8192 bytes, manifest says -8192"},
      {"shard missing", [](json& m) { m["shards"][0]["file"] = "none.bin"; },
       "shard none.bin is missing, manifest says 8192"},
      {"shard is a folder", [](json& m) { m["shards"][0]["file"] = "dir.bin"; },
       "shard dir.bin is missing, manifest says 8192"},
      {"shard in subfolder",
       [](json& m) {
         m["shards"][0] = {{"file", "sub/b.bin"}, {"bytes", 4096}};
         m["tensors"]["w"]["sections"]["scales"]["offset"] = 2304;
       },
       ""},
      // Names that would lead outside the folder are refused, not resolved.
      {"absolute shard", [](json& m) { m["shards"][0]["file"] = "/etc/hostname"; },
       "shard /etc/hostname lies outside the container folder"},
      {"parent shard", [](json& m) { m["shards"][0]["file"] = "../a.bin"; },
       "shard ../a.bin lies outside the container folder"},
      {"dotdot inside", [](json& m) { m["shards"][0]["file"] = "sub/../a.bin"; },
       "shard sub/../a.bin lies outside the container folder"},
      {"empty shard name", [](json& m) { m["shards"][0]["file"] = ""; },
       "shard  lies outside the container folder"},
      {"unknown format", [&](json& m) { tensor(m)["format"] = "Q4"; }, "unknown weight format Q4",
       false},
      {"extra table", [&](json& m) { tensor(m)["sections"]["table"] = section(0, 4096, 64); },
       "tensor w has an unknown section table for I4"},
      {"missing scales", [&](json& m) { tensor(m)["sections"].erase("scales"); },
       "tensor w misses section scales"},
      {"codes too short", [&](json& m) { tensor(m)["sections"]["codes"]["bytes"] = 2047; },
       "tensor w section codes is 2047 bytes, I4 [16, 256] needs 2048"},
      {"BF16 canonical", [&](json& m) { tensor(m)["format"] = "BF16"; },
       "BF16 (float) has no canonical sections", false},
      {"no scale dtype", [&](json& m) { tensor(m).erase("scale_dtype"); }, "unknown scale dtype ",
       false},
      {"big I4 version 1", [&](json& m) { big_i4(m, 1, 11008); }, ""},
      {"tail version 1", [&](json& m) { big_i4(m, 1, 11000); },
       "tail rows and source views require vorn.weights version 2"},
      {"tail version 2", [&](json& m) { big_i4(m, 2, 11000); }, ""},
      {"offset 100", [&](json& m) { tensor(m)["sections"]["scales"]["offset"] = 100; },
       "tensor w section scales offset 100 is not a multiple of 256"},
      {"negative offset", [&](json& m) { tensor(m)["sections"]["scales"]["offset"] = -256; },
       "tensor w section scales offset -256 is not a byte offset"},
      {"one past the shard",
       [](json& m) {
         m["aux"] = {{"x", section(0, 7936, 257)}};
       },
       "aux x ends at 8193, past its shard"},
      {"shard -1", [&](json& m) { tensor(m)["sections"]["codes"]["shard"] = -1; },
       "tensor w section codes points to shard -1"},
      {"shard count", [&](json& m) { tensor(m)["sections"]["codes"]["shard"] = 1; },
       "tensor w section codes points to shard 1"},
      {"shard 2^32 does not alias 0",
       [&](json& m) { tensor(m)["sections"]["codes"]["shard"] = 4294967296ll; },
       "tensor w section codes points to shard 4294967296"},
      // offset + bytes wraps to 256 in 64 bits; the extent is still far past the shard.
      {"wrapping extent",
       [](json& m) {
         m["aux"] = {{"x", section(0, 18446744073709551360ull, 512)}};
       },
       "aux x ends at 18446744073709551872, past its shard"},
      {"overlap",
       [](json& m) {
         m["aux"] = {{"x", section(0, 0, 512)}, {"y", section(0, 256, 512)}};
       },
       "aux x overlaps tensor w section codes"},
      {"adjacent",
       [](json& m) {
         m["aux"] = {{"x", section(0, 4096, 256)}, {"y", section(0, 4352, 256)}};
       },
       ""},
      {"overlap by label order",
       [](json& m) {
         m["aux"] = {{"x", section(0, 4096, 512)}, {"y", section(0, 4352, 256)}};
       },
       "aux x overlaps aux y"},
      {"empty section inside another",
       [](json& m) {
         m["aux"] = {{"x", section(0, 256, 0)}};
       },
       "tensor w section codes overlaps aux x"},
      {"non-canonical unlisted",
       [&](json& m) {
         tensor(m) = {
             {"format", "I4"}, {"shape", {16, 256}}, {"canonical", false}, {"prepared", "p"}};
       },
       "tensor w is not canonical and names no listed prepared cache"},
      {"non-canonical listed",
       [&](json& m) {
         tensor(m) = {
             {"format", "I4"}, {"shape", {16, 256}}, {"canonical", false}, {"prepared", "p"}};
         m["prepared"] = {"p"};
       },
       ""},
      {"non-canonical empty",
       [&](json& m) {
         tensor(m) = {{"format", "I4"}, {"shape", {16, 256}}, {"canonical", false}};
         m["prepared"] = {""};
       },
       "tensor w is not canonical and names no listed prepared cache"},
      {"prepared without manifest", [](json& m) { m["prepared"] = {"empty"}; },
       "prepared empty has no manifest.json"},
      {"prepared outside", [](json& m) { m["prepared"] = {"../../etc"}; },
       "prepared ../../etc lies outside the container folder"},
      {"prepared absolute", [](json& m) { m["prepared"] = {"/tmp"}; },
       "prepared /tmp lies outside the container folder"},
      {"pairs on I4", [&](json& m) { tensor(m)["rows"] = "pairs"; },
       "tensor w: rows pairs is for trellis formats only (\"pairs\")"},
      {"pairs on VRTQ-2",
       [&](json& m) {
         tensor(m) = {{"format", "VRTQ-2"},
                      {"shape", {16, 128}},
                      {"scale_dtype", "bf16"},
                      {"rows", "pairs"},
                      {"sections",
                       {{"codes", section(0, 0, 512)},
                        {"scales", section(0, 512, 32)},
                        {"table", section(0, 1024, 4096)}}}};
       },
       ""},
      {"triples on VRTQ-2",
       [&](json& m) {
         tensor(m) = {{"format", "VRTQ-2"},
                      {"shape", {16, 128}},
                      {"scale_dtype", "bf16"},
                      {"rows", "triples"},
                      {"sections", json::object()}};
       },
       "tensor w: rows triples is for trellis formats only (\"pairs\")"},
      {"expert view",
       [&](json& m) {
         tensor(m)["shape"] = {512, 512};
         tensor(m)["canonical"] = false;
         tensor(m)["prepared"] = "p";
         m["prepared"] = {"p"};
         tensor(m)["source"] = {{"name", "experts"},
                                {"shape", {8, 1024, 512}},
                                {"expert", 7},
                                {"row", 512},
                                {"rows", 512}};
       },
       ""},
      {"expert 8",
       [&](json& m) {
         tensor(m)["shape"] = {512, 512};
         tensor(m)["source"] = {{"name", "experts"},
                                {"shape", {8, 1024, 512}},
                                {"expert", 8},
                                {"row", 512},
                                {"rows", 512}};
       },
       "invalid expert source view"},
      {"rows past the expert",
       [&](json& m) {
         tensor(m)["shape"] = {512, 512};
         tensor(m)["source"] = {{"name", "experts"},
                                {"shape", {8, 1024, 512}},
                                {"expert", 0},
                                {"row", 600},
                                {"rows", 512}};
       },
       "invalid expert source view"},
      {"flattened view",
       [&](json& m) {
         tensor(m)["shape"] = {64, 12};
         tensor(m)["canonical"] = false;
         tensor(m)["prepared"] = "p";
         m["prepared"] = {"p"};
         tensor(m)["source"] = {{"name", "t"}, {"shape", {64, 3, 4}}};
       },
       ""},
      {"flattened mismatch",
       [&](json& m) {
         tensor(m)["shape"] = {64, 11};
         tensor(m)["source"] = {{"name", "t"}, {"shape", {64, 3, 4}}};
       },
       "invalid flattened source view"},
      {"flattened negative dims",
       [&](json& m) {
         tensor(m)["shape"] = {64, 12};
         tensor(m)["source"] = {{"name", "t"}, {"shape", {64, -3, -4}}};
       },
       "invalid flattened source view"},
      {"source without name",
       [&](json& m) {
         tensor(m)["source"] = {{"name", ""}, {"shape", {16, 256}}};
       },
       "invalid source view"},
      {"source in version 1",
       [&](json& m) {
         m["version"] = 1;
         tensor(m)["source"] = {{"name", "t"}, {"shape", {16, 256}}};
       },
       "tail rows and source views require vorn.weights version 2"},
      {"hadamard", [&](json& m) { hadamard(m, 32); }, ""},
      {"hadamard 31 bytes", [&](json& m) { hadamard(m, 31); }, transform_error},
      {"hadamard 33 bytes", [&](json& m) { hadamard(m, 33); }, transform_error},
      {"hadamard no aux",
       [&](json& m) {
         tensor(m)["transform"] = {{"kind", "hadamard128"}, {"signs", "w.signs"}};
       },
       transform_error},
      {"transform number", [&](json& m) { tensor(m)["transform"] = 5; },
       "tensor w: transform ? needs kind hadamard128 and an aux section '' of k/8 bytes"},
      {"transform null", [&](json& m) { tensor(m)["transform"] = nullptr; }, ""},
      {"size overflow",
       [&](json& m) {
         tensor(m)["shape"] = {4294967296ll, 8589934592ll};
       },
       "I4 [4294967296, 8589934592]: section sizes overflow", false},
  };
  for (const auto& c : cases) {
    json manifest = base_manifest();
    c.change(manifest);
    const std::string expected = c.error.empty() ? "" : (c.prefixed ? prefix() : "") + c.error;
    EXPECT_EQ(open(manifest), expected) << c.what;
  }
}

TEST_F(ContainerTest, RefusesLinksThatLeadOutOfTheFolder) {
  TempFolder outside;
  outside.write_sized("a.bin", 8192);
  std::filesystem::remove(folder.path() / "a.bin");
  std::filesystem::create_symlink(outside.path() / "a.bin", folder.path() / "a.bin");
  EXPECT_EQ(open(base_manifest()), prefix() + "shard a.bin lies outside the container folder");

  // A link that stays inside the folder is fine.
  std::filesystem::remove(folder.path() / "a.bin");
  folder.write_sized("real.bin", 8192);
  std::filesystem::create_symlink("real.bin", folder.path() / "a.bin");
  EXPECT_EQ(open(base_manifest()), "");
}

// A calibrated container lives beside a "sources" folder and its shards are links to fetched
// source files there; every other way out stays refused.
TEST(ContainerSources, ShardsMayLeadIntoTheSourcesFolderBeside) {
  TempFolder top;
  const std::filesystem::path folder = top.path() / "container";
  std::filesystem::create_directories(folder);
  std::string bytes(8192, '\0');
  bytes[5] = 42;
  top.write("sources/a/x.bin", bytes);
  top.write("elsewhere/x.bin", bytes);
  top.write("container/manifest.json", base_manifest().dump());
  std::filesystem::create_symlink("../sources/a/x.bin", folder / "a.bin");
  {
    Container container(folder);
    const auto span = container.bytes(container.find("w")->sections.at("codes"));
    EXPECT_EQ(span[5], 42);
  }
  std::filesystem::remove(folder / "a.bin");
  std::filesystem::create_symlink("../elsewhere/x.bin", folder / "a.bin");
  try {
    Container container(folder);
    ADD_FAILURE() << "a shard outside the container and its sources folder was accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), folder.string() + ": shard a.bin lies outside the container folder");
  }
}

TEST_F(ContainerTest, ReportsManifestFailures) {
  EXPECT_THROW(Container container(folder.path()), std::invalid_argument);
  try {
    Container container(folder.path());
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), prefix() + "no manifest.json");
  }
  folder.write("manifest.json", "{\"schema\":");
  EXPECT_THROW(Container container(folder.path()), json::parse_error);
  folder.write("manifest.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_THROW(Container container(folder.path()), std::invalid_argument);
  json manifest = base_manifest();
  manifest["tensors"]["w"]["sections"]["codes"]["offset"] = "0";
  folder.write("manifest.json", manifest.dump());
  EXPECT_THROW(Container container(folder.path()), json::type_error);
}

TEST_F(ContainerTest, KeepsEntriesAndServesSections) {
  json manifest = base_manifest();
  auto& w = manifest["tensors"]["w"];
  w["role"] = "gqa.q";
  w["layer"] = 3;
  w["expert"] = 4294967296ll;  // not a 32-bit value: left at -1
  w["hint"] = {{"exec", "neon"}, {"tier", "hot"}};
  w["layout"] = "tiles";
  manifest["aux"] = {{"w.signs", section(0, 4096, 32)}};
  w["transform"] = {{"kind", "hadamard128"}, {"signs", "w.signs"}};
  manifest["passthrough"] = {"lm_head.weight"};
  manifest["unknown"] = true;
  folder.write("manifest.json", manifest.dump());

  const Container container(folder.path());
  EXPECT_EQ(container.find("W"), nullptr);
  const TensorEntry* entry = container.find("w");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->format, "I4");
  EXPECT_EQ(entry->scale_dtype, "fp16");
  EXPECT_EQ(entry->shape, (std::vector<std::int64_t>{16, 256}));
  EXPECT_TRUE(entry->canonical);
  EXPECT_EQ(entry->role, "gqa.q");
  EXPECT_EQ(entry->layer, 3);
  EXPECT_EQ(entry->expert, -1);
  EXPECT_EQ(entry->exec, "neon");
  EXPECT_EQ(entry->tier, "hot");
  EXPECT_EQ(entry->layout, "tiles");
  EXPECT_EQ(entry->transform, "hadamard128");
  EXPECT_EQ(entry->signs, "w.signs");
  EXPECT_TRUE(entry->source.is_null());
  EXPECT_EQ(container.passthrough(), (std::vector<std::string>{"lm_head.weight"}));
  EXPECT_EQ(container.shards(), (std::vector<std::string>{"a.bin"}));
  ASSERT_EQ(container.aux().size(), 1u);

  const auto scales = container.bytes(entry->sections.find("scales")->second);
  ASSERT_EQ(scales.size(), 64u);
  EXPECT_EQ(scales[0], (2048 * 7 + 3) % 251);
  EXPECT_EQ(scales[63], (2111 * 7 + 3) % 251);

  // Concurrent first reads all see the same mapping.
  std::vector<const std::uint8_t*> seen(8);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&, i] { seen[i] = container.bytes({0, 0, 256}).data(); });
  }
  for (auto& reader : readers) reader.join();
  for (auto* pointer : seen) EXPECT_EQ(pointer, seen[0]);
  EXPECT_THROW(container.bytes({1, 0, 1}), std::out_of_range);
  EXPECT_THROW(container.bytes({0, 8192, 1}), std::runtime_error);
}

TEST_F(ContainerTest, MapsShardsOnlyWhenRead) {
  folder.write("manifest.json", base_manifest().dump());
  const Container container(folder.path());
  std::filesystem::remove(folder.path() / "a.bin");
  const auto empty = container.bytes({0, 0, 0});
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  try {
    (void)container.bytes({0, 0, 16});
    ADD_FAILURE() << "mapped a removed shard";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open " + (folder.path() / "a.bin").string());
  }
  // A failed mapping leaves the slot empty, so a later read tries again.
  folder.write_sized("a.bin", 8192);
  EXPECT_EQ(container.bytes({0, 0, 16}).size(), 16u);
}


// manifest.json that is not a plain file answers at once: a folder counts as no manifest,
// a FIFO or a link to a device is refused without reading it.
TEST_F(ContainerTest, HostileManifestsAnswerAtOnce) {
  const auto manifest = folder.path() / "manifest.json";
  std::filesystem::create_directory(manifest);
  EXPECT_EQ(open_existing(), prefix() + "no manifest.json");
  std::filesystem::remove(manifest);
  ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
  EXPECT_EQ(open_existing(), prefix() + "manifest.json: not a regular file");
  std::filesystem::remove(manifest);
  std::filesystem::create_symlink("/dev/zero", manifest);
  EXPECT_EQ(open_existing(), prefix() + "manifest.json: not a regular file");
}

// A shard swapped for a link after the container opened is not followed when it is mapped.
TEST_F(ContainerTest, ShardSwappedForALinkIsNotFollowed) {
  TempFolder outside;
  outside.write("secret.bin", std::string(8192, 'S'));
  folder.write("manifest.json", base_manifest().dump());
  const Container container(folder.path());
  std::filesystem::remove(folder.path() / "a.bin");
  std::filesystem::create_symlink(outside.path() / "secret.bin", folder.path() / "a.bin");
  try {
    const auto bytes = container.bytes({0, 0, 16});
    ADD_FAILURE() << "followed the link: " << std::string(bytes.begin(), bytes.end());
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open " + (folder.path() / "a.bin").string());
  }
  // A folder on the way swapped for a link is not followed either.
  folder.write_sized("sub/b.bin", 8192);
  json manifest = base_manifest();
  manifest["shards"][0]["file"] = "sub/b.bin";
  folder.write("manifest.json", manifest.dump());
  const Container nested(folder.path());
  outside.write("sub/b.bin", std::string(8192, 'S'));
  std::filesystem::remove_all(folder.path() / "sub");
  std::filesystem::create_symlink(outside.path() / "sub", folder.path() / "sub");
  EXPECT_THROW((void)nested.bytes({0, 0, 16}), std::runtime_error);
}

// A link inside the folder that was accepted at open keeps reading its target.
TEST_F(ContainerTest, LinkInsideTheFolderStillReads) {
  std::filesystem::remove(folder.path() / "a.bin");
  folder.write_sized("real.bin", 8192);
  std::filesystem::create_symlink("real.bin", folder.path() / "a.bin");
  folder.write("manifest.json", base_manifest().dump());
  const Container container(folder.path());
  const auto bytes = container.bytes({0, 0, 16});
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[1], 10);
}

// Shards copied into huge pages read as the mapped ones do, and a shard swapped after the
// container opened fails the copy with the words its mapping would have given.
TEST_F(ContainerTest, CopiedShardsServeTheFileAndFailAsMappingsDo) {
  json manifest = base_manifest();
  manifest["shards"].push_back({{"file", "a.bin"}, {"bytes", 8192}});
  manifest["tensors"]["v"] = manifest["tensors"]["w"];
  manifest["tensors"]["v"]["sections"]["codes"]["shard"] = 1;
  manifest["tensors"]["v"]["sections"]["scales"]["shard"] = 1;
  folder.write("manifest.json", manifest.dump());
  {
    Container container(folder.path());
    EXPECT_EQ(container.shard_bytes(), 8192u);  // two entries, one file
    EXPECT_EQ(container.copy_shards(3), 8192u);
    const auto w = container.bytes({0, 0, 8192});
    EXPECT_EQ(container.bytes({1, 0, 8192}).data(), w.data());
    for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], (i * 7 + 3) % 251) << i;
    EXPECT_EQ(container.copy_shards(3), 0u);  // already there
    EXPECT_THROW(container.bytes({0, 8192, 1}), std::runtime_error);
  }
  TempFolder outside;
  outside.write_sized("secret.bin", 8192);
  const auto shard = folder.path() / "a.bin";
  const std::string cannot_open = "Cannot open " + shard.string();
  struct Swap {
    const char* what;
    std::function<void()> plant;
    std::string message;
  };
  const Swap swaps[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(shard.c_str(), 0600), 0); }, "Invalid mapped file size"},
      {"folder", [&] { std::filesystem::create_directory(shard); }, "Invalid mapped file size"},
      {"empty", [&] { folder.write("a.bin", ""); }, "Invalid mapped file size"},
      {"truncated", [&] { folder.write_sized("a.bin", 1000); },
       "Mapped file range is out of bounds"},
      {"gone", [] {}, cannot_open},
      {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", shard); },
       cannot_open},
      {"link outside",
       [&] { std::filesystem::create_symlink(outside.path() / "secret.bin", shard); }, cannot_open},
  };
  for (const auto& [what, swap, message] : swaps) {
    std::string errors[2];
    for (const bool copy : {false, true}) {
      std::filesystem::remove_all(shard);
      folder.write_sized("a.bin", 8192);
      Container container(folder.path());
      std::filesystem::remove_all(shard);
      swap();
      try {
        if (copy) container.copy_shards(2);
        (void)container.bytes({0, 0, 2048});
        ADD_FAILURE() << what << " read";
      } catch (const std::runtime_error& e) {
        errors[copy ? 1 : 0] = e.what();
      }
    }
    EXPECT_EQ(errors[0], message) << what << " mapped";
    EXPECT_EQ(errors[1], message) << what << " copied";
  }
}

// A shard that grew after the container checked its size is not copied whole: the copy would
// take memory for bytes no section holds (a sparse file can claim any size). The mapping still
// reads the checked ranges, which lie in the file.
TEST_F(ContainerTest, AShardThatGrewAfterTheCheckIsNotCopied) {
  folder.write("manifest.json", base_manifest().dump());
  Container container(folder.path());
  constexpr std::uint64_t kGrown = std::uint64_t{64} << 20;
  std::filesystem::resize_file(folder.path() / "a.bin", kGrown);
  std::string error = "(copied)";
  try {
    container.copy_shards(2);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Invalid mapped file size");
  const auto w = container.bytes({0, 0, 8192});
  for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(w[i], (i * 7 + 3) % 251) << i;
}

}  // namespace
}  // namespace vorn::quant
