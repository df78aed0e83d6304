// The download list of a model part: fields, numbers, paths, and chunks that must cover each
// file exactly once; the marker names.

#include "manager/download_list.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace download = vorn::ai::download;

const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "F";

std::string line(const std::string& path, const std::string& size, const std::string& offset,
                 const std::string& length, const std::string& sha = kA) {
  return path + " " + size + " " + offset + " " + length + " " + sha;
}

TEST(DownloadList, AcceptsListsThatTileEveryFile) {
  struct Case {
    const char* what;
    std::string text;
    size_t entries;
  };
  const Case cases[] = {
      {"empty list", "", 0},
      {"blank lines and CRLF", "\r\n  \n" + line("a.bin", "10", "0", "10") + "\r\n\n", 1},
      {"out of order, tabs, plus signs",
       line("w/x.bin", "+30", "20", "10") + "\n" + line("w/x.bin", "30", "+0", "20", kB) + "\n", 2},
      {"a zero-length chunk beside whole ones",
       line("a", "5", "0", "5") + "\n" + line("a", "5", "5", "0") + "\n", 2},
      {"an empty file", line("empty", "0", "0", "0") + "\n", 1},
      {"redundant separators", line("d//e///f", "1", "0", "1") + "\n", 1},
  };
  for (const auto& c : cases) {
    auto got = download::parse_list(c.text);
    ASSERT_TRUE(got) << c.what << ": " << got.failure().message;
    EXPECT_EQ(got->size(), c.entries) << c.what;
  }
  auto got = download::parse_list("m/x.bin\t30  20 10 " + kB + "\n");
  ASSERT_FALSE(got);  // 20..30 alone leaves 0..20 uncovered
  auto one = download::parse_list(line("w/x.bin", "+30", "+0", "30", kB));
  ASSERT_TRUE(one);
  const auto& e = one->front();
  EXPECT_EQ(e.path, "w/x.bin");
  EXPECT_EQ(e.size, 30u);
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.length, 30u);
  EXPECT_EQ(e.sha256, kB);
}

TEST(DownloadList, RefusesBadLinesGapsOverlapsAndPaths) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::string ok = line("ok", "4", "0", "4") + "\n";
  const Case cases[] = {
      {"four fields", "a 1 0 1\n", "a bad line in download.txt: \"a 1 0 1\""},
      {"six fields", line("a", "1", "0", "1") + " x\n",
       "a bad line in download.txt: \"" + line("a", "1", "0", "1") + " x\""},
      {"short digest", "a 1 0 1 abc\n", "a bad line in download.txt: \"a 1 0 1 abc\""},
      {"not hex", line("a", "1", "0", "1", std::string(64, 'g')) + "\n",
       "a bad line in download.txt: \"" + line("a", "1", "0", "1", std::string(64, 'g')) + "\""},
      {"negative", line("a", "-1", "0", "1"), "a bad line in download.txt: \"" + line("a", "-1", "0", "1") + "\""},
      {"past the size", line("a", "4", "2", "3"), "a bad line in download.txt: \"" + line("a", "4", "2", "3") + "\""},
      {"offset and length overflow", line("a", "18446744073709551615", "18446744073709551615", "1"),
       "a bad line in download.txt: \"" + line("a", "18446744073709551615", "18446744073709551615", "1") + "\""},
      {"too large a number", line("a", "18446744073709551616", "0", "1"),
       "a bad line in download.txt: \"" + line("a", "18446744073709551616", "0", "1") + "\""},
      // Coverage: the line that opens the first gap or overlap, in line order.
      {"gap at the start", ok + line("g", "10", "2", "8"), "a bad line in download.txt: \"" + line("g", "10", "2", "8") + "\""},
      {"gap in the middle", line("g", "10", "6", "4") + "\n" + line("g", "10", "0", "5"),
       "a bad line in download.txt: \"" + line("g", "10", "6", "4") + "\""},
      {"short of the end", line("g", "10", "0", "4") + "\n" + line("g", "10", "4", "5"),
       "a bad line in download.txt: \"" + line("g", "10", "4", "5") + "\""},
      {"overlap", line("g", "10", "0", "6") + "\n" + line("g", "10", "5", "5"),
       "a bad line in download.txt: \"" + line("g", "10", "5", "5") + "\""},
      {"the same chunk twice", line("g", "4", "0", "4") + "\n" + line("g", "4", "0", "4", kB),
       "a bad line in download.txt: \"" + line("g", "4", "0", "4", kB) + "\""},
      {"sizes disagree", line("g", "4", "0", "4") + "\n" + line("g", "8", "4", "4"),
       "a bad line in download.txt: \"" + line("g", "8", "4", "4") + "\""},
      {"a file with only an empty chunk", line("g", "4", "0", "0"),
       "a bad line in download.txt: \"" + line("g", "4", "0", "0") + "\""},
      {"control characters are escaped", "a\t1\x01\n", "a bad line in download.txt: \"a\\t1\\u{1}\""},
      {"parent", line("../x", "1", "0", "1"), "a bad path in the download list: \"../x\""},
      {"inner parent", line("a/../../x", "1", "0", "1"), "a bad path in the download list: \"a/../../x\""},
      {"absolute", line("/etc/x", "1", "0", "1"), "a bad path in the download list: \"/etc/x\""},
      {"dot", line("./x", "1", "0", "1"), "a bad path in the download list: \"./x\""},
      {"only slashes", line("//", "1", "0", "1"), "a bad path in the download list: \"//\""},
  };
  for (const auto& c : cases) {
    auto got = download::parse_list(c.text);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.failure().message, c.message) << c.what;
    EXPECT_EQ(got.failure().code, 1) << c.what;
  }
}

TEST(DownloadList, ListPathJoinsPlainNamesOnly) {
  EXPECT_EQ(download::list_path("/m", "a//b/c").value(), std::filesystem::path("/m/a/b/c"));
  EXPECT_FALSE(download::list_path("/m", ""));
  EXPECT_FALSE(download::list_path("/m", std::string("a\0b", 3)));
  EXPECT_FALSE(download::list_path("/m", "a/./b"));
}

TEST(DownloadList, MarkerName) {
  // printf 'w/x.bin' | sha256sum
  download::DownloadEntry e{"w/x.bin", 30, 16777216, 10, "89abcdef0123456789" + std::string(46, '0')};
  EXPECT_EQ(download::chunk_marker(e), "d3b97aa2fade-16777216-89abcdef01234567");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

class Markers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-marks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(Markers, ACreatedOrResizedFileIsReportedSoItsMarkersGo) {
  const fs::path file = dir_ / "w" / "x.bin";
  auto folder = download::PartFolder::open(dir_, {}, true);
  ASSERT_TRUE(folder) << folder.failure().message;
  struct Step {
    const char* what;
    uint64_t size;
    bool changed;
  };
  const Step steps[] = {
      {"created", 10, true}, {"same size", 10, false}, {"shorter", 4, true}, {"longer", 8, true}};
  for (const auto& s : steps) {
    auto got = folder->make_sized_file("w/x.bin", s.size);
    ASSERT_TRUE(got) << s.what << ": " << got.failure().message;
    EXPECT_EQ(*got, s.changed) << s.what;
    EXPECT_EQ(fs::file_size(file), s.size) << s.what;
  }
  fs::create_symlink("/etc/passwd", dir_ / "link");
  EXPECT_FALSE(folder->make_sized_file("link", 1));
}

// A folder linked elsewhere, on the way from the models folder to a file: nothing is read
// or written through it, and when files are made the link gives way to a real folder.
TEST_F(Markers, NoFolderOnTheWayIsFollowedThroughALink) {
  const fs::path models = dir_ / "models";
  const fs::path elsewhere = dir_ / "elsewhere";
  const fs::path part = models / "m1" / "cuda" / "p1";
  struct Case {
    const char* what;
    fs::path link;  // made a link to `elsewhere`
  };
  const Case cases[] = {{"inside the part", part / "sub"},
                        {"the part itself", part},
                        {"above the part", models / "m1"}};
  for (const auto& c : cases) {
    fs::remove_all(models);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere / "sub");
    { std::ofstream(elsewhere / "b.bin") << "keep"; }
    { std::ofstream(elsewhere / "sub" / "b.bin") << "keep"; }
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    const std::string relative = c.link == part / "sub" ? "sub/b.bin" : "b.bin";
    // The checks see nothing there, and change nothing.
    auto look = download::PartFolder::open(part, models, false);
    if (look) {
      EXPECT_FALSE(look->status(relative)) << c.what;
      int err = 0;
      EXPECT_FALSE(look->open_file(relative, O_RDONLY, err)) << c.what;
      EXPECT_TRUE(look->remove(relative)) << c.what;
    }
    EXPECT_TRUE(fs::is_symlink(c.link)) << c.what;
    // Making the file replaces the link by a folder of its own.
    auto folder = download::PartFolder::open(part, models, true);
    ASSERT_TRUE(folder) << c.what << ": " << folder.failure().message;
    auto made = folder->make_sized_file(relative, 3);
    ASSERT_TRUE(made) << c.what << ": " << made.failure().message;
    EXPECT_FALSE(fs::is_symlink(c.link)) << c.what;
    EXPECT_EQ(fs::file_size(part / relative), 3u) << c.what;
    for (const char* name : {"b.bin", "sub/b.bin"}) {
      std::ifstream in(elsewhere / name);
      std::string kept;
      in >> kept;
      EXPECT_EQ(kept, "keep") << c.what << " " << name;
    }
  }
}

TEST_F(Markers, MarkersLiveInTheFolderUntilForgottenOrRemoved) {
  download::ChunkMarkers marks(dir_);
  ASSERT_TRUE(marks.on_disk());
  download::DownloadEntry e{"w/x.bin", 30, 0, 30, std::string(64, 'a')};
  EXPECT_FALSE(marks.is_done(e));
  ASSERT_TRUE(marks.mark_done(e, -1));
  EXPECT_TRUE(fs::exists(dir_ / ".chunks" / download::chunk_marker(e)));
  EXPECT_TRUE(marks.is_done(e));
  EXPECT_TRUE(marks.forget(e));
  EXPECT_FALSE(marks.is_done(e));
  EXPECT_FALSE(marks.forget(e));
  ASSERT_TRUE(marks.mark_done(e, -1));
  marks.remove_all();
  EXPECT_FALSE(fs::exists(dir_ / ".chunks"));
}

TEST_F(Markers, WithoutAFolderMarkersStayInMemory) {
  // A file where the markers folder would go.
  { std::ofstream(dir_ / ".chunks") << "x"; }
  download::ChunkMarkers marks(dir_);
  EXPECT_FALSE(marks.on_disk());
  download::DownloadEntry e{"a", 1, 0, 1, std::string(64, 'b')};
  ASSERT_TRUE(marks.mark_done(e, -1));
  EXPECT_TRUE(marks.is_done(e));
  EXPECT_TRUE(marks.forget(e));
  EXPECT_FALSE(marks.is_done(e));
}

}  // namespace
