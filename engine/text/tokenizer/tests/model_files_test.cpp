#include "engine/text/tokenizer/model_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
using vorn::text::model::ChatTemplateSource;
using vorn::text::model::ModelFiles;

const char* const kSmallTokenizer = R"({
  "added_tokens": [
    {"id": 3, "content": "<｜end▁of▁sentence｜>", "special": true, "normalized": false},
    {"id": 5, "content": "<x>", "special": false, "normalized": false}
  ],
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
  "decoder": {"type": "ByteLevel"},
  "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": ["a b"]}
})";

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/vorn-model-files-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& file, const std::string& text) {
    std::ofstream(dir_ / file) << text;
  }
  // A complete folder of the given family.
  void model(const std::string& family, const std::string& eos = "[1, 2]") {
    write("tokenizer_config.json", R"({"chat_template": "from config", "bos_token": "<s>"})");
    write("config.json", R"({"model_type": ")" + family + R"("})");
    write("tokenizer.json", kSmallTokenizer);
    write("generation_config.json", R"({"eos_token_id": )" + eos + "}");
  }
  std::string open_error() {
    try {
      ModelFiles::open(dir_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "opened";
  }
  fs::path dir_;
};

TEST_F(Folder, ReadsFamilyStopIdsConfigAndTemplate) {
  model("qwen3_5_text");
  const ModelFiles files = ModelFiles::open(dir_);
  EXPECT_EQ(files.family(), "qwen3_5");
  EXPECT_EQ(files.stop_ids(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(files.tokenizer_config()["bos_token"], "<s>");
  ASSERT_TRUE(files.chat_template());
  EXPECT_EQ(files.chat_template()->kind, ChatTemplateSource::Kind::TokenizerConfig);
  EXPECT_EQ(files.chat_template()->text, "from config");
  EXPECT_EQ(files.metadata().dump(), R"({"family":"qwen3_5","stop_ids":[1,2],"vocab_size":5})");
}

TEST_F(Folder, TemplateFileWinsOverConfigAndBuiltIn) {
  model("deepseek_v3");
  write("chat_template.jinja", "{{ messages }}");
  const ModelFiles files = ModelFiles::open(dir_);
  EXPECT_EQ(files.chat_template()->kind, ChatTemplateSource::Kind::File);
  EXPECT_EQ(files.chat_template()->text, "{{ messages }}");
}

TEST_F(Folder, DeepSeekNeedsNeitherTemplateNorGenerationConfig) {
  model("deepseek_v41");
  fs::remove(dir_ / "generation_config.json");
  write("tokenizer_config.json", "{}");
  const ModelFiles files = ModelFiles::open(dir_);
  EXPECT_EQ(files.chat_template()->kind, ChatTemplateSource::Kind::BuiltinDeepseek);
  EXPECT_EQ(files.stop_ids(), (std::vector<std::uint32_t>{3}));
}

TEST_F(Folder, EosTokenIdForms) {
  struct Case {
    std::string eos, result;
  } cases[] = {
      {"7", "[7]"},
      {"[1, 2]", "[1,2]"},
      {"[]", "[]"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[1, \"2\"]", "invalid type: string \"2\", expected u32"},
  };
  for (const auto& c : cases) {
    model("llama", c.eos);
    try {
      EXPECT_EQ(nlohmann::json(ModelFiles::open(dir_).stop_ids()).dump(), c.result) << c.eos;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.result) << c.eos;
    }
  }
  model("llama");
  write("generation_config.json", "{}");
  EXPECT_EQ(open_error(), "missing field `eos_token_id`");
}

TEST_F(Folder, FailuresInReadingOrder) {
  EXPECT_EQ(open_error(), "No such file or directory (os error 2)");  // no tokenizer_config.json
  model("llama");
  write("config.json", R"({"model_type": 3})");
  EXPECT_EQ(open_error(), "model_type is required");
  model("llama");
  write("tokenizer_config.json", R"({"chat_template": [{"name": "default", "template": "x"}]})");
  EXPECT_EQ(open_error(), "model has no chat template");
  model("llama");
  write("tokenizer.json", "{\"model\": 1}");
  EXPECT_EQ(open_error(), "tokenizer: tokenizer.json has no \"model\"");
  model("llama");
  fs::remove(dir_ / "generation_config.json");
  EXPECT_EQ(open_error(), "No such file or directory (os error 2)");
  model("deepseek_v3");
  write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})");
  EXPECT_EQ(open_error(), "tokenizer has no EOS");
  model("llama");
  write("config.json", "{not json");
  EXPECT_NE(open_error().find("parse error"), std::string::npos);
}

TEST_F(Folder, LoneTokenizerFile) {
  write("tokenizer.json", kSmallTokenizer);
  const ModelFiles files = ModelFiles::open(dir_ / "tokenizer.json");
  EXPECT_EQ(files.family(), "tokenizer");
  EXPECT_TRUE(files.stop_ids().empty());
  EXPECT_FALSE(files.chat_template());
  EXPECT_EQ(files.tokenizer_config(), nlohmann::json::object());
  EXPECT_EQ(files.metadata().dump(), R"({"family":"tokenizer","stop_ids":[],"vocab_size":5})");
}

TEST_F(Folder, Lookups) {
  model("llama");
  const ModelFiles files = ModelFiles::open(dir_);
  // Five distinct strings; id 4 has none and id 5 lies beyond the size.
  EXPECT_EQ(files.vocabulary(),
            (std::vector<std::string>{"a", "b", "ab", "<｜end▁of▁sentence｜>", ""}));
  EXPECT_EQ(files.special_tokens(), (std::vector<std::string>{"<｜end▁of▁sentence｜>"}));
  const std::uint32_t ids[] = {5, 0, 4294967295u, 0};
  const auto strings = files.token_strings(ids);
  ASSERT_EQ(strings.size(), 4u);
  EXPECT_EQ(strings[0], "<x>");
  EXPECT_EQ(strings[1], "a");
  EXPECT_FALSE(strings[2]);
  EXPECT_EQ(strings[3], "a");
  EXPECT_EQ(files.token_id("ab"), 2u);
  EXPECT_FALSE(files.token_id("zz"));
  EXPECT_EQ(files.encode_special("ab<x>", true), (std::vector<std::uint32_t>{2, 5}));
  const std::uint32_t decode_ids[] = {2, 3, 5};
  EXPECT_EQ(files.decode(decode_ids, true), "ab<x>");
}

}  // namespace
