#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/blake3/blake3.hpp"
#include "transcriber/pelko/bundle/load.hpp"

namespace {

using namespace vorn::bundle;
using nlohmann::json;
using vorn::kernels::linear::Linear;
using vorn::kernels::tensor::Table;
using vorn::kernels::tensor::Vector;

std::vector<std::uint8_t> pattern(std::size_t n, int seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + seed) % 253);
  return v;
}

std::string digest(const std::vector<std::uint8_t>& b) {
  return vorn::blake3::hex_digest(b);
}

json part(const std::string& file, const std::vector<std::uint8_t>& bytes) {
  return {{"file", file}, {"bytes", bytes.size()}, {"blake3", digest(bytes)}};
}

json manifest_json(json parts, json tensors) {
  return {{"format", 1},
          {"model", {{"repo", "r"}, {"revision", "v"}, {"profile", "p"}}},
          {"parts", std::move(parts)},
          {"tensors", std::move(tensors)}};
}

std::string parse_error(const std::string& text) {
  auto m = manifest::Manifest::parse(text);
  return m ? "" : m.error().text();
}

TEST(Manifest, RefusesMalformedManifests) {
  const std::string good = manifest_json(json::array(), json::object()).dump();
  EXPECT_EQ(parse_error(good), "");
  struct Case {
    std::string text;
    std::string contains;
  } cases[] = {
      {R"({"format":2,"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{}})",
       "format: bundle format 2 (this runtime reads 1)"},
      {R"({"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{}})",
       "missing field `format`"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[{"file":"a","bytes":1,"bytes":2,"blake3":""}],"tensors":{}})",
       "duplicate field `bytes`"},
      {R"({"format":1,"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{}})",
       "duplicate field `format`"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{"w":{"dtype":"F32","shape":[1],"part":0,"offset":0}}})",
       "unknown variant `F32`"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{"w":{"dtype":"f32","shape":[-1],"part":0,"offset":0}}})",
       "invalid type"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[{"file":"../x","bytes":0,"blake3":""}],"tensors":{}})",
       "not a plain file name"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[["a/b",0,""]],"tensors":{}})",
       "not a plain file name"},
      {R"({"format":1,"model":{"repo":"","revision":""},"parts":[],"tensors":{}})",
       "missing field `profile`"},
      {R"({"format":1,"model":{"repo":"","revision":"","profile":""},"parts":[],"tensors":{}} x)",
       "manifest: "},
      {R"([1,["r","v"],[],{}])", "invalid length 2, expected struct Source with 3 elements"},
  };
  for (const auto& c : cases) {
    const auto err = parse_error(c.text);
    EXPECT_NE(err.find(c.contains), std::string::npos) << c.text << " gave " << err;
    EXPECT_EQ(err.rfind("format: ", 0), 0u) << err;
  }
}

TEST(Manifest, ArrayRecordsAndRepeatedTensorNames) {
  auto m = manifest::Manifest::parse(
      R"([1,["r","v","p"],[["a",8,"x"]],{"w":["f32",[1],0,0],"w":{"dtype":"q7b32","shape":[1,32],"part":0,"offset":4}}])");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->parts[0].bytes, 8u);
  ASSERT_EQ(m->tensors.size(), 1u);
  EXPECT_EQ(m->tensors["w"].offset, 4u);  // the later entry wins
}

Result<store::Store> store_of(const json& j) {
  auto m = manifest::Manifest::parse(j.dump());
  if (!m) return m.error();
  return store::Store::make(std::move(*m));
}

std::string store_error(const json& j) {
  auto s = store_of(j);
  return s ? "" : s.error().text();
}

TEST(Store, ChecksSlotsBeforeAllocating) {
  const auto bytes = pattern(72);
  auto t = [](const char* dtype, json shape, int part, std::uint64_t offset) {
    return json{{"dtype", dtype}, {"shape", shape}, {"part", part}, {"offset", offset}};
  };
  const json parts = json::array({part("p", bytes)});
  struct Case {
    json tensors;
    std::string error;
  } cases[] = {
      {{{"a", t("t2b128", {2, 128}, 0, 0)}}, ""},  // 64 + 8 bytes: exactly to the end
      {{{"a", t("t2b128", {2, 128}, 0, 1)}}, "format: p: overlapping or out-of-range tensors"},
      {{{"a", t("f32", {2}, 0, 0)}, {"b", t("f32", {2}, 0, 0)}},
       "format: p: overlapping or out-of-range tensors"},
      {{{"a", t("f32", {0, 5}, 0, 8)}, {"b", t("f32", {2}, 0, 8)}}, ""},  // empty tensor shares
      // ... in either name order, and two empty tensors share an offset too.
      {{{"a", t("f32", {2}, 0, 8)}, {"b", t("f32", {0, 5}, 0, 8)}}, ""},
      {{{"a", t("f32", {2}, 0, 0)}, {"b", t("f32", {0}, 0, 8)}, {"c", t("f32", {0}, 0, 8)},
        {"d", t("f32", {2}, 0, 8)}},
       ""},
      {{{"z", t("f32", {0}, 0, 8)}, {"y", t("f32", {0}, 0, 8)}, {"x", t("f32", {2}, 0, 8)}}, ""},
      {{{"a", t("f32", {2}, 0, 0)}, {"b", t("f32", {2}, 0, 8)}}, ""},     // touching
      {{{"a", t("f32", {2}, 1, 0)}}, "format: a: no part 1"},
      {{{"a", t("f32", {4294967296ull, 4294967296ull}, 0, 0)}},
       "format: a: shape [4294967296, 4294967296] is too large"},
      {{{"a", t("f32", {4611686018427387904ull}, 0, 0)}}, "is too large"},
      {{{"a", t("f32", {1}, 0, 18446744073709551615ull)}},
       "format: p: overlapping or out-of-range tensors"},
  };
  for (const auto& c : cases) {
    const auto err = store_error(manifest_json(parts, c.tensors));
    if (c.error.empty()) {
      EXPECT_EQ(err, "") << c.tensors.dump();
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.tensors.dump() << " gave " << err;
    }
  }
}

TEST(Store, StreamsPartsInAnyChunksAndVerifiesThem) {
  const auto weights = pattern(4 * 6 + 3 + 4 * 2, 7);  // a [2,3] f32, a gap, a [2] bias
  const auto vocab = pattern(50, 3);
  const json m = manifest_json(
      json::array({part("weights.bin", weights), part("vocabulary.json", vocab)}),
      {{"lin.weight", {{"dtype", "f32"}, {"shape", {2, 3}}, {"part", 0}, {"offset", 0}}},
       {"lin.bias", {{"dtype", "f32"}, {"shape", {2}}, {"part", 0}, {"offset", 27}}}});
  for (std::size_t step : {1, 3, 5, 8, 100}) {
    auto s = store_of(m);
    ASSERT_TRUE(s);
    for (std::size_t p = 0; p < 2; ++p) {
      const auto& b = p == 0 ? weights : vocab;
      for (std::size_t pos = 0; pos < b.size(); pos += step) {
        ASSERT_TRUE(s->write(p, std::span(b).subspan(pos, std::min(step, b.size() - pos))));
      }
      ASSERT_TRUE(s->end_part(p)) << p;
    }
    EXPECT_EQ(s->take_blob("vocabulary.json").value(), vocab);
    EXPECT_EQ(s->take_blob("vocabulary.json").error().text(),
              "format: vocabulary.json is not a blob, or was taken");
    EXPECT_EQ(s->take_blob("weights.bin").error().text(),
              "format: weights.bin is not a blob, or was taken");
    auto lin = load::Load<Linear>::load(*s, "lin", {2, 3});
    ASSERT_TRUE(lin) << lin.error().text();
    const auto values = lin->weight().matrix().values;
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(0, std::memcmp(values.data(), weights.data(), 24));
    float bias[2];
    std::memcpy(bias, weights.data() + 27, 8);
    EXPECT_EQ(lin->bias()->values[0], bias[0]);
    EXPECT_EQ(lin->bias()->values[1], bias[1]);
    EXPECT_EQ(load::Load<Linear>::load(*s, "lin", {2, 3}).error().text(),
              "format: missing tensor lin.weight");
  }
}

TEST(Store, WriteAndEndFailures) {
  const auto bytes = pattern(16);
  json p = part("a.bin", bytes);
  json upper = p;
  std::string hex = upper["blake3"];
  for (auto& ch : hex) ch = static_cast<char>(std::toupper(ch));
  upper["blake3"] = hex;
  auto s = store_of(manifest_json(json::array({p, upper}), json::object()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->write(2, bytes).error().text(), "format: no part 2: the bundle has 2");
  EXPECT_EQ(s->take_blob("a.bin").error().text(), "format: a.bin is not loaded");
  ASSERT_TRUE(s->write(0, std::span(bytes).first(10)));
  EXPECT_EQ(s->write(0, std::span(bytes).first(7)).error().text(),
            "format: a.bin: write past its end");
  EXPECT_EQ(s->received(0), 10u);
  EXPECT_EQ(s->end_part(0).error().text(), "format: a.bin: 10 of 16 bytes");
  ASSERT_TRUE(s->write(0, std::span(bytes).subspan(10)));
  EXPECT_TRUE(s->end_part(0));
  EXPECT_EQ(s->write(0, std::span(bytes).first(0)).error().text(),
            "format: a.bin: write past its end");
  ASSERT_TRUE(s->write(1, bytes));
  const auto e = s->end_part(1);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, Error::Kind::Integrity);
  EXPECT_EQ(e.error().text(), "integrity: a.bin: BLAKE3 " + digest(bytes) + " \u2260 " + hex);
  EXPECT_FALSE(s->all_ended());
  EXPECT_EQ(s->take_blob("zzz").error().text(), "format: no part zzz");
}

TEST(Store, SkippedDigestsStillCheckLengths) {
  // Parts whose digests the caller has checked: a stale digest no longer fails, a short
  // part still does, and the bytes still arrive.
  const auto bytes = pattern(16);
  json p = part("a.bin", bytes);
  p["blake3"] = std::string(64, '0');
  auto s = store_of(manifest_json(json::array({p}), json::object()));
  ASSERT_TRUE(s);
  s->skip_digests();
  ASSERT_TRUE(s->write(0, std::span(bytes).first(9)));
  EXPECT_EQ(s->end_part(0).error().text(), "format: a.bin: 9 of 16 bytes");
  ASSERT_TRUE(s->write(0, std::span(bytes).subspan(9)));
  EXPECT_TRUE(s->end_part(0));
  auto blob = s->take_blob("a.bin");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, bytes);
}

TEST(Store, LoadersCheckShapes) {
  auto bytes = pattern(64 + 8 + 16 + 12);
  for (std::size_t i = 0; i < 64; ++i) bytes[i] &= 0x7f;  // valid Q7b32 codes
  auto t = [](const char* dtype, json shape, std::uint64_t offset) {
    return json{{"dtype", dtype}, {"shape", shape}, {"part", 0}, {"offset", offset}};
  };
  const json m =
      manifest_json(json::array({part("w", bytes)}), {{"q.weight", t("q7b32", {2, 32}, 0)},
                                                      {"v", t("f32", {3}, 88)},
                                                      {"m", t("f32", {2, 2}, 72)}});
  auto s = store_of(m);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, bytes));
  ASSERT_TRUE(s->end_part(0));
  EXPECT_EQ(load::Load<Table>::load(*s, "m", {2, 3}).error().text(),
            "format: m: [2, 2], not [2, 3]");
  EXPECT_EQ(load::Load<Vector>::load(*s, "v", 4).error().text(), "format: v: 3 values, not 4");
  auto lin = load::Load<Linear>::load(*s, "q", {2, 32});
  ASSERT_TRUE(lin);
  EXPECT_FALSE(lin->bias().has_value());
  EXPECT_EQ(lin->weight().matrix().scales.size(), 2u);
}

TEST(Store, RefusesBadTablesAndBiases) {
  const auto bytes = pattern(4 * 10 + 64 + 8);  // room for every slot below
  auto t = [](const char* dtype, json shape, std::uint64_t offset) {
    return json{{"dtype", dtype}, {"shape", shape}, {"part", 0}, {"offset", offset}};
  };
  const json m2 =
      manifest_json(json::array({part("w", bytes)}), {{"a.weight", t("f32", {2, 2}, 0)},
                                                      {"a.bias", t("f32", {1, 2}, 16)},
                                                      {"b.weight", t("f32", {2, 1}, 24)},
                                                      {"b.bias", t("f32", {2, 1}, 32)},
                                                      {"q", t("q7b32", {64}, 40)}});
  auto s = store_of(m2);
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_TRUE(s->write(0, bytes));
  ASSERT_TRUE(s->end_part(0));
  EXPECT_EQ(load::Load<Linear>::load(*s, "a", {2, 2}).error().text(),
            "format: a F32 tensor of shape [1, 2]: an f32 vector expected");
  EXPECT_EQ(load::Load<Linear>::load(*s, "b", {2, 1}).error().text(),
            "format: a F32 tensor of shape [2, 1]: an f32 vector expected");
  EXPECT_EQ(load::Load<Table>::load(*s, "q", {1, 64}).error().text(),
            "format: a Q7b32 tensor of shape [64]: a matrix of whole groups of 32 expected");
}

TEST(Store, RefusesQ7b32CodesAbove127) {
  // One row of 32 codes and its scale 0.5; one code byte is 200 in the second part.
  std::vector<std::uint8_t> good(36, 127);
  const float half = 0.5f;
  std::memcpy(good.data() + 32, &half, 4);
  auto bad = good;
  bad[17] = 200;
  auto t = [](std::uint64_t part) {
    return json{{"dtype", "q7b32"}, {"shape", {1, 32}}, {"part", part}, {"offset", 0}};
  };
  auto s = store_of(manifest_json(json::array({part("a", good), part("b", bad)}),
                                  {{"ok", t(0)}, {"w", t(1)}}));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, good));
  ASSERT_TRUE(s->end_part(0));
  ASSERT_TRUE(s->write(1, bad));
  ASSERT_TRUE(s->end_part(1));
  EXPECT_EQ(load::Load<Table>::load(*s, "w", {1, 32}).error().text(),
            "format: w: a Q7b32 code above 127");
  auto ok = load::Load<Table>::load(*s, "ok", {1, 32});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->dequantize(), std::vector<float>(32, 31.5f));
}

TEST(Store, RefusesWritesOnceLoadingBegan) {
  const auto a = pattern(8), b = pattern(8, 1);
  const json tensors = {{"x", {{"dtype", "f32"}, {"shape", {2}}, {"part", 0}, {"offset", 0}}}};
  auto s = store_of(manifest_json(json::array({part("a", a), part("b", b)}), tensors));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, a));
  ASSERT_TRUE(s->end_part(0));
  ASSERT_TRUE(load::Load<Vector>::load(*s, "x", 2));
  EXPECT_EQ(s->write(1, b).error().text(), "format: b: write after loading began");
}

TEST(Store, EmptyTensorMapMakesEveryPartABlob) {
  const auto a = pattern(5), b = pattern(0);
  auto s = store_of(manifest_json(json::array({part("a", a), part("b", b)}), json::object()));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->write(0, a));
  ASSERT_TRUE(s->end_part(0));
  ASSERT_TRUE(s->end_part(1));
  EXPECT_EQ(s->take_blob("a").value(), a);
  EXPECT_TRUE(s->take_blob("b").value().empty());
}

TEST(ReadFolder, ComparesFileSizesBeforeAllocating) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bundle_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto bytes = pattern(40);
  std::ofstream(dir / "w.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), 40);
  json p = part("w.bin", bytes);
  const json tensors = {{"x", {{"dtype", "f32"}, {"shape", {10}}, {"part", 0}, {"offset", 0}}}};
  std::ofstream(dir / "manifest.json") << manifest_json(json::array({p}), tensors).dump();
  auto s = load::read_folder(dir);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->all_ended());
  EXPECT_TRUE(load::Load<Vector>::load(*s, "x", 10));

  // A manifest that declares a huge part and tensor is refused by the size on disk.
  p["bytes"] = 1ull << 50;
  const json huge = {
      {"x", {{"dtype", "f32"}, {"shape", {1ull << 47}}, {"part", 0}, {"offset", 0}}}};
  std::ofstream(dir / "manifest.json") << manifest_json(json::array({p}), huge).dump();
  s = load::read_folder(dir);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "format: w.bin: 40 bytes on disk, the manifest says 1125899906842624");
  std::filesystem::remove_all(dir);
}

// Folders with hostile contents answer at once with a format error: no hang, no unbounded
// read, no std::bad_alloc, no link followed.
class HostileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "bundle_hostile_XXXXXX").string();
    dir = ::mkdtemp(templ.data());
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void write_manifest(const json& m) const { std::ofstream(dir / "manifest.json") << m.dump(); }
  std::string error() const {
    auto s = load::read_folder(dir);
    return s ? "" : s.error().text();
  }
  std::filesystem::path dir;
};

TEST_F(HostileFolder, ManifestThatIsNotAFile) {
  ASSERT_EQ(::mkfifo((dir / "manifest.json").c_str(), 0600), 0);
  EXPECT_EQ(error(), "format: " + (dir / "manifest.json").string() + ": not a regular file");
  std::filesystem::remove(dir / "manifest.json");
  std::filesystem::create_symlink("/dev/zero", dir / "manifest.json");
  EXPECT_EQ(error(), "format: " + (dir / "manifest.json").string() + ": not a regular file");
  std::filesystem::remove(dir / "manifest.json");
  std::filesystem::create_directory(dir / "manifest.json");
  EXPECT_EQ(error(), "format: " + (dir / "manifest.json").string() + ": not a regular file");
}

TEST_F(HostileFolder, PartsThatAreNotFiles) {
  const auto bytes = pattern(8);
  const json tensors = {{"x", {{"dtype", "f32"}, {"shape", {2}}, {"part", 0}, {"offset", 0}}}};
  write_manifest(manifest_json(json::array({part("w.bin", bytes)}), tensors));
  write("real.bin", bytes);
  std::filesystem::create_symlink("real.bin", dir / "w.bin");
  EXPECT_EQ(error(), "format: w.bin: not a regular file");
  std::filesystem::remove(dir / "w.bin");
  ASSERT_EQ(::mkfifo((dir / "w.bin").c_str(), 0600), 0);
  EXPECT_EQ(error(), "format: w.bin: not a regular file");
  std::filesystem::remove(dir / "w.bin");
  write("w.bin", bytes);
  EXPECT_EQ(error(), "");
}

TEST_F(HostileFolder, DeepManifestIsRefusedQuickly) {
  write("manifest.json", std::vector<std::uint8_t>(1000000, '['));
  EXPECT_EQ(error(), "format: manifest: nests deeper than 128 levels");
  // Nesting within the limit is an ordinary (type) error.
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_NE(manifest::Manifest::parse(ok).error().text().find("invalid"), std::string::npos);
}

TEST_F(HostileFolder, HonestButHugeTensorIsAFormatError) {
  // A sparse part of 8 TiB that the manifest describes truthfully.
  constexpr std::uint64_t kBytes = 1ull << 43;
  write("w.bin", {});
  std::filesystem::resize_file(dir / "w.bin", kBytes);
  const json p = {{"file", "w.bin"}, {"bytes", kBytes}, {"blake3", std::string(64, '0')}};
  const json tensors = {
      {"x", {{"dtype", "f32"}, {"shape", {kBytes / 4}}, {"part", 0}, {"offset", 0}}}};
  write_manifest(manifest_json(json::array({p}), tensors));
  EXPECT_EQ(error(), "format: x: 8796093022208 bytes do not fit in memory");
}

}  // namespace
