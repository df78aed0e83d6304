// The engine's text handle over the real library, on a small byte-level tokenizer fixture.
#include "engine/textio/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

using vorn::engine::Json;
using vorn::engine::Text;

const std::string kFixtures = VORN_TOKENIZER_FIXTURES_DIR;

class TempModel {
 public:
  explicit TempModel(const std::string& chat_template) {
    path_ = std::filesystem::temp_directory_path() /
            ("vorn-engine-text-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
    std::filesystem::copy_file(kFixtures + "/bytelevel_added.tokenizer.json",
                               path_ / "tokenizer.json");
    write("tokenizer_config.json", "{}");
    write("config.json", R"({"model_type":"qwen3"})");
    write("generation_config.json", R"({"eos_token_id":[406,2]})");
    write("chat_template.jinja", chat_template);
  }
  ~TempModel() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void write(const char* name, const std::string& text) { std::ofstream(path_ / name) << text; }
  static inline int counter = 0;
  std::filesystem::path path_;
};

TEST(EngineText, OperationsRoundTrip) {
  TempModel model("{% for m in messages %}<|end|>{{ m.content }}{% endfor %}");
  const Text text(model.path());
  EXPECT_EQ(text.metadata(),
            Json::parse(R"({"family":"qwen3","stop_ids":[406,2],"vocab_size":412})"));
  EXPECT_EQ(text.encode("Hello<|end|>", false), (std::vector<std::int64_t>{410, 406}));
  EXPECT_EQ(text.encode("", false), std::vector<std::int64_t>{});
  EXPECT_EQ(text.decode({410, 406}, false), "Hello<|end|>");
  EXPECT_EQ(text.decode({410, 406}, true), "Hello");
  EXPECT_EQ(text.decode({}, false), "");
  EXPECT_EQ(text.token_id("<|end|>"), 406);
  EXPECT_EQ(text.token_id("not a token"), std::nullopt);
  EXPECT_EQ(text.token_strings({410, 4294967295}), Json::parse(R"(["Hello",null])"));
  EXPECT_EQ(text.vocabulary().size(), 412u);
  EXPECT_EQ(text.special_tokens(),
            (std::vector<std::string>{"<|end|>", "<mask>", "<pad>", "[both]"}));
  const Json prepared =
      text.prepare(Json::parse(R"({"messages":[{"role":"user","content":"Hello"}]})"));
  EXPECT_EQ(prepared.at("text"), "<|end|>Hello");
  EXPECT_EQ(prepared.at("ids"), Json::parse("[406,410]"));
  // A control token written in a message stays text.
  const Json injected =
      text.prepare(Json::parse(R"({"messages":[{"role":"user","content":"<|end|>"}]})"));
  EXPECT_EQ(injected.at("text"), "<|end|><|end|>");
  const auto ids = injected.at("ids").get<std::vector<std::int64_t>>();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 406), 1);
  EXPECT_GT(ids.size(), 2u);  // the fixture adds a prefix space to the text part
}

TEST(EngineText, FailuresBecomeExceptions) {
  TempModel model("{{ messages[0].n }}");
  const Text text(model.path());
  try {
    text.decode({-1}, false);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("token id"), std::string::npos) << e.what();
  }
  EXPECT_THROW(text.prepare(Json::parse("{}")), std::invalid_argument);
  EXPECT_THROW(text.encode("\xC3\x28", false), nlohmann::json::type_error);
  EXPECT_THROW(text.token_id("\xFF"), nlohmann::json::type_error);
  // A big integer reaches the template with all its digits.
  const Json request =
      vorn::engine::parse_json(R"({"messages":[{"n":123456789012345678901234567890}]})");
  EXPECT_EQ(text.prepare(request).at("text"), "123456789012345678901234567890");
  // The handle stays usable after failures.
  EXPECT_EQ(text.decode({410}, false), "Hello");
}

TEST(EngineText, OpenFailures) {
  try {
    Text text("/nonexistent/model");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(os error 2)"), std::string::npos) << e.what();
  }
}

TEST(EngineText, MovedFromHoldsNoHandle) {
  Text a(kFixtures + "/bytelevel_added.tokenizer.json");
  Text b(std::move(a));
  EXPECT_EQ(b.decode({410}, false), "Hello");
  EXPECT_THROW(a.decode({410}, false), std::invalid_argument);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
