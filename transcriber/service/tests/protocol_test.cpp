#include <gtest/gtest.h>

#include "common/jsonl/writer.hpp"
#include "transcriber/service/cli.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber {
namespace {

std::string parse_error(const std::string& line) {
  try {
    parse_request(line);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Request, ReadsEveryOpWithItsMembersAndDefaults) {
  auto stop = parse_request(R"({"op":"stop","id":"x","extra":1})");
  EXPECT_TRUE(std::holds_alternative<request::Stop>(stop));
  auto cancel = parse_request(R"({"id":"a","op":"cancel"})");
  EXPECT_EQ(std::get<request::Cancel>(cancel).id, "a");
  auto start = std::get<request::Start>(parse_request(R"({"op":"start","id":"r1"})"));
  EXPECT_EQ(start.id, "r1");
  EXPECT_FALSE(start.monitor);
  EXPECT_EQ(start.selection.source, SourceChoice::Microphone);
  auto both = std::get<request::Start>(parse_request(
      R"({"source":"both","op":"start","id":"r","monitor":true,"output":"pulse:x"})"));
  EXPECT_EQ(both.selection.source, SourceChoice::Both);
  EXPECT_TRUE(both.monitor);
  EXPECT_EQ(both.selection.output, "pulse:x");
  EXPECT_EQ(std::get<request::DictateStop>(parse_request(R"({"op":"dictate_stop"})")).id, "");
  auto file = std::get<request::File>(
      parse_request(" {\"op\":\"file\",\"id\":\"f\",\"path\":\"/a b\"} \t\r\n"));
  EXPECT_EQ(file.path, "/a b");
}

TEST(Request, RefusesWithTheReadersMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "missing field `op`"},
      {R"({"op":"pause"})", "missing field `paused`"},
      {R"({"op":"pause","paused":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"op":"file","id":"f","path":null})", "invalid type: null, expected a string"},
      {R"({"op":"start","id":"a","source":"Both"})",
       "unknown variant `Both`, expected one of `microphone`, `system`, `both`"},
      {R"({"op":"start","id":"a","source":1})",
       "invalid type: integer `1`, expected string or map"},
      {R"({"op":"Stop"})", "unknown variant `Stop`, expected one of `devices`, `start`"},
      {R"({"op":"cancel","id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"op":"stop"}{"op":"stop"})", "trailing characters"},
      {R"("stop")", "invalid type: string \"stop\""},
      {"{", "EOF while parsing"},
      {"x", "expected value"},
  };
  for (const auto& [line, text] : cases) {
    const std::string got = parse_error(line);
    EXPECT_NE(got.find(text), std::string::npos) << line << " gave " << got;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << line << " gave " << got;
  }
}

TEST(Events, AreCompactWithSortedMembersAndNullForNonFinite) {
  Word w{"hi", 0.5, std::nan("")};
  Segment s{"hi", 0.5, 1.0, {w}};
  Json e{{"event", "update"}, {"committed", segments_json({s})}, {"heard", number(2.0)}};
  EXPECT_EQ(
      jsonl::to_json(e),
      R"({"committed":[{"end":1.0,"start":0.5,"text":"hi","words":[{"end":null,"start":0.5,"text":"hi"}]}],"event":"update","heard":2.0})");
  EXPECT_EQ(jsonl::to_json(channels_json({SourceKind::Microphone, SourceKind::System})),
            R"(["me","others"])");
}

TEST(CommandLine, ReadsOptionsAndRefusesWithItsTexts) {
  auto o = cli::parse({"--model", "m", "--threads", "+4", "--engine", "x", "--check", "f"});
  EXPECT_EQ(o.model, "m");
  EXPECT_EQ(o.threads, 4u);
  EXPECT_EQ(*o.engine, "x");
  EXPECT_EQ(*o.check, "f");
  EXPECT_TRUE(cli::parse({"--model", "m", "--version", "--bogus"}).version);
  EXPECT_EQ(cli::parse({"--model", "a", "--model", "b"}).model, "b");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, cli::kUsage},
      {{"--model", ""}, cli::kUsage},
      {{"--model"}, "--model needs a folder"},
      {{"--model", "m", "--engine"}, "--engine needs vorn or pelko"},
      {{"--model", "m", "--threads"}, "--threads needs a number"},
      {{"--model", "m", "--check"}, "--check needs a file"},
      {{"--model", "m", "--threads", "-1"}, "invalid digit found in string"},
      {{"--model", "m", "--threads", ""}, "cannot parse integer from empty string"},
      {{"--model", "m", "--threads", "99999999999999999999"},
       "number too large to fit in target type"},
      {{"--model", "m", "--threads", "257"}, "--threads must be at most 256"},
      {{"--bogus", "--version"}, "Unknown argument --bogus"},
      {{"word"}, "Unknown argument word"},
  };
  for (const auto& [args, text] : cases) {
    try {
      cli::parse(args);
      ADD_FAILURE() << text;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  EXPECT_EQ(cli::parse({"--model", "m", "--threads", "256"}).threads, 256u);
}

}  // namespace
}  // namespace vorn::transcriber
