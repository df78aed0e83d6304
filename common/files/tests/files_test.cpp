#include "common/files/files.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace vorn::files;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "vorn-files-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(WriteAtomic, ReplacesContentAndSetsTheModeUnderTheUmask) {
  TempDir dir;
  auto target = dir.path / "state.json";
  write_atomic(target, "old", 0644);
  ::umask(077);
  write_atomic(target, std::string("new\0bytes", 9), 0644);
  ::umask(022);
  EXPECT_EQ(slurp(target), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the target remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(WriteAtomic, DoesNotFollowALinkPlantedAsTheTarget) {
  TempDir dir;
  auto victim = dir.path / "victim";
  write_atomic(victim, "keep", 0644);
  auto target = dir.path / "api-key";
  fs::create_symlink(victim, target);
  write_atomic(target, "secret", 0600);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "secret");
}

TEST(WriteAtomic, MissingFolderIsAnErrorWithTheSystemText) {
  TempDir dir;
  try {
    write_atomic(dir.path / "no" / "such", "x");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(os error 2)"), std::string::npos) << e.what();
  }
}

TEST(PlainComponent, Table) {
  struct Case {
    std::string_view name;
    bool plain;
  } cases[] = {
      {"model", true},     {"Qwen3-0.6B", true}, {"a.b", true},   {"...", true},
      {"", false},         {".", false},         {"..", false},   {"a/b", false},
      {"/abs", false},     {"a\\b", false},      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_component(c.name), c.plain) << c.name;
}

TEST(ContainedRelative, Table) {
  struct Case {
    std::string_view path;
    bool ok;
  } cases[] = {
      {"shard-0.bin", true}, {"sub/shard.bin", true}, {"", false},      {"/etc/passwd", false},
      {"../x", false},       {"a/../b", false},       {"a//b", false},  {"a/", false},
      {"./a", false},        {"a\\..\\b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_contained_relative(c.path), c.ok) << c.path;
}
