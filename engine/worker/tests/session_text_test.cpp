// The worker session with the real text library: chat requests are rendered and tokenized on
// both preparation threads while the main thread decodes the deltas of running generations,
// all through one shared `Text`.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/worker/prompt.hpp"
#include "engine/worker/tests/session_world.hpp"

namespace vorn::engine {
namespace {

// A model folder holding only the text side: a small byte-level tokenizer and a template.
class TextFolder {
 public:
  TextFolder() {
    path_ = std::filesystem::temp_directory_path() /
            ("vorn-worker-text-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
    std::filesystem::copy_file(std::string(TOKENIZER_FIXTURES) + "/bytelevel_added.tokenizer.json",
                               path_ / "tokenizer.json",
                               std::filesystem::copy_options::overwrite_existing);
    write("tokenizer_config.json", "{}");
    write("config.json", R"({"model_type":"qwen3"})");
    write("generation_config.json", R"({"eos_token_id":[406]})");
    write("chat_template.jinja",
          "{% for m in messages %}<|end|>{{ m.role }}: {{ m.content }}{% endfor %}");
  }
  ~TextFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  void write(const char* name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
  }
  std::filesystem::path path_;
};

Json chat(const std::string& id, const std::string& content, const char* type) {
  return Json{{"id", id},
              {"type", type},
              {"messages", Json::array({{{"role", "user"}, {"content", content}}})},
              {"thinking", false},
              {"maxTokens", 24}};
}

TEST(WorkerSessionText, PreparationAndDecodingShareOneTextAcrossThreads) {
  const TextFolder folder;
  const Text text(folder.path());
  const worker::PromptFacts facts = worker::prompt_facts(text, text.metadata());

  test::VirtualClock clock;
  test::FakeOptions options;
  options.clock = &clock;
  options.log = false;
  options.vocab = facts.vocab_size;
  test::FakeSlots fake(options);
  ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
  SchedulerModel model = test::base_model();
  model.decode = [&text](const std::vector<std::int64_t>& ids) { return text.decode(ids, false); };
  std::vector<Json> events;
  WorkerSession session(
      fake, slots, test::session_config(clock), std::move(model),
      [&text, &facts](const Json& request, bool, const std::atomic<bool>&) {
        return worker::prepare_prompt(text, facts, request);
      },
      [&events](const Json& event) {
        events.push_back(event);
        return true;
      },
      [](const Json&) {}, nullptr, nullptr);

  // What each prompt renders to, worked out on this thread alone before the session runs.
  constexpr int kEach = 12;
  std::vector<std::vector<std::int64_t>> expected;
  for (int i = 0; i < kEach; ++i) {
    const Json request = chat("x", "message number " + std::to_string(i) + " é", "tokenize");
    expected.push_back(worker::prepare_prompt(text, facts, request).ids);
  }
  for (int i = 0; i < kEach; ++i) {
    const std::string content = "message number " + std::to_string(i) + " é";
    ASSERT_TRUE(session.receive(chat("g" + std::to_string(i), content, "generate")));
    ASSERT_TRUE(session.receive(chat("t" + std::to_string(i), content, "tokenize")));
  }
  for (int n = 0; n < 1000000 && session.tick(); ++n) {
  }
  ASSERT_FALSE(session.busy());

  std::set<std::string> done;
  for (const Json& event : events) {
    const std::string id = event.at("id").get<std::string>();
    const std::string type = event.at("type").get<std::string>();
    if (type == "tokens") {
      const int i = std::stoi(id.substr(1));
      EXPECT_EQ(event.at("ids").get<std::vector<std::int64_t>>(), expected[i]) << id;
      done.insert(id);
    } else if (type == "prepared") {
      EXPECT_EQ(event.at("inputTokens"), expected[std::stoi(id.substr(1))].size()) << id;
    } else if (type == "done") {
      EXPECT_EQ(event.at("cancelled"), false) << id;
      done.insert(id);
    } else {
      EXPECT_NE(type, "error") << event.dump();
    }
  }
  EXPECT_EQ(done.size(), 2u * kEach);
}

TEST(WorkerPrompt, GivenIdsGetPositionsTheLastTurnOpenerAndTheOpenReasoningFlag) {
  const TextFolder folder;
  const Text text(folder.path());
  worker::PromptFacts facts;
  facts.vocab_size = 100;
  facts.turn_opener = 7;
  facts.think = 10;
  facts.think_end = 11;
  struct Case {
    std::vector<std::int64_t> ids;
    std::uint64_t turn_at;
    bool open;
  };
  const std::vector<Case> cases = {
      {{7, 1, 7, 10, 5}, 2, true},     // an opener after the last turn start
      {{7, 10, 11, 5}, 0, false},      // closed again
      {{11, 10}, 0, true},             // a closer before the opener does not count
      {{10, 11, 10, 11}, 0, false},
      {{1, 2, 3}, 0, false},           // no marker, no turn opener: left at 0
  };
  for (const Case& c : cases) {
    const PreparedPrompt prompt = worker::prepare_prompt(
        text, facts, Json{{"id", "p"}, {"promptIds", c.ids}, {"thinking", true}});
    EXPECT_EQ(prompt.ids, c.ids);
    std::vector<std::int64_t> positions(c.ids.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(prompt.positions, positions);
    EXPECT_EQ(prompt.turn_at, c.turn_at);
    EXPECT_EQ(prompt.open_reasoning, c.open) << c.ids.size();
    EXPECT_TRUE(prompt.wants_turn);
  }
  // Without a closing marker in the vocabulary the model does not reason: never open.
  facts.think_end.reset();
  EXPECT_FALSE(worker::prepare_prompt(text, facts, Json{{"id", "p"}, {"promptIds", {10, 5}}})
                   .open_reasoning);
}

}  // namespace
}  // namespace vorn::engine
