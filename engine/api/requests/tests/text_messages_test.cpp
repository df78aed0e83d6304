#include "engine/api/requests/text_messages.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/api/requests/unicode.hpp"

namespace vorn::engine {
namespace {

Json reduce(const char* messages) { return hybrid::text_messages(parse_json(messages)); }

std::string error_of(const char* messages) {
  try {
    reduce(messages);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "no error";
}

TEST(TextMessages, MediaInTheLatestUserTurnIsRefusedAndEarlierMediaBecomesTheMarker) {
  const char* turn =
      R"({"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"b"}]})";
  EXPECT_EQ(error_of((std::string("[") + turn + "]").c_str()), "image in the latest user turn");
  const Json reduced = reduce((std::string("[") + turn +
                               R"(,{"role":"assistant","content":"ok"},{"role":"user","content":"c"}])")
                                  .c_str());
  EXPECT_EQ(reduced, parse_json(R"([{"role":"user","content":"a\n[image omitted]\nb"},)"
                                R"({"role":"assistant","content":"ok"},{"role":"user","content":"c"}])"));
}

TEST(TextMessages, EveryMediaTypeIsReplacedOutsideTheLatestUserTurn) {
  for (const char* type :
       {"image", "image_url", "video", "video_url", "audio", "audio_url", "input_audio"}) {
    const std::string messages = std::string(R"([{"role":"system","content":[{"type":")") +
                                 type + R"("}]},{"role":"user","content":"q"}])";
    EXPECT_EQ(reduce(messages.c_str())[0]["content"], "[image omitted]") << type;
    const std::string latest =
        std::string(R"([{"role":"user","content":[{"type":")") + type + R"("}]}])";
    EXPECT_EQ(error_of(latest.c_str()), "image in the latest user turn") << type;
  }
}

TEST(TextMessages, PartsWithoutTextAddNothing) {
  const Json reduced = reduce(
      R"([{"role":"user","content":[{"type":"text"},{"type":"refusal","refusal":"no"},)"
      R"({"type":"text","text":null},{"type":"text","text":""},{"type":"text","text":"x"},{}]}])");
  EXPECT_EQ(reduced, parse_json(R"([{"role":"user","content":"x"}])"));
}

TEST(TextMessages, AssistantTurnsAreTrimmedAndLoseOtherMembers) {
  const Json reduced = reduce(
      "[{\"role\":\"assistant\",\"content\":\"\\n  Hello\\u3000\",\"name\":\"n\","
      "\"tool_calls\":[{\"id\":\"c\"}],\"reasoning_content\":\" why \"},"
      "{\"role\":\"assistant\",\"content\":null,\"reasoning_content\":\"\"},"
      "{\"role\":\"assistant\",\"reasoning_content\":null},"
      "{\"role\":\"tool\",\"content\":\" kept \",\"tool_call_id\":\"c\"}]");
  EXPECT_EQ(reduced,
            parse_json(R"([{"role":"assistant","content":"Hello","reasoning_content":"why"},)"
                       R"({"role":"assistant","content":"","reasoning_content":""},)"
                       R"({"role":"assistant","content":""},{"role":"tool","content":" kept "}])"));
}

TEST(TextMessages, ListsWithoutUsersAndOtherContentKinds) {
  EXPECT_EQ(reduce(R"([{"role":"system","content":[{"type":"image"}]},{"role":"tool","content":5}])"),
            parse_json(R"([{"role":"system","content":"[image omitted]"},{"role":"tool","content":5}])"));
}

TEST(TextMessages, RefusesBadLists) {
  EXPECT_EQ(error_of("[]"), "messages must be nonempty");
  EXPECT_EQ(error_of(R"({"role":"user"})"), "messages must be nonempty");
  EXPECT_EQ(error_of("null"), "messages must be nonempty");
  // Values of an unexpected kind make the JSON library throw.
  EXPECT_THROW(reduce("[5]"), Json::exception);
  EXPECT_THROW(reduce(R"([{"role":"user","content":[{"type":"text","text":7}]}])"),
               Json::exception);
  EXPECT_THROW(reduce(R"([{"role":"assistant","content":[1]}])"), Json::exception);
  EXPECT_THROW(reduce(R"([{"role":"assistant","content":3}])"), Json::exception);
}

TEST(Unicode, TrimsTheWhiteSpaceSet) {
  struct Case {
    std::string text, right, both;
  };
  const Case cases[] = {
      {"abc \t\n", "abc", "abc"},
      {"a\u2028", "a", "a"},
      {"a\u200b", "a\u200b", "a\u200b"},
      {"", "", ""},
      {"\u00a0 x \u3000", "\u00a0 x", "x"},
      {" \u0085\u1680 ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::rstrip(c.text), c.right) << c.text;
    EXPECT_EQ(unicode::strip(c.text), c.both) << c.text;
  }
  // An over-long run is only noticed where the trimming looks.
  EXPECT_THROW(unicode::rstrip("a\xf0\x80\x80\x80\x80"), std::invalid_argument);
  EXPECT_EQ(unicode::rstrip("\xf0\x80\x80\x80\x80x "), "\xf0\x80\x80\x80\x80x");
  EXPECT_THROW(unicode::strip("\xf0\x80\x80\x80\x80x "), std::invalid_argument);
}

}  // namespace
}  // namespace vorn::engine
