#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/cache/clock.hpp"
#include "engine/cache/hex.hpp"

namespace vorn::engine {
namespace {

TEST(CacheHex, WritesLowerCaseAndReadsEitherCase) {
  EXPECT_EQ(disk::hex(std::string("\x00\x0a\xff\x7f", 4)), "000aff7f");
  EXPECT_EQ(disk::hex(""), "");
  EXPECT_EQ(disk::unhex("0A"), "\n");
  EXPECT_EQ(disk::unhex("0a"), "\n");
  EXPECT_EQ(disk::unhex("fFeE00"), std::string("\xff\xee\x00", 3));
  EXPECT_EQ(disk::unhex(""), "");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(disk::unhex(disk::hex(all)), all);
}

TEST(CacheHex, RefusesOddLengthsAndNonDigits) {
  for (const char* bad : {"abc", "0g", "g0", " 0", "0x", "\xc3\xa9"}) {
    try {
      disk::unhex(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid disk key");
    }
  }
}

TEST(CacheClock, NeverGoesBack) {
  double last = cache_time();
  for (int i = 0; i < 1000; ++i) {
    const double now = cache_time();
    EXPECT_GE(now, last);
    last = now;
  }
}

}  // namespace
}  // namespace vorn::engine
