// Hostile input through the scheduler's interface: every request ends with exactly one
// terminal event, nothing follows it, and nothing leaves a tick.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using nlohmann::json;

FakeOptions quiet(std::int32_t n) {
  FakeOptions o;
  o.slots = n;
  o.pass_s = 0.001;
  o.log = false;
  return o;
}

// Exactly one "done" or "error" per id, and it is the id's last event.
void expect_one_terminal_last(const Harness& h, const std::vector<std::string>& ids,
                              const std::string& context) {
  for (const auto& id : ids) {
    const auto types = h.types(id);
    int terminals = 0;
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (types[i] != "done" && types[i] != "error") continue;
      ++terminals;
      EXPECT_EQ(i + 1, types.size()) << context << " " << id << ": an event after the end";
    }
    EXPECT_EQ(terminals, 1) << context << " " << id;
  }
}

TEST(HostileInput, BadRequestsEachEndWithTheirOwnError) {
  Harness h(quiet(2));
  h.submit("empty", {});
  h.submit("zero", prompt_of(1, 8), json{{"maxTokens", 0}});
  h.submit("negative", prompt_of(2, 8), json{{"maxTokens", -1}});
  h.submit("text", prompt_of(3, 8), json{{"maxTokens", "12"}});
  h.submit("beyond", prompt_of(4, 8), json{{"maxTokens", 9223372036854775807LL}});
  h.submit("largest", prompt_of(5, 8), json{{"maxTokens", 2147483647}});
  h.submit("one", prompt_of(6, 8), json{{"maxTokens", 1}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run(1000));
  const std::string lines = testing::internal::GetCapturedStderr();
  const std::vector<std::string> ids = {"empty", "zero",    "negative", "text",
                                        "beyond", "largest", "one"};
  expect_one_terminal_last(h, ids, "bad requests");
  for (const char* id : {"empty", "zero", "negative", "text", "beyond"}) {
    EXPECT_EQ(h.terminal(id).at("error"), "inference_failed") << id;
  }
  EXPECT_NE(lines.find("prepared prompt requires nonempty ids and matching position axes"),
            std::string::npos);
  // Bad output limits are the client's to fix: the reason goes into the event.
  for (const auto& [id, detail] :
       {std::pair{"zero", "maxTokens must be at least 1"},
        {"negative", "maxTokens must be at least 1"},
        {"text", "maxTokens: request integers must be exact and in range"},
        {"beyond", "maxTokens: request integer is out of range"}}) {
    EXPECT_EQ(h.terminal(id).at("kind"), "request") << id;
    EXPECT_EQ(h.terminal(id).at("detail"), detail) << id;
    EXPECT_EQ(h.terminal(id).at("param"), "max_tokens") << id;
  }
  // The largest int32 is cut to the default output limit.
  EXPECT_EQ(h.terminal("largest").at("metrics").at("outputTokens"),
            expected_stream(prompt_of(5, 8), 64, 1000).size());
  EXPECT_EQ(h.terminal("one").at("metrics").at("outputTokens"), 1);
}

TEST(HostileInput, CancelOfUnknownIdsAndTwice) {
  Harness h(quiet(1));
  h.scheduler->cancel("nobody");
  h.scheduler->cancel("");
  EXPECT_FALSE(h.scheduler->busy());
  h.submit("a", prompt_of(1, 40));
  h.submit("b", prompt_of(2, 40));
  h.scheduler->tick();
  for (int i = 0; i < 2; ++i) {
    h.scheduler->cancel("a");
    h.scheduler->cancel("b");
  }
  ASSERT_TRUE(h.run(1000));
  h.scheduler->cancel("a");
  EXPECT_FALSE(h.scheduler->busy());
  expect_one_terminal_last(h, {"a", "b"}, "cancel");
  EXPECT_EQ(h.terminal("a").at("stopReason"), "cancel");
  EXPECT_EQ(h.terminal("b").at("stopReason"), "cancel");
  // A cancellation that came before its request does not touch it; the id is free again.
  h.scheduler->cancel("c");
  h.submit("c", prompt_of(3, 4), json{{"maxTokens", 3}});
  h.submit("a", prompt_of(4, 4), json{{"maxTokens", 3}});
  ASSERT_TRUE(h.run(1000));
  EXPECT_EQ(h.terminal("c").at("stopReason"), "length");
  EXPECT_EQ(h.terminals("a"), 2);
}

// The backend fails at its k-th call of any operation (optionally only calls touching one
// slot): each request still ends exactly once, and the scheduler stays usable.
TEST(HostileInput, ABackendThatThrowsAtEachCall) {
  for (int k = 1; k <= 60; ++k) {
    for (const int slot : {-1, 0, 1}) {
      const std::string context = "call " + std::to_string(k) + " slot " + std::to_string(slot);
      Harness h(quiet(2));
      h.fake.throw_on("any", k, slot);
      h.submit("a", prompt_of(1, 70), json{{"maxTokens", 4}});
      h.submit("b", prompt_of(2, 5), json{{"maxTokens", 4}});
      h.submit("c", prompt_of(3, 5), json{{"maxTokens", 1}});
      testing::internal::CaptureStderr();
      bool settled = false;
      EXPECT_NO_THROW(settled = h.run(2000)) << context;
      testing::internal::GetCapturedStderr();
      EXPECT_TRUE(settled) << context;
      expect_one_terminal_last(h, {"a", "b", "c"}, context);
      // Once the scripted failure has happened, a new request runs normally.
      bool failed = false;
      for (const char* id : {"a", "b", "c"}) failed = failed || h.terminal(id).at("type") == "error";
      if (!failed) continue;
      h.submit("after", prompt_of(4, 5), json{{"maxTokens", 2}});
      ASSERT_TRUE(h.run(100)) << context;
      EXPECT_EQ(h.terminal("after").at("type"), "done") << context;
    }
  }
}

// A second backend fault while a failed job's slot is cleaned up: the failing job and the
// innocent one each still end with one error, nothing leaves the tick, and the slots serve
// again. Cases: the cancel's reset throws once (the clean-up's own reset takes it), twice
// (the slot is set aside, and reset again at the next tick), and the finish throws.
TEST(HostileInput, ASecondFaultInTheCleanUpEndsEveryJobOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int32_t>> faults;  // op and k, on slot 0
  };
  const Case cases[] = {{"reset once", {{"reset", 1}}},
                        {"reset twice", {{"reset", 1}, {"reset", 1}}},
                        {"finish", {{"finish", 1}}}};
  for (const Case& c : cases) {
    Harness h(quiet(2));
    h.submit("a", prompt_of(1, 6), json{{"maxTokens", 20}});
    h.submit("b", prompt_of(2, 6), json{{"maxTokens", 20}});
    for (int i = 0; i < 20 && !(h.scheduler->job(0) && h.scheduler->job(0)->decoding &&
                                h.scheduler->job(1) && h.scheduler->job(1)->decoding);
         ++i) {
      h.scheduler->tick();
    }
    ASSERT_TRUE(h.scheduler->job(1) && h.scheduler->job(1)->decoding) << c.name;
    h.fake.throw_on("step", 1, -1, "device lost");
    for (const auto& [op, k] : c.faults) h.fake.throw_on(op, k, 0, "lost again");
    testing::internal::CaptureStderr();
    bool settled = false;
    EXPECT_NO_THROW(settled = h.run(100)) << c.name;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(settled) << c.name;
    expect_one_terminal_last(h, {"a", "b"}, c.name);
    EXPECT_EQ(h.terminal("a").at("type"), "error") << c.name;
    EXPECT_EQ(h.terminal("b").at("type"), "error") << c.name;
    // Both slots take new requests again.
    h.submit("c", prompt_of(3, 6), json{{"maxTokens", 30}});
    h.submit("d", prompt_of(4, 6), json{{"maxTokens", 3}});
    ASSERT_TRUE(h.run(200)) << c.name;
    EXPECT_EQ(h.terminal("c").at("type"), "done") << c.name;
    EXPECT_EQ(h.terminal("d").at("type"), "done") << c.name;
    // The short request ends first: it ran beside the long one, not after it.
    std::vector<std::string> ends;
    for (const auto& e : h.events) {
      if (e.at("type") == "done") ends.push_back(e.at("id").get<std::string>());
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"d", "c"})) << c.name;
  }
}

// A decode callback that throws for one token: feeding it fails the job, and the flush of
// the same decoder that follows throws again; the job ends with one error, nothing leaves
// the tick, and the other job's stream is whole.
TEST(HostileInput, ADecoderThatThrowsForATokenFailsOnlyItsJob) {
  const std::vector<std::int64_t> bad_prompt = prompt_of(1, 6);
  const std::vector<std::int64_t> good_prompt = prompt_of(2, 6);
  const std::int64_t poison = expected_stream(bad_prompt, 2, 1000).back();
  const auto good = expected_stream(good_prompt, 10, 1000);
  ASSERT_EQ(std::count(good.begin(), good.end(), poison), 0);
  SchedulerModel model = base_model();
  model.decode = [poison](const SchedulerModel::Ids& ids) {
    if (std::count(ids.begin(), ids.end(), poison) != 0) {
      throw std::runtime_error("decode: no text for the token");
    }
    return token_text(ids);
  };
  Harness h(quiet(2), {}, model);
  h.submit("bad", bad_prompt, json{{"maxTokens", 10}});
  h.submit("good", good_prompt, json{{"maxTokens", 10}, {"returnTokenIds", true}});
  testing::internal::CaptureStderr();
  bool settled = false;
  EXPECT_NO_THROW(settled = h.run(100));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled);
  expect_one_terminal_last(h, {"bad", "good"}, "decoder");
  EXPECT_EQ(h.terminal("bad").at("type"), "error");
  EXPECT_EQ(h.terminal("good").at("tokenIds"), json(good));
}

// The backend's busy() throws while it runs an asynchronous start: that job fails alone and
// the next request runs.
TEST(HostileInput, ABusyQueryThatThrowsFailsItsJob) {
  FakeOptions o = quiet(1);
  o.overlap = true;
  o.async_polls = 3;
  Harness h(o);
  h.fake.throw_on("busy", 1, -1, "busy: device lost");
  h.submit("a", prompt_of(1, 10), json{{"maxTokens", 5}});
  testing::internal::CaptureStderr();
  bool settled = false;
  EXPECT_NO_THROW(settled = h.run(100));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled);
  EXPECT_EQ(h.terminals("a"), 1);
  EXPECT_EQ(h.terminal("a").at("type"), "error");
  h.submit("b", prompt_of(2, 10), json{{"maxTokens", 5}, {"returnTokenIds", true}});
  ASSERT_TRUE(h.run(100));
  EXPECT_EQ(h.terminal("b").at("tokenIds"), json(expected_stream(prompt_of(2, 10), 5, 1000)));
}

// A backend failure with a long text of three-byte characters: the standard-error line is
// valid JSON whose "error" is cut at a character boundary within 2000 bytes.
TEST(HostileInput, ALongFailureTextIsCutWholeInTheStandardErrorLine) {
  Harness h(quiet(1));
  std::string what;
  for (int i = 0; i < 2000; ++i) what += "語";
  h.fake.throw_on("step", 1, -1, what);
  h.submit("a", prompt_of(1, 4), json{{"maxTokens", 4}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(h.run(100));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.terminal("a").at("error"), "inference_failed");
  EXPECT_FALSE(h.terminal("a").contains("detail"));
  const json line = json::parse(err.substr(0, err.find('\n')));
  EXPECT_EQ(line.at("event"), "request_failed");
  EXPECT_EQ(line.at("id"), "a");
  EXPECT_EQ(line.at("error").get<std::string>().size(), 1998U);
}

// Many waiting requests over few slots: all end, once each, and nothing is left behind.
TEST(HostileInput, AThousandQueuedRequests) {
  Harness h(quiet(4));
  for (int i = 0; i < 1000; ++i) {
    h.submit("r" + std::to_string(i), prompt_of(i, 3), json{{"maxTokens", 2}});
  }
  ASSERT_TRUE(h.run(20000));
  std::map<std::string, int> ends;
  for (const auto& e : h.events) {
    if (e.at("type") == "done") ends[e.at("id").get<std::string>()] += 1;
  }
  EXPECT_EQ(ends.size(), 1000U);
  for (const auto& [id, n] : ends) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(h.scheduler->stall_state(),
            R"({"async":0,"backlog":0,"decoding":0,"flights":0,"jobs":0,"pass_s":0.0,)"
            R"("pending":0,"suspended":0,"unplaced":0,"waiting":0})");
}

}  // namespace
}  // namespace vorn::engine::test
