// Prefix providers and fork points over the fake backend with a prefix store. A request that
// shares a long prefix with a job still prefilling waits for that job's snapshot at the end of
// the shared part, which is staged into its slot; every stream is checked against the one
// computed from the prompt alone, so a wrong staging or restore shows as wrong tokens.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

const std::string kSpace(16, 'a');

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct ProviderRig {
  explicit ProviderRig(std::int32_t slots, bool waits = true, std::int32_t batch = 0,
                       bool forks = false)
      : h(
            [&] {
              FakeOptions o;
              o.slots = slots;
              return o;
            }(),
            [&] {
              SchedulerConfig c = base_config(config_clock);
              c.cache_size = 16ULL << 20;
              c.snapshot_gap = 256;
              c.provider_waits = waits;
              c.fork_snapshots = forks;
              c.batch = batch;
              return c;
            }()) {
    h.cache_backend.copies_state = true;
  }

  void submit(const std::string& id, const Ids& prompt, std::int32_t limit = 8) {
    PreparedRequest r = h.request(id, prompt, Json{{"maxTokens", limit}, {"returnTokenIds", true}});
    r.prompt.cache_namespace = kSpace;
    prompts[id] = prompt;
    limits[id] = limit;
    h.scheduler->submit(std::move(r));
  }

  std::uint64_t cached_tokens(const std::string& id) const {
    for (const auto& e : h.of(id)) {
      if (e.at("type") == "prepared") return e.at("cachedTokens").get<std::uint64_t>();
    }
    throw std::runtime_error("no prepared event for " + id);
  }

  void expect_streams() const {
    for (const auto& [id, prompt] : prompts) {
      const json& done = h.terminal(id);
      ASSERT_EQ(done.at("type"), "done") << id << " " << done.dump();
      const auto limit = limits.count(id) != 0 ? limits.at(id) : 8;
      EXPECT_EQ(done.at("tokenIds").get<Ids>(), expected_stream(prompt, limit, 1000)) << id;
    }
  }

  PrefixStore& store() { return *SchedulerAccess::store(*h.scheduler); }

  VirtualClock config_clock;
  Harness h;
  std::map<std::string, Ids> prompts;
  std::map<std::string, std::int32_t> limits;
};

// Four requests on a 2048-token prefix that one job is still computing wait for it: the
// provider snapshots the prefix's end, its state is copied into each waiting slot, and each
// request reuses the whole prefix. Without waits each computes the prefix itself.
TEST(SchedulerProviders, FourRequestsOnASharedPrefixWaitForOneProvider) {
  const Ids prefix = prompt_of(1, 2048);
  std::uint64_t rows[2] = {0, 0};
  for (const std::int32_t batch : {0, 128}) {
    for (const bool waits : {true, false}) {
      ProviderRig rig(5, waits, batch);
      rig.submit("p", concat(prefix, prompt_of(2, 40)));
      rig.h.scheduler->tick();
      for (int i = 0; i < 4; ++i) {
        rig.submit("w" + std::to_string(i), concat(prefix, prompt_of(10 + i, 30)));
      }
      ASSERT_TRUE(rig.h.run());
      rig.expect_streams();
      if (waits) {
        for (int i = 0; i < 4; ++i) {
          const std::string id = "w" + std::to_string(i);
          // Announced once placed, after the wait: the whole prefix is reused.
          EXPECT_EQ(rig.cached_tokens(id), prefix.size()) << id;
        }
        EXPECT_EQ(rig.h.cache_backend.state_copies, 4U) << batch;
      }
      rows[waits ? 0 : 1] = rig.h.fake.prompt_rows();
    }
    EXPECT_LT(rows[0] * 10, rows[1] * 4) << "batch " << batch << ": " << rows[0] << " vs " << rows[1];
  }
}

// A backend that copies a state only from some slots or at some positions: the waiting
// requests get the provider's state staged only where the backend allows it; otherwise they
// restore the shared prefix from its stored snapshot. The streams are right either way.
TEST(SchedulerProviders, TheBackendDecidesPerSlotAndPositionWhetherAStateIsCopied) {
  struct Case {
    const char* name;
    std::function<bool(std::int32_t, std::uint64_t)> copies_from;
    std::uint64_t copies;
  };
  const Ids prefix = prompt_of(7, 1024);
  const std::vector<Case> cases = {
      {"anywhere", nullptr, 4},
      {"not from slot 0", [](std::int32_t slot, std::uint64_t) { return slot != 0; }, 0},
      {"not from slot 1", [](std::int32_t slot, std::uint64_t) { return slot != 1; }, 4},
      {"not at the prefix end", [&](std::int32_t, std::uint64_t at) { return at != prefix.size(); },
       0},
      {"only at the prefix end",
       [&](std::int32_t, std::uint64_t at) { return at == prefix.size(); }, 4},
  };
  for (const Case& item : cases) {
    ProviderRig rig(5);
    rig.h.cache_backend.copies_from = item.copies_from;
    rig.submit("p", concat(prefix, prompt_of(8, 40)));
    rig.h.scheduler->tick();
    for (int i = 0; i < 4; ++i) {
      rig.submit("w" + std::to_string(i), concat(prefix, prompt_of(20 + i, 30)));
    }
    ASSERT_TRUE(rig.h.run()) << item.name;
    rig.expect_streams();
    EXPECT_EQ(rig.h.cache_backend.state_copies, item.copies) << item.name;
    for (int i = 0; i < 4; ++i) {
      const std::string id = "w" + std::to_string(i);
      EXPECT_EQ(rig.cached_tokens(id), prefix.size()) << item.name << " " << id;
    }
  }
}

PreparedPrompt prompt_in_space(Ids ids) {
  PreparedPrompt p;
  p.positions.resize(ids.size());
  p.ids = std::move(ids);
  p.cache_namespace = kSpace;
  return p;
}

// Which running job provides a prefix: only one that has not yet passed the shared part, that
// shares at least a snapshot spacing beyond what the asking slot has, and on equal reach the
// one admitted first, even when a later one sits in a lower slot.
TEST(SchedulerProviders, TheProviderIsTheOldestJobNotYetPastTheSharedPrefix) {
  ProviderRig rig(2);
  const Ids prefix = prompt_of(3, 1024);
  Scheduler& s = *rig.h.scheduler;
  rig.submit("f", prompt_of(4, 20), 1);  // slot 0, ends at once
  rig.submit("a", concat(prefix, prompt_of(5, 30)));
  s.tick();
  s.tick();
  ASSERT_NE(s.job(1), nullptr);
  ASSERT_EQ(s.job(1)->request.at("id"), "a");
  for (int i = 0; i < 20 && s.job(0) != nullptr; ++i) s.tick();
  ASSERT_EQ(s.job(0), nullptr);
  // b shares a's prefix and waits for it in slot 0.
  rig.submit("b", concat(prefix, prompt_of(6, 30)));
  s.tick();
  ASSERT_NE(s.job(0), nullptr);
  ASSERT_FALSE(s.job(0)->placed);
  EXPECT_EQ(s.job(0)->wait_at, prefix.size());
  ASSERT_LT(SchedulerAccess::cache(s, 1)->length, 600U);
  struct Case {
    std::size_t shared;
    std::optional<std::pair<std::int32_t, std::uint64_t>> found;
  };
  const Case before[] = {
      {1024, std::make_pair(1, 1024)},  // a and b reach 1024: a is older
      {700, std::make_pair(1, 700)},    // beyond b's wait, a alone
      {255, std::nullopt},              // shorter than the snapshot spacing
      {100, std::nullopt},              // no head in common
  };
  for (const Case& c : before) {
    const PreparedPrompt p = prompt_in_space(
        concat(Ids(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(c.shared)),
               prompt_of(7, 40)));
    EXPECT_EQ(SchedulerAccess::provider(s, -1, p), c.found) << c.shared;
  }
  // Once a has computed past 700 it no longer provides that prefix.
  for (int i = 0; i < 100 && SchedulerAccess::cache(s, 1)->length <= 700; ++i) s.tick();
  ASSERT_GT(SchedulerAccess::cache(s, 1)->length, 700U);
  const PreparedPrompt past =
      prompt_in_space(concat(Ids(prefix.begin(), prefix.begin() + 700), prompt_of(7, 40)));
  EXPECT_EQ(SchedulerAccess::provider(s, -1, past), std::nullopt);
  // A prompt shorter than the spacing is never registered.
  rig.h.scheduler->tick();
  for (const auto& [head, slots] : SchedulerAccess::providers(s)) EXPECT_EQ(head.size(), 16U + 256 * 8);
  ASSERT_TRUE(rig.h.run());
  rig.expect_streams();
}

// Asking a provider for a position inside a planned slice splits the slice there when the
// backend takes no marks, and marks the position when it does.
TEST(SchedulerProviders, AskingInsideASliceSplitsOrMarksIt) {
  for (const std::int32_t marks : {0, 2}) {
    VirtualClock clock;
    FakeOptions o;
    o.slots = 1;
    o.marks = marks;
    SchedulerConfig c = base_config(clock);
    c.slice = 64;
    c.cache_size = 4ULL << 20;  // backend marks are taken with a prefix cache only
    Harness h(o, c);
    h.submit("a", prompt_of(8, 300), Json{{"maxTokens", 2}});
    SchedulerAccess::admit(*h.scheduler);
    Scheduler::Job& job = SchedulerAccess::job(*h.scheduler, 0);
    const auto slices = job.slices;
    ASSERT_GE(slices.size(), 2U);
    SchedulerAccess::ask(*h.scheduler, 0, 100);  // inside [64, 128)
    SchedulerAccess::ask(*h.scheduler, 0, 192);  // a boundary: recorded only
    EXPECT_EQ(job.asked, (std::set<std::uint64_t>{100, 192}));
    if (marks == 0) {
      EXPECT_EQ(job.slices.size(), slices.size() + 1);
      EXPECT_EQ(job.slices[1], std::make_pair(std::uint64_t{64}, std::uint64_t{100}));
      EXPECT_EQ(job.slices[2], std::make_pair(std::uint64_t{100}, std::uint64_t{128}));
      EXPECT_TRUE(job.marks.empty());
    } else {
      EXPECT_EQ(job.slices, slices);
      EXPECT_EQ(job.marks, std::set<std::uint64_t>{100});
    }
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.terminal("a").at("type"), "done");
  }
}

// Where a prompt leaves a stored conversation is a fork point: the prefill stops there for a
// snapshot, and a third prompt on the same history reuses exactly that far.
TEST(SchedulerProviders, AForkPointSnapshotsWhereAPromptLeavesAStoredOne) {
  ProviderRig rig(1, false, 0, true);
  const Ids base = prompt_of(9, 700);
  rig.submit("x", concat(base, prompt_of(10, 60)));
  ASSERT_TRUE(rig.h.run());
  PreparedRequest y = rig.h.request("y", concat(base, prompt_of(11, 400)),
                                    Json{{"maxTokens", 8}, {"returnTokenIds", true}});
  y.prompt.cache_namespace = kSpace;
  y.prompt.turn_at = 1000;
  rig.prompts["y"] = y.prompt.ids;
  rig.h.scheduler->submit(std::move(y));
  ASSERT_TRUE(rig.h.run());
  bool fork = false;
  for (const auto& snapshot : rig.store().snapshots) {
    fork = fork || (snapshot->ids.size() == base.size() && snapshot->kind == SnapshotKind::Fork);
  }
  EXPECT_TRUE(fork);
  rig.submit("z", concat(base, prompt_of(12, 50)));
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.cached_tokens("z"), base.size());
  rig.expect_streams();
}

}  // namespace
}  // namespace vorn::engine::test
