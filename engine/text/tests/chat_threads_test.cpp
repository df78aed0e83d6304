// One template environment serves many threads at once: every rendering has its own state
// and budget, and shared values are only read.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/chat.hpp"

namespace vorn::text::templates {
namespace {

constexpr const char* kTemplate = R"({%- set ns = namespace(count=0) -%}
{%- macro turn(role, content) -%}<|{{ role }}|>{{ content | trim }}<|end|>
{% endmacro -%}
{%- for m in messages -%}
{%- set ns.count = ns.count + 1 -%}
{{ turn(m.role, m.content) }}
{%- if m.tool_calls %}{% for c in m.tool_calls %}{{ c.function | tojson(sort_keys=true) }}{% endfor %}{% endif -%}
{%- endfor -%}
{{ ns.count }} {{ messages | map(attribute='role') | unique | list }}
{%- if add_generation_prompt %}<|assistant|>{% endif %})";

std::string conversation(int n) {
  std::string messages;
  for (int i = 0; i < n; ++i) {
    if (i > 0) messages += ",";
    messages += R"({"role": ")" + std::string(i % 2 == 0 ? "user" : "assistant") +
                R"(", "content": " message )" + std::to_string(i) + R"( ")";
    if (i % 3 == 1)
      messages += R"(, "tool_calls": [{"function": {"name": "f", "arguments": {"b": 1, "a": [)" +
                  std::to_string(i) + "]}}}]";
    messages += "}";
  }
  return R"({"add_generation_prompt": true, "messages": [)" + messages + "]}";
}

TEST(ChatTemplateThreads, ConcurrentRenderingsAgree) {
  const auto env = environment(kTemplate);
  std::vector<Value> contexts;
  std::vector<std::string> expected;
  for (int n = 1; n <= 8; ++n) {
    contexts.push_back(json::from_json(json::parse(conversation(n * 3))));
    expected.push_back(env->render(kChatTemplateName, contexts.back()));
  }
  // Shared input values are read by all threads at once too.
  std::vector<int> good(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const std::size_t which = static_cast<std::size_t>((t + round) % 8);
        good[static_cast<std::size_t>(t)] +=
            env->render(kChatTemplateName, contexts[which]) == expected[which];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 50);
  EXPECT_NE(expected[0].find("<|user|>message 0<|end|>"), std::string::npos) << expected[0];
}

}  // namespace
}  // namespace vorn::text::templates
