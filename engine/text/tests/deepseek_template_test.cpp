// The built-in DeepSeek chat template, through prompt preparation of a DeepSeek folder that
// has no template of its own: the worked examples of its chat encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/text/tests/model_folder.hpp"
#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/model/text.hpp"

namespace {

using vorn::text::testing::ModelFolder;
namespace json = vorn::text::json;

const std::string kFixture =
    std::string(VORN_TOKENIZER_FIXTURES_DIR) + "/bytelevel_added.tokenizer.json";

const std::string kBos = "<｜begin▁of▁sentence｜>";
const std::string kEffortLine =
    "<｜System｜>Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the "
    "reasoning)\n\n";

class DeepSeekTemplate : public ::testing::Test {
 protected:
  ModelFolder folder{vorn::text::testing::deepseek_tokenizer(kFixture), "deepseek_v32", ""};
  vorn::text::model::Text text = vorn::text::model::Text::open(folder.path());

  std::string render(const std::string& request) const {
    try {
      return text.prepare_mode(json::parse(request)).as_object().find("text")->as_string();
    } catch (const std::invalid_argument& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST_F(DeepSeekTemplate, ThinkingAndChatModes) {
  EXPECT_EQ(render(R"({"messages":[{"role":"user","content":"Hi"}]})"),
            kBos + kEffortLine + "<｜User｜>Hi<｜Assistant｜><think>");
  EXPECT_EQ(render(R"({"messages":[{"role":"user","content":"Hi"}],"thinking":false})"),
            kBos + "<｜User｜>Hi<｜Assistant｜></think>");
  EXPECT_EQ(
      render(
          R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],"thinking":false})"),
      kBos + "<｜User｜>a\n\nb<｜Assistant｜></think>");
  EXPECT_EQ(
      render(
          R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"Hi"}],"thinking":false})"),
      kBos + "<｜System｜>S<｜User｜>Hi<｜Assistant｜></think>");
}

TEST_F(DeepSeekTemplate, ReasoningEffort) {
  const std::string refusal =
      "error: the chat template refused the messages: Invalid reasoning effort: ";
  const std::string tail =
      ", should be int within [1,100] or one of \"low\", \"medium\", \"high\", \"max\"";
  for (const char* effort : {"101", "0", "50.5", "\"huge\"", "true"}) {
    const std::string shown = std::string(effort) == "\"huge\"" ? "huge"
                              : std::string(effort) == "true"   ? "True"
                                                                : effort;
    EXPECT_EQ(render(std::string(R"({"messages":[{"role":"user","content":"Hi"}],"effort":)") +
                     effort + "}"),
              refusal + shown + tail)
        << effort;
  }
  for (const auto& [effort, budget] :
       std::vector<std::pair<std::string, std::string>>{{"1", "1"},
                                                        {"100", "100"},
                                                        {"\"low\"", "50"},
                                                        {"\"medium\"", "62"},
                                                        {"\"max\"", "100"}}) {
    const std::string out =
        render(R"({"messages":[{"role":"user","content":"Hi"}],"effort":)" + effort + "}");
    EXPECT_NE(out.find("Reasoning Effort: " + budget + " (range"), std::string::npos) << out;
  }
}

TEST_F(DeepSeekTemplate, ToolResultsFollowTheCallOrder) {
  const std::string out = render(R"({"thinking":false,"messages":[{"role":"user","content":"q"},
    {"role":"assistant","content":"","tool_calls":[
      {"id":"a","function":{"name":"f","arguments":{"x":1,"s":"t"}}},
      {"id":"b","function":{"name":"g","arguments":"{\"raw\":1}"}}]},
    {"role":"tool","tool_call_id":"b","content":"B"},{"role":"tool","tool_call_id":"a","content":"A"}]})");
  EXPECT_EQ(out, kBos +
                     "<｜User｜>q<｜Assistant｜></think>\n\n<｜DSML｜ calls>\n"
                     "<｜DSML｜ invoke name=\"f\">\n"
                     "<｜DSML｜ parameter name=\"x\" string=\"false\">1</｜DSML｜ parameter>\n"
                     "<｜DSML｜ parameter name=\"s\" string=\"true\">t</｜DSML｜ parameter>\n"
                     "</｜DSML｜ invoke>\n<｜DSML｜ invoke name=\"g\">\n"
                     "<｜DSML｜ parameter name=\"arguments\" string=\"true\">{\"raw\":1}</｜DSML｜ "
                     "parameter>\n"
                     "</｜DSML｜ invoke>\n</｜DSML｜ calls><｜end▁of▁sentence｜>"
                     "<｜User｜><tool_result>A</tool_result>\n\n<tool_result>B</"
                     "tool_result><｜Assistant｜></think>");
}

TEST_F(DeepSeekTemplate, EarlierReasoningDroppedUnlessTools) {
  const std::string chat = R"("messages":[{"role":"user","content":"q1"},
    {"role":"assistant","content":"a1","reasoning_content":"r1"},{"role":"user","content":"q2"}])";
  EXPECT_EQ(render("{" + chat + "}"),
            kBos + kEffortLine +
                "<｜User｜>q1<｜Assistant｜></"
                "think>a1<｜end▁of▁sentence｜><｜User｜>q2<｜Assistant｜><think>");
  const std::string with_tools =
      render("{" + chat + R"(,"tools":[{"type":"function","function":{"name":"f"}}]})");
  EXPECT_NE(with_tools.find("<｜User｜>q1<｜Assistant｜><think>r1</"
                            "think>a1<｜end▁of▁sentence｜><｜User｜>q2<｜Assistant｜><think>"),
            std::string::npos)
      << with_tools;
  EXPECT_NE(with_tools.find("\n\n## Tools\n\n"), std::string::npos);
  EXPECT_NE(with_tools.find("### Available Tool Schemas\n\n{\"name\": \"f\"}\n"), std::string::npos)
      << with_tools;
  EXPECT_NE(with_tools.find("You MUST strictly follow the above defined tool name and parameter "
                            "schemas to invoke tool calls.\n<｜User｜>"),
            std::string::npos);
}

TEST_F(DeepSeekTemplate, QualifiedToolNames) {
  const auto tools = [&](const std::string& list) {
    return render(R"({"messages":[{"role":"user","content":"Hi"}],"tools":)" + list + "}");
  };
  EXPECT_NE(tools(R"([{"type":"function","function":{"name":"ns::f","description":"d"}}])")
                .find(R"({"name": "ns::f", "description": "d"})"),
            std::string::npos);
  EXPECT_EQ(
      tools(R"([{"type":"function","namespace":"other","function":{"name":"ns::f"}}])"),
      "error: the chat template refused the messages: Conflicting tool namespaces: other != ns");
  EXPECT_NE(
      tools(
          R"([{"namespace":{"name":"n","description":"ND"},"function":{"name":"f","description":"fd","namespace":"x"}}])")
          .find(R"({"name": "n::f", "description": "ND\nfd"})"),
      std::string::npos);
  EXPECT_EQ(tools(R"([{"function":{"name":"a::b::c"}}])"),
            "error: the chat template refused the messages: Tool name must not contain '::': b::c");
}

TEST_F(DeepSeekTemplate, ImagePlaceholderInTextIsRefused) {
  EXPECT_EQ(
      render(R"({"messages":[{"role":"user","content":"x<｜deepseek_image｜>"}]})"),
      "error: the chat template refused the messages: Message content contains image special token "
      "<｜deepseek_image｜>. Images should be provided as image content blocks.");
  EXPECT_EQ(
      render(
          R"({"messages":[{"role":"assistant","content":"","reasoning_content":"<｜deepseek_image｜>"}]})"),
      "error: the chat template refused the messages: reasoning_content contains image special "
      "token "
      "<｜deepseek_image｜>");
}

}  // namespace
