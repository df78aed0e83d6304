// What a hostile template author or a broken model folder can do: long operator chains,
// huge or negative widths, cycles through loop objects, model files that are FIFOs or
// devices. Every case ends in an error (or a bounded result), never a crash, a hang or
// exhausted memory. Small enough to run under the sanitizers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/model/template_error.hpp"
#include "engine/text/template/chat.hpp"
#include "engine/text/template/error.hpp"
#include "engine/text/tests/model_folder.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::text::templates {
namespace {

const std::string kFixtures = VORN_TOKENIZER_FIXTURES_DIR;

// The chain "first op first op ... first" with n operands.
std::string chain(std::size_t n, const std::string& first, const std::string& op) {
  std::string out = first;
  out.reserve(n * (first.size() + op.size()));
  for (std::size_t i = 1; i < n; ++i) out += op + first;
  return out;
}

// Compiles and renders; the outcome as text: the output, or the error's kind text.
std::string outcome(const std::string& source, std::string_view context = "{}") {
  try {
    const auto env = environment(source);
    return env->render(kChatTemplateName, json::from_json(json::parse(context)));
  } catch (const Error& e) {
    return "error: " + std::string(kind_text(e.kind()));
  }
}

TEST(HostileTemplate, LongOperatorChainsAreRefusedNotOverflowed) {
  const std::size_t n = 50000;
  const std::vector<std::string> sources = {
      "{{ " + chain(n, "1", " + ") + " }}",
      "{{ " + chain(n, "'a'", " ~ ") + " }}",
      "{{ " + chain(n, "x", " and ") + " }}",
      "{{ " + chain(n, "x", " or ") + " }}",
      "{{ " + chain(n, "2", " * ") + " }}",
      "{{ " + chain(n, "2", " ** ") + " }}",
      "{{ 'a'" + chain(n, "|trim", "") + " }}",
      "{{ x" + chain(n, ".b", "") + " }}",
      "{{ x" + chain(n, "[0]", "") + " }}",
      "{{ f" + chain(n, "()", "") + " }}",
      "{{ x" + chain(n, " is defined", "") + " }}",
      "{% if " + chain(n, "1", " + ") + " %}{% endif %}",
      "{% set y = " + chain(n, "1", " - ") + " %}",
  };
  for (const auto& source : sources) {
    EXPECT_EQ(outcome(source), "error: syntax error") << source.substr(0, 40);
  }
}

TEST(HostileTemplate, ChainsOfModestLengthStillRender) {
  EXPECT_EQ(outcome("{{ " + chain(100, "1", " + ") + " }}"), "100");
  EXPECT_EQ(outcome("{{ 'ab'" + chain(100, "|trim", "") + " }}"), "ab");
}

TEST(HostileTemplate, AVeryLongChainFollowedByAnErrorFailsToCompile) {
  const std::string source = "{{ " + chain(200000, "1", " + ") + " + }}";
  EXPECT_EQ(outcome(source), "error: syntax error");
}

TEST(HostileTemplate, WidthsAreCheckedBeforeAnythingIsBuilt) {
  struct Case {
    std::string source, want;
  };
  const std::vector<Case> cases = {
      {"{{ 'a\nb' | indent(10**8) }}", "error: invalid operation"},
      {"{{ 'a\nb' | indent(10**30) }}", "error: invalid operation"},
      {"{{ 'a\nb' | indent(-1) }}", "a\nb"},
      {"{{ 'a\nb' | indent(-5, true) }}", "a\nb"},
      {"{{ 'a\nb' | indent(2) }}", "a\n  b"},
      {"{{ '%1000000000s' % 'a' }}", "error: invalid operation"},
      {"{{ '%.1000000000f' % 1.5 }}", "error: invalid operation"},
      {"{{ '%99999999999999999999d' % 1 }}", "error: invalid operation"},
      {"{{ '%5s|' % 'a' }}", "    a|"},
      {"{{ 'a' | center(10**30) }}", "error: invalid operation"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.source), c.want) << c.source;
}

TEST(HostileTemplate, LoopChangedOnTheLoopItselfDoesNotLeak) {
  // Under the leak checker a reference cycle through the loop object fails the run.
  const std::string out =
      outcome("{% for i in range(3) %}{{ loop.changed(loop) }}{{ loop.changed([loop]) }}{% endfor %}");
  EXPECT_EQ(out.find("error"), std::string::npos) << out;
}

// ---- model files ----

std::string open_error(const std::filesystem::path& path) {
  char* error = nullptr;
  vorn_text_handle* handle = vorn_text_open(path.c_str(), &error);
  std::string message = error ? error : "";
  vorn_text_free_string(error);
  vorn_text_close(handle);
  return handle ? "opened" : message;
}

TEST(HostileModelFolder, ADeepChainInTheTemplateFailsTheOpen) {
  testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3",
                              "{{ " + chain(200000, "1", " + ") + " + }}");
  EXPECT_NE(open_error(folder.path()).find("syntax error"), std::string::npos);
}

TEST(HostileModelFolder, FilesThatAreNotRegularAreRefusedAtOnce) {
  const std::vector<std::string> names = {"tokenizer_config.json", "config.json", "tokenizer.json",
                                          "generation_config.json"};
  for (const auto& name : names) {
    testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3",
                                "{{ 'x' }}");
    std::filesystem::remove(folder.path() / name);
    ASSERT_EQ(::mkfifo((folder.path() / name).c_str(), 0600), 0) << name;
    // A FIFO nobody writes to: a blocking open or read would hang here.
    const std::string message = open_error(folder.path());
    EXPECT_NE(message, "opened") << name;
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << name << ": " << message;
  }
  for (const auto& name : names) {
    testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3",
                                "{{ 'x' }}");
    std::filesystem::remove(folder.path() / name);
    std::filesystem::create_symlink("/dev/zero", folder.path() / name);
    const std::string message = open_error(folder.path());
    EXPECT_NE(message.find("not a regular file"), std::string::npos) << name << ": " << message;
  }
  // A chat_template.jinja that is no regular file is passed over for the configuration's
  // template (here none).
  for (const char* target : {"fifo", "/dev/zero"}) {
    testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3",
                                "{{ 'x' }}");
    const auto file = folder.path() / "chat_template.jinja";
    std::filesystem::remove(file);
    if (std::string(target) == "fifo") {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, file);
    }
    EXPECT_EQ(open_error(folder.path()), "model has no chat template") << target;
  }
  // A lone tokenizer.json given as a device is no tokenizer either.
  EXPECT_NE(open_error("/dev/zero"), "opened");
}

TEST(HostileModelFolder, DeeplyNestedConfigurationIsRefused) {
  testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3", "{{ 'x' }}");
  testing::write_file(folder.path() / "tokenizer_config.json",
                      std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_NE(open_error(folder.path()).find("recursion limit exceeded"), std::string::npos);
}

TEST(HostileModelFolder, OversizedFilesAreRefused) {
  testing::ModelFolder folder(kFixtures + "/bytelevel_added.tokenizer.json", "qwen3", "{{ 'x' }}");
  // A sparse file far beyond any real configuration: refused by its size, not read.
  {
    const int fd = ::open((folder.path() / "config.json").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  const std::string message = open_error(folder.path());
  EXPECT_NE(message, "opened");
  EXPECT_NE(message.find("too large"), std::string::npos) << message;
}

}  // namespace
}  // namespace vorn::text::templates
