// Chunked part downloads on a source and a clock of the test's own, the workers on real
// threads: the hedged second connection on a slow chunk, the interrupt, and a chunk that
// never verifies.

#include "manager/crypto.hpp"
#include "manager/download_chunks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// A body that runs `before_read` before each read and hands out at most `piece` bytes.
class FakeBody : public http::Body {
 public:
  FakeBody(std::string bytes, size_t piece, std::function<bool()> before_read)
      : bytes_(std::move(bytes)), piece_(piece), before_read_(std::move(before_read)) {}
  http::Outcome<size_t> read(char* buffer, size_t size) override {
    if (before_read_ && !before_read_()) return http::HttpError::failed("reset");
    size_t n = std::min({size, piece_, bytes_.size() - at_});
    std::copy_n(bytes_.data() + at_, n, buffer);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t piece_;
  size_t at_ = 0;
  std::function<bool()> before_read_;
};

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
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

struct Request {
  std::string url;
  uint64_t start = 0;
  int64_t at_ns = 0;
};

// One virtual clock shared by the workers: their sleeps and the bodies move it. The waiting
// thread's 50 ms steps take a real millisecond and leave it alone.
class ChunksFake : public ::testing::Test {
 protected:
  // The download log is opened once per process: one home for the suite, a part per test.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorn-chunks-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    suite_home = tmpl;
    setenv("VORN_HOME", suite_home.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(suite_home); }
  void SetUp() override {
    part_ = suite_home / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  using Answer = std::function<http::Outcome<http::HttpResponse>(const std::string&, uint64_t)>;

  download::Seams seams(Answer answer) {
    download::Seams s;
    s.open = [this, answer](const std::string& url, const std::optional<http::ByteRange>& r) {
      uint64_t start = r ? r->start : 0;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({url, start, ns_.load()});
      }
      return answer(url, start);
    };
    s.now = [this] { return download::Clock::time_point(std::chrono::nanoseconds(ns_.load())); };
    s.sleep = [this](std::chrono::milliseconds d) {
      if (std::this_thread::get_id() == main_) {
        std::this_thread::sleep_for(1ms);
        return;
      }
      while (hold_ && hold_()) std::this_thread::sleep_for(1ms);
      advance(d);
    };
    s.interrupted = [this] { return interrupted_.load(); };
    return s;
  }

  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count()); }

  http::HttpResponse answer_with(const std::string& data, size_t piece = 1 << 20,
                                 std::function<bool()> before = {}) {
    http::HttpResponse resp;
    resp.status = 206;
    resp.body = std::make_unique<FakeBody>(data, piece, std::move(before));
    return resp;
  }

  // The part's usual speed, 256 KiB a second, once time may move.
  http::HttpResponse usual_speed(const std::string& data) {
    return answer_with(data, 256 << 10, [this] {
      while (hold_()) std::this_thread::sleep_for(1ms);
      advance(1s);
      return true;
    });
  }

  static download::DownloadEntry entry(const std::string& path, const std::string& file,
                                       uint64_t offset, uint64_t length) {
    return {path, file.size(), offset, length,
            vorn::ai::crypto::sha256_hex(std::string_view(file).substr(offset, length))};
  }

  std::vector<Request> requests_for(const std::string& url) {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.url == url) out.push_back(r);
    }
    return out;
  }

  static inline fs::path suite_home;
  fs::path part_;
  std::thread::id main_ = std::this_thread::get_id();
  std::atomic<int64_t> ns_{0};
  std::atomic<bool> interrupted_{false};
  std::function<bool()> hold_;  // while true, sleeping workers wait for real: time stands still
  std::mutex mutex_;
  std::vector<Request> requests_;
};

TEST_F(ChunksFake, ASlowChunkGetsOneSecondConnectionAfterTenSecondsAndCountsOnce) {
  const std::string a = pattern(1 << 20, 1);
  const std::string b = pattern(1 << 20, 2);
  const std::vector<download::DownloadEntry> list = {entry("a", a, 0, a.size()),
                                                     entry("b", b, 0, b.size())};
  const fs::path b_marker = part_ / ".chunks" / download::chunk_marker(list[1]);
  std::atomic<int> b_asked{0};
  std::atomic<bool> b_streaming{false};
  // Time moves only once b's first connection has its first block (threads start in any order).
  hold_ = [&b_streaming] { return !b_streaming.load(); };
  auto s = seams([&](const std::string& url, uint64_t) -> http::Outcome<http::HttpResponse> {
    if (url == "u/a") return usual_speed(a);
    if (b_asked.fetch_add(1) == 0) {
      // The first connection on b: 100 KB, then nothing until the chunk is recorded.
      auto reads = std::make_shared<int>(0);
      return answer_with(b, 100'000, [reads, &b_marker, &b_streaming] {
        if ((*reads)++ == 0) return true;
        b_streaming.store(true);
        for (int i = 0; i < 30'000 && !fs::exists(b_marker); ++i) std::this_thread::sleep_for(1ms);
        return false;
      });
    }
    return answer_with(b);
  });
  download::DownloadProgress progress;
  auto out = download::fetch_chunks("u", part_, list, progress, 2, {}, s);
  ASSERT_TRUE(out) << out.failure().message;
  EXPECT_EQ(read_file(part_ / "a"), a);
  EXPECT_EQ(read_file(part_ / "b"), b);
  EXPECT_EQ(progress.done.load(), a.size() + b.size());
  EXPECT_EQ(progress.total.load(), a.size() + b.size());
  EXPECT_EQ(requests_for("u/a").size(), 1u);
  auto asked = requests_for("u/b");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_GE(asked[1].at_ns - asked[0].at_ns, std::chrono::nanoseconds(download::kHedgeAfter).count());
  auto log = read_file(suite_home / "logs" / "download.log");
  EXPECT_NE(log.find("b at 0: 0.1 MB of 1.0 MB after "), std::string::npos) << log;
  EXPECT_NE(log.find("the part's usual 0.26 MB/s): asking again on a second connection"), std::string::npos)
      << log;
  EXPECT_NE(log.find("(second connection)"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(part_ / ".chunks"));
}

TEST_F(ChunksFake, AfterTwoConnectionsTheBytesOnDiskDecide) {
  // The first connection on b is slow and its site sends wrong bytes in its second block; they
  // land over what the second connection wrote before that one finishes with the right digest
  // of its own bytes. Only the bytes on disk may decide the chunk: it is fetched again.
  const std::string a = pattern(1 << 20, 1);
  const std::string b = pattern(1 << 20, 2);
  std::string spoiled = b;
  for (size_t i = 100'000; i < 200'000; ++i) spoiled[i] = static_cast<char>(spoiled[i] ^ 0x5a);
  const std::vector<download::DownloadEntry> list = {entry("a", a, 0, a.size()),
                                                     entry("b", b, 0, b.size())};
  const fs::path b_marker = part_ / ".chunks" / download::chunk_marker(list[1]);
  std::atomic<int> b_asked{0};
  std::atomic<bool> b_streaming{false};
  std::atomic<bool> second_wrote{false};  // the second connection wrote its first block
  std::atomic<bool> first_wrote{false};   // the first connection wrote its wrong block
  auto wait_for = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 30'000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
  };
  hold_ = [&b_streaming] { return !b_streaming.load(); };
  auto s = seams([&](const std::string& url, uint64_t) -> http::Outcome<http::HttpResponse> {
    if (url == "u/a") return usual_speed(a);
    const int asked = b_asked.fetch_add(1);
    if (asked == 0) {
      auto reads = std::make_shared<int>(0);
      return answer_with(spoiled, 100'000, [&, reads] {
        const int read = (*reads)++;
        if (read == 0) return true;
        if (read == 1) {
          b_streaming.store(true);
          wait_for([&] { return second_wrote.load(); });
          return true;
        }
        first_wrote.store(true);
        wait_for([&] { return fs::exists(b_marker); });
        return false;
      });
    }
    if (asked == 1) {
      auto reads = std::make_shared<int>(0);
      return answer_with(b, 512 << 10, [&, reads] {
        if ((*reads)++ == 1) {
          second_wrote.store(true);
          wait_for([&] { return first_wrote.load(); });
        }
        return true;
      });
    }
    return answer_with(b);
  });
  download::DownloadProgress progress;
  auto out = download::fetch_chunks("u", part_, list, progress, 2, {}, s);
  ASSERT_TRUE(out) << out.failure().message;
  EXPECT_TRUE(read_file(part_ / "b") == b) << "b on disk is not the file";
  EXPECT_EQ(requests_for("u/b").size(), 3u);
  auto log = read_file(suite_home / "logs" / "download.log");
  EXPECT_NE(log.find("u/b: the bytes at 0 differ on disk after two connections"), std::string::npos) << log;
}

TEST_F(ChunksFake, AnInterruptStopsAfterTheCurrentBlockAndKeepsTheMarkers) {
  const std::string f = pattern(3 << 20, 3);
  std::vector<download::DownloadEntry> list;
  for (uint64_t i = 0; i < 3; ++i) list.push_back(entry("f", f, i << 20, 1 << 20));
  auto s = seams([&](const std::string&, uint64_t start) -> http::Outcome<http::HttpResponse> {
    std::string chunk = f.substr(start, 1 << 20);
    if (start == 0) return answer_with(chunk);
    // The user presses Ctrl-C while the second chunk streams.
    auto reads = std::make_shared<int>(0);
    return answer_with(chunk, 64 << 10, [this, reads] {
      if ((*reads)++ == 2) {
        interrupted_.store(true);
        std::this_thread::sleep_for(50ms);
      }
      return true;
    });
  });
  download::DownloadProgress progress;
  auto out = download::fetch_chunks("u", part_, list, progress, 1, {}, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().code, 130);
  EXPECT_EQ(out.failure().message, "");
  EXPECT_TRUE(fs::exists(part_ / ".chunks" / download::chunk_marker(list[0])));
  EXPECT_FALSE(fs::exists(part_ / ".chunks" / download::chunk_marker(list[1])));
  EXPECT_EQ(requests_for("u/f").size(), 2u);
  EXPECT_EQ(progress.done.load(), 1u << 20);  // the cut chunk's bytes are taken back
  EXPECT_EQ(fs::file_size(part_ / "f"), f.size());
}

TEST_F(ChunksFake, AChunkThatNeverVerifiesFailsAfterFiveTriesAndBackOffs) {
  const std::string f = pattern(1000, 4);
  const std::vector<download::DownloadEntry> list = {entry("x", f, 0, f.size())};
  auto s = seams([&](const std::string&, uint64_t) -> http::Outcome<http::HttpResponse> {
    return answer_with(pattern(1000, 5));
  });
  download::DownloadProgress progress;
  auto out = download::fetch_chunks("u", part_, list, progress, 1, {}, s);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.failure().code, 1);
  EXPECT_EQ(out.failure().message,
            "x: the chunk at 0 failed 5 times (checksum or network): u/x: checksum mismatch at 0 (details in " +
                (suite_home / "logs" / "download.log").string() + ")");
  EXPECT_EQ(requests_for("u/x").size(), 5u);
  EXPECT_EQ(progress.done.load(), 0u);
  // The waits between tries: 1 + 2 + 4 + 8 s.
  EXPECT_EQ(ns_.load(), std::chrono::nanoseconds(15s).count());
  auto log = read_file(suite_home / "logs" / "download.log");
  EXPECT_NE(log.find("u: stopped: x: the chunk at 0 failed 5 times"), std::string::npos) << log;
}

}  // namespace
