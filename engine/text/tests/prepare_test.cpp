// Chat prompt preparation by family profile, on a small byte-level tokenizer and templates that
// show the variables the profile sets.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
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

// Shows every variable a profile may set, and the messages as the template receives them.
const char* probe_template =
    "{{ messages | tojson }}|{{ enable_thinking is defined and enable_thinking }}|"
    "{{ thinking_mode | default('-') }}|{{ reasoning_effort | default('-') }}|"
    "{{ tools | tojson if tools is defined else '-' }}|{{ documents is defined }}|"
    "{{ bos_token | default('-') }}";

std::string deepseek_fixture() {
  return vorn::text::testing::deepseek_tokenizer(kFixture);
}

std::string prepare(const std::string& family, const std::string& request,
                    const std::string& config = "{}") {
  ModelFolder folder(family.starts_with("deepseek") ? deepseek_fixture() : kFixture, family,
                     probe_template, config);
  const auto text = vorn::text::model::Text::open(folder.path());
  try {
    const json::Value answer = text.prepare_mode(json::parse(request));
    return answer.as_object().find("text")->as_string();
  } catch (const std::invalid_argument& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(Prepare, ProfilesSetTheirVariables) {
  struct Case {
    std::string family, request, expected;
  };
  const std::vector<Case> cases = {
      {"qwen3", R"({"messages":[]})", "[]|False|-|-|-|False|-"},
      {"qwen3", R"({"messages":[],"thinking":"yes"})", "[]|False|-|-|-|False|-"},
      {"qwen3", R"({"messages":[],"thinking":true,"effort":"low","tools":[]})",
       "[]|True|-|low|[]|False|-"},
      {"deepseek_v3", R"({"messages":[{"role":"user","content":"x","thinking":1,"tools":2}]})",
       R"([{"role": "user", "content": "x"}]|False|thinking|high|null|False|<｜begin▁of▁sentence｜>)"},
      {"deepseek_v3", R"({"messages":[{"role":"user"}],"thinking":false,"effort":3})",
       R"([{"role": "user", "content": null}]|False|chat|3|null|False|<｜begin▁of▁sentence｜>)"},
      {"deepseek_v3",
       R"({"messages":[{"role":"user","content":[{"type":"file"},{"type":"text","text":"t"}]}]})",
       R"([{"role": "user", "content": [{"type": "text", "text": "t"}]}]|False|thinking|high|null|False|<｜begin▁of▁sentence｜>)"},
      {"deepseek_v3", R"({"messages":[{"role":"user","content":[{"type":"audio"}]}]})",
       "error: message 0: unsupported media (text and images)"},
      {"deepseek_v3", R"({"messages":[{"role":"user","content":[{"type":"image"}]}]})",
       "error: native media preparation is not implemented in this text-only stage"},
      {"deepseek_v3", R"({"messages":[{"role":"bot"}]})",
       "error: message 0: role must be one of system, user, assistant, tool, latest_reminder"},
      {"deepseek_v3", R"({"messages":[]})", "error: messages: a non-empty list"},
      {"glm4_moe", R"({"messages":[]})", "error: messages: a non-empty list"},
      {"glm4_moe",
       R"({"messages":[{"role":"user","content":[{"type":"image_url"}]},{"role":"user","content":"q"}]})",
       R"([{"role": "user", "content": [{"type": "text", "text": "[image omitted]"}]}, {"role": "user", "content": "q"}]|False|-|-|null|True|-)"},
      {"glm4_moe", R"({"messages":[{"role":"user","content":[{"type":"video"}]}]})",
       "error: the latest user message has media; GLM is text-only"},
      {"glm4_moe",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":"{}"}}]}]})",
       "error: message 0: tool call arguments must be an object"},
      {"glm4_moe",
       R"({"messages":[{"role":"assistant","tool_calls":[{"function":{"arguments":{}}}]}]})",
       R"([{"role": "assistant", "tool_calls": [{"function": {"arguments": {}}}], "content": null}]|False|-|-|null|True|-)"},
      {"glm4_moe", R"({"messages":[{"role":"developer"}]})",
       "error: message 0: role must be one of system, user, assistant, tool"},
      {"mimo_v2", R"({"messages":[],"effort":"low"})",
       "error: MiMo does not define reasoning_effort; use thinking on/off"},
      {"mimo_v2", R"({"messages":[],"tools":[{}]})",
       "error: MiMo tools are not supported by this text profile"},
      {"mimo_v2", R"({"messages":{}})", "error: messages must be an array"},
      {"mimo_v2", R"({"messages":[{"role":"tool"}]})",
       "error: MiMo tools are not supported by this text profile"},
      {"mimo_v2", R"({"messages":[],"tools":[],"thinking":true})", "[]|True|-|-|[]|False|-"},
      {"qwen3", R"({"messages":[{"role":"user","content":[{"type":"input_audio"}]}]})",
       "error: native media preparation is not implemented in this text-only stage"},
      {"qwen3", R"({"nothing":1})", "error: messages are required"},
      {"qwen3", R"({"messages":[{"n":123456789012345678901234567890123456789012}]})",
       R"([{"n": 123456789012345678901234567890123456789012}]|False|-|-|-|False|-)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(prepare(c.family, c.request), c.expected) << c.family << " " << c.request;
}

TEST(Prepare, TokenizerConfigTokensReachTheTemplate) {
  EXPECT_EQ(
      prepare("qwen3", R"({"messages":[]})", R"({"bos_token":"<s>","eos_token":{"content":"x"}})"),
      "[]|False|-|-|-|False|<s>");
}

TEST(Prepare, AnswerHasPositionsByProfile) {
  ModelFolder folder(kFixture, "qwen3", "Hello word");
  const auto text = vorn::text::model::Text::open(folder.path());
  const std::string answer = json::write(text.prepare_mode(json::parse(R"({"messages":[]})")));
  EXPECT_EQ(
      answer,
      R"({"text":"Hello word","ids":[410,32,409],"positions":[[0,1,2],[0,1,2],[0,1,2]],"grids":[],"slots":[]})");
  ModelFolder glm(kFixture, "glm4", "Hello word");
  const std::string glm_answer =
      json::write(vorn::text::model::Text::open(glm.path())
                      .prepare_mode(json::parse(R"({"messages":[{"role":"user"}]})")));
  EXPECT_NE(glm_answer.find(R"("positions":[[0,1,2]],)"), std::string::npos) << glm_answer;
}

TEST(Prepare, RenderingErrorsCarryTheClientsMessage) {
  ModelFolder folder(kFixture, "qwen3", "{{ raise_exception('no system role') }}");
  const auto text = vorn::text::model::Text::open(folder.path());
  EXPECT_THROW(
      {
        try {
          text.prepare_mode(json::parse(R"({"messages":[]})"));
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "the chat template refused the messages: no system role");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(Prepare, RecursiveMacrosStopWithinBudget) {
  ModelFolder folder(kFixture, "qwen3", "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}");
  const auto text = vorn::text::model::Text::open(folder.path());
  try {
    text.prepare_mode(json::parse(R"({"messages":[]})"));
    FAIL() << "a macro without end rendered";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("recursion limit exceeded"), std::string::npos)
        << e.what();
  }
}

}  // namespace
