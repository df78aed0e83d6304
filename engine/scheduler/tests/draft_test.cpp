// Draft requests with a prefix store over the fake backend: a draft prefills a free slot so
// that the session's real request reuses its rows. The fake's rows are the slot's tokens, so
// a wrong reuse changes the stream each test computes from the prompt alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

const std::string kSpaceA(16, 'a');
const std::string kSpaceB(16, 'b');

struct DraftRig {
  explicit DraftRig(std::int32_t slots = 2, bool drafts = true, std::int32_t batch = 0,
                    bool mixed = false)
      : h(
            [&] {
              FakeOptions o;
              o.slots = slots;
              return o;
            }(),
            [&] {
              SchedulerConfig c = base_config(config_clock);
              c.cache_size = 4ULL << 20;
              c.snapshot_gap = 256;
              c.drafts = drafts;
              c.batch = batch;
              c.mixed_prefill = mixed;
              c.minimum_split = 16;
              return c;
            }()) {}

  PreparedRequest make(const std::string& id, const Ids& prompt, const std::string& type,
                       const Json& session, const std::string& ns = kSpaceA) {
    PreparedRequest r = h.request(id, prompt, Json{{"maxTokens", 10}, {"returnTokenIds", true}});
    r.request["type"] = type;
    if (!session.is_null()) r.request["sessionId"] = session;
    r.prompt.cache_namespace = ns;
    return r;
  }
  void draft(const std::string& id, const Ids& prompt, const Json& session = "s1",
             const std::string& ns = kSpaceA) {
    h.scheduler->submit(make(id, prompt, "draft", session, ns));
  }
  void real(const std::string& id, const Ids& prompt, const Json& session = "s1") {
    h.scheduler->submit(make(id, prompt, "generate", session));
  }

  // The draft's terminal "done": cancelled and stop reason.
  std::pair<bool, std::string> ending(const std::string& id) const {
    const json& done = h.terminal(id);
    EXPECT_EQ(done.at("type"), "done") << done.dump();
    return {done.at("cancelled").get<bool>(), done.at("stopReason").get<std::string>()};
  }

  std::uint64_t cached_tokens(const std::string& id) const {
    for (const auto& e : h.of(id)) {
      if (e.at("type") == "prepared") return e.at("cachedTokens").get<std::uint64_t>();
    }
    throw std::runtime_error("no prepared event for " + id);
  }

  void expect_stream(const std::string& id, const Ids& prompt) const {
    const json& done = h.terminal(id);
    ASSERT_EQ(done.at("type"), "done") << done.dump();
    EXPECT_EQ(done.at("tokenIds").get<Ids>(), expected_stream(prompt, 10, 1000)) << id;
  }

  VirtualClock config_clock;
  Harness h;
};

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A draft prefills an idle slot; the session's request then reuses its whole prompt but the
// last token, and its stream is the one computed from its prompt alone.
TEST(SchedulerDrafts, ADraftPrefillsAnIdleSlotForTheSessionsRequest) {
  for (const std::int32_t batch : {0, 64}) {
    DraftRig rig(2, true, batch);
    const Ids history = prompt_of(1, 700);
    PreparedRequest d = rig.make("d", history, "draft", "s1");
    d.prompt.turn_at = 600;
    rig.h.scheduler->submit(std::move(d));
    ASSERT_TRUE(rig.h.run());
    EXPECT_EQ(rig.ending("d"), std::make_pair(false, std::string("draft")));
    const json& metrics = rig.h.terminal("d").at("metrics");
    EXPECT_EQ(metrics.at("inputTokens"), 700);
    EXPECT_EQ(metrics.at("cachedTokens"), 0);
    EXPECT_EQ(metrics.at("prepareMs"), 1.5);
    EXPECT_GE(metrics.at("engineTotalMs").get<double>(), 0.0);
    EXPECT_EQ(rig.h.types("d"), (std::vector<std::string>{"prepared", "done"}));  // no tokens
    const Ids prompt = concat(history, prompt_of(2, 30));
    rig.real("r", prompt);
    ASSERT_TRUE(rig.h.run());
    EXPECT_GE(rig.cached_tokens("r"), 600U) << batch;  // at least its turn start
    rig.expect_stream("r", prompt);
  }
}

// A draft that arrives while another request decodes prefills in mixed passes beside the
// decode rows: the decoder's stream is untouched and the session's request reuses the draft.
TEST(SchedulerDrafts, ADraftPrefillsInMixedPassesBesideADecoder) {
  DraftRig rig(2, true, 64, true);
  const Ids busy = prompt_of(20, 50);
  PreparedRequest decoder = rig.h.request("busy", busy, Json{{"maxTokens", 60}, {"returnTokenIds", true}});
  decoder.prompt.cache_namespace = kSpaceB;
  rig.h.scheduler->submit(std::move(decoder));
  for (int i = 0; i < 200 && !(rig.h.scheduler->job(0) && rig.h.scheduler->job(0)->decoding); ++i) {
    rig.h.scheduler->tick();
  }
  ASSERT_TRUE(rig.h.scheduler->job(0) && rig.h.scheduler->job(0)->decoding);
  const Ids history = prompt_of(21, 600);
  PreparedRequest d = rig.make("d", history, "draft", "s1");
  d.prompt.turn_at = 512;
  rig.h.scheduler->submit(std::move(d));
  // The draft's prefill and the decoder's steps share passes.
  bool shared = false;
  for (int i = 0; i < 400 && rig.h.terminals("d") == 0; ++i) {
    rig.h.scheduler->tick();
    const auto* job = rig.h.scheduler->job(1);
    shared = shared || (job && job->draft && job->placed && rig.h.scheduler->job(0) &&
                        rig.h.scheduler->job(0)->decoding && rig.h.terminals("busy") == 0);
  }
  EXPECT_TRUE(shared);
  EXPECT_EQ(rig.ending("d"), std::make_pair(false, std::string("draft")));
  const Ids prompt = concat(history, prompt_of(22, 30));
  rig.real("r", prompt);
  ASSERT_TRUE(rig.h.run());
  EXPECT_GE(rig.cached_tokens("r"), 512U);
  rig.expect_stream("r", prompt);
  EXPECT_EQ(rig.h.terminal("busy").at("tokenIds").get<Ids>(), expected_stream(busy, 60, 1000));
}

// A newer draft of one session and namespace replaces the older, which is answered as
// cancelled at the next tick; the same session in another namespace keeps its own draft; a
// draft cancelled while it waits never runs.
TEST(SchedulerDrafts, ReplacementsAndCancellationsAreAnsweredWithoutRunning) {
  DraftRig rig(1);
  rig.draft("old", prompt_of(3, 400), "s1", kSpaceA);
  rig.draft("other-space", prompt_of(4, 400), "s1", kSpaceB);
  rig.draft("other-session", prompt_of(5, 400), "s2", kSpaceA);
  rig.draft("new", prompt_of(6, 400), "s1", kSpaceA);
  rig.draft("gone", prompt_of(7, 400), nullptr, kSpaceA);
  rig.h.scheduler->cancel("gone");
  rig.h.scheduler->tick();
  EXPECT_EQ(rig.ending("old"), std::make_pair(true, std::string("draft")));
  EXPECT_EQ(rig.h.terminal("old").at("metrics"), json::object());
  EXPECT_EQ(rig.ending("gone"), std::make_pair(true, std::string("draft")));
  EXPECT_EQ(rig.h.types("gone"), std::vector<std::string>{"done"});
  ASSERT_TRUE(rig.h.run());
  for (const char* id : {"other-space", "other-session", "new"}) {
    EXPECT_EQ(rig.ending(id), std::make_pair(false, std::string("draft"))) << id;
  }
}

// Drafts that would compute nothing useful, or cannot run, are answered as dropped without a
// slot: fully cached but one token, as many ids as the row limit, drafts switched off, a
// preparation error.
TEST(SchedulerDrafts, DraftsThatCannotRunAreDropped) {
  struct Case {
    const char* name;
    bool drafts;
    std::size_t length;
    bool served_first;
    bool error;
  };
  const Case cases[] = {{"fully cached", true, 500, true, false},
                        {"row limit", true, 4096, false, false},
                        {"below the row limit", true, 4095, false, false},
                        {"drafts off", false, 500, false, false},
                        {"preparation error", true, 500, false, true}};
  for (const Case& c : cases) {
    DraftRig rig(1, c.drafts);
    const Ids prompt = prompt_of(8, c.length);
    Ids asked = prompt;
    if (c.served_first) {
      // An earlier draft leaves the slot holding the whole prompt: one more token is all
      // a new draft would compute.
      rig.draft("first", prompt);
      ASSERT_TRUE(rig.h.run());
      ASSERT_EQ(rig.ending("first"), std::make_pair(false, std::string("draft")));
      asked.push_back(5);
    }
    PreparedRequest d = rig.make("d", asked, "draft", "s1");
    if (c.error) d.error = "bad prompt";
    rig.h.scheduler->submit(std::move(d));
    ASSERT_TRUE(rig.h.run()) << c.name;
    const bool runs = std::string(c.name) == "below the row limit";
    EXPECT_EQ(rig.ending("d"), std::make_pair(!runs, std::string("draft"))) << c.name;
    EXPECT_EQ(rig.h.types("d").size(), runs ? 2U : 1U) << c.name;
  }
}

// A running draft yields to a real request: it ends early as a cancelled request, and what it
// prefilled stays in the slot's cache for the request, whose stream is right.
TEST(SchedulerDrafts, ADraftEndedEarlyKeepsItsPrefill) {
  DraftRig rig(1);
  const Ids history = prompt_of(9, 800);
  rig.draft("d", history);
  for (int i = 0; i < 6; ++i) rig.h.scheduler->tick();
  ASSERT_NE(rig.h.scheduler->job(0), nullptr);
  ASSERT_TRUE(rig.h.scheduler->job(0)->draft);
  const std::uint64_t held = static_cast<std::uint64_t>(rig.h.fake.length(0));
  ASSERT_GT(held, 100U);
  ASSERT_LT(held, 800U);
  const Ids prompt = concat(history, {3, 4});
  rig.real("r", prompt);
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.ending("d"), std::make_pair(true, std::string("cancel")));
  EXPECT_EQ(rig.h.terminals("d"), 1);
  EXPECT_GE(rig.cached_tokens("r"), held);
  rig.expect_stream("r", prompt);
}

// With the worker's settings (no store) every draft is answered as dropped once no request
// waits and a slot is open.
TEST(SchedulerDrafts, WithoutAStoreEveryDraftIsDropped) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 1;
  Harness h(o);
  PreparedRequest r = h.request("d", prompt_of(10, 300));
  r.request["type"] = "draft";
  h.scheduler->submit(std::move(r));
  ASSERT_TRUE(h.run());
  EXPECT_TRUE(h.terminal("d").at("cancelled").get<bool>());
  EXPECT_EQ(h.types("d"), std::vector<std::string>{"done"});
}

}  // namespace
}  // namespace vorn::engine::test
