// Combined prefill passes, mixed passes and pipelining on the fake backend.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;

FakeOptions timed_slots(std::int32_t n) {
  FakeOptions o;
  o.slots = n;
  o.pass_s = 0.001;
  o.row_s = 0.0001;
  o.slot_s = 0.0005;
  return o;
}

struct PassCase {
  const char* name;
  std::int32_t batch;
  bool mixed;
  bool pipeline;
};

const PassCase kPassCases[] = {
    {"combined", 64, false, false},
    {"mixed", 64, true, false},
    {"launched", 64, false, true},
    {"launched mixed", 64, true, true},
};

Harness pass_harness(const PassCase& item, FakeOptions o = timed_slots(3),
                     Grammars* grammars = nullptr) {
  o.max_rows = 128;
  o.flights = item.pipeline ? 2 : 0;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.batch = item.batch;
  c.minimum_split = 16;
  c.mixed_prefill = item.mixed;
  c.pipeline = item.pipeline;
  return Harness(o, c, base_model(), grammars);
}

// A first token that ends the request (an output limit of 1) finishes it on every path that
// starts decoding from a combined pass, while another request keeps decoding beside it.
TEST(Passes, AFirstTokenThatEndsTheRequestFinishesItOnEveryPassPath) {
  for (const PassCase& item : kPassCases) {
    Harness h = pass_harness(item);
    h.submit("long", prompt_of(1, 40), Json{{"maxTokens", 30}});
    // The long request decodes before the short one arrives, so mixed passes carry decode rows.
    for (int i = 0; i < 6; ++i) h.scheduler->tick();
    h.submit("one", prompt_of(2, 50), Json{{"maxTokens", 1}});
    ASSERT_TRUE(h.run(2000)) << item.name << ": the scheduler never settled";
    const json& done = h.terminal("one");
    EXPECT_EQ(done.at("type"), "done") << item.name;
    EXPECT_EQ(done.at("metrics").at("outputTokens"), 1) << item.name;
    EXPECT_EQ(h.text("one"), token_text(expected_stream(prompt_of(2, 50), 1, 1000))) << item.name;
    EXPECT_EQ(h.text("long"), token_text(expected_stream(prompt_of(1, 40), 30, 1000)))
        << item.name;
  }
}

// A combined pass refused as a combination ("prefill_many: ...") runs its first job alone;
// when that piece goes asynchronous (a backend with overlap), the job is completed once the
// backend reports it finished, and then planned on.
TEST(Passes, AnAsynchronousPieceAfterARefusedCombinationIsCompleted) {
  FakeOptions o = timed_slots(2);
  o.overlap = true;
  o.async_polls = 2;
  o.max_rows = 512;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.batch = 512;
  Harness h(o, c);
  h.fake.throw_on("step", 1, -1, "prefill_many: scripted combination failure");
  h.submit("a", prompt_of(3, 100), Json{{"maxTokens", 5}});
  ASSERT_TRUE(h.run(200)) << "the job was never completed";
  EXPECT_EQ(h.terminal("a").at("type"), "done");
  EXPECT_EQ(h.text("a"), token_text(expected_stream(prompt_of(3, 100), 5, 1000)));
}

}  // namespace
}  // namespace vorn::engine::test

namespace vorn::engine::test {
namespace {

// A prompt with three position axes keeps every axis through slicing, combined passes and a
// forced continuation: each piece the backend ran carries, axis after axis, the positions of
// its rows, and the forced tokens continue every axis after the prompt's largest position.
TEST(Passes, SeveralPositionAxesSurviveSlicesPassesAndForcedTokens) {
  for (const std::int32_t batch : {0, 24}) {
    FakeOptions o = timed_slots(1);
    o.max_rows = 64;
    VirtualClock tmp;
    SchedulerConfig c = base_config(tmp);
    c.slice = 16;
    c.batch = batch;
    c.minimum_split = 8;
    SchedulerModel model = base_model();
    model.continuation = [](const PreparedRequest&, const PreparedPrompt&,
                            const std::vector<std::int64_t>& generated,
                            std::int32_t) -> std::optional<std::vector<std::int64_t>> {
      if (generated.size() == 2) return std::vector<std::int64_t>{11, 13};
      return std::nullopt;
    };
    Harness h(o, c, std::move(model));
    PreparedRequest r = h.request("a", prompt_of(4, 50), Json{{"maxTokens", 8}, {"returnTokenIds", true}});
    r.prompt.positions.clear();
    for (std::int64_t axis = 0; axis < 3; ++axis) {
      for (std::int64_t i = 0; i < 50; ++i) r.prompt.positions.push_back(1000 * axis + i);
    }
    h.scheduler->submit(std::move(r));
    ASSERT_TRUE(h.run());
    const json& done = h.terminal("a");
    ASSERT_EQ(done.at("type"), "done") << done.dump();
    const std::vector<std::int64_t> tokens = done.at("tokenIds");
    ASSERT_GE(tokens.size(), 4U);
    EXPECT_EQ(tokens[2], 11);
    EXPECT_EQ(tokens[3], 13);
    // The last placement ran the prompt and the first four output tokens (two sampled, two
    // forced) as its prompt: per axis, 0..49 shifted by the axis, then 2050, 2051, ... (the
    // largest prompt position is 2049).
    const auto& pieces = h.fake.state(0).positions;
    std::vector<std::vector<std::int64_t>> axes(3);
    std::size_t rows = 0;
    for (const auto& piece : pieces) {
      ASSERT_EQ(piece.size() % 3, 0U);
      const std::size_t n = piece.size() / 3;
      for (std::size_t a = 0; a < 3; ++a) {
        axes[a].insert(axes[a].end(), piece.begin() + static_cast<std::ptrdiff_t>(a * n),
                       piece.begin() + static_cast<std::ptrdiff_t>((a + 1) * n));
      }
      rows += n;
    }
    ASSERT_EQ(rows, 54U) << "batch " << batch;
    for (std::int64_t a = 0; a < 3; ++a) {
      for (std::int64_t i = 0; i < 54; ++i) {
        const std::int64_t want = i < 50 ? 1000 * a + i : 2050 + (i - 50);
        ASSERT_EQ(axes[static_cast<std::size_t>(a)][static_cast<std::size_t>(i)], want)
            << "batch " << batch << " axis " << a << " row " << i;
      }
    }
  }
}

// A prompt with media is placed through the model's media hook (with its slot and the
// reused length) on every placement, and waits while another slot has work in flight.
TEST(Passes, MediaPromptsArePlacedThroughTheModelHook) {
  FakeOptions o = timed_slots(2);
  o.overlap = true;
  o.async_polls = 3;
  VirtualClock tmp;
  SchedulerConfig c = base_config(tmp);
  c.window = 2;
  SchedulerModel model = base_model();
  std::vector<std::pair<std::int32_t, std::uint64_t>> placed;
  model.place_media = [&](std::int32_t slot, PreparedPrompt& prompt, std::uint64_t reused) {
    EXPECT_TRUE(prompt.media != nullptr);
    placed.emplace_back(slot, reused);
  };
  Harness h(o, c, std::move(model));
  h.submit("text", prompt_of(1, 20), Json{{"maxTokens", 3}});
  h.scheduler->tick();  // the text prompt starts asynchronously
  ASSERT_TRUE(h.fake.state(0).busy_polls > 0);
  PreparedRequest m = h.request("media", prompt_of(2, 20), Json{{"maxTokens", 3}});
  m.prompt.media = std::make_shared<int>(1);
  h.scheduler->submit(std::move(m));
  h.submit("later", prompt_of(3, 20), Json{{"maxTokens", 3}});
  h.scheduler->tick();
  // The media request waits while slot 0 computes; the text request behind it passes.
  EXPECT_TRUE(h.of("media").empty());
  EXPECT_FALSE(h.of("later").empty());
  ASSERT_TRUE(h.run());
  ASSERT_EQ(placed.size(), 1U);
  EXPECT_EQ(placed[0].second, 0U);
  for (const char* id : {"text", "media", "later"}) EXPECT_EQ(h.terminal(id).at("type"), "done") << id;
}

// A mixed launch that could carry no decode rows (a one-token piece is never mixed) holds
// the next prefill launch back: the next pass launched is the decoders' own step.
TEST(Passes, APrefillLaunchWaitsBehindAMixedPassWithoutDecodeRows) {
  Harness h = pass_harness({"launched mixed", 64, true, true}, timed_slots(4));
  h.submit("decoder", prompt_of(1, 10), Json{{"maxTokens", 40}});
  for (int i = 0; i < 20 && !(h.scheduler->job(0) && h.scheduler->job(0)->decoding); ++i) {
    h.scheduler->tick();
  }
  ASSERT_TRUE(h.scheduler->job(0) && h.scheduler->job(0)->decoding);
  h.submit("one", prompt_of(2, 1), Json{{"maxTokens", 4}});
  h.submit("long", prompt_of(3, 300), Json{{"maxTokens", 4}});
  const auto launches = [&](std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < h.fake.log().size(); ++i) {
      if (h.fake.log()[i].starts_with("launch(")) out.push_back(h.fake.log()[i]);
    }
    return out;
  };
  const std::size_t from = h.fake.log().size();
  h.scheduler->tick();
  // Both prompts' pieces and no decode rows: a one-token piece is never mixed.
  ASSERT_EQ(launches(from), std::vector<std::string>{"launch(1,2)"});
  // A third prompt arrives: the next launch is still the decoder's own step.
  h.submit("third", prompt_of(4, 20), Json{{"maxTokens", 4}});
  h.scheduler->tick();
  const std::vector<std::string> seen = launches(from);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1], "launch(0)");
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.text("decoder"), token_text(expected_stream(prompt_of(1, 10), 40, 1000)));
}

// A backend may compute a launched pass when it is collected, but it takes the pass's pages
// at launch: the page document counts them as held from then on.
TEST(Passes, ALaunchedPassHoldsItsPagesFromTheLaunch) {
  FakeOptions o = timed_slots(2);
  o.flights = 2;
  o.paged = true;
  o.page_rows = 16;
  o.total_pages = 10;
  o.compute_at_collect = true;
  FakeSlots fake(o);
  StepInput input;
  input.slot = 1;
  input.tokens = prompt_of(1, 40);
  for (std::int64_t i = 0; i < 40; ++i) input.positions.push_back(i);
  fake.launch({input}, 0, 1);
  EXPECT_EQ(fake.length(1), 0);  // not computed yet
  EXPECT_EQ(fake.kv_pages().at("held"), json::array({0, 3}));
  EXPECT_EQ(fake.kv_pages().at("free"), 7);
  // A second pass over the same slot counts beyond the first one's rows: 8 more rows fit
  // the third page, 10 need a fourth.
  StepInput more = input;
  more.tokens = prompt_of(2, 8);
  more.positions = {40, 41, 42, 43, 44, 45, 46, 47};
  EXPECT_EQ(fake.write_pages(1, 8), 0);
  EXPECT_EQ(fake.write_pages(1, 10), 1);
  fake.launch({more}, 0, 1);
  EXPECT_EQ(fake.kv_pages().at("held"), json::array({0, 3}));
  fake.collect();
  fake.collect();
  EXPECT_EQ(fake.length(1), 48);
  EXPECT_EQ(fake.kv_pages().at("held"), json::array({0, 3}));
}

// Launched passes on paged memory computed at launch and at collect: the scheduler's page
// checks at launch hold in both, and every stream is the request's own.
TEST(Passes, PassesComputedAtCollectRunOnTheirLaunchPages) {
  for (const bool at_collect : {false, true}) {
    for (const PassCase& item : kPassCases) {
      if (!item.pipeline) continue;
      FakeOptions o = timed_slots(4);
      o.paged = true;
      o.page_rows = 16;
      o.total_pages = 40;
      o.compute_at_collect = at_collect;
      Harness h = pass_harness(item, o);
      for (int i = 0; i < 10; ++i) {
        h.submit("r" + std::to_string(i), prompt_of(i, 20 + 37 * i % 150),
                 Json{{"maxTokens", 30}, {"returnTokenIds", true}});
      }
      const std::string context = std::string(item.name) + (at_collect ? " at collect" : "");
      testing::internal::CaptureStderr();
      ASSERT_TRUE(h.run(20000)) << context;
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err, "") << context;
      for (int i = 0; i < 10; ++i) {
        const std::string id = "r" + std::to_string(i);
        EXPECT_EQ(h.terminal(id).at("tokenIds"),
                  json(expected_stream(prompt_of(i, 20 + 37 * i % 150), 30, 1000)))
            << context << " " << id;
      }
    }
  }
}

// Without pipelining, a decoding request waits at most one decode step plus one pass of
// `batch` prompt rows between two of its tokens, however long the prompts that arrive while
// it decodes (virtual time: a pass costs a + b·rows + c·inputs).
TEST(Passes, LongPromptsDelayADecoderByAtMostOneBatchPassPerToken) {
  struct Case {
    std::int32_t batch;
    bool mixed;
  };
  for (const Case item : {Case{128, false}, Case{128, true}, Case{256, false}, Case{256, true}}) {
    FakeOptions o = timed_slots(4);
    o.max_rows = 512;
    VirtualClock tmp;
    SchedulerConfig c = base_config(tmp);
    c.batch = item.batch;
    c.minimum_split = 16;
    c.mixed_prefill = item.mixed;
    Harness h(o, c);
    h.submit("decoder", prompt_of(1, 40), Json{{"maxTokens", 60}});
    for (int i = 0; i < 6; ++i) h.scheduler->tick();
    for (int i = 0; i < 3; ++i) {
      h.submit("long" + std::to_string(i), prompt_of(10 + i, 1500), Json{{"maxTokens", 4}});
    }
    ASSERT_TRUE(h.run(20000));
    const double step = o.pass_s + (o.row_s + o.slot_s) * o.slots;
    const double batch_pass = o.pass_s + o.row_s * item.batch + o.slot_s * o.slots;
    std::vector<double> ready;
    for (const json& e : h.of("decoder")) {
      if (e.at("type") == "delta" && e.contains("readyAt")) ready.push_back(e.at("readyAt").get<double>());
    }
    ASSERT_GE(ready.size(), 40U);
    double widest = 0;
    for (std::size_t i = 1; i < ready.size(); ++i) widest = std::max(widest, ready[i] - ready[i - 1]);
    // The prompts' prefill did run between the decoder's tokens.
    EXPECT_GT(widest, step + 1e-9) << "batch " << item.batch;
    EXPECT_LE(widest, step + batch_pass + 1e-9)
        << "batch " << item.batch << (item.mixed ? ", mixed" : "") << ": widest gap " << widest;
    EXPECT_EQ(h.text("decoder"), token_text(expected_stream(prompt_of(1, 40), 60, 1000)));
  }
}

// A request whose grammar fails (it does not compile, its mask cannot be made, or its first
// token leaves it) ends with an error alone, wherever that happens: the prefill's final
// mask, a decode step, a mixed pass that carries it as a decoder, the first token of a
// combined pass. The requests beside it give exactly the tokens of a run without it.
TEST(Passes, AGrammarFailureEndsItsRequestAlone) {
  struct Failure {
    const char* name;
    std::function<Json(const std::vector<std::int64_t>&)> grammar;
  };
  const Failure failures[] = {
      {"compile", [](const auto&) { return Json{{"broken", true}}; }},
      {"first mask", [](const auto&) { return Json{{"mask_fails_after", 0}}; }},
      {"later mask", [](const auto&) { return Json{{"mask_fails_after", 2}}; }},
      {"first token",
       [](const auto& prompt) {
         return Json{{"refuse", {expected_stream(prompt, 1, 1000).front()}}};
       }},
  };
  const PassCase serial{"serial", 0, false, false};
  std::vector<PassCase> paths(std::begin(kPassCases), std::end(kPassCases));
  paths.push_back(serial);
  const auto bad_prompt = prompt_of(3, 4);
  for (const PassCase& item : paths) {
    for (const Failure& failure : failures) {
      // Early, the failing request decodes in the passes of a long prefill; late, it
      // prefills while the others decode.
      for (const bool early : {true, false}) {
        const std::string name = std::string(item.name) + ", " + failure.name +
                                 (early ? ", early" : ", late");
        const auto run = [&](bool with_bad) {
          ScriptedGrammars grammars;
          Harness h = pass_harness(item, timed_slots(3), &grammars);
          testing::internal::CaptureStderr();  // the failure's log line
          const auto bad = [&] {
            h.submit("bad", bad_prompt,
                     Json{{"maxTokens", 8}, {"grammar", failure.grammar(bad_prompt)}});
          };
          if (early && with_bad) bad();
          h.submit("long", prompt_of(1, 200), Json{{"maxTokens", 30}, {"returnTokenIds", true}});
          h.submit("free", prompt_of(2, 30),
                   Json{{"maxTokens", 20},
                        {"returnTokenIds", true},
                        {"grammar", Json{{"refuse", Json::array()}}}});
          for (int i = 0; i < 6; ++i) h.scheduler->tick();
          if (!early && with_bad) bad();
          const bool settled = h.run(4000);
          testing::internal::GetCapturedStderr();
          EXPECT_TRUE(settled) << name;
          std::map<std::string, json> ends;
          for (const char* id : {"long", "free"}) ends[id] = h.terminal(id);
          if (with_bad) {
            EXPECT_EQ(h.terminals("bad"), 1) << name;
            EXPECT_EQ(h.terminal("bad").at("type"), "error") << name;
            EXPECT_EQ(h.terminal("bad").at("error"), "inference_failed") << name;
          }
          return ends;
        };
        const auto alone = run(false);
        const auto beside = run(true);
        for (const char* id : {"long", "free"}) {
          EXPECT_EQ(beside.at(id).at("type"), "done") << name << ": " << id;
          EXPECT_EQ(beside.at(id).value("tokenIds", json()), alone.at(id).at("tokenIds"))
              << name << ": " << id;
        }
        EXPECT_EQ(alone.at("long").at("tokenIds"),
                  json(expected_stream(prompt_of(1, 200), 30, 1000))) << name;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::engine::test
