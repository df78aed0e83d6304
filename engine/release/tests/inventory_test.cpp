#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/release/inventory.hpp"
#include "engine/release/tests/fixtures.hpp"

namespace vorn::engine::release {
namespace {

using test::entry;
using test::message_of;
namespace fs = std::filesystem;

TEST(Relative, PortablePathsOnly) {
  for (const char* good : {"bin/vorn-engine", "lib/Lib 2.dylib", "com0", "console", "lpt10",
                           "a/.hidden", "x.tar.gz", "COM10"}) {
    EXPECT_EQ(relative(good, false).string(), good);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"/abs", "path: unsafe artifact path"},
      {"dir/", "path: unsafe artifact path"},
      {"", "path: unsafe artifact path"},
      {"a//b", "path: unsafe artifact path"},
      {"a/./b", "path: unsafe artifact path"},
      {"a/../b", "path: unsafe artifact path"},
      {"..", "path: unsafe artifact path"},
      {"name.", "path: unsafe artifact path"},
      {"name /x", "path: unsafe artifact path"},
      {"caf\xc3\xa9", "path: portable ASCII required"},
      {"a:b", "path: portable ASCII required"},
      {"a\\b", "path: portable ASCII required"},
      {"tab\there", "path: portable ASCII required"},
      {"CON", "path: reserved artifact path"},
      {"con.txt", "path: reserved artifact path"},
      {"dir/Lpt3.log", "path: reserved artifact path"},
      {"COM1", "path: reserved artifact path"},
      {"nul.tar.gz", "path: reserved artifact path"},
  };
  for (const auto& [path, message] : bad) {
    EXPECT_EQ(message_of([&] { relative(path, false); }), message) << path;
  }
  EXPECT_EQ(relative(".", true).string(), ".");
  EXPECT_EQ(message_of([] { relative(".", false); }), "path: unsafe artifact path");
  EXPECT_EQ(message_of([] { relative("./a", true); }), "path: unsafe artifact path");
}

TEST(Ordinary, FilesDirectoriesAndEverythingElse) {
  test::Scratch dir;
  const auto file = dir.path() / "f";
  test::write_file(file, "x");
  EXPECT_NO_THROW(ordinary(file, false));
  EXPECT_NO_THROW(ordinary(dir.path(), true));
  const auto nonordinary = [](const fs::path& p) {
    return "path: linked or nonordinary artifact: " + p.string();
  };
  EXPECT_EQ(message_of([&] { ordinary(file, true); }), nonordinary(file));
  EXPECT_EQ(message_of([&] { ordinary(dir.path(), false); }), nonordinary(dir.path()));
  EXPECT_EQ(message_of([&] { ordinary(dir.path() / "missing", false); }),
            nonordinary(dir.path() / "missing"));
  fs::create_symlink("f", dir.path() / "link");
  EXPECT_EQ(message_of([&] { ordinary(dir.path() / "link", false); }),
            nonordinary(dir.path() / "link"));
  fs::create_directory_symlink(dir.path(), dir.path() / "dirlink");
  EXPECT_EQ(message_of([&] { ordinary(dir.path() / "dirlink", true); }),
            nonordinary(dir.path() / "dirlink"));
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of([&] { ordinary(dir.path() / "pipe", false); }),
            nonordinary(dir.path() / "pipe"));
  fs::create_hard_link(file, dir.path() / "second");
  EXPECT_EQ(message_of([&] { ordinary(file, false); }), "path: hardlinked artifact");
}

TEST(Sha256File, KnownVectors) {
  test::Scratch dir;
  test::write_file(dir.path() / "empty", "");
  test::write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(dir.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(message_of([&] { sha256_file(dir.path() / "none"); }),
            "cannot hash file: " + (dir.path() / "none").string());
}

// A folder with two files and the inventory that lists them.
struct Folder {
  test::Scratch dir;
  Json inventory = Json::array();
  Folder() {
    add("engine.json", R"({"schema":"vorn.engine"})");
    add("lib/libx.so", "library bytes");
  }
  void add(const std::string& path, const std::string& bytes) {
    test::write_file(dir.path() / path, bytes);
    inventory.push_back(entry(path, bytes));
  }
  std::string check(const std::set<std::string>& excluded = {"release.json"}) {
    return message_of([&] { verify_files(dir.path(), inventory, excluded); });
  }
};

TEST(VerifyFiles, AcceptsAnExactFolder) {
  Folder f;
  test::write_file(f.dir.path() / "release.json", "{}");
  fs::create_directories(f.dir.path() / "empty/inner");
  EXPECT_EQ(verify_files(f.dir.path(), f.inventory, {"release.json"}),
            (std::set<std::string>{"engine.json", "lib/libx.so"}));
}

TEST(VerifyFiles, InventoryRefusals) {
  struct Case {
    std::function<void(Json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Json& inv) { inv = Json::array(); }, "integrity: empty artifact inventory"},
      {[](Json& inv) { inv = Json::object(); }, "integrity: empty artifact inventory"},
      {[](Json& inv) { inv.push_back(entry("Engine.json", "")); },
       "path: duplicate or aliased artifact"},
      {[](Json& inv) { inv.push_back(entry("release.json", "{}")); },
       "path: duplicate or aliased artifact"},
      {[](Json& inv) { inv[0]["size"] = "24"; }, "integrity: engine.json"},
      {[](Json& inv) { inv[0]["size"] = 24.0; }, "integrity: engine.json"},
      {[](Json& inv) { inv[0]["size"] = -1; }, "request integer is out of range"},
      {[](Json& inv) { inv[0]["size"] = 25; }, "integrity: engine.json"},
      {[](Json& inv) {
         auto digest = inv[1]["sha256"].get<std::string>();
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         inv[1]["sha256"] = digest;
       },
       "integrity: lib/libx.so"},
      {[](Json& inv) { inv[1]["sha256"] = test::sha256_hex("other"); }, "integrity: lib/libx.so"},
      {[](Json& inv) { inv[1]["path"] = "lib/../lib/libx.so"; }, "path: unsafe artifact path"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Folder f;
    test::write_file(f.dir.path() / "release.json", "{}");
    cases[i].change(f.inventory);
    EXPECT_EQ(f.check(), cases[i].message) << "case " << i;
  }
}

TEST(VerifyFiles, TreeRefusals) {
  {
    Folder f;
    test::write_file(f.dir.path() / "notes.txt", "x");
    EXPECT_EQ(f.check(), "integrity: unlisted artifact: notes.txt");
  }
  {
    Folder f;
    fs::remove_all(f.dir.path() / "lib");
    f.inventory.erase(1);
    f.add("lib", "");
    fs::create_directory(f.dir.path() / "Lib");
    EXPECT_EQ(f.check(), "path: duplicate tree alias");
  }
  {
    Folder f;
    fs::create_symlink("engine.json", f.dir.path() / "alias.json");
    EXPECT_EQ(f.check(),
              "path: linked or nonordinary artifact: " + (f.dir.path() / "alias.json").string());
  }
  {
    Folder f;
    fs::create_hard_link(f.dir.path() / "engine.json", f.dir.path() / "lib/copy");
    EXPECT_EQ(f.check(), "path: hardlinked artifact");
  }
  {
    Folder f;
    const auto listed = f.dir.path() / "lib/libx.so";
    fs::remove(listed);
    EXPECT_EQ(f.check(), "path: linked or nonordinary artifact: " + listed.string());
    fs::create_symlink("../engine.json", listed);
    EXPECT_EQ(f.check(), "path: linked or nonordinary artifact: " + listed.string());
  }
  {
    // A listed file below a linked folder is refused at the folder.
    Folder f;
    fs::rename(f.dir.path() / "lib", f.dir.path() / "real");
    fs::create_directory_symlink("real", f.dir.path() / "lib");
    EXPECT_EQ(f.check(),
              "path: linked or nonordinary artifact: " + (f.dir.path() / "lib").string());
  }
  {
    Folder f;
    test::write_file(f.dir.path() / "bad:name", "");
    EXPECT_EQ(f.check(), "path: portable ASCII required");
  }
}

}  // namespace
}  // namespace vorn::engine::release
