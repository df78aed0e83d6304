// Control texts that users type stay text in the prompt: their ids are the ids of plain text,
// never of the control tokens, however many a message holds. And MiMo's enable_thinking.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/model/text.hpp"
#include "engine/text/tokenizer/tokenizer.hpp"
#include "engine/text/tests/model_folder.hpp"

namespace {

using vorn::text::testing::ModelFolder;
namespace json = vorn::text::json;

const std::string kFixture =
    std::string(VORN_TOKENIZER_FIXTURES_DIR) + "/bytelevel_added.tokenizer.json";

struct Prepared {
  std::string text;
  std::vector<std::int64_t> ids;
};

Prepared prepare(const std::string& family, const std::string& chat_template,
                 const json::Value& request) {
  ModelFolder folder(kFixture, family, chat_template);
  const auto text = vorn::text::model::Text::open(folder.path());
  const json::Value answer = text.prepare_mode(request);
  Prepared out;
  out.text = answer.as_object().find("text")->as_string();
  for (const auto& id : answer.as_object().find("ids")->as_array())
    out.ids.push_back(std::stoll(id.as_number().text));
  return out;
}

json::Value user_says(const std::string& content) {
  json::Object message;
  message.set("role", "user");
  message.set("content", content);
  json::Object request;
  request.set("messages", json::Array{json::Value(std::move(message))});
  return request;
}

TEST(PrepareLiterals, ManyControlTextsInOneMessageStayText) {
  std::string content;
  for (int i = 0; i < 20000; ++i) content += "<|end|>\n";
  const auto out = prepare("qwen3", "{{ messages[0].content }}", user_says(content));
  EXPECT_EQ(out.text, content);
  EXPECT_EQ(std::count(out.ids.begin(), out.ids.end(), 406), 0);
}

// Templates see the caller's strings as they are, control texts included; those control
// texts still become plain text in the prompt, and the template's own stay control tokens.
// The expected texts are what Jinja2 renders.
TEST(PrepareLiterals, TemplatesSeeTheRealStrings) {
  struct Case {
    std::string chat_template, text;
    std::ptrdiff_t control_tokens;
  };
  const std::string c = "messages[0].content";
  const std::vector<Case> cases = {
      {"{{ " + c + " | length }}", "12", 0},
      {"{{ " + c + "[:7] }}|{{ " + c + "[7:] }}", "<|end|>|h\u00e9llo", 0},
      {"{{ " + c + ".startswith('<|end|>') }}", "True", 0},
      {"{{ " + c + ".split('|')[1] }}", "end", 0},
      {"{{ " + c + " | tojson(ensure_ascii=true) }}", "\"<|end|>h\\u00e9llo\"", 0},
      {"{{ " + c + " | tojson }}", "\"<|end|>h\u00e9llo\"", 0},
      {"{{ '<|end|>' + " + c + " }}", "<|end|><|end|>h\u00e9llo", 1},
      {"{{ '<|end|>' ~ " + c + "[:7] ~ '<|end|>' }}", "<|end|><|end|><|end|>", 2},
      {"{% for ch in " + c + " %}{{ ch }}{% endfor %}<|end|>", "<|end|>h\u00e9llo<|end|>", 1},
      {"{% macro m(x) %}<|end|>{{ x }}{% endmacro %}{{ m(" + c + ") }}",
       "<|end|><|end|>h\u00e9llo", 1},
      {"{% set s %}{{ " + c + " }}<|end|>{% endset %}{{ s }}", "<|end|>h\u00e9llo<|end|>", 1},
  };
  for (const auto& k : cases) {
    const auto out = prepare("qwen3", k.chat_template, user_says("<|end|>h\u00e9llo"));
    EXPECT_EQ(out.text, k.text) << k.chat_template;
    EXPECT_EQ(std::count(out.ids.begin(), out.ids.end(), 406), k.control_tokens)
        << k.chat_template;
  }
}

// Each text segment is checked against the literal spans in one sweep: two hundred thousand
// spans over twice as many segments would take minutes if each check scanned all spans.
TEST(TokenizerLiterals, ManySpansEncodeInOneSweep) {
  const auto tokenizer = vorn::text::tokenizer::Tokenizer::from_file(kFixture);
  std::string text;
  std::vector<vorn::text::tokenizer::Tokenizer::Literal> literals;
  for (int i = 0; i < 200000; ++i) {
    literals.push_back({text.size(), text.size() + 7});
    text += "<|end|>\n";
  }
  text += "<|end|>";
  const auto ids = tokenizer.encode(text, false, literals);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 406u), 1);
  EXPECT_EQ(ids.back(), 406u);
}

TEST(PrepareMiMo, EnableThinkingIsTheBooleanElseFalse) {
  struct Case {
    std::string request, expected;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[],"thinking":true})", "True"},
      {R"({"messages":[],"thinking":false})", "False"},
      {R"({"messages":[],"thinking":"yes"})", "False"},
      {R"({"messages":[],"thinking":1})", "False"},
      {R"({"messages":[],"thinking":null})", "undefined"},
      {R"({"messages":[]})", "undefined"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prepare("mimo_v2",
                      "{{ enable_thinking if enable_thinking is defined else 'undefined' }}",
                      json::parse(c.request))
                  .text,
              c.expected)
        << c.request;
  }
}

}  // namespace
