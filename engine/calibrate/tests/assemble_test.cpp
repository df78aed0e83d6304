#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/calibrate/calibrate.hpp"

namespace vorn::engine::calibrate {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A packed tensor file: 8-byte little-endian header length, the header, the payload.
void put_packed(const fs::path& path, std::uint64_t bytes, std::uint64_t scale_bytes) {
  const std::string header = Plain{{"format", "I4"}, {"bytes", bytes}, {"scale_bytes", scale_bytes}}.dump();
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  put(path, file + header + std::string(bytes, 'x'));
}

std::string error_of(const Plain& table, const Plain& plan, const fs::path& folder) {
  try {
    assemble(table, plan, folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

const Plain kPlan = Plain::parse(R"({"tp": 1, "choice": {"mlp": "a"}, "need": 1073741824,
  "card": 2147483648, "weights": 536870912, "kl": 0.0123456789, "download": 10, "tokens": 8448,
  "chats": 1, "capacity": 8192, "chunk": null, "narrow": true})");

class CalibrateAssemble : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("assemble-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    folder_ = root_ / "out";
    fs::create_directories(folder_);
    fs::create_directories(root_ / "outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, folder_;
};

TEST_F(CalibrateAssemble, WeightFoldersGetAnIndexAPlanAndArePruned) {
  const Plain table = Plain::parse(R"({"base": "base", "kind": "vrq",
    "groups": [{"name": "mlp", "match": "mlp"}],
    "sources": {"base": {"part": 0}, "a": {"part": 1, "bits": 4}}})");
  put(folder_ / "sources/base/index.json",
      R"({"head": 1, "tensors": {"embed": "e.bin", "mlp.up": "m.bin"}})");
  put(folder_ / "sources/a/index.json", R"({"tensors": {"mlp.up": "q/m.bin"}})");
  put_packed(folder_ / "sources/base/e.bin", 100, 10);
  put_packed(folder_ / "sources/base/m.bin", 100, 10);
  put_packed(folder_ / "sources/a/q/m.bin", 1000, 200);
  put(folder_ / "sources/a/stale.bin", "old");
  // A link named like the output is replaced, and its target left alone.
  fs::create_symlink(folder_ / "sources/base/e.bin", folder_ / "plan.json");

  const Plain result = assemble(table, kPlan, folder_);
  EXPECT_EQ(result["folder"], fs::canonical(folder_).string());
  EXPECT_EQ(result["model_path"], result["folder"]);
  EXPECT_EQ(result["tensors"], 2u);
  EXPECT_EQ(result["kind"], "vrq");
  const Plain index = Plain::parse(slurp(folder_ / "index.json"));
  // 100 bytes at seven bits, then 200 + (800 * 5) / 8 at four.
  EXPECT_EQ(index["packed_bytes"], 800u);
  EXPECT_EQ(index["tensors"], Plain::parse(R"({"embed": "sources/base/e.bin", "mlp.up": "sources/a/q/m.bin"})"));
  EXPECT_EQ(index["mix"], Plain::parse(R"({"calibrated": {"mlp": "a"}})"));
  EXPECT_FALSE(fs::is_symlink(folder_ / "plan.json"));
  EXPECT_EQ(Plain::parse(slurp(folder_ / "plan.json")), result["plan"]);
  EXPECT_EQ(result["plan"]["kl"], 0.012346);
  EXPECT_EQ(result["plan"]["need_gib"], 1.0);
  EXPECT_TRUE(fs::exists(folder_ / "sources/base/e.bin"));
  EXPECT_GT(fs::file_size(folder_ / "sources/base/e.bin"), 100u);
  EXPECT_FALSE(fs::exists(folder_ / "sources/base/m.bin"));
  EXPECT_FALSE(fs::exists(folder_ / "sources/a/stale.bin"));
  EXPECT_TRUE(fs::exists(folder_ / "sources/a/index.json"));

  // A tensor file that cannot be read is named in the message, whatever the reader's text.
  put_packed(folder_ / "sources/base/m.bin", 100, 10);
  put(folder_ / "sources/a/stale.bin", "old");
  for (const auto& [make, message] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { put(folder_ / "sources/a/q/m.bin", ""); }, "Invalid mapped file size"},
           {[&] { ASSERT_EQ(::mkfifo((folder_ / "sources/a/q/m.bin").c_str(), 0600), 0); },
            "Invalid mapped file size"},
           {[&] { put(folder_ / "sources/a/q/m.bin", "1234567"); }, "Mapped file range is out of bounds"}}) {
    fs::remove(folder_ / "sources/a/q/m.bin");
    make();
    EXPECT_EQ(error_of(table, kPlan, folder_), "sources/a/q/m.bin: " + message);
    EXPECT_TRUE(fs::exists(folder_ / "sources/a/stale.bin"));
  }
  fs::remove(folder_ / "sources/a/q/m.bin");
  put_packed(folder_ / "sources/a/q/m.bin", 1000, 200);

  // A folder where a file is written is refused before anything is written.
  for (const char* name : {"plan.json", "index.json", "plan.json.new"}) {
    const fs::path path = folder_ / name;
    const std::string kept = fs::exists(path) ? slurp(path) : "";
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(error_of(table, kPlan, folder_), std::string("calibrator output ") + name + " is a folder");
    EXPECT_TRUE(fs::exists(folder_ / "sources/a/stale.bin")) << name;
    fs::remove(path);
    if (!kept.empty()) put(path, kept);
  }

  // A tensor file reached through a link out of the folder is refused.
  fs::remove(folder_ / "sources/a/q/m.bin");
  put_packed(root_ / "outside/m.bin", 1000, 200);
  fs::create_symlink(root_ / "outside/m.bin", folder_ / "sources/a/q/m.bin");
  EXPECT_EQ(error_of(table, kPlan, folder_), "calibrator path escapes its output folder");
}

class CalibrateContainer : public CalibrateAssemble {
 protected:
  void SetUp() override {
    CalibrateAssemble::SetUp();
    table_ = Plain::parse(R"({"base": "b", "kind": "container",
      "groups": [{"name": "mlp", "match": "mlp"}], "sources": {"b": {"part": 0}, "a": {"part": 1}}})");
    const char* manifest = R"({"schema": "s", "version": 1, "registry_version": 1, "model": {},
      "recipe": "R", "shards": [{"file": "x.bin", "bytes": 64}, {"file": "y.bin", "bytes": 8}],
      "aux": {"signs": {"shard": 1, "offset": 0, "bytes": 8}},
      "tensors": {"embed": {"transform": {"kind": "hadamard128", "signs": "signs"},
                            "sections": [{"shard": 0, "offset": 0, "bytes": 32}]},
                  "mlp.up": {"transform": {"kind": "hadamard128", "signs": "signs"},
                             "sections": [{"shard": 0, "offset": 32, "bytes": 32}]}}})";
    put(folder_ / "sources/a/manifest.json", manifest);
    put(folder_ / "sources/b/manifest.json", manifest);
    for (const char* id : {"a", "b"}) {
      put(folder_ / "sources" / id / "x.bin", std::string(64, *id));
      put(folder_ / "sources" / id / "y.bin", "SIGNSIGN");
    }
  }
  Plain table_;
};

TEST_F(CalibrateContainer, BuildsLinksAndSwapsOnTheSecondRun) {
  const Plain result = assemble(table_, kPlan, folder_);
  EXPECT_EQ(result["model_path"], (fs::canonical(folder_) / "container").string());
  EXPECT_EQ(fs::read_symlink(folder_ / "container/data-00000.bin"), "../sources/a/x.bin");
  EXPECT_EQ(fs::read_symlink(folder_ / "container/data-00003.bin"), "../sources/b/y.bin");
  EXPECT_EQ(slurp(folder_ / "container/data-00002.bin"), std::string(64, 'b'));
  const Plain manifest = Plain::parse(slurp(folder_ / "container/manifest.json"));
  EXPECT_EQ(manifest["tensors"]["embed"]["sections"][0]["shard"], 2u);
  put(folder_ / "container/marker", "first");
  assemble(table_, kPlan, folder_);
  EXPECT_FALSE(fs::exists(folder_ / "container/marker"));
  EXPECT_FALSE(fs::exists(folder_ / "container.new"));
  EXPECT_FALSE(fs::exists(folder_ / "container.old"));
}

TEST_F(CalibrateContainer, IncompleteShardsFailBeforeTheSwap) {
  assemble(table_, kPlan, folder_);
  put(folder_ / "container/marker", "first");
  struct Case {
    const char* file;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"sources/a/x.bin", std::string(63, 'a'), "downloaded calibration shard is truncated"},
      // Only part of this shard is used, but the container lists all of it.
      {"sources/b/x.bin", std::string(40, 'b'), "downloaded calibration shard is truncated"},
      {"sources/a/x.bin", std::string(65, 'a'), "downloaded calibration shard is longer than its manifest"},
      {"sources/b/y.bin", "SIGNSIGX", "calibration sources disagree on aux section signs"},
  };
  for (const auto& c : cases) {
    const std::string kept = slurp(folder_ / c.file);
    put(folder_ / c.file, c.bytes);
    EXPECT_EQ(error_of(table_, kPlan, folder_), c.message) << c.file;
    EXPECT_EQ(slurp(folder_ / "container/marker"), "first");
    put(folder_ / c.file, kept);
  }
  fs::remove(folder_ / "sources/b/y.bin");
  EXPECT_THROW(assemble(table_, kPlan, folder_), fs::filesystem_error);
}

TEST_F(CalibrateContainer, UnreadableShardsAreNamedBeforeTheirSize) {
  // A FIFO in place of a shard: refused as what it is, not for a size it does not have.
  fs::remove(folder_ / "sources/a/x.bin");
  ASSERT_EQ(::mkfifo((folder_ / "sources/a/x.bin").c_str(), 0600), 0);
  EXPECT_EQ(error_of(table_, kPlan, folder_), "downloaded calibration shard is not a regular file: x.bin");
  fs::remove(folder_ / "sources/a/x.bin");
  fs::create_directory(folder_ / "sources/a/x.bin");
  EXPECT_EQ(error_of(table_, kPlan, folder_), "downloaded calibration shard is not a regular file: x.bin");
  EXPECT_FALSE(fs::exists(folder_ / "container"));
}

TEST_F(CalibrateContainer, OutputNamesInTheWayFailBeforeAnythingIsWritten) {
  assemble(table_, kPlan, folder_);
  put(folder_ / "container/marker", "first");
  const std::string plan_text = slurp(folder_ / "plan.json");
  fs::create_directories(root_ / "outside/old");
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  const Case cases[] = {
      {"container.old", [&] { fs::create_directory_symlink(root_ / "outside/old", folder_ / "container.old"); },
       "calibrator output directory is a symbolic link"},
      {"plan.json", [&] { fs::remove(folder_ / "plan.json"); fs::create_directory(folder_ / "plan.json"); },
       "calibrator output plan.json is a folder"},
      {"plan.json.new", [&] { fs::create_directory(folder_ / "plan.json.new"); },
       "calibrator output plan.json.new is a folder"},
  };
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(error_of(table_, kPlan, folder_), c.message) << c.name;
    EXPECT_EQ(slurp(folder_ / "container/marker"), "first") << c.name;
    EXPECT_FALSE(fs::exists(folder_ / "container.new")) << c.name;
    fs::remove(folder_ / c.name);
    if (!fs::exists(folder_ / "plan.json")) put(folder_ / "plan.json", plan_text);
  }
  EXPECT_TRUE(fs::exists(root_ / "outside/old"));
}

TEST_F(CalibrateContainer, LinkedOutputNamesAreRefusedBeforeAnythingChanges) {
  fs::create_directories(root_ / "outside/c");
  fs::create_directory_symlink(root_ / "outside/c", folder_ / "container.new");
  EXPECT_EQ(error_of(table_, kPlan, folder_), "calibrator output directory is a symbolic link");
  fs::remove(folder_ / "container.new");
  // "container" pointing at a source folder would move that source aside.
  fs::create_directory_symlink(folder_ / "sources/a", folder_ / "container");
  EXPECT_EQ(error_of(table_, kPlan, folder_), "calibrator output directory is a symbolic link");
  EXPECT_TRUE(fs::exists(folder_ / "sources/a/x.bin"));
  EXPECT_FALSE(fs::exists(folder_ / "plan.json"));
}

TEST_F(CalibrateContainer, LinkedPlanNamesFailWhileThePreviousContainerStands) {
  assemble(table_, kPlan, folder_);
  put(folder_ / "container/marker", "first");
  put(root_ / "outside/plan.json", "theirs");
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"plan.json", "calibrator path escapes its output folder"},
      {"plan.json.new", "calibrator staging path is a symbolic link"},
  };
  for (const auto& c : cases) {
    fs::remove(folder_ / "plan.json");
    fs::create_symlink(root_ / "outside/plan.json", folder_ / c.name);
    EXPECT_EQ(error_of(table_, kPlan, folder_), c.message) << c.name;
    EXPECT_EQ(slurp(folder_ / "container/marker"), "first") << c.name;
    EXPECT_FALSE(fs::exists(folder_ / "container.new")) << c.name;
    EXPECT_EQ(slurp(root_ / "outside/plan.json"), "theirs") << c.name;
    fs::remove(folder_ / c.name);
  }
}

TEST_F(CalibrateContainer, FolderNamesTheResultCannotCarryFailFirst) {
  // Reached through a link: the resolved name is not UTF-8.
  const fs::path odd = root_ / "out\xff";
  fs::rename(folder_, odd);
  fs::create_directory_symlink(odd, folder_);
  EXPECT_NE(error_of(table_, kPlan, folder_).find("invalid UTF-8"), std::string::npos);
  EXPECT_FALSE(fs::exists(odd / "container"));
  EXPECT_FALSE(fs::exists(odd / "plan.json"));
}

TEST_F(CalibrateContainer, LargeAuxSectionsAreComparedWhole) {
  // A sign table of three pieces and a few bytes, in both sources.
  const std::size_t size = (std::size_t{3} << 20) + 5;
  for (const char* id : {"a", "b"}) {
    Plain manifest = Plain::parse(slurp(folder_ / "sources" / id / "manifest.json"));
    manifest["shards"][1]["bytes"] = size;
    manifest["aux"]["signs"]["bytes"] = size;
    put(folder_ / "sources" / id / "manifest.json", manifest.dump());
  }
  std::string signs(size, '\0');
  for (std::size_t i = 0; i < size; ++i) signs[i] = static_cast<char>((i * 7919) >> 3);
  put(folder_ / "sources/a/y.bin", signs);
  for (const std::size_t differing : {std::size_t{0}, (std::size_t{3} << 19) + 1, size - 1}) {
    std::string other = signs;
    other[differing] = static_cast<char>(other[differing] ^ 1);
    put(folder_ / "sources/b/y.bin", other);
    EXPECT_EQ(error_of(table_, kPlan, folder_), "calibration sources disagree on aux section signs")
        << differing;
    EXPECT_FALSE(fs::exists(folder_ / "container"));
  }
  put(folder_ / "sources/b/y.bin", signs);
  EXPECT_EQ(assemble(table_, kPlan, folder_)["tensors"], 2u);
}

}  // namespace
}  // namespace vorn::engine::calibrate
