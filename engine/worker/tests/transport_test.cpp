// The worker's line transport over real pipes.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker/tests/pipes.hpp"
#include "engine/worker/transport.hpp"

namespace vorn::engine {
namespace {

using test::Pipe;

struct Ends {
  Pipe in;   // the test writes requests into in.write
  Pipe out;  // and reads events from out.read
};

TEST(WorkerIO, HandsOutLinesThenTheLastPartialLineAtTheEnd) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1000);
  EXPECT_FALSE(io.read());  // nothing yet: no blocking
  p.in.put("a\n\nb");
  p.in.close_write();
  EXPECT_EQ(io.read(), std::optional<std::string>("a"));
  EXPECT_EQ(io.read(), std::optional<std::string>(""));
  EXPECT_FALSE(io.read());  // this call meets the end of input
  EXPECT_FALSE(io.closed());
  EXPECT_EQ(io.read(), std::optional<std::string>("b"));
  EXPECT_TRUE(io.closed());
  EXPECT_FALSE(io.read());
}

TEST(WorkerIO, TakesALineOfExactlyTheLimitAndRefusesOneMoreEvenBeforeItsNewline) {
  {
    Ends p;
    WorkerIO io(p.in.read, p.out.write, 8, 1000);
    p.in.put("12345678\n");
    EXPECT_EQ(io.read(), std::optional<std::string>("12345678"));
  }
  {
    Ends p;
    WorkerIO io(p.in.read, p.out.write, 8, 1000);
    p.in.put("123456789");
    EXPECT_THROW(
        {
          try {
            io.read();
          } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "worker envelope exceeds input limit");
            throw;
          }
        },
        std::invalid_argument);
  }
}

TEST(WorkerIO, ABudgetOverrunFailsTheOutputForGood) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 20);
  EXPECT_TRUE(io.send(Json{{"a", 1}}));  // {"a":1} and a newline: 8 bytes
  EXPECT_EQ(p.out.take_lines(1), "{\"a\":1}\n");
  EXPECT_FALSE(io.send(Json{{"long", "0123456789abcdef"}}));
  EXPECT_TRUE(io.failed());
  EXPECT_FALSE(io.send(Json{{"a", 1}}));
}

TEST(WorkerIO, AnEventOverTheLineLimitIsDroppedAloneAndTheOutputGoesOn) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1000, 16);
  EXPECT_EQ(io.offer(Json{{"text", std::string(20, 'x')}}), WorkerIO::Sent::TooLong);
  EXPECT_FALSE(io.failed());
  EXPECT_EQ(io.offer(Json{{"a", 1}}), WorkerIO::Sent::Queued);
  EXPECT_EQ(p.out.take_lines(1), "{\"a\":1}\n");
}

TEST(WorkerIO, TextThatIsNotUtf8GoesOutWithReplacementCharacters) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1000);
  EXPECT_TRUE(io.send(Json{{"text", "a\xe8"}, {"k\xff", 1}}));
  EXPECT_EQ(p.out.take_lines(1), "{\"text\":\"a\xef\xbf\xbd\",\"k\xef\xbf\xbd\":1}\n");
  EXPECT_FALSE(io.failed());
}

TEST(WorkerIO, AReaderThatHasGoneFailsTheOutput) {
  ::signal(SIGPIPE, SIG_IGN);
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1000);
  p.out.close_read();
  io.send(Json{{"a", 1}});
  for (int i = 0; i < 2000 && !io.failed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(io.failed());
  EXPECT_FALSE(io.send(Json{{"a", 2}}));
}

TEST(WorkerIO, FinishGivesUpOnAStalledReaderAndDropsTheRest) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1 << 24);
  // More than a pipe holds, and nobody reads.
  const std::string big(200000, 'y');
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(io.send(Json{{"t", big}}));
  io.finish(50);
  const std::string written = p.out.take_lines(10, 0.2);
  EXPECT_LT(written.size(), 10 * big.size());
}

TEST(WorkerIO, SendsFromManyThreadsNeverInterleaveLines) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1 << 24);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&io, t] {
      for (int i = 0; i < 50; ++i) io.send(Json{{"t", t}, {"pad", std::string(3000, 'a' + t)}});
    });
  }
  const std::string all = p.out.take_lines(200);
  for (auto& s : senders) s.join();
  std::size_t at = 0;
  int lines = 0;
  while (at < all.size()) {
    const auto end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const Json line = parse_json(all.substr(at, end - at));
    const int t = line.at("t").get<int>();
    EXPECT_EQ(line.at("pad"), std::string(3000, static_cast<char>('a' + t)));
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200);
}

}  // namespace
}  // namespace vorn::engine
