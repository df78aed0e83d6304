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

TEST(LogLines, DeleteAndC1ControlsAreEscapedAndOtherTextIsKept) {
  struct Case {
    std::string text;
    std::string written;  // the JSON string as it must appear, quotes included
  };
  const std::vector<Case> cases = {
      {"a\x7f", R"("a\u007f")"},
      {"\xc2\x80|\xc2\x85|\xc2\x9f", R"("\u0080|\u0085|\u009f")"},
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},  // U+00A0 and U+00E9 are not controls
      {"\xc2", "\"\xef\xbf\xbd\""},                 // a lone lead byte is repaired first
      {"\x1f\"\\", R"("\u001f\"\\")"},           // the writer's own escapes stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dump_json_for_log(Json{{"t", c.text}}), "{\"t\":" + c.written + "}") << c.written;
  }
  EXPECT_EQ(dump_json_for_log(Json{{"k\x7f\xc2\x90", 1}}), R"({"k\u007f\u0090":1})");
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

TEST(WorkerIO, SendsFromManyThreadsNeverInterleaveOrReorderLines) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1 << 24);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&io, t] {
      for (int i = 0; i < 50; ++i) {
        io.send(Json{{"t", t}, {"i", i}, {"pad", std::string(3000 + 997 * i, 'a' + t)}});
      }
    });
  }
  const std::string all = p.out.take_lines(200);
  for (auto& s : senders) s.join();
  std::size_t at = 0;
  int lines = 0;
  std::vector<int> next(4, 0);
  while (at < all.size()) {
    const auto end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const Json line = parse_json(all.substr(at, end - at));
    const int t = line.at("t").get<int>();
    const int i = line.at("i").get<int>();
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(line.at("pad"), std::string(3000 + 997 * i, static_cast<char>('a' + t)));
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 200);
}

TEST(WorkerIO, ALineLongerThanThePipeHoldsIsFinishedBeforeTheNext) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 100, 1 << 24);
  const std::string big(300000, 'b');
  EXPECT_TRUE(io.send(Json{{"t", big}}));  // fills the pipe; nobody reads yet
  EXPECT_TRUE(io.send(Json{{"t", "second"}}));
  EXPECT_TRUE(io.send(Json{{"t", "third"}}));
  EXPECT_EQ(p.out.take_lines(3),
            "{\"t\":\"" + big + "\"}\n{\"t\":\"second\"}\n{\"t\":\"third\"}\n");
}

// Lines of every size around the read size, written in pieces that never match a line's
// edges, come out whole and in order.
TEST(WorkerIO, LinesSplitAcrossReadsOfEverySizeComeOutWhole) {
  Ends p;
  WorkerIO io(p.in.read, p.out.write, 1 << 20, 1000);
  std::vector<std::string> sent;
  std::string stream;
  for (const std::size_t size : {0, 1, 199, 65535, 65536, 65537, 3, 300000, 0, 131071, 5}) {
    for (int copy = 0; copy < 3; ++copy) {
      std::string line(size, static_cast<char>('a' + sent.size() % 26));
      stream += line + "\n";
      sent.push_back(std::move(line));
    }
  }
  std::thread writer([&p, &stream] {
    for (std::size_t at = 0; at < stream.size(); at += 7777) p.in.put(stream.substr(at, 7777));
    p.in.close_write();
  });
  std::vector<std::string> got;
  while (!io.closed()) {
    if (auto line = io.read()) {
      got.push_back(std::move(*line));
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(got[i] == sent[i]) << "line " << i;
}

}  // namespace
}  // namespace vorn::engine
