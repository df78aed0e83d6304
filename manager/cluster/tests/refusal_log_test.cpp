// Refused cluster connections in the agent's log: the first of a source and reason in a minute
// at once, the rest summed up once the minute is over, and a bounded number followed.
#include "manager/cluster/refusal_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::ai::cluster {
namespace {

using Clock = RefusalLog::Clock;
using std::chrono::seconds;

struct Recorded {
  std::vector<std::string> lines;
  RefusalLog log;
  explicit Recorded(size_t entries = kRefusalSources)
      : log([this](std::string_view line) { lines.emplace_back(line); }, entries) {}
};

TEST(RefusalLog, AFloodFromOneSourceIsOneLineAMinute) {
  Recorded r;
  const Clock::time_point t0{};
  for (int i = 0; i < 38000; ++i) r.log.note("10.0.0.9", "not a cluster client", t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"cluster connection from 10.0.0.9: not a cluster client"}));
  r.log.flush(t0 + seconds(59));
  EXPECT_EQ(r.lines.size(), 1u);
  r.log.flush(t0 + seconds(60));
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "cluster connection from 10.0.0.9: not a cluster client (37999 more in the minute after the first)");
  // The next minute starts with a line of its own; a quiet minute leaves no summary.
  r.log.note("10.0.0.9", "not a cluster client", t0 + seconds(61));
  r.log.flush(t0 + seconds(200));
  EXPECT_EQ(r.lines.size(), 3u);
}

TEST(RefusalLog, SourcesAndReasonsAreCountedApart) {
  Recorded r;
  const Clock::time_point t0{};
  const char* wrong = "the client does not know the code";
  for (int i = 0; i < 5; ++i) r.log.note("10.0.0.7", wrong, t0 + seconds(i));
  r.log.note("10.0.0.8", wrong, t0 + seconds(5));
  r.log.note("10.0.0.7", "not a cluster client", t0 + seconds(6));
  r.log.note("10.0.0.7", "not a cluster client", t0 + seconds(7));
  r.log.flush(t0 + seconds(70));
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "cluster connection from 10.0.0.7: the client does not know the code",
                         "cluster connection from 10.0.0.8: the client does not know the code",
                         "cluster connection from 10.0.0.7: not a cluster client",
                         "cluster connection from 10.0.0.7: the client does not know the code (4 more in the minute "
                         "after the first)",
                         "cluster connection from 10.0.0.7: not a cluster client (1 more in the minute after the first)",
                     }));
}

TEST(RefusalLog, ManySourcesStayBoundedAndNothingIsLost) {
  Recorded r(4);
  const Clock::time_point t0{};
  uint64_t noted = 0;
  for (int round = 0; round < 3; ++round) {
    for (int source = 0; source < 10; ++source) {
      r.log.note("10.1.0." + std::to_string(source), "x", t0 + seconds(round));
      ++noted;
    }
  }
  r.log.flush(t0 + seconds(1000));
  // Every refusal shows, as a line of its own or in a count.
  uint64_t counted = 0;
  for (const auto& line : r.lines) {
    const auto more = line.find(" (");
    counted += more == std::string::npos ? 1 : std::stoull(line.substr(more + 2));
  }
  EXPECT_EQ(counted, noted);
  EXPECT_LE(r.lines.size(), noted);
}

}  // namespace
}  // namespace vorn::ai::cluster
