#include "engine/api/requests/messages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/api/requests/media.hpp"
#include "engine/api/requests/tests/refusal.hpp"

namespace {

using vorn::engine::dump_json;
using vorn::engine::Json;
using vorn::engine::parse_json;
using vorn::engine::api::messages;
using vorn::engine::api::testing::invalid;
using vorn::engine::api::testing::refusal;
namespace media = vorn::engine::media;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_API_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string image_url(const std::string& type, const std::string& file) {
  return "data:image/" + type + ";base64," + fixture(file + ".b64");
}

Json user_image(const std::string& url) {
  return Json{{"role", "user"},
              {"content", Json::array({Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}})}};
}

TEST(Messages, NormalFormOfEachRole) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"([{"role":"user","content":"","name":"ann","extra":1}])",
       R"([{"role":"user","content":"","name":"ann"}])"},
      {R"([{"role":"assistant"},{"role":"tool","tool_call_id":7,"name":3}])",
       R"([{"role":"assistant","content":""},{"role":"tool","content":"","tool_call_id":7}])"},
      {R"([{"role":"developer","content":"a"},{"role":"user","content":"u"},{"role":"system","content":"b"},{"role":"system","content":""}])",
       R"([{"role":"system","content":"a\n\nb"},{"role":"user","content":"u"}])"},
      {R"([{"role":"system","content":"a","name":"x"},{"role":"user","content":"u"},{"role":"system","content":"b"}])",
       R"([{"role":"system","content":"a","name":"x"},{"role":"user","content":"u"},{"role":"system","content":"b"}])"},
      {R"([{"role":"developer","content":""},{"role":"user","content":"u"}])",
       R"([{"role":"user","content":"u"}])"},
      {R"([{"role":"user","content":[{"type":"text","text":5},{"type":"text"},{"type":"text","text":null},{"type":"text","text":false},{"type":"text","text":{"a":[1]}}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"5"},{"type":"text","text":""},{"type":"text","text":"None"},{"type":"text","text":"False"},{"type":"text","text":"{\"a\":[1]}"}]}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"refusal","refusal":"b"}],"refusal":"r","reasoning":"ignored","reasoning_content":"why"}])",
       R"([{"role":"assistant","content":"ab","reasoning_content":"why"}])"},
      {R"([{"role":"assistant","content":"x","reasoning_content":null,"reasoning":"not used"}])",
       R"([{"role":"assistant","content":"x"}])"},
      {R"([{"role":"assistant","content":"x","reasoning":"r"}])",
       R"([{"role":"assistant","content":"x","reasoning_content":"r"}])"},
      {R"([{"role":"latest_reminder","content":[{"type":"text","text":"p"},{"type":"text","text":"q"}]}])",
       R"([{"role":"latest_reminder","content":"pq"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_json(messages(parse_json(c.in), false, false)), c.out) << c.in;
  }
}

TEST(Messages, ToolCallsOfTheHistory) {
  const auto calls = [](const char* list) {
    const Json in = parse_json(std::string(R"([{"role":"assistant","content":null,"tool_calls":)") + list + "}]");
    return dump_json(messages(in, false, false)[0]);
  };
  EXPECT_EQ(calls(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"  \n\t"}}])"),
            R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":{}},"id":"c1"}]})");
  EXPECT_EQ(calls(R"([{"function":{"name":"f","arguments":"{\"x\":12345678901234567890123}"}}])"),
            R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":{"x":12345678901234567890123}}}]})");
  EXPECT_EQ(calls(R"({"k":{"function":{"arguments":[]}}})"),
            R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":null,"arguments":{}}}]})");
  EXPECT_EQ(calls(R"([])"), R"({"role":"assistant","content":""})");
  EXPECT_EQ(calls(R"(false)"), R"({"role":"assistant","content":""})");
}

TEST(Messages, RefusalsInCheckOrder) {
  const auto text_only = [](const char* in) {
    return refusal([&] { messages(parse_json(in), false, false); });
  };
  const struct {
    const char* in;
    const char* param;
    const char* message;
  } cases[] = {
      {"null", "messages", "messages must be a non-empty list"},
      {"[]", "messages", "messages must be a non-empty list"},
      {R"({"role":"user"})", "messages", "messages must be a non-empty list"},
      {R"([{"role":"user","content":"a"},3])", "messages[1]", "messages[1] needs a role"},
      {R"([{"role":5}])", "messages[0]", "messages[0] needs a role"},
      {R"([{"role":"User","content":"a"}])", "messages[0].role", "messages[0]: role is not supported"},
      {R"([{"role":"user"}])", "messages[0].content", "Missing required parameter: 'messages[0].content'."},
      {R"([{"role":"system","content":null}])", "messages[0].content",
       "Missing required parameter: 'messages[0].content'."},
      {R"([{"role":"user","content":[]}])", "messages[0].content", "messages[0].content must not be an empty list"},
      {R"([{"role":"user","content":{}}])", "messages[0].content",
       "messages[0].content must be a string or a list of parts"},
      {R"([{"role":"assistant","audio":{},"function_call":{}}])", "messages[0].audio",
       "messages[0]: assistant audio is not supported"},
      {R"([{"role":"assistant","audio":null,"function_call":{}}])", "messages[0].function_call",
       "messages[0]: assistant function_call is not supported"},
      {R"([{"role":"assistant","tool_calls":[{"type":"web"}]}])", "messages[0].tool_calls[0]",
       "messages[0].tool_calls[0]: only function tool calls are supported in the history"},
      {R"([{"role":"assistant","tool_calls":[{"type":"function","function":{}},1]}])", "messages[0].tool_calls[1]",
       "messages[0].tool_calls[1]: only function tool calls are supported in the history"},
      {R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"{x"}}]}])",
       "messages[0].tool_calls[0].function.arguments", "messages[0].tool_calls[0]: tool call arguments are not JSON"},
      {R"([{"role":"assistant","tool_calls":[{"function":"f"}]}])", "messages[0].tool_calls[0].function",
       "messages[0].tool_calls[0].function must be an object"},
      {R"([{"role":"assistant","tool_calls":[{"function":{"name":1}}]}])", "messages[0].tool_calls[0].function.name",
       "messages[0].tool_calls[0].function.name must be a string"},
      {R"([{"role":"user","content":[{"type":"refusal","refusal":"no"}]}])", "messages[0].content",
       "messages[0]: unsupported content part (text only)"},
      {R"([{"role":"user","content":["hi"]}])", "messages[0].content",
       "messages[0]: unsupported content part (text only)"},
      {R"([{"role":"user","content":[{"type":"image_url","image_url":"data:image/png;base64,AAAA"}]}])",
       "messages[0].content", "messages[0]: this model does not take images (text only)"},
      {R"([{"role":"system","content":[{"type":"image_url"}]}])", "messages[0].content",
       "messages[0]: unsupported content part (text only)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_only(c.in), invalid(c.param, c.message)) << c.in;
}

TEST(Messages, MediaRefusalsNameWhatTheModelTakes) {
  const auto check = [](const char* in, bool images, bool videos) {
    return refusal([&] { messages(parse_json(in), images, videos); });
  };
  EXPECT_EQ(check(R"([{"role":"user","content":[{"type":"audio"}]}])", true, false),
            invalid("messages[0].content", "messages[0]: unsupported content part (text and images only)"));
  EXPECT_EQ(check(R"([{"role":"user","content":[{"type":"audio"}]}])", true, true),
            invalid("messages[0].content", "messages[0]: unsupported content part (text, images and videos only)"));
  EXPECT_EQ(check(R"([{"role":"user","content":[{"type":"video_url","video_url":"data:video/mp4;base64,AA"}]}])", true, false),
            invalid("messages[0].content", "messages[0]: this model does not take videos (text and images only)"));
  EXPECT_EQ(check(R"([{"role":"assistant","content":[{"type":"image_url"}]}])", true, false),
            invalid("messages[0].content",
                    "messages[0]: images and videos are accepted in user messages only, not in assistant messages"));
  EXPECT_EQ(check(R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/y.png"}}]}])", true, false),
            invalid("messages[0].content[0]",
                    "messages[0].content[0]: images come as base64 data:image/... URLs (no http or file URLs)"));
  EXPECT_EQ(check(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{}}]}])", true, false),
            invalid("messages[0].content[1]",
                    "messages[0].content[1]: images come as base64 data:image/... URLs (no http or file URLs)"));
  const char* bad_videos[] = {
      R"([{"role":"user","content":[{"type":"video_url","video_url":"data:video/"}]}])",
      R"([{"role":"user","content":[{"type":"video_url","video_url":{"url":"data:image/mp4;base64,AA"}}]}])",
      R"([{"role":"user","content":[{"type":"video_url","video_url":"data:video/mp4;base64"}]}])",
  };
  for (const char* in : bad_videos) {
    EXPECT_EQ(check(in, true, true),
              invalid("messages[0].content", "messages[0]: media comes as base64 data:video/... URLs"))
        << in;
  }
  // ";base64," must end within the first 64 bytes.
  const std::string far = "data:video/" + std::string(46, 'x') + ";base64,AA";
  const std::string near = "data:video/" + std::string(45, 'x') + ";base64,AA";
  const auto video = [](const std::string& url) {
    return Json::array({Json{{"role", "user"}, {"content", Json::array({Json{{"type", "video_url"}, {"video_url", url}}})}}});
  };
  EXPECT_TRUE(refusal([&] { messages(video(far), false, true); }).has_value());
  EXPECT_EQ(dump_json(messages(video(near), false, true)[0]["content"][0]),
            R"({"type":"video_url","video_url":{"url":")" + near + R"("}})");
}

TEST(Messages, RealImagesPassByTheirSignatureAndKeepTheirUrl) {
  for (const auto& [type, file] : {std::pair{"png", "tiny.png"}, {"jpeg", "tiny.jpg"}, {"webp", "tiny.webp"},
                                   {"gif", "tiny.png"} /* the header's type is not checked */}) {
    const std::string url = image_url(type, file);
    const Json out = messages(Json::array({user_image(url)}), true, false);
    EXPECT_EQ(dump_json(out[0]["content"][0]), R"({"type":"image_url","image_url":{"url":")" + url + R"("}})");
    const auto bytes = media::image_data_url(url);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), fixture(file)) << file;
  }
  EXPECT_EQ(refusal([] { messages(Json::array({user_image(image_url("gif", "tiny.gif"))}), true, false); }),
            invalid("messages[0].content[0]", "messages[0].content[0]: images must be JPEG, PNG or WEBP"));
}

TEST(Messages, MediaLimitsCountAfterEveryMessage) {
  const std::string url = image_url("png", "tiny.png");
  Json list = Json::array();
  for (int i = 0; i < 17; ++i) list.push_back(user_image(url));
  EXPECT_EQ(refusal([&] { messages(list, true, false); }), invalid("messages", "at most 16 images a request"));
  // A later bad message is reported before the limit.
  Json with_bad = list;
  with_bad.push_back(parse_json(R"({"role":"nobody"})"));
  EXPECT_EQ(refusal([&] { messages(with_bad, true, false); }),
            invalid("messages[17].role", "messages[17]: role is not supported"));
  list.erase(list.begin());
  EXPECT_EQ(messages(list, true, false).size(), 16U);
  Json videos = Json::array();
  const Json video = parse_json(R"({"role":"user","content":[{"type":"video_url","video_url":"data:video/mp4;base64,AA"}]})");
  for (int i = 0; i < 5; ++i) videos.push_back(video);
  EXPECT_EQ(refusal([&] { messages(videos, false, true); }), invalid("messages", "at most 4 videos a request"));
}

TEST(ImageDataUrl, ReaderMessages) {
  const struct {
    std::string url;
    const char* message;
  } cases[] = {
      {"data", "images come as base64 data:image/... URLs (no http or file URLs)"},
      {"file:///etc/passwd", "images come as base64 data:image/... URLs (no http or file URLs)"},
      {"data:image/png;base64", "an image data URL must read data:image/<type>;base64,<data>"},
      {"data:image;base64,QQ==", "an image data URL must read data:image/<type>;base64,<data>"},
      {"data:image/png,QQ==", "an image data URL must read data:image/<type>;base64,<data>"},
      {"data:text/png;base64,QQ==", "an image data URL must read data:image/<type>;base64,<data>"},
      {"data:image/png;base64,Q Q==", "an image data URL that is not valid base64"},
      {"data:image/png;base64,", "an empty image"},
      {"data:image/png;base64," + std::string(27962031, 'A'), "an image over 20 MiB"},
      {"data:image/png;base64," + std::string(27962028, 'A'), "an image over 20 MiB"},
  };
  for (const auto& c : cases) {
    try {
      media::image_data_url(c.url);
      ADD_FAILURE() << c.url.substr(0, 40);
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message) << c.url.substr(0, 40);
    }
  }
  // Exactly 20 MiB decodes.
  EXPECT_EQ(media::image_data_url("data:image/x;base64," + std::string(27962027, 'A') + "=").size(),
            20971520U);
}

TEST(Base64, KnownTexts) {
  const auto bytes = [](const char* text) {
    const auto out = media::base64(text);
    return std::string(out.begin(), out.end());
  };
  EXPECT_EQ(bytes("QQ=="), "A");
  EXPECT_EQ(bytes("QUI="), "AB");
  EXPECT_EQ(bytes("QUJD"), "ABC");
  EXPECT_EQ(bytes("QR=="), "A");  // unused low bits are not checked
  EXPECT_EQ(bytes(""), "");
  for (const char* bad : {"QQ", "QUI", "Q", "QQ=", "QQ===", "Q===", "QQ==QQ==", "Q Q=", "QQ-_", "QUJD\n", "=QQ="}) {
    EXPECT_THROW(media::base64(bad), std::invalid_argument) << bad;
  }
}

}  // namespace
