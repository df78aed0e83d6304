// Where the catalog's names land: one plain name under its parent, or a refusal; the bytes
// already on disk of parts; ready markers; the progress line's text.

#include "manager/install.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace install = vorn::ai::install;

TEST(InstallPaths, EngineFoldersAreOnePlainNameUnderEngines) {
  struct Case {
    const char* file;
    const char* folder;  // nullptr: refused
    const char* shown;   // the quoted name in the refusal
  };
  const Case cases[] = {
      {"https://site/engines/vorn-engine-1.2-cuda12.tar.gz", "/h/engines/vorn-engine-1.2-cuda12", nullptr},
      {"x/...tar.gz", nullptr, "\"..\""},
      {".tgz", nullptr, "\"\""},
      {"x/..tgz", nullptr, "\".\""},
  };
  for (const auto& c : cases) {
    auto got = install::engine_folder("/h", c.file);
    if (c.folder != nullptr) {
      ASSERT_TRUE(got) << c.file << ": " << got.failure().message;
      EXPECT_EQ(got->string(), c.folder);
    } else {
      ASSERT_FALSE(got) << c.file << " gave " << got->string();
      EXPECT_EQ(got.failure().message,
                std::string("the catalog names a folder ") + c.shown + " that is not a plain name: refused");
      EXPECT_EQ(got.failure().code, 1);
    }
  }
}

TEST(InstallPaths, ModelBackendAndPartNamesAreRefusedWhenNotPlain) {
  const std::string bad_names[] = {"a/b", "..", ".", "", "/abs", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(install::catalog_folder("/m", bad)) << bad;
  }
  EXPECT_EQ(install::catalog_folder("/m", "qwen3-8b").value().string(), "/m/qwen3-8b");
}

namespace fs = std::filesystem;

class InstallFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the working folder (the build tree, on disk): /tmp may be memory.
    std::string tmpl = (fs::current_path() / "vorn-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file of `size` bytes of which `written` are really allocated (the rest sparse).
  void file(const fs::path& path, uint64_t size, uint64_t written) {
    fs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    if (written > 0) {
      ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(written)), 0);
    }
    ::close(fd);
  }
  fs::path dir_;
};

TEST_F(InstallFolder, BytesOnDiskCountWrittenBlocksOnceCappedByMarkers) {
  const fs::path part = dir_ / "part";
  // 300 MiB allocated counts 300 MiB; a sparse 1 GiB counts nothing.
  file(part / "a.bin", 300ULL << 20, 300ULL << 20);
  file(part / "sub" / "sparse.bin", 1ULL << 30, 0);
  fs::create_directory_symlink("..", part / "sub" / "loop");  // visited once
  EXPECT_EQ(install::bytes_on_disk(part), 300ULL << 20);
  // One marker caps the count at 256 MiB, two leave it.
  fs::create_directories(part / ".chunks");
  std::ofstream(part / ".chunks" / "0");
  EXPECT_EQ(install::bytes_on_disk(part), 268'435'456u);
  std::ofstream(part / ".chunks" / "1");
  EXPECT_EQ(install::bytes_on_disk(part), 300ULL << 20);
  EXPECT_EQ(install::bytes_on_disk(dir_ / "missing"), 0u);
}

TEST_F(InstallFolder, BytesToDownloadSkipsPartsInUseAndCapsAtThePartSize) {
  namespace catalog = vorn::ai::catalog;
  catalog::CatalogModel model;
  model.id = "m";
  catalog::CatalogBackend backend;
  backend.name = "cuda";
  backend.parts = {{"p1", {1000, "x"}}, {"p2", {1ULL << 30, "y"}}, {"p3", {5, "z"}}, {"../p", {5, "w"}}};
  model.backends.push_back(backend);
  catalog::CatalogModel elsewhere = model;
  elsewhere.id = "n";
  const fs::path models = dir_ / "models";
  file(models / "m" / "cuda" / "p1" / "f", 8192, 8192);   // more than the part: capped
  file(models / "m" / "cuda" / "p2" / "f", 1 << 20, 4096);  // partly written
  file(models / "m" / "cuda" / "p3" / "f", 5, 0);          // nothing written
  auto state = vorn::ai::json::Ordered::parse(
      R"({"models":{"n":{"root":")" + (dir_ / "other").string() +
      R"(","backend":"cuda","parts":["p1"],"formats":{"f":{"parts":["p1"]}}}}})");
  file(dir_ / "other" / "n" / "cuda" / "p1" / "f", 4096, 4096);  // in use: not counted
  file(dir_ / "other" / "n" / "cuda" / "p2" / "f", 4096, 4096);
  auto got = install::bytes_to_download(dir_, state, {model, elsewhere}, models);
  const std::map<std::tuple<std::string, std::string, std::string>, uint64_t> want = {
      {{"m", "cuda", "p1"}, 1000}, {{"m", "cuda", "p2"}, 4096}, {{"n", "cuda", "p2"}, 4096}};
  EXPECT_EQ(got, want);
}

TEST_F(InstallFolder, ReadyMarkersMatchTheTrimmedText) {
  const fs::path engine = dir_ / "engines" / "e1";
  EXPECT_EQ(install::ready_marker(engine), dir_ / "engines" / "e1.ready");
  EXPECT_FALSE(install::is_ready(engine, "abc"));
  fs::create_directories(engine);
  for (const auto& [text, ready] : std::vector<std::pair<std::string, bool>>{
           {"abc\n", true}, {"  abc \n\n", true}, {"abcd\n", false}, {"", false}}) {
    std::ofstream(install::ready_marker(engine)) << text;
    EXPECT_EQ(install::is_ready(engine, "abc"), ready) << text;
  }
}

TEST(ProgressLine, BarFitsTheWidth) {
  install::ProgressLine line;
  line.progress.total = 1000;
  line.progress.done = 500;
  const std::string text = install::progress_text(line, 0);
  // Unlimited room: a 30-character bar half full, then the text.
  std::string bar;
  for (int i = 0; i < 30; ++i) bar += i < 15 ? "\u2588" : "\u2591";
  EXPECT_EQ(text, bar + "  50.0%  0 MB / 0 MB     0.0 MB/s  -- left");
  // 40 columns leave a spare of at most 4 for this text: no bar.
  EXPECT_EQ(install::progress_text(line, 40), " 50.0%  0 MB / 0 MB     0.0 MB/s  -- left");
}

}  // namespace
