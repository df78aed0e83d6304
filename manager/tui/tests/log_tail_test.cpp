#include "manager/tui/data/log_tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::ai::tui::data {
namespace {

namespace fs = std::filesystem;

fs::path temp_file(const std::string& name) {
  const fs::path dir = fs::path(testing::TempDir()) / "tui_log_tail_test";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  fs::remove(path);
  return path;
}

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

using Lines = std::vector<std::string>;

TEST(LogTail, AFifoInPlaceOfTheLogNeitherBlocksNorReads) {
  const fs::path path = temp_file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LogTail tail{path, 0, {"kept"}, 0, {}, {}, 0};
  check_log(tail);  // a blocking open would wait here for a writer forever
  EXPECT_EQ(tail.offset, 0U);
  EXPECT_EQ(tail.lines, Lines{"kept"});
}

TEST(LogTail, NewBytesBecomeLinesAndAShrunkFileStartsOver) {
  const fs::path path = temp_file("grow");
  LogTail tail{path, 0, {}, 0, {}, {}, 0};
  check_log(tail);  // no file yet: nothing
  EXPECT_TRUE(tail.lines.empty());
  append(path, "first\r\n\nsec");
  check_log(tail);
  EXPECT_EQ(tail.lines, (Lines{"first", "sec"}));
  // The rest of a line written in two pieces completes it; a bare CR ends a line.
  append(path, "ond\rthird\n\xff!\n");
  tail.scroll = 1;
  check_log(tail);
  EXPECT_EQ(tail.lines, (Lines{"first", "second", "third", "\xef\xbf\xbd!"}));
  EXPECT_EQ(tail.scroll, 3U);  // the view keeps its place
  EXPECT_EQ(tail.offset, fs::file_size(path));
  check_log(tail);  // nothing new
  EXPECT_EQ(tail.lines.size(), 4U);
  // A new start truncates the log: the tail starts over from its beginning.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "new\n";
  check_log(tail);
  EXPECT_EQ(tail.lines, Lines{"new"});
  EXPECT_EQ(tail.scroll, 0U);
  fs::remove(path);
  check_log(tail);  // gone: read as empty, the tail cleared
  EXPECT_TRUE(tail.lines.empty());
  EXPECT_EQ(tail.offset, 0U);
}

// A restart or a rotation moves the old log aside and writes a new one in its place; the
// new file, even when already longer than the old, is read from its first byte.
TEST(LogTail, ALogReplacedByALongerFileIsReadFromItsStart) {
  const fs::path path = temp_file("replaced");
  append(path, "old one\nold two\n");
  LogTail tail{path, 0, {}, 0, {}, {}, 0};
  check_log(tail);
  ASSERT_EQ(tail.lines, (Lines{"old one", "old two"}));
  tail.scroll = 1;
  const fs::path next = temp_file("replaced.next");
  append(next, "fresh start of the new log\nsecond\n");
  fs::rename(next, path);
  check_log(tail);
  EXPECT_EQ(tail.lines, (Lines{"fresh start of the new log", "second"}));
  EXPECT_EQ(tail.scroll, 0U);
  EXPECT_EQ(tail.offset, fs::file_size(path));
  append(path, "third\n");  // the same file grows: only its new line is added
  check_log(tail);
  EXPECT_EQ(tail.lines, (Lines{"fresh start of the new log", "second", "third"}));
}

// The lines of a whole log: split at every CR and LF, empty pieces dropped.
Lines reference_lines(const std::string& log) {
  Lines out;
  std::string piece;
  for (char c : log) {
    if (c == '\r' || c == '\n') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(piece);
  return out;
}

// A server writes its log in blocks of its own size, so a check can see half a line or
// half a character: whatever the pieces, the tail shows the lines the whole file holds.
TEST(LogTail, ALogWrittenInPiecesShowsTheLinesOfTheWholeLog) {
  const std::string log =
      "startup \xc3\xbc" "ber \xe4\xb8\x96\xe7\x95\x8c\r\nsecond line\n\nthird \xf0\x9f\x99\x82 end\rlast";
  const Lines whole = reference_lines(log);
  ASSERT_EQ(whole.size(), 4U);
  const fs::path path = temp_file("pieces");
  for (std::size_t a = 1; a < log.size(); ++a) {
    for (std::size_t b : {a, (a + log.size()) / 2, log.size()}) {
      if (b < a) continue;
      SCOPED_TRACE("pieces end at " + std::to_string(a) + " and " + std::to_string(b));
      fs::remove(path);
      LogTail tail{path, 0, {}, 0, {}, {}, 0};
      append(path, log.substr(0, a));
      check_log(tail);
      // Half a line may show, but never as more than one line.
      EXPECT_LE(tail.lines.size(), reference_lines(log.substr(0, a)).size());
      append(path, log.substr(a, b - a));
      check_log(tail);
      append(path, log.substr(b));
      check_log(tail);
      EXPECT_EQ(tail.lines, whole);
      EXPECT_EQ(tail.offset, log.size());
    }
  }
  // A scrolled view stays on its lines while the last one is completed.
  fs::remove(path);
  LogTail tail{path, 0, {}, 0, {}, {}, 0};
  append(path, "one\ntw");
  check_log(tail);
  tail.scroll = 1;
  append(path, "o\nthree\n");
  check_log(tail);
  EXPECT_EQ(tail.lines, (Lines{"one", "two", "three"}));
  EXPECT_EQ(tail.scroll, 2U);  // "one" is still the view's last line
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(LogTail, AHugeGrowthReadsOnlyTheLastMebibyteAndDropsTheCutLine) {
  const fs::path path = temp_file("big");
  append(path, numbered(0, 300000));  // about 3.5 MiB
  LogTail tail{path, 0, {}, 0, {}, {}, 0};
  check_log(tail);
  const uint64_t size = fs::file_size(path);
  EXPECT_EQ(tail.offset, size);
  ASSERT_EQ(tail.lines.size(), kLogLines);
  EXPECT_EQ(tail.lines.back(), "line 299999");
  EXPECT_EQ(tail.lines.front(), "line " + std::to_string(300000 - static_cast<int>(kLogLines)));

  // Exactly one mebibyte of new whole lines after a line end: none of them is cut.
  const fs::path exact = temp_file("exact");
  // 4096 lines of 256 bytes each ("l" and six digits, then filler and the line end).
  std::string body;
  for (int i = 0; i < 4096; ++i) {
    const std::string number = std::to_string(100000 + i);
    body += "l" + number + std::string(248, 'y') + "\n";
  }
  ASSERT_EQ(body.size(), kLogReadBytes);
  append(exact, "older line\n" + body);
  LogTail t2{exact, 0, {}, 0, {}, {}};
  check_log(t2);
  ASSERT_FALSE(t2.lines.empty());
  EXPECT_EQ(t2.lines.size(), 4096U);
  EXPECT_EQ(t2.lines.front(), "l100000" + std::string(248, 'y'));
}

}  // namespace
}  // namespace vorn::ai::tui::data
