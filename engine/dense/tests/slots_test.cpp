// Decoding slots, the dense cache, the options and the model over a small C++-written Qwen3
// folder: the request life cycle, the penalties and every refusal, each leaving the state as
// it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dense/cache.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/slots.hpp"
#include "engine/worker/executable.hpp"
#include "engine/worker/progress.hpp"
#include "engine/dense/tests/fixture_model.hpp"

namespace {

using vorn::engine::Progress;
using vorn::engine::StepInput;
using vorn::engine::dense::Cache;
using vorn::engine::dense::Model;
using vorn::engine::dense::Options;
using vorn::engine::dense::Slots;
using Env = std::map<std::string, std::string>;

// The fixture folders of this program go when it ends.
class ScratchCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::filesystem::remove_all(vorn::test::scratch_folder("x").parent_path());
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ScratchCleanup);

template <typename Fn>
void expect_message(Fn&& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

std::filesystem::path fixture() {
  static const auto kFolder = vorn::test::qwen3_fixture(vorn::test::scratch_folder("model"));
  return kFolder;
}

Env env_for(const std::filesystem::path& folder, Env extra = {}) {
  extra.emplace("INFERENCE_MODEL", folder.string());
  extra.emplace("INFERENCE_BACKEND", "portable");
  extra.emplace("INFERENCE_THREADS", "2");
  return extra;
}

StepInput slice(std::int64_t from, std::int64_t count, int axes = 1) {
  StepInput input;
  for (std::int64_t i = 0; i < count; ++i) input.tokens.push_back((from + i * 7) % 40);
  for (int a = 0; a < axes; ++a) {
    for (std::int64_t i = 0; i < count; ++i) input.positions.push_back(from + i);
  }
  return input;
}

class SlotsTest : public ::testing::Test {
 protected:
  SlotsTest()
      : model(vorn::engine::dense::options(
            env_for(fixture(), {{"INFERENCE_CAPACITY", "64"}, {"INFERENCE_CHUNK", "8"}}))),
        slots(model.executor(), progress, 64, 8) {}

  void prefill(std::int64_t count) { slots.step({slice(slots.length(0), count)}, 0, 0); }

  vorn::runtime::Decode decode(std::int32_t limit, std::vector<std::int64_t> stops = {}) {
    vorn::runtime::Decode d;
    d.token = 3;
    d.length = slots.length(0);
    d.limit = limit;
    d.stop_ids = std::move(stops);
    return d;
  }

  Progress progress;
  Model model;
  Slots slots;
};

TEST_F(SlotsTest, FeaturesAndFixedAnswers) {
  const auto f = slots.features();
  EXPECT_FALSE(f.logprobs);
  EXPECT_TRUE(f.penalties);
  EXPECT_FALSE(f.logit_bias);
  EXPECT_FALSE(f.prompt_logprobs);
  EXPECT_EQ(f.top_k, 64);
  EXPECT_FALSE(f.structured_output);
  EXPECT_EQ(slots.slots(), 1);
  EXPECT_EQ(slots.chunk(), 8);
  EXPECT_EQ(slots.max_rows(), 8);
  EXPECT_EQ(slots.kv_pages(), nlohmann::json({{"paged", false}}));
  expect_message([&] { slots.stats(0); }, "portable passes are synchronous");
  expect_message([&] { slots.collect(); }, "backend does not support launched passes");
  expect_message([&] { slots.want_logprobs(0, true); },
                 "logprobs are not supported by this engine");
  expect_message([&] { slots.set_bias(0, {}, {}, 0, {}); },
                 "logit_bias and min_tokens are not supported by this engine");
  expect_message([&] { slots.prompt_token(0); }, "backend has no asynchronous prompt");
}

TEST_F(SlotsTest, PromptSlicePositionsTable) {
  struct Row {
    int axes;
    std::int64_t start;
    bool drop_one;
    const char* error;
  } rows[] = {
      {1, 0, false, nullptr},
      {2, 0, false, nullptr},
      {1, 1, false, "portable worker: text positions only (length..)"},
      {2, 0, true, "portable worker: positions must be [axes][ids]"},
      {0, 0, false, "portable worker: positions must be [axes][ids]"},
  };
  for (const auto& row : rows) {
    slots.reset(0);
    StepInput input = slice(0, 5, row.axes);
    for (auto& p : input.positions) p += row.start;
    if (row.drop_one) input.positions.pop_back();
    if (row.error == nullptr) {
      slots.step({input}, 0, 0);
      EXPECT_EQ(slots.length(0), 5);
    } else {
      expect_message([&] { slots.step({input}, 0, 0); }, row.error);
      EXPECT_EQ(slots.length(0), 0);
      EXPECT_EQ(model.executor().position(), 0);
    }
  }
}

TEST_F(SlotsTest, PromptMustFitTheContext) {
  prefill(40);
  expect_message([&] { slots.step({slice(40, 25)}, 0, 0); },
                 "portable worker: the prompt exceeds the context of 64");
  EXPECT_EQ(slots.length(0), 40);
  slots.step({slice(40, 24)}, 0, 0);
  EXPECT_EQ(slots.length(0), 64);
  EXPECT_EQ(model.executor().position(), 64);
}

TEST_F(SlotsTest, StepShapeRefusals) {
  expect_message([&] { slots.step({}, 0, 0); }, "portable worker: one input for slot 0");
  StepInput other = slice(0, 2);
  other.slot = 1;
  expect_message([&] { slots.step({other}, 0, 0); }, "portable worker: one input for slot 0");
  expect_message([&] { slots.step({slice(0, 2)}, 1, 0); }, "portable worker: no drafts");
  StepInput logprobs = slice(0, 2);
  logprobs.prompt_targets = {1};
  expect_message([&] { slots.step({logprobs}, 0, 0); },
                 "portable worker: prompt logprobs are not supported");
  StepInput outside = slice(0, 2);
  outside.tokens[1] = 40;
  expect_message([&] { slots.step({outside}, 0, 0); },
                 "portable worker: token outside the vocabulary");
  expect_message([&] { slots.step({StepInput{}}, 0, 0); },
                 "portable worker: the slot is not decoding");
  EXPECT_EQ(slots.length(0), 0);
  EXPECT_EQ(model.executor().position(), 0);
}

TEST_F(SlotsTest, BeginRefusalsChangeNothing) {
  expect_message([&] { slots.begin(0, decode(4)); },
                 "portable worker: begin follows the prompt's prefill");
  prefill(5);
  expect_message([&] { slots.begin(1, decode(4)); }, "portable worker: one slot");
  auto wrong = decode(4);
  wrong.length = 4;
  expect_message([&] { slots.begin(0, wrong); },
                 "portable worker: text positions only (a slot's next position is its length)");
  expect_message([&] { slots.begin(0, decode(0)); },
                 "portable worker: output limit beyond the context");
  expect_message([&] { slots.begin(0, decode(60)); },
                 "portable worker: output limit beyond the context");
  slots.begin(0, decode(59));
  EXPECT_TRUE(slots.decoding(0));
  expect_message([&] { slots.begin(0, decode(4)); }, "portable worker: the slot is decoding");
  expect_message([&] { slots.step({slice(5, 1)}, 0, 0); },
                 "portable worker: a decoding slot takes no prompt slice");
  EXPECT_EQ(slots.length(0), 5);
}

TEST_F(SlotsTest, LimitsAndStopsEndTheRequest) {
  prefill(5);
  slots.begin(0, decode(1));
  EXPECT_FALSE(slots.decoding(0));
  expect_message([&] { slots.step({StepInput{}}, 0, 0); },
                 "portable worker: the slot is not decoding");

  slots.begin(0, decode(10, {3}));
  EXPECT_FALSE(slots.decoding(0));

  slots.begin(0, decode(3));
  auto first = slots.step({StepInput{}}, 0, 0);
  EXPECT_EQ(first.done[0], 0);
  EXPECT_EQ(first.emitted[0].size(), 1U);
  EXPECT_EQ(first.tokens[0], 0);
  auto second = slots.step({StepInput{}}, 0, 0);
  EXPECT_EQ(second.done[0], 1);
  EXPECT_FALSE(slots.decoding(0));
  EXPECT_EQ(slots.length(0), 7);
  EXPECT_EQ(slots.finish(0), nlohmann::json({{"generated", 3}, {"length", 7}}));
}

TEST_F(SlotsTest, FinishCountsTheSamplingOffset) {
  prefill(5);
  auto d = decode(7);
  d.sampling.offset = 10;
  slots.begin(0, d);
  while (slots.decoding(0)) slots.step({StepInput{}}, 0, 0);
  EXPECT_EQ(slots.finish(0), nlohmann::json({{"generated", 17}, {"length", 11}}));
  expect_message([&] { slots.finish(2); }, "portable worker: one slot");
}

TEST_F(SlotsTest, GreedyContinuationMatchesTheLogits) {
  StepInput input = slice(0, 12);
  input.sample = true;
  const auto out = slots.step({input}, 0, 0);
  slots.reset(0);
  const auto row = slots.logits(input.tokens);
  EXPECT_EQ(out.tokens[0], std::max_element(row.begin(), row.end()) - row.begin());
}

TEST_F(SlotsTest, GreedyStepDrawsFromThePenalizedLogits) {
  StepInput input = slice(0, 12);
  input.sample = true;
  const auto row = slots.logits(input.tokens);
  slots.reset(0);
  // The five best tokens are damped hard; the greedy pick is the best of the rest, as the
  // penalty's own formula applied here to the plain logits says.
  std::vector<std::int64_t> ranked(row.size());
  std::iota(ranked.begin(), ranked.end(), 0);
  std::sort(ranked.begin(), ranked.end(), [&](std::int64_t a, std::int64_t b) {
    return row[static_cast<std::size_t>(a)] > row[static_cast<std::size_t>(b)];
  });
  const std::vector<std::int64_t> damped(ranked.begin(), ranked.begin() + 5);
  std::vector<float> want = row;
  for (const std::int64_t id : damped) {
    float& x = want[static_cast<std::size_t>(id)];
    x = x <= 0 ? x * 100.0F : x / 100.0F;
  }
  slots.set_penalties(0, std::array<float, 3>{0, 0, 100.0F}, damped);
  const auto out = slots.step({input}, 0, 0);
  const auto best = std::max_element(want.begin(), want.end()) - want.begin();
  EXPECT_EQ(out.tokens[0], best);
  EXPECT_NE(out.tokens[0], ranked[0]);
  // The marks of one step are gone by the next: the same penalty on a fresh row changes only
  // the damped ids.
  std::vector<float> again = row;
  slots.penalize(again);
  EXPECT_EQ(again, want);
}

TEST_F(SlotsTest, RepetitionPenaltyAndExemptTokens) {
  const std::array<float, 3> values = {0.0F, 0.0F, 2.0F};
  slots.set_penalties(0, values, {0, 1, 2});
  slots.exempt({2, 500, -1});
  std::vector<float> logits = {3.0F, -3.0F, 5.0F, 4.0F};
  slots.penalize(logits);
  EXPECT_EQ(logits, (std::vector<float>{1.5F, -6.0F, 5.0F, 4.0F}));
}

TEST_F(SlotsTest, PresenceAndFrequencyCountFedTokensOnly) {
  const std::array<float, 3> values = {0.5F, 0.25F, 1.0F};
  prefill(4);
  slots.set_penalties(0, values, {5});
  auto d = decode(4);
  d.token = 7;
  slots.begin(0, d);
  // The first decode step feeds 7; then whatever is drawn. Count what was fed.
  std::vector<std::int64_t> fed = {7};
  for (int i = 0; i < 3 && slots.decoding(0); ++i) {
    const auto out = slots.step({StepInput{}}, 0, 0);
    fed.push_back(out.emitted[0][0]);
  }
  fed.pop_back();  // the last draw has not been fed yet
  std::vector<float> logits(40, 1.0F);
  slots.penalize(logits);
  for (std::int64_t id = 0; id < 40; ++id) {
    const auto n = static_cast<float>(std::count(fed.begin(), fed.end(), id));
    const float want = n > 0 ? 1.0F - (0.5F + 0.25F * n) : 1.0F;
    EXPECT_FLOAT_EQ(logits[static_cast<std::size_t>(id)], want) << "token " << id;
  }
}

TEST_F(SlotsTest, PenaltyRefusals) {
  const std::array<float, 2> two = {0, 0};
  const std::array<float, 3> zero = {0, 0, 0};
  const std::array<float, 3> nan = {0, 0, std::nanf("")};
  expect_message([&] { slots.set_penalties(0, two, {}); },
                 "portable worker: penalties: one slot, presence, frequency, repetition");
  expect_message([&] { slots.set_penalties(1, zero, {}); },
                 "portable worker: penalties: one slot, presence, frequency, repetition");
  expect_message([&] { slots.set_penalties(0, zero, {}); },
                 "portable worker: repetition penalty must be positive");
  expect_message([&] { slots.set_penalties(0, nan, {}); },
                 "portable worker: repetition penalty must be positive");
}

TEST_F(SlotsTest, ResetStartsTheNextRequestWithNeutralPenalties) {
  const std::array<float, 3> values = {1.0F, 1.0F, 2.0F};
  slots.set_penalties(0, values, {0, 1});
  slots.exempt({1});
  prefill(6);
  slots.reset(0);
  EXPECT_EQ(slots.length(0), 0);
  EXPECT_EQ(model.executor().position(), 0);
  std::vector<float> logits = {3.0F, 3.0F, 3.0F};
  slots.penalize(logits);
  EXPECT_EQ(logits, (std::vector<float>{3.0F, 3.0F, 3.0F}));
  // The exempt list belongs to the model and survives.
  slots.set_penalties(0, std::array<float, 3>{0, 0, 2.0F}, {0, 1});
  slots.penalize(logits);
  EXPECT_EQ(logits, (std::vector<float>{1.5F, 3.0F, 3.0F}));
  expect_message([&] { slots.reset(3); }, "portable worker: one slot");
}

TEST_F(SlotsTest, ProgressTicksPrefillAndPass) {
  std::array<std::uint8_t, Progress::kRecordBytes> record{};
  Progress shared(record);
  Slots watched(model.executor(), shared, 64, 8);
  watched.reset(0);
  watched.step({slice(0, 3)}, 0, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 8)), "prefill");
  watched.begin(0, vorn::runtime::Decode{3, 3, 2, {}, {}, {}, 0.0F, 0});
  watched.step({StepInput{}}, 0, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data() + 8)), "pass");
  std::uint64_t counter = 0;
  std::memcpy(&counter, record.data(), 8);
  EXPECT_EQ(counter, 2U);
}

TEST_F(SlotsTest, CacheAnswersFromTheSlotsAndRefusesStorage) {
  Cache cache(slots);
  prefill(5);
  EXPECT_EQ(cache.length(5), 5);
  EXPECT_EQ(cache.row_bytes(), 0U);
  EXPECT_EQ(cache.state_bytes(), 0U);
  EXPECT_EQ(cache.row_extra(), 0U);
  EXPECT_EQ(cache.ring_bytes(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(cache.can_copy_state() || cache.can_copy_state(0, 5) || cache.can_park() ||
               cache.can_park(0) || cache.can_mark() || cache.can_restore_snapshot() ||
               cache.staged_cache() || cache.cache_ipc());
  EXPECT_TRUE(cache.room(0, 1000));
  EXPECT_TRUE(cache.room_rows(0, 1000));
  EXPECT_TRUE(cache.marked(0).empty());
  cache.settle({{nullptr, 0}});
  cache.release_pages(0);
  const std::string none = "the portable worker keeps no prefix cache";
  EXPECT_THROW(cache.allocate(8), std::logic_error);
  expect_message([&] { cache.allocate(8); }, none);
  expect_message([&] { cache.save_rows(0, 0, 1, nullptr); }, none);
  expect_message([&] { cache.save_state(0, nullptr, std::nullopt); }, none);
  expect_message([&] { cache.load_rows(0, 0, 1, nullptr); }, none);
  expect_message([&] { cache.load_state(0, nullptr, 0); }, none);
  EXPECT_THROW(cache.copy_state_from(0, 0), std::invalid_argument);
  expect_message([&] { cache.copy_state_from(0, 0); }, "backend cannot copy cached state");
  expect_message([&] { cache.park_state(0, 0); }, "backend cannot park a state");
  expect_message([&] { cache.mark_state(0, 0, 0); }, "backend cannot mark a state");
  expect_message([&] { cache.import_packet("", 0); }, "backend has no cache IPC");
  expect_message([&] { cache.load_snapshot(0, {}, nullptr, 0, {}); },
                 "backend cannot restore a snapshot in one call");
  expect_message([&] { cache.reset(5); }, "portable worker: one slot");
  EXPECT_EQ(cache.length(0), 5);
  cache.reset(0);
  EXPECT_EQ(cache.length(0), 0);
}

// Options ----------------------------------------------------------------------------------

TEST(DenseOptions, DefaultsFromAnAlmostEmptyMap) {
  const Options o = vorn::engine::dense::options({{"INFERENCE_MODEL", fixture().string()}});
  EXPECT_EQ(o.model, fixture());
  EXPECT_EQ(o.backend, "neon");
  EXPECT_EQ(o.threads, 0);
  EXPECT_EQ(o.chunk, 128);
  EXPECT_EQ(o.capacity, 4096);
  EXPECT_EQ(o.max_output, 4096);
  EXPECT_DOUBLE_EQ(o.temperature, 0.7);
  EXPECT_DOUBLE_EQ(o.top_p, 0.9);
  EXPECT_DOUBLE_EQ(o.min_p, 0.0);
  EXPECT_EQ(o.top_k, 40);
  EXPECT_DOUBLE_EQ(o.repetition_penalty, 1.1);
  EXPECT_TRUE(o.thinking);
}

TEST(DenseOptions, CapacityFollowsTheModelsPositions) {
  for (const auto& [positions, capacity, top] : std::vector<std::array<std::int64_t, 3>>{
           {32768, 8192, 32768}, {0, 4096, 4096}, {100, 100, 100}}) {
    vorn::test::FixtureShape shape;
    shape.positions = positions;
    const auto folder = vorn::test::qwen3_fixture(
        vorn::test::scratch_folder("p" + std::to_string(positions)), shape);
    EXPECT_EQ(vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()}}).capacity,
              capacity);
    expect_message(
        [&] {
          vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()},
                                        {"INFERENCE_CAPACITY", std::to_string(top + 1)}});
        },
        "INFERENCE_CAPACITY must be 2.." + std::to_string(top) + " (the model's positions)");
  }
}

TEST(DenseOptions, ValueTable) {
  const std::string sampling =
      "default sampling: temperature >= 0, top_p in (0, 1], min_p in [0, 1], top_k 1..64, "
      "repetition penalty in (0, 2]";
  const std::string counts =
      "INFERENCE_CHUNK and INFERENCE_MAX_OUTPUT must be positive, INFERENCE_THREADS nonnegative";
  struct Row {
    const char* key;
    const char* value;
    const char* error;  // null: accepted
  } rows[] = {
      {"INFERENCE_THREADS", " 8 ", nullptr},
      {"INFERENCE_THREADS", "8x", "invalid INFERENCE_THREADS"},
      {"INFERENCE_THREADS", "3000000000", "invalid INFERENCE_THREADS"},
      // Not a number at all, or nothing: the message still names the variable.
      {"INFERENCE_THREADS", "abc", "invalid INFERENCE_THREADS"},
      {"INFERENCE_THREADS", "", "invalid INFERENCE_THREADS"},
      {"INFERENCE_TEMPERATURE", "warm", "invalid INFERENCE_TEMPERATURE"},
      {"INFERENCE_THREADS", "-1", counts.c_str()},
      {"INFERENCE_CHUNK", "0", counts.c_str()},
      {"INFERENCE_MAX_OUTPUT", "0", counts.c_str()},
      {"INFERENCE_MAX_OUTPUT", "", nullptr},
      {"INFERENCE_CAPACITY", "1", "INFERENCE_CAPACITY must be 2..4096 (the model's positions)"},
      {"INFERENCE_TOP_K", "0", sampling.c_str()},
      {"INFERENCE_TOP_K", "65", sampling.c_str()},
      {"INFERENCE_TOP_P", "0", sampling.c_str()},
      {"INFERENCE_MIN_P", "1.5", sampling.c_str()},
      {"INFERENCE_REPETITION_PENALTY", "2.5", sampling.c_str()},
      {"INFERENCE_TEMPERATURE", "-0.1", sampling.c_str()},
      {"INFERENCE_TEMPERATURE", "inf", "invalid INFERENCE_TEMPERATURE"},
      {"INFERENCE_TEMPERATURE", "0.5 ", nullptr},
  };
  for (const auto& row : rows) {
    Env env = {{"INFERENCE_MODEL", fixture().string()}, {row.key, row.value}};
    if (row.error == nullptr) {
      EXPECT_NO_THROW(vorn::engine::dense::options(env)) << row.key << "=" << row.value;
    } else {
      expect_message([&] { vorn::engine::dense::options(env); }, row.error);
    }
  }
  Env base = {{"INFERENCE_MODEL", fixture().string()}};
  base["INFERENCE_THREADS"] = " 8 ";
  base["INFERENCE_MAX_OUTPUT"] = "";
  base["INFERENCE_CAPACITY"] = "100";
  base["INFERENCE_THINKING"] = "true";
  auto o = vorn::engine::dense::options(base);
  EXPECT_EQ(o.threads, 8);
  EXPECT_EQ(o.max_output, 100);
  EXPECT_FALSE(o.thinking);
  base["INFERENCE_THINKING"] = "1";
  EXPECT_TRUE(vorn::engine::dense::options(base).thinking);
  base["INFERENCE_CHUNK"] = "";
  expect_message([&] { vorn::engine::dense::options(base); }, "invalid INFERENCE_CHUNK");
}

TEST(DenseOptions, FolderWithoutConfig) {
  const auto folder = vorn::test::scratch_folder("no-config");
  std::filesystem::create_directories(folder / "config.json");
  expect_message(
      [&] {
        vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()}});
      },
      "INFERENCE_MODEL: no config.json in " + folder.string());
}

// Model ------------------------------------------------------------------------------------

TEST(DenseModel, BackendNames) {
  const auto o = vorn::engine::dense::options(env_for(fixture(), {{"INFERENCE_THREADS", "3"}}));
  Model model(o);
  EXPECT_EQ(model.description(), "portable 3 threads");
  EXPECT_GT(model.executor().weight_bytes(), 0);
  auto other = o;
  other.backend = "cuda";
  expect_message([&] { Model m(other); },
                 "INFERENCE_BACKEND cuda is not built here (portable, neon, metal)");
  other.backend = "neon";
  Model neon(other);
  EXPECT_EQ(neon.description(), "neon 3 threads");
  EXPECT_EQ(neon.executor().weight_bytes(), model.executor().weight_bytes());
  // Metal is built; its kernels ship beside the program, and a test program has none.
  other.backend = "metal";
  const auto exe_dir = std::filesystem::canonical("/proc/self/exe").parent_path();
  expect_message([&] { Model m(other); },
                 "cannot read " + (exe_dir / "kernels" / "executor.metal").string());
}

TEST(WorkerExecutable, IsTheRunningProgram) {
  const auto path = vorn::engine::worker_executable();
  EXPECT_TRUE(path.is_absolute());
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe"));
  EXPECT_EQ(path.filename(), "dense_slots_test");
}

}  // namespace
