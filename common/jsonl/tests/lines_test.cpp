#include "common/jsonl/lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::jsonl {
namespace {

struct Collect {
  std::vector<std::string> lines;
  int too_long = 0;
  void feed(LineReader& r, std::string_view chunk) {
    r.feed(
        chunk, [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++too_long; });
  }
};

TEST(LineReader, SplitsAcrossChunksAndKeepsOrder) {
  LineReader r(100);
  Collect c;
  c.feed(r, "a\nb");
  c.feed(r, "c\n\nd");
  EXPECT_EQ(c.lines, (std::vector<std::string>{"a", "bc", ""}));
  EXPECT_EQ(r.finish(), "d");
  EXPECT_EQ(r.finish(), std::nullopt);
}

TEST(LineReader, DropsAnOverLongLineOnceAndServesTheNext) {
  LineReader r(8);
  Collect c;
  c.feed(r, "12345");
  c.feed(r, "6789");  // 9 bytes waiting: over the cap
  c.feed(r, "more bytes of the same line");
  c.feed(r, "end\nok\n");
  EXPECT_EQ(c.too_long, 1);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"ok"}));
}

TEST(LineReader, ALineWhoseNewlineArrivesInTheSameChunkPassesWhole) {
  LineReader r(4);
  Collect c;
  c.feed(r, "0123456789\nxy");
  EXPECT_EQ(c.too_long, 0);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"0123456789"}));
  r.reset();
  EXPECT_EQ(r.finish(), std::nullopt);
}

}  // namespace
}  // namespace vorn::jsonl
