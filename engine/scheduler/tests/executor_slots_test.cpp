#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "engine/scheduler/executor_slots.hpp"
#include "engine/scheduler/fakes/fake_slots.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;

std::vector<std::int64_t> iota(std::size_t n, std::int64_t from = 0) {
  std::vector<std::int64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<std::int64_t>(i);
  return out;
}

ServeSettings greedy() {
  return ServeSettings{};
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::size_t count(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

PrefillSlice piece(std::int32_t slot, std::vector<std::int64_t> ids, bool last) {
  PrefillSlice p;
  p.slot = slot;
  p.count = 8;
  p.positions = iota(ids.size());
  p.ids = std::move(ids);
  if (last) p.settings = greedy();
  return p;
}

TEST(ExecutorSlots, ConstructionChecksTheBudgets) {
  FakeSlots fake({});
  EXPECT_EQ(message_of([&] { ExecutorSlots s(fake, 0, 0.0, nullptr); }),
            "invalid decode step budget");
  EXPECT_EQ(message_of([&] { ExecutorSlots s(fake, 1, -1.0, nullptr); }),
            "invalid decode step budget");
  EXPECT_EQ(message_of([&] { ExecutorSlots s(fake, 1, 0.0, nullptr); }), "");
}

TEST(ExecutorSlots, AStepWithoutDecodersRunsNothing) {
  FakeSlots fake({});
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  EXPECT_EQ(slots.step(false), json::array());
  EXPECT_EQ(fake.steps(), 0);
}

TEST(ExecutorSlots, MinTokensWithoutBiasSupport) {
  FakeOptions o;
  o.features.logit_bias = false;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.min_tokens = 5;
  EXPECT_NO_THROW(slots.want(0, s, {1, 2}));
  EXPECT_EQ(count(fake.log(), "set_bias(0)"), 0U);
  s.stop_token_ids = {7};
  EXPECT_EQ(message_of([&] {
              slots.want(0, s, {1, 2});
            }),
            "logit_bias and min_tokens are not supported by this engine");
}

TEST(ExecutorSlots, StartChecksItsArgumentsAndCutsPiecesOverEveryAxis) {
  FakeOptions o;
  o.max_rows = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  const std::string bad = "start requires matching prompt positions and positive output count";
  EXPECT_EQ(message_of([&] { slots.start(0, {1, 2, 3}, iota(7), 4, greedy()); }), bad);
  EXPECT_EQ(message_of([&] { slots.start(0, {}, {}, 4, greedy()); }), bad);
  EXPECT_EQ(message_of([&] { slots.start(0, {1}, {0}, 0, greedy()); }), bad);
  // Three axes of three positions: the pieces carry the same index range of each axis.
  const std::vector<std::int64_t> positions = {0, 1, 2, 0, 0, 1, 0, 2, 2};
  const json result = slots.start(0, {5, 6, 7}, positions, 4, greedy());
  EXPECT_EQ(result.at("slot"), 0);
  EXPECT_EQ(result.at("token_ids").size(), 1U);
  EXPECT_TRUE(result.at("prefill_ms").is_number_float());
  EXPECT_EQ(fake.state(0).sequence, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(count(fake.log(), "step(0)"), 2U);
  EXPECT_EQ(fake.state(0).positions,
            (std::vector<std::vector<std::int64_t>>{{0, 1, 0, 0, 0, 2}, {2, 1, 2}}));
}

TEST(ExecutorSlots, APromptOfExactlyMaxRowsIsOneSampledPiece) {
  FakeOptions o;
  o.max_rows = 4;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  const json result = slots.start(0, {1, 2, 3, 4}, iota(4), 3, greedy());
  EXPECT_EQ(fake.steps(), 1);
  EXPECT_EQ(result.at("token_ids"),
            json::array({fake_next(std::vector<std::int64_t>{1, 2, 3, 4}, 1000, {}, 0)}));
  EXPECT_TRUE(fake.decoding(0));
}

TEST(ExecutorSlots, ABackendWithoutRowsStillPrefillsOneRowAtATime) {
  FakeOptions o;
  o.max_rows = 0;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.start(0, {1, 2, 3}, iota(3), 3, greedy());
  EXPECT_EQ(fake.steps(), 3);
  EXPECT_FALSE(slots.prefill(0, {}, {}));
  fake.reset(0);
  EXPECT_FALSE(slots.prefill(0, {4, 5}, iota(2)));
  EXPECT_EQ(fake.steps(), 5);
}

TEST(ExecutorSlots, AStartWhoseFirstTokenEndsTheRequestIsDone) {
  FakeSlots fake({});
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  const json result = slots.start(0, {1, 2, 3}, iota(3), 1, greedy());
  EXPECT_EQ(result.at("done"), true);
  EXPECT_EQ(result.at("generated"), 1);
  EXPECT_EQ(result.at("length"), 3);
  EXPECT_FALSE(fake.decoding(0));
  EXPECT_EQ(slots.decoders(), std::vector<std::int32_t>{});
  // An output limit above 1 leaves the slot decoding and the result without "done".
  fake.reset(0);
  EXPECT_FALSE(slots.start(0, {1, 2, 3}, iota(3), 2, greedy()).contains("done"));
}

TEST(ExecutorSlots, CancelWithALaunchedPassInFlightResetsAtSettle) {
  FakeOptions o;
  o.flights = 2;
  o.slots = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.start(0, {1, 2}, iota(2), 10, greedy());
  slots.launch({}, true);
  const json cancelled = slots.cancel(0);
  EXPECT_EQ(cancelled, (json{{"slot", 0}, {"cancelled", true}}));
  EXPECT_EQ(count(fake.log(), "reset(0)"), 0U);
  const json collected = slots.collect();
  EXPECT_EQ(count(fake.log(), "reset(0)"), 1U);
  EXPECT_EQ(collected.at("steps").size(), 1U);
  EXPECT_TRUE(slots.decoders().empty());
}

// A slot ended while a pass held it is settled when the pass is collected. A finish that
// fails there leaves the reset and the other slots' endings to run all the same: the slot is
// idle for the next prompt, and the failure still comes out of the collect.
TEST(ExecutorSlots, AFinishThatFailsAtSettleStillResetsEverySlot) {
  for (const bool at_collect : {false, true}) {
    SCOPED_TRACE(at_collect ? "computed at collect" : "computed at launch");
    FakeOptions o;
    o.flights = 2;
    o.slots = 2;
    o.compute_at_collect = at_collect;
    FakeSlots fake(o);
    ExecutorSlots slots(fake, 1, 0.0, nullptr);
    slots.start(0, {1, 2}, iota(2), 10, greedy());
    slots.start(1, {3, 4}, iota(2), 10, greedy());
    slots.launch({}, true);
    slots.cancel(0);
    slots.cancel(1);
    fake.throw_on("finish", 1, 0, "finish failed");
    EXPECT_EQ(message_of([&] { slots.collect(); }), "finish failed");
    for (const std::int32_t slot : {0, 1}) {
      EXPECT_FALSE(fake.decoding(slot)) << slot;
      EXPECT_EQ(fake.length(slot), 0) << slot;
      EXPECT_FALSE(slots.has_ending(slot)) << slot;
    }
    // The slot takes a prompt again.
    const json started = slots.start(0, {5, 6}, iota(2), 4, greedy());
    EXPECT_EQ(started.at("token_ids").size(), 1U);
    EXPECT_EQ(slots.decoders(), std::vector<std::int32_t>{0});
  }
}

TEST(ExecutorSlots, SuspendKeepsTheSlotState) {
  FakeSlots fake({});
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.start(0, {1, 2}, iota(2), 10, greedy());
  const json summary = slots.suspend(0);
  EXPECT_EQ(summary.at("suspended"), true);
  EXPECT_EQ(count(fake.log(), "reset(0)"), 0U);
  EXPECT_EQ(fake.length(0), 2);
}

TEST(ExecutorSlots, AnAsynchronousStartAnswersOnlySlotAndToken) {
  FakeOptions o;
  o.overlap = true;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.logprobs = 2;
  const json pending = slots.start(0, {1, 2, 3}, iota(3), 5, s);
  EXPECT_EQ(pending, (json{{"slot", 0}, {"token_ids", json::array()}, {"pending", true}}));
  EXPECT_TRUE(slots.prefilling(0));
  const json started = slots.started(0);
  EXPECT_EQ(started.size(), 2U);
  EXPECT_EQ(started.at("token_ids"),
            json::array({fake_next(std::vector<std::int64_t>{1, 2, 3}, 1000, {}, 0)}));
  EXPECT_FALSE(slots.prefilling(0));
  EXPECT_THROW(slots.started(0), std::out_of_range);
}

// The first token of a request with a grammar comes out of its mask even where the backend
// would prefill asynchronously (which samples without one).
TEST(ExecutorSlots, AStartWithAGrammarTakesItsFirstTokenFromTheMask) {
  ScriptedGrammars grammars;
  FakeOptions o;
  o.overlap = true;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, &grammars);
  ServeSettings s = greedy();
  // Only token 7 is allowed.
  s.grammar = Json{{"words", {0x80U}}};
  ASSERT_NE(fake_next(std::vector<std::int64_t>{1, 2, 3}, 1000, {}, 0), 7);
  const json result = slots.start(0, {1, 2, 3}, iota(3), 5, s);
  EXPECT_FALSE(result.contains("pending"));
  EXPECT_EQ(result.at("token_ids"), json::array({7}));
}

TEST(ExecutorSlots, ChainLengthFollowsGraphsAndTheTimeBudget) {
  FakeOptions o;
  o.graphs = true;
  o.slots = 2;
  FakeSlots fake(o);
  ExecutorSlots chained(fake, 4, 0.0, nullptr);
  EXPECT_EQ(chained.tokens({0}), 4);
  o.graphs = false;
  FakeSlots plain(o);
  ExecutorSlots single(plain, 4, 0.0, nullptr);
  EXPECT_EQ(single.tokens({0}), 1);
  // With a time budget and an idle slot, the chain waits for a pass time estimate.
  ExecutorSlots budget(fake, 4, 10.0, nullptr);
  EXPECT_EQ(budget.tokens({0}), 1);
  budget.timed(json::array({{{"token_ids", {1, 2}}}}), 0.004);  // 2 ms per row
  EXPECT_EQ(budget.tokens({0}), 4);                        // 10 / 2 = 5, capped by the budget of 4
  budget.timed(json::array({{{"token_ids", {1}}}}), 0.1);  // smoothed 0.8·2 + 0.2·100 = 21.6
  EXPECT_EQ(budget.tokens({0}), 1);
  EXPECT_EQ(budget.tokens({0, 1}), 4);  // every slot decodes: the budget does not apply
}

// A slot whose tokens are shaped one at a time (bias, log-probabilities, penalties, a
// grammar) makes every step one token long, even where graphs chain several; once its
// request no longer asks for it, the chain comes back.
TEST(ExecutorSlots, ShapedSlotsStepOneTokenAtATime) {
  struct Case {
    const char* name;
    std::function<void(ServeSettings&)> shape;
  };
  const Case cases[] = {
      {"bias", [](ServeSettings& s) { s.bias_tokens = {5}; s.bias_values = {2.0F}; }},
      {"min tokens", [](ServeSettings& s) { s.min_tokens = 3; }},
      {"logprobs", [](ServeSettings& s) { s.logprobs = 2; }},
      {"penalties", [](ServeSettings& s) { s.penalties = Penalties{0.5F, 0.0F, 1.0F}; }},
      {"grammar", [](ServeSettings& s) { s.grammar = Json{{"words", {0xFFFFFFFFU}}}; }},
  };
  for (const Case& c : cases) {
    ScriptedGrammars grammars;
    FakeOptions o;
    o.graphs = true;
    o.slots = 2;
    FakeSlots fake(o);
    ExecutorSlots slots(fake, 4, 0.0, &grammars);
    ServeSettings shaped = greedy();
    c.shape(shaped);
    slots.want(1, shaped, {});
    EXPECT_EQ(slots.tokens({0}), 4) << c.name;
    EXPECT_EQ(slots.tokens({1}), 1) << c.name;
    EXPECT_EQ(slots.tokens({0, 1}), 1) << c.name;
    slots.want(1, greedy(), {});
    EXPECT_EQ(slots.tokens({0, 1}), 4) << c.name;
  }
}

TEST(ExecutorSlots, CombinedPassChecks) {
  FakeOptions o;
  o.slots = 3;
  o.max_rows = 8;
  o.chunk = 8;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  EXPECT_EQ(message_of([&] {
              slots.prefill_many({piece(0, {1, 2}, false), piece(0, {3}, false)}, false);
            }),
            "prefill_many: one piece per slot");
  EXPECT_EQ(fake.steps(), 0);
  EXPECT_EQ(message_of([&] {
              slots.prefill_many({piece(0, iota(5, 1), false), piece(1, iota(4, 1), false)}, false);
            }),
            "prefill_many: more than 8 rows");
  EXPECT_EQ(message_of([&] { slots.prefill_many({piece(2, {}, false)}, false); }),
            "prefill_many: matching ids and positions required");
  const json exact =
      slots.prefill_many({piece(0, iota(4, 1), false), piece(1, iota(4, 1), true)}, false);
  EXPECT_EQ(exact.size(), 2U);
  EXPECT_EQ(exact[0], json({{"slot", 0}}));
  EXPECT_EQ(exact[1].at("token_ids").size(), 1U);
  // Mixed without a decoding slot other than slot 1: slot 1 decodes now.
  const json mixed = slots.prefill_many({piece(2, {9, 9, 9}, false)}, true);
  EXPECT_EQ(mixed.at("steps").size(), 1U);
  // A single-id piece never mixes.
  const json single = slots.prefill_many({piece(0, {5}, false)}, true);
  EXPECT_TRUE(single.at("steps").is_null());
}

TEST(ExecutorSlots, MixedPiecesMustFitBesideTheDecoders) {
  FakeOptions o;
  o.slots = 3;
  o.max_rows = 2;
  o.chunk = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.start(0, {1}, iota(1), 9, greedy());
  slots.start(1, {2}, iota(1), 9, greedy());
  EXPECT_EQ(message_of([&] {
              slots.prefill_many({piece(2, {3, 4}, false)}, true);
            }),
            "mixed: the slices exceed the pass");
  FakeSlots none({});
  ExecutorSlots idle(none, 1, 0.0, nullptr);
  EXPECT_TRUE(idle.prefill_many({piece(0, {1, 2}, false)}, true).at("steps").is_null());
}

TEST(ExecutorSlots, PagedPassesNeedFreePages) {
  FakeOptions o;
  o.slots = 2;
  o.paged = true;
  o.page_rows = 4;
  o.total_pages = 3;
  o.flights = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  EXPECT_EQ(fake.kv_pages(), (json{{"paged", true},
                                   {"page_rows", 4},
                                   {"total", 3},
                                   {"free", 3},
                                   {"held", {0, 0}},
                                   {"cached", 0}}));
  EXPECT_EQ(message_of([&] { slots.prefill_many({piece(0, iota(13, 1), false)}, false); }),
            "prefill_many: KV pages exhausted");
  slots.prefill_many({piece(0, iota(12, 1), true)}, false);  // three pages: none left
  EXPECT_EQ(message_of([&] { slots.launch({}, true); }), "KV pages exhausted");
}

TEST(ExecutorSlots, LaunchRefusals) {
  FakeOptions o;
  o.flights = 1;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  EXPECT_EQ(message_of([&] { slots.launch({}, true); }), "launch: no slot decodes");
  EXPECT_EQ(message_of([&] { slots.collect(); }), "collect: no pass was launched");
  slots.launch({piece(0, {1, 2}, false)}, false);
  EXPECT_EQ(message_of([&] { slots.launch({}, true); }),
            "launch: the launched passes were not collected");
  EXPECT_EQ(message_of([&] { slots.step(false); }), "step: the launched passes were not collected");
  EXPECT_EQ(slots.collect(), json::array({{{"slot", 0}}}));
  FakeSlots serial({});
  ExecutorSlots none(serial, 1, 0.0, nullptr);
  EXPECT_EQ(message_of([&] { none.launch({piece(0, {1}, false)}, false); }),
            "launch: the launched passes were not collected");
}

TEST(ExecutorSlots, ACollectedDoneSlotEndsInTheSameCollect) {
  FakeOptions o;
  o.flights = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.start(0, {1, 2}, iota(2), 2, greedy());
  slots.launch({}, true);
  const json out = slots.collect();
  EXPECT_EQ(out.at("steps")[0].at("done"), true);
  EXPECT_EQ(out.at("steps")[0].at("generated"), 2);  // the backend's summary, read by stats
  EXPECT_EQ(count(fake.log(), "stats(0)"), 1U);
  EXPECT_FALSE(slots.has_ending(0));
}

TEST(ExecutorSlots, CollectFailuresKeepTheFlight) {
  FakeOptions o;
  o.flights = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  slots.launch({piece(0, {1, 2}, false)}, false);
  fake.throw_on("collect", 1, -1, "lost completion");
  EXPECT_EQ(message_of([&] { slots.collect(); }),
            "backend collect failed with unknown completion: lost completion");
  EXPECT_EQ(slots.collect(), json::array({{{"slot", 0}}}));  // the flight stayed queued
}

TEST(ExecutorSlots, EntriesLogProbabilitiesAndPromptRows) {
  FakeSlots fake({});
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  EXPECT_EQ(slots.entries({}, StepOutput{}, 0, false), json::array());
  ServeSettings s = greedy();
  s.logprobs = 0;
  slots.want(0, s, {});
  TokenProbability r{-0.5F, {4, 5, 6}, {-0.5F, -1.0F, -2.0F}, 0};
  EXPECT_EQ(slots.probabilities(0, {r}, false),
            json::array({json::array({-0.5, json::array(), json::array()})}));
  s.logprobs = 2;
  s.prompt_logprobs = 5;
  slots.want(0, s, {});
  EXPECT_EQ(slots.probabilities(0, {r}, false),
            json::array({json::array({-0.5, {4, 5}, {-0.5, -1.0}})}));
  PrefillSlice p = piece(0, {1}, false);
  p.targets = PromptTargets{5, {2}};
  slots.pieces({p});
  EXPECT_EQ(slots.probabilities(0, {r}, true),
            json::array({json::array({-0.5, nullptr, {4, 5, 6}, {-0.5, -1.0, -2.0}})}));
}

TEST(ExecutorSlots, MinTokensSuppressionLiftsAfterEnoughTokens) {
  FakeSlots fake({});
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.min_tokens = 3;
  s.stop_token_ids = {7};
  slots.want(0, s, {});
  EXPECT_TRUE(slots.slot(0).biased);
  slots.produced(0, 3);
  EXPECT_TRUE(slots.slot(0).biased);
  slots.produced(0, 1);
  EXPECT_FALSE(slots.slot(0).biased);
  EXPECT_EQ(count(fake.log(), "set_bias(0)"), 2U);
  s.bias_tokens = {5};
  s.bias_values = {1.0F};
  slots.want(0, s, {});
  slots.produced(0, 10);
  EXPECT_TRUE(slots.slot(0).biased);
}

TEST(ExecutorSlots, MtpSummaries) {
  FakeOptions o;
  o.mtp = true;
  o.drafts = 2;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.mtp = 3;
  slots.start(0, {1, 2}, iota(2), 7, s);
  const json first = slots.step(false);
  EXPECT_EQ(first[0].at("token_ids").size(), 3U);  // one token and two drafts per step
  json last;
  while (!slots.decoders().empty()) last = slots.step(false);
  ASSERT_TRUE(last[0].at("done").get<bool>());
  const json& mtp = last[0].at("mtp");
  EXPECT_EQ(mtp.at("cycles"), 2);
  EXPECT_EQ(mtp.at("drafted_tokens"), 4);  // 2 cycles × 4 drafted over 2 steps
  json summary = {{"draft_cycles", {{1}}}};
  slots.set_mtp(0, summary);
  EXPECT_EQ(summary.at("mtp"), (json{{"draft_cycles", {{1}}}}));
}

// Drafts accepted in part (a seeded share per cycle): steps emit 1 to 1 + drafts tokens, not
// always the whole offer, and the stream is the greedy one all the same.
TEST(ExecutorSlots, PartlyAcceptedDraftsKeepTheGreedyStream) {
  FakeOptions o;
  o.mtp = true;
  o.drafts = 3;
  o.accept_seed = 5;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.mtp = 3;
  const json start = slots.start(0, {1, 2}, iota(2), 40, s);
  std::vector<std::int64_t> stream = start.at("token_ids").get<std::vector<std::int64_t>>();
  std::set<std::size_t> sizes;
  while (!slots.decoders().empty()) {
    const json out = slots.step(false);
    const auto ids = out[0].at("token_ids").get<std::vector<std::int64_t>>();
    if (!out[0].value("done", false)) sizes.insert(ids.size());
    stream.insert(stream.end(), ids.begin(), ids.end());
  }
  ASSERT_EQ(stream.size(), 40U);
  std::vector<std::int64_t> sequence = {1, 2};
  for (const std::int64_t token : stream) {
    EXPECT_EQ(token, expected_next(sequence, 1000));
    sequence.push_back(token);
  }
  EXPECT_GT(sizes.size(), 1U);
  for (const std::size_t n : sizes) {
    EXPECT_GE(n, 1U);
    EXPECT_LE(n, 4U);
  }
}

TEST(ExecutorSlots, GrammarHooks) {
  ScriptedGrammars grammars;
  FakeSlots fake({});
  ExecutorSlots without(fake, 1, 0.0, nullptr);
  ServeSettings s = greedy();
  s.grammar = Json{{"think_end", 99}, {"words", {0xFFFFFFFFU}}, {"refuse", {5}}};
  EXPECT_EQ(message_of([&] { without.want(0, s, {}); }),
            "structured output is not supported by this engine");
  ExecutorSlots slots(fake, 1, 0.0, &grammars);
  s.output = {3, 99};  // already produced: the reasoning ended
  slots.want(0, s, {});
  ASSERT_EQ(grammars.made.size(), 1U);
  EXPECT_EQ(grammars.made[0]->accepted, (std::vector<std::int64_t>{3, 99}));
  slots.mask(0);
  EXPECT_EQ(fake.state(0).mask, std::vector<std::uint32_t>{0xFFFFFFFFU});
  EXPECT_EQ(fake.state(0).cut, -1);
  EXPECT_EQ(message_of([&] { slots.follow(0, {4, 5}); }), "slot 0: token 5 outside its grammar");
  // Waiting for the reasoning end: an empty mask and the end token as the cut.
  s.output.clear();
  slots.want(0, s, {});
  slots.mask(0);
  EXPECT_TRUE(fake.state(0).mask.empty());
  EXPECT_EQ(fake.state(0).cut, 99);
  // No grammar any more: the matcher goes and the backend's mask and cut are cleared.
  const auto before = fake.log().size();
  slots.want(0, greedy(), {});
  EXPECT_EQ(std::vector<std::string>(fake.log().begin() + static_cast<std::ptrdiff_t>(before),
                                     fake.log().end()),
            (std::vector<std::string>{"set_mask(0)", "set_cut(0)"}));
  EXPECT_EQ(slots.slot(0).matcher, nullptr);
  const auto quiet = fake.log().size();
  slots.drop(0);
  EXPECT_EQ(fake.log().size(), quiet);
  s.grammar = Json{{"broken", true}};
  EXPECT_THROW(slots.want(0, s, {}), GrammarError);
}

TEST(ExecutorSlots, OneSlotsFailureInAStepIsKeptForThatSlot) {
  ScriptedGrammars grammars;
  FakeOptions o;
  o.slots = 3;
  FakeSlots fake(o);
  ExecutorSlots slots(fake, 1, 0.0, &grammars);
  for (std::int32_t slot = 0; slot < 3; ++slot) {
    ServeSettings s = greedy();
    s.grammar = Json{{"refuse", Json::array()}};
    slots.start(slot, {slot + 1, 50}, iota(2), 5, s);
  }
  // Slot 1's next token is refused.
  std::vector<std::int64_t> seq = fake.state(1).sequence;
  seq.push_back(fake.state(1).last);
  const std::int64_t next = fake_next(seq, 1000, {}, 0);
  ServeSettings refusing = greedy();
  refusing.grammar = Json{{"refuse", {next}}};
  slots.grammar(1, refusing);
  const json entries = slots.step(false);
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_FALSE(entries[0].contains("failed"));
  EXPECT_EQ(entries[1].at("failed"), true);
  EXPECT_EQ(entries[1].at("error"),
            "slot 1: token " + std::to_string(next) + " outside its grammar");
  EXPECT_FALSE(entries[2].contains("failed"));
  EXPECT_EQ(slots.take_failure(0), nullptr);
  EXPECT_NE(slots.take_failure(1), nullptr);
  EXPECT_EQ(slots.take_failure(1), nullptr);
}

}  // namespace
}  // namespace vorn::engine::test
