#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/api/server/watch.hpp"

namespace vorn::engine::api {
namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(ProgressStall, ReadyWorkerWithNothingInFlightNeverStalls) {
  ProgressStall stall(0.02, 0.02);
  EXPECT_FALSE(stall.check(5, true, false));
  pause_ms(60);
  EXPECT_FALSE(stall.check(5, true, false));
}

TEST(ProgressStall, ServingLimitNeedsACounterThatMoved) {
  ProgressStall zero(0.02, 100);
  EXPECT_FALSE(zero.check(0, true, true));
  pause_ms(60);
  EXPECT_FALSE(zero.check(0, true, true));

  ProgressStall moved(0.02, 100);
  EXPECT_FALSE(moved.check(3, true, true));
  pause_ms(60);
  const auto verdict = moved.check(3, true, true);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->rfind("serving: no progress for 0.", 0), 0U) << *verdict;
  EXPECT_EQ(verdict->substr(verdict->size() - 2), " s");
}

TEST(ProgressStall, LoadingLimitAndOff) {
  ProgressStall loading(100, 0.02);
  EXPECT_FALSE(loading.check(0, false, false));
  pause_ms(60);
  const auto verdict = loading.check(0, false, false);
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->rfind("loading: no progress for ", 0), 0U);
  ProgressStall off(100, 0);
  EXPECT_FALSE(off.check(0, false, false));
  pause_ms(30);
  EXPECT_FALSE(off.check(0, false, false));
}

TEST(ProgressWatch, ReadsCounterAndPhase) {
  ProgressWatch watch;
  EXPECT_EQ(watch.read().counter, 0U);
  {
    std::ofstream out(watch.path(), std::ios::binary);
    const unsigned char counter[8] = {0x02, 0x01, 0, 0, 0, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(counter), 8);
    std::string phase = "prefill";
    phase.resize(48, '\0');
    out.write(phase.data(), 48);
  }
  const auto reading = watch.read();
  EXPECT_EQ(reading.counter, 0x0102U);
  EXPECT_EQ(reading.phase, "prefill");
  watch.reset();
  EXPECT_EQ(watch.read().counter, 0U);
}

}  // namespace
}  // namespace vorn::engine::api
