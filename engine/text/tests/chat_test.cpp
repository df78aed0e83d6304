#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/model/template_error.hpp"
#include "engine/text/template/chat.hpp"
#include "engine/text/template/error.hpp"

namespace vorn::text::templates {
namespace {

std::string render(std::string_view source, std::string_view context = "{}") {
  const auto env = environment(source);
  return env->render(kChatTemplateName, json::from_json(json::parse(context)));
}

// The client's message for a failed rendering.
std::string failure(std::string_view source, std::string_view context = "{}") {
  try {
    render(source, context);
  } catch (const Error& e) {
    return model::template_error(e);
  }
  return "";
}

TEST(ChatTemplate, RaiseExceptionRefusesWithTheTemplatesMessage) {
  EXPECT_EQ(failure("{{ raise_exception('Conversation roles must alternate') }}"),
            "the chat template refused the messages: Conversation roles must alternate");
  EXPECT_EQ(failure("{{ raise_exception() }}"),
            "the chat template could not render the messages: missing argument: raise_exception "
            "takes the message");
  EXPECT_EQ(failure("{{ raise_exception('a', 'b') }}"),
            "the chat template could not render the messages: too many arguments: raise_exception "
            "takes only the message");
}

TEST(ChatTemplate, EndlessLoopRunsOutOfFuel) {
  // Nested loops over the largest allowed ranges would run for a very long time.
  const std::string message =
      failure("{% for i in range(100000) %}{% for j in range(100000) %}x{% endfor %}{% endfor %}");
  EXPECT_EQ(message,
            "the chat template could not render the messages: engine ran out of fuel: engine ran "
            "out of fuel");
  // Recursion without end stops at the call depth limit, not in a stack overflow.
  EXPECT_EQ(failure("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}"),
            "the chat template refused the messages: recursion limit exceeded");
}

// Operations on large values cost steps by size, so a loop of cheap-looking lookups in a big
// text or list still meets the budget quickly.
TEST(ChatTemplate, WorkOnLargeValuesSpendsTheBudget) {
  for (const char* source :
       {"{% set big = 'x' * 1000000 %}{% for i in range(100000) %}{% if 'y' in big %}{% endif "
        "%}{% endfor %}",
        "{% set big = 'x' * 1000000 %}{% for i in range(100000) %}{{ big.find('y') }}{% endfor %}",
        "{% set big = range(100000) | list %}{% for i in range(100000) %}{{ -1 in big }}{% endfor "
        "%}",
        "{% set big = range(100000) | list %}{% for i in range(100000) %}{{ big | length }}{% "
        "endfor %}"}) {
    EXPECT_EQ(failure(source),
              "the chat template could not render the messages: engine ran out of fuel: engine ran "
              "out of fuel")
        << source;
  }
}

TEST(ChatTemplate, MemberOfUndefinedFails) {
  const std::string message = failure("{{ nothing.member }}");
  EXPECT_EQ(message.rfind("the chat template could not render the messages: undefined value: ", 0),
            0u)
      << message;
  // Undefined itself prints as nothing, iterates as empty and tests false.
  EXPECT_EQ(render("[{{ nothing }}]{% for x in nothing %}x{% endfor %}{% if nothing %}t{% else "
                   "%}f{% endif %}"),
            "[]f");
  EXPECT_EQ(failure("{{ 'x'.nosuchmethod() }}"),
            "the chat template could not render the messages: unknown method: str has no method "
            "named nosuchmethod");
}

TEST(ChatTemplate, PythonMethods) {
  EXPECT_EQ(render("{{ 'a,b,c,d'.split(',', 2) }}"), "['a', 'b', 'c,d']");
  EXPECT_EQ(render("{{ m.get('x', 'dflt') }} {{ m.get('a') }}", R"({"m": {"a": 1}})"), "dflt 1");
  EXPECT_EQ(render("{{ '%.2s|%-4s|%5.1f|%d%%' % ('\u00e9\u00e9\u00e9', 'ab', 2.25, 7) }}"),
            "\u00e9\u00e9|ab  |  2.2|7%");
  EXPECT_EQ(render("{% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %}",
                   R"({"m": {"b": 1, "a": 2}})"),
            "b=1;a=2;");
}

TEST(ChatTemplate, BlockTrimmingAndLeftStripping) {
  EXPECT_EQ(render("a\n    {% if true %}\n    b\n    {% endif %}\nc\n"), "a\n    b\nc");
  EXPECT_EQ(render("{# note #}\nx"), "x");
  EXPECT_EQ(render("x\n"), "x");
  EXPECT_EQ(render("x\n\n"), "x\n");
}

TEST(ChatTemplate, SyntaxErrorsFailToCompile) {
  for (const char* source :
       {"{% if x %}never closed", "{{ 1 + }}", "{% endfor %}", "{% for x in %}{% endfor %}",
        "{{ 'unterminated }}", "{% unknowntag %}"}) {
    try {
      environment(source);
      ADD_FAILURE() << source;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SyntaxError) << source;
    }
  }
}

TEST(ChatTemplate, DeepNestingIsAnErrorNotACrash) {
  for (const std::string& source : {std::string(100000, '(') + "1", std::string(50000, '[') + "1",
                                    "{{ " + std::string(100000, '-') + "1 }}"}) {
    try {
      environment("{{ " + source + " }}");
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::SyntaxError);
    }
  }
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "{% if true %}";
  EXPECT_THROW(environment(blocks), Error);
}

// Templates that would build huge texts stop with an error instead of exhausting memory.
TEST(ChatTemplate, TextSizeIsBounded) {
  const char* sources[] = {
      "{% set ns = namespace(s='x') %}{% for i in range(100) %}{% set ns.s = ns.s + ns.s %}{% "
      "endfor %}",
      "{% set ns = namespace(s='x') %}{% for i in range(100) %}{% set ns.s = ns.s ~ ns.s %}{% "
      "endfor %}",
      "{{ 'x' * 10**12 }}",
      "{{ [1] * 10**9 }}",
      "{{ 'a' | center(10**10) }}",
      "{{ '{:>9999999999}'.format('a') }}",
      "{{ ('ab' * 1000000).replace('a', 'a' * 1000) }}",
      "{{ (['x' * 1000000] * 1000) | join }}",
      "{% set s = 'x' * 1000000 %}{% for i in range(1000) %}{{ s }}{% endfor %}",
  };
  for (const char* source : sources) {
    const std::string message = failure(source);
    const bool bounded = message.find("text larger than 64 MiB") != std::string::npos ||
                         message.find("list longer than 1048576 items") != std::string::npos;
    EXPECT_TRUE(bounded) << source << ": " << message;
  }
}

TEST(ChatTemplate, TemplateNotFound) {
  Environment empty;
  try {
    empty.render("chat", Value());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::TemplateNotFound);
  }
}

TEST(ChatTemplate, BigIntegersReachThePrompt) {
  EXPECT_EQ(render("{{ n }} {{ n | tojson }} {{ [n] }}",
                   R"({"n": 123456789012345678901234567890123456789012})"),
            "123456789012345678901234567890123456789012 123456789012345678901234567890123456789012 "
            "[123456789012345678901234567890123456789012]");
}

TEST(ChatTemplate, NamespacesCannotHoldThemselves) {
  EXPECT_EQ(failure("{% set ns = namespace(a=1) %}{% set ns.self = [ns] %}"),
            "the chat template refused the messages: a namespace cannot hold a namespace");
}

}  // namespace
}  // namespace vorn::text::templates
