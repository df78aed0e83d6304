#include "manager/console.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>

using namespace vorn::ai;

namespace {

// A question session over in-memory streams: `input` is what the person types.
struct Session {
  std::string input;
  std::FILE* in = nullptr;
  char* out_buf = nullptr;
  size_t out_len = 0;
  std::FILE* out = nullptr;

  explicit Session(std::string typed) : input(std::move(typed)) {
    in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    out = open_memstream(&out_buf, &out_len);
    cli::detail::NOTE_SHOWN.store(false);
    cli::INPUT_ENDED.store(false);
  }
  ~Session() {
    std::fclose(in);
    std::fclose(out);
    std::free(out_buf);
  }
  cli::Console io() const { return {in, out}; }
  std::string written() {
    std::fflush(out);
    return std::string(out_buf, out_len);
  }
};

}  // namespace

TEST(SizeText, BinaryUnitsUnderDecimalNames) {
  const std::vector<std::pair<uint64_t, const char*>> table = {
      {0, "0 MB"},
      {524288000, "500 MB"},
      {943718400, "900 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {10737418239, "10.0 GB"},
      {10737418240, "10 GB"},
      {26843545600, "25 GB"},
  };
  for (const auto& [bytes, want] : table) EXPECT_EQ(cli::size_text(bytes), want) << bytes;
}

TEST(Ask, EndOfInputTakesTheDefaultAndNotesItOnce) {
  Session s("");
  EXPECT_EQ(cli::ask("Port", "8000", s.io()), "8000");
  EXPECT_EQ(cli::ask("Host", "local", s.io()), "local");
  EXPECT_EQ(s.written(),
            "Port [8000]: \n(no terminal to answer: taking the default, 8000)\nHost [local]: \n");
  EXPECT_TRUE(cli::INPUT_ENDED.load());
}

TEST(Ask, AnswersAreTrimmedAndBlankMeansDefault) {
  Session s("  9000  \r\n   \nlast line");
  EXPECT_EQ(cli::ask("Port", "8000", s.io()), "9000");
  EXPECT_EQ(cli::ask("Port", "8000", s.io()), "8000");
  EXPECT_EQ(cli::ask("Port", "8000", s.io()), "last line");
  EXPECT_FALSE(cli::INPUT_ENDED.load());
  EXPECT_EQ(s.written(), "Port [8000]: Port [8000]: Port [8000]: ");
}

TEST(Ask, TextThatIsNotUtf8CountsAsNoAnswer) {
  Session s("caf\xe9\n");
  EXPECT_EQ(cli::ask("Name", "x", s.io()), "x");
  EXPECT_TRUE(cli::INPUT_ENDED.load());
}

TEST(AskYesNo, AnswersAndRetries) {
  Session s("  YES  \nyep\nn\n\n");
  EXPECT_TRUE(cli::ask_yes_no("Go on?", false, s.io()));
  EXPECT_FALSE(cli::ask_yes_no("Go on?", true, s.io()));
  EXPECT_TRUE(cli::ask_yes_no("Go on?", true, s.io()));
  EXPECT_EQ(s.written(),
            "Go on? [y/N]: Go on? [Y/n]:   Answer y or n.\nGo on? [Y/n]: Go on? [Y/n]: ");
}

TEST(AskYesNo, NoTerminalTakesTheDefault) {
  Session s("");
  EXPECT_FALSE(cli::ask_yes_no("Remove?", false, s.io()));
  EXPECT_TRUE(cli::ask_yes_no("Keep?", true, s.io()));
  EXPECT_EQ(s.written(),
            "Remove? [y/N]: \n(no terminal to answer: taking the default, no)\nKeep? [Y/n]: \n");
}

TEST(Versions, ParseAndOrder) {
  auto v = update::parse_version("0.5.14");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 14u);
  EXPECT_TRUE(v->release);
  auto rc = update::parse_version("1.2.3-rc.1");
  ASSERT_TRUE(rc);
  EXPECT_FALSE(rc->release);
  ASSERT_EQ(rc->pre.size(), 2u);
  EXPECT_EQ(std::get<std::string>(rc->pre[0]), "rc");
  EXPECT_EQ(std::get<uint64_t>(rc->pre[1]), 1u);
  EXPECT_TRUE(update::parse_version("+1.+2.3"));
  for (const char* bad : {"1.2", "1.2.3.4", "v1.2.3", "1.2.3-", "1.2.3-a..b", "1..3", "1.2.3-a_b",
                          "-1.2.3", "1.2. 3", ""}) {
    EXPECT_FALSE(update::parse_version(bad)) << bad;
  }
  // Each sorts before the next.
  const std::vector<const char*> order = {
      "0.5.13",      "0.5.14-1",    "0.5.14-alpha", "0.5.14-alpha.1", "0.5.14-alpha.beta",
      "0.5.14-rc.1", "0.5.14-rc.2", "0.5.14-rc.a",  "0.5.14",         "0.6.0",
      "1.0.0"};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = update::parse_version(order[i]);
    auto b = update::parse_version(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_TRUE(update::compare(*a, *b) < 0) << order[i] << " < " << order[i + 1];
    EXPECT_TRUE(update::compare(*b, *a) > 0) << order[i + 1] << " > " << order[i];
  }
  EXPECT_TRUE(update::compare(*update::parse_version("1.2.3"), *update::parse_version("+1.2.3")) ==
              0);
}

TEST(Signals, RelayedSignalsAreTakenOnceInTheirOrder) {
  cli::install_relay_handlers();
  std::raise(SIGHUP);
  std::raise(SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(cli::take_signals(), (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  EXPECT_TRUE(cli::take_signals().empty());
  std::raise(SIGINT);
  EXPECT_EQ(cli::take_signals(), (std::vector<int>{SIGINT}));
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
}

TEST(Text, QuotedValues) {
  EXPECT_EQ(text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quoted("l\n\t\r"), "\"l\\n\\t\\r\"");
  EXPECT_EQ(text::quoted(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(text::quoted("\xc2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(text::quoted("caf\xc3\xa9 \xe2\x9c\x93"), "\"caf\xc3\xa9 \xe2\x9c\x93\"");
  EXPECT_EQ(text::quoted(""), "\"\"");
}

TEST(Text, UnicodeWhiteSpaceTrim) {
  EXPECT_EQ(text::trim("\xe2\x80\x83 x y\xc2\xa0\n"), "x y");
  EXPECT_EQ(text::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero width space is not white
  EXPECT_EQ(text::trim(" \t "), "");
}

TEST(ConsoleLines, Marks) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  cli::progress_line("Downloading engine", {stdin, out});
  cli::success_line("Signed in as ann@example.com", {stdin, out});
  cli::failure_line("port 8000 is in use by another program", out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, len),
            "\xe2\x80\xa2 Downloading engine\n\xe2\x9c\x93 Signed in as ann@example.com\n"
            "\xe2\x9c\x97 port 8000 is in use by another program\n");
  std::free(buf);
}
