// Downloads on a source and clock of the test's own: back-off lengths, the stall watch, the
// interrupt during a wait, and the counters, with the parallel workers on real threads.

#include "manager/crypto.hpp"
#include "manager/download.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace download = vorn::ai::download;
namespace http = vorn::ai::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A body that hands out its bytes in pieces; each piece may first move the virtual clock.
class FakeBody : public http::Body {
 public:
  FakeBody(std::string bytes, size_t piece, std::function<void()> before_read)
      : bytes_(std::move(bytes)), piece_(piece), before_read_(std::move(before_read)) {}
  http::Outcome<size_t> read(char* buffer, size_t size) override {
    if (before_read_) before_read_();
    size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  std::function<void()> before_read_;
};

// Virtual clocks, one per thread: a thread's sleeps and slow reads move only its own time,
// so the connections cannot push each other's stall watches; nothing waits for real. The
// highest time any connection (any thread but the test's own) reached is kept.
thread_local int64_t tl_ns = 0;
struct VirtualTime {
  std::atomic<int64_t> highest{0};
  std::thread::id main = std::this_thread::get_id();
  download::Clock::time_point now() const {
    return download::Clock::time_point(std::chrono::nanoseconds(tl_ns));
  }
  void advance(std::chrono::nanoseconds d) {
    tl_ns += d.count();
    if (std::this_thread::get_id() == main) return;
    int64_t seen = highest.load();
    while (seen < tl_ns && !highest.compare_exchange_weak(seen, tl_ns)) {
    }
  }
  int64_t mine() const { return tl_ns; }
};

std::string pattern(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DownloadFake : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-dl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VORN_HOME", dir_.c_str(), 1);
    tl_ns = 0;
    target_ = dir_ / "file.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Seams on virtual time; `answer` decides each request by its 1-based number.
  download::Seams seams(std::function<http::Outcome<http::HttpResponse>(
                            int, const std::optional<http::ByteRange>&)> answer) {
    download::Seams s;
    s.open = [this, answer](const std::string&, const std::optional<http::ByteRange>& r) {
      int n = 0;
      {
        std::lock_guard lock(mutex_);
        n = ++requests_;
        ranges_.push_back(r ? r->start : UINT64_MAX);
      }
      return answer(n, r);
    };
    s.now = [this] { return time_.now(); };
    s.sleep = [this](std::chrono::milliseconds d) {
      if (seen_.load() && std::this_thread::get_id() != time_.main) sleeps_after_seen_.fetch_add(1);
      time_.advance(d);
      if (on_sleep_) on_sleep_();
    };
    s.interrupted = [this] {
      bool on = interrupted_.load();
      if (on && std::this_thread::get_id() == time_.main) seen_.store(true);
      return on;
    };
    s.report_stall = [this](const std::string&, const std::string& reason) {
      std::lock_guard lock(mutex_);
      stalls_.push_back(reason);
    };
    return s;
  }

  http::HttpResponse ranged(const std::string& data, const std::optional<http::ByteRange>& r,
                            size_t piece = 1 << 20, std::function<void()> before = {}) {
    http::HttpResponse resp;
    uint64_t start = r ? r->start : 0;
    uint64_t end = r && r->end ? *r->end + 1 : data.size();
    resp.status = r ? 206 : 200;
    if (r) resp.range_start = start;
    resp.body = std::make_unique<FakeBody>(data.substr(start, end - start), piece, std::move(before));
    return resp;
  }

  fs::path dir_;
  fs::path target_;
  VirtualTime time_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> seen_{false};  // the waiting thread has read the interrupt
  std::atomic<int> sleeps_after_seen_{0};
  std::function<void()> on_sleep_;
  std::mutex mutex_;
  int requests_ = 0;
  std::vector<uint64_t> ranges_;
  std::vector<std::string> stalls_;
};

TEST(SpeedWatch, ComplainsOnlyAfterThirtySecondsBelowOneMebibyte) {
  struct Case {
    int64_t at_ms;
    uint64_t bytes;
    const char* complaint;  // nullptr: none
  };
  // One watch, checked in order.
  const Case cases[] = {
      {29'999, 0, nullptr},
      {30'000, 2u << 20, nullptr},  // window moves on
      {59'000, 3u << 20, nullptr},  // 29 s into the new window
      {61'000, (2u << 20) + 500'000, "too slow: 16.1 KB/s over 31 s, reconnecting"},
  };
  download::SpeedWatch watch(download::Clock::time_point{});
  for (const auto& c : cases) {
    auto got = watch.check(c.bytes, download::Clock::time_point(std::chrono::milliseconds(c.at_ms)));
    if (c.complaint == nullptr) {
      EXPECT_FALSE(got) << c.at_ms << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("none"), c.complaint);
    }
  }
}

TEST(DownloadProgress, RateOverTenSecondsAndTakeBackStopsAtZero) {
  download::DownloadProgress p;
  auto t = [](int s) { return download::Clock::time_point(std::chrono::seconds(s)); };
  p.sample(t(0));
  EXPECT_EQ(p.rate(), 0);
  p.done = 1000;
  p.sample(t(1));
  EXPECT_EQ(p.rate(), 0);  // not more than 1 s apart
  p.done = 3000;
  p.sample(t(2));
  EXPECT_DOUBLE_EQ(p.rate(), 1500);
  p.done = 13000;
  p.sample(t(12));  // the sample at 0 s and 1 s drop out
  EXPECT_DOUBLE_EQ(p.rate(), 1000);
  p.take_back(20000);
  EXPECT_EQ(p.done.load(), 0u);
}

TEST(DiskFailure, Wording) {
  EXPECT_EQ(download::disk_failure("/x/y", ENOSPC).message, "the disk under /x/y is full (No space left on device)");
  EXPECT_EQ(download::disk_failure("/x/y", EDQUOT).message, "the disk under /x/y is full (Disk quota exceeded)");
  EXPECT_EQ(download::disk_failure("/x/y", EACCES).message, "cannot write under /x/y: Permission denied");
  EXPECT_EQ(download::with_suffix("/a/e.tar.gz", ".part"), fs::path("/a/e.tar.gz.part"));
}

TEST_F(DownloadFake, OneStreamBacksOffOneTwoFourEightSeconds) {
  const std::string data = pattern(5000);
  auto s = seams([](int, const std::optional<http::ByteRange>&) -> http::Outcome<http::HttpResponse> {
    return http::HttpError::failed("the site answered 503");
  });
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 1,
                                  {}, download::kChunkSize, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().message, "the site answered 503 (tried 5 times; run again to resume)");
  EXPECT_EQ(time_.mine(), std::chrono::nanoseconds(15s).count());
}

TEST_F(DownloadFake, OneStreamStallIsRetriedFromWhereItStopped) {
  const std::string data = pattern(3 << 20);
  // The first answer creeps: 100 KB a piece, 20 s a piece.
  auto s = seams([&](int n, const std::optional<http::ByteRange>& r) -> http::Outcome<http::HttpResponse> {
    if (n == 1) return ranged(data, r, 100'000, [this] { time_.advance(20s); });
    return ranged(data, r);
  });
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 1,
                                  {}, download::kChunkSize, s);
  ASSERT_TRUE(out) << out.failure().message;
  EXPECT_EQ(read_file(target_), data);
  ASSERT_EQ(stalls_.size(), 1u);
  EXPECT_EQ(stalls_[0], "too slow: 5.0 KB/s over 40 s, reconnecting");
  ASSERT_EQ(ranges_.size(), 2u);
  EXPECT_EQ(ranges_[1], 200'000u);
  EXPECT_EQ(p.done.load(), data.size());
}

TEST_F(DownloadFake, OneStreamLargerThanTheCatalogSaysIsRetried) {
  const std::string data = pattern(4000);
  auto s = seams([&](int, const std::optional<http::ByteRange>& r) -> http::Outcome<http::HttpResponse> {
    return ranged(data + "extra", r);
  });
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 1,
                                  {}, download::kChunkSize, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().message, "u: larger than the catalog says (tried 5 times; run again to resume)");
  EXPECT_EQ(p.done.load(), 0u);
}

TEST_F(DownloadFake, ParallelWorkersRetryStallAndCountEachByteOnce) {
  const uint64_t chunk = 1 << 20;
  const std::string data = pattern(6 * chunk + 123);
  std::atomic<bool> stalled{false};
  auto s = seams([&](int, const std::optional<http::ByteRange>& r) -> http::Outcome<http::HttpResponse> {
    // The first answer for chunk 3 creeps and stalls after 40 s of virtual time; chunk 4
    // fails once at the transport.
    if (r && r->start == 3 * chunk && !stalled.exchange(true)) {
      return ranged(data, r, 10'000, [this] { time_.advance(20s); });
    }
    static std::atomic<bool> failed_once{false};
    if (r && r->start == 4 * chunk && !failed_once.exchange(true)) {
      return http::HttpError::failed("reset");
    }
    return ranged(data, r, 300'000);
  });
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 4,
                                  {}, chunk, s);
  ASSERT_TRUE(out) << out.failure().message;
  EXPECT_EQ(read_file(target_), data);
  EXPECT_EQ(p.done.load(), data.size());
  EXPECT_EQ(stalls_.size(), 1u);
  EXPECT_FALSE(fs::exists(download::with_suffix(target_, ".part.ranges")));
}

TEST_F(DownloadFake, AnInterruptDuringABackOffEndsWith130AndKeepsTheJournal) {
  const uint64_t chunk = 1 << 20;
  const std::string data = pattern(4 * chunk);
  const auto journal_path = download::with_suffix(target_, ".part.ranges");
  auto s = seams([&](int, const std::optional<http::ByteRange>& r) -> http::Outcome<http::HttpResponse> {
    if (r && r->start == 0) return ranged(data, r);
    // The other chunks fail, but only once chunk 0 is recorded.
    while (read_file(journal_path).find("\n0\n") == std::string::npos) std::this_thread::sleep_for(1ms);
    return http::HttpError::failed("reset");
  });
  // The user presses Ctrl-C once a connection has waited two seconds; each connection that
  // gets that far holds still until the waiting thread has read it, so none can run its
  // tries out first.
  on_sleep_ = [this] {
    if (std::this_thread::get_id() != time_.main && time_.mine() >= std::chrono::nanoseconds(2s).count()) {
      interrupted_.store(true);
      while (!seen_.load()) std::this_thread::sleep_for(1ms);
    }
  };
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 3,
                                  {}, chunk, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().code, 130);
  EXPECT_EQ(out.failure().message, "");
  auto journal = read_file(download::with_suffix(target_, ".part.ranges"));
  EXPECT_EQ(journal, "vorn-ai ranges 1 " + vorn::ai::crypto::sha256_hex(data) + " 4194304 1048576\n0\n");
  EXPECT_EQ(fs::file_size(download::with_suffix(target_, ".part")), data.size());
  EXPECT_EQ(p.done.load(), chunk);
  // Once the waiting thread has read the interrupt, each of the three connections takes at
  // most a step or two of 50 ms (one may begin before the stop flag is set): the waits end
  // early instead of running their seconds out.
  EXPECT_LE(sleeps_after_seen_.load(), 6);
}

TEST_F(DownloadFake, APartFileThatIsALinkIsNeverFollowed) {
  // A link planted as the part file is refused before any request, not written through.
  fs::create_symlink("/dev/full", download::with_suffix(target_, ".part"));
  const std::string data = pattern(3 << 20);
  auto s = seams([&](int, const std::optional<http::ByteRange>& r) -> http::Outcome<http::HttpResponse> {
    return ranged(data, r);
  });
  download::DownloadProgress p;
  auto out = download::fetch_file("u", target_, vorn::ai::crypto::sha256_hex(data), data.size(), p, 2,
                                  {}, 1 << 20, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().message.rfind("cannot write under " + target_.string(), 0), 0u)
      << out.failure().message;
  EXPECT_EQ(requests_, 0);
}

}  // namespace
