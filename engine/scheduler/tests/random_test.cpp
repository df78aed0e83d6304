// Seeded random runs over every scheduler path on the fake backend: slots, pages, pipelining,
// asynchronous prefill, combined and mixed passes, admission windows, decode estimates,
// cancellations, forced continuations and the prefix cache. Each request must end exactly
// once, and a request that completes must carry the token stream computed here from its
// prompt alone.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

#ifndef VORN_RANDOM_REQUESTS
#define VORN_RANDOM_REQUESTS 300
#endif

namespace vorn::engine::test {
namespace {

using nlohmann::json;

const std::vector<std::int64_t> kForced = {11, 13};

// The continuation the model hook gives: prompts whose first id is a multiple of 3 take two
// forced tokens once they have three output tokens, when both still fit the output limit.
// The scheduler asks it after decode steps only, so after a resume whose start produced the
// third token it first fires at a later count.
std::optional<std::vector<std::int64_t>> continuation(const std::vector<std::int64_t>& prompt,
                                                      const std::vector<std::int64_t>& generated,
                                                      std::int64_t limit) {
  if (prompt.front() % 3 != 0 || generated.size() < 3) return std::nullopt;
  if (static_cast<std::int64_t>(generated.size() + kForced.size()) >= limit) return std::nullopt;
  return kForced;
}

// The stream a request produces: greedy tokens of the fake's rule, a stop id ends it, the
// continuation adds its tokens once, asked first when `asked_at` tokens are out.
std::vector<std::int64_t> stream_of(std::vector<std::int64_t> prompt, std::int64_t limit,
                                    std::size_t asked_at = 3) {
  const std::vector<std::int64_t> admitted = prompt;
  std::vector<std::int64_t> out;
  bool forced = false;
  while (static_cast<std::int64_t>(out.size()) < limit) {
    const std::int64_t t = expected_next(prompt, 1000);
    out.push_back(t);
    prompt.push_back(t);
    if (t == kStop) break;
    if (!forced && out.size() >= asked_at) {
      if (const auto extra = continuation(admitted, out, limit)) {
        forced = true;
        out.insert(out.end(), extra->begin(), extra->end());
        prompt.insert(prompt.end(), extra->begin(), extra->end());
      }
    }
  }
  return out;
}

struct RunSetup {
  FakeOptions options;
  SchedulerConfig config;
};

RunSetup random_setup(std::mt19937& rng) {
  RunSetup s;
  FakeOptions& o = s.options;
  o.slots = 1 + static_cast<std::int32_t>(rng() % 16);
  o.pass_s = 0.001;
  o.row_s = 0.0001;
  o.slot_s = 0.0005;
  o.max_rows = 256;
  o.log = false;
  o.flights = rng() % 2 ? 2 : 0;
  o.overlap = rng() % 3 == 0;
  o.async_polls = static_cast<std::int32_t>(rng() % 3);
  o.paged = rng() % 2 == 0;
  o.page_rows = 16;
  o.total_pages = 24 + static_cast<std::int32_t>(rng() % 40);
  VirtualClock tmp;
  SchedulerConfig& c = s.config;
  c = base_config(tmp);
  c.slice = 8 + static_cast<std::int32_t>(rng() % 40);
  c.capacity = 400;
  c.max_output = 40;
  c.batch = rng() % 2 ? 256 : 0;
  c.minimum_split = 1 + static_cast<std::int32_t>(rng() % 64);
  c.mixed_prefill = rng() % 2 == 0;
  c.pipeline = rng() % 2 == 0;
  const std::int32_t windows[] = {1, 4, 8};
  c.window = windows[rng() % 3];
  c.bypass = static_cast<std::int32_t>(rng() % 4);
  c.decode_estimates = rng() % 2 == 0;
  c.prefill_order = rng() % 2 ? "fifo" : "srpt";
  c.page_reserve = static_cast<std::int32_t>(rng() % 3);  // 0 overcommits: decoding suspends
  return s;
}

// The prefix cache on: prompts share prefixes of a few conversations, in two namespaces, some
// private; lookup modes, eviction orders, budgets, snapshot spacings, strides and turn
// points vary.
void with_cache(std::mt19937& rng, RunSetup& s) {
  SchedulerConfig& c = s.config;
  c.capacity = 1000;
  c.cache_size = rng() % 3 == 0 ? 48 * 1024 : 8ULL << 20;  // small budgets evict
  c.snapshot_gap = rng() % 2 ? 256 : 512;
  c.turn_gap = rng() % 2 ? 256 : 0;
  c.turn_hold = static_cast<double>(rng() % 3) * 500.0;
  c.stride = rng() % 3 == 0 ? 256 : 0;
  const char* evictions[] = {"lru", "chain", "classes"};
  c.eviction = evictions[rng() % 3];
  const char* lookups[] = {"index", "scan", "check"};
  c.lookup = lookups[rng() % 3];
  c.lookup_check = c.lookup == std::string("check");
  c.batch_restore = false;
  s.options.total_pages = 60 + static_cast<std::int32_t>(rng() % 30);
}

const std::string kSpaces[] = {std::string(16, 'a'), std::string(16, 'b')};

// What one slot's job is between ticks: its admission order, and whether it is suspended.
struct Held {
  std::uint64_t sequence = 0;
  bool suspended = false;
};

std::vector<Held> holds(const Scheduler& s, std::int32_t slots) {
  std::vector<Held> out;
  for (std::int32_t slot = 0; slot < slots; ++slot) {
    const Scheduler::Job* job = s.job(slot);
    if (job && !job->draft) out.push_back({job->sequence, job->suspended});
  }
  return out;
}

// Over one tick: a job that was suspended was taken for an older job that asked (or for the
// oldest decoding one), so some older job was there; and suspended jobs came back oldest
// first, so every job that came back is older than every one still suspended.
void check_room_order(const std::vector<Held>& before, const std::vector<Held>& after,
                      const std::string& where) {
  const auto find = [](const std::vector<Held>& list, std::uint64_t sequence) {
    return std::find_if(list.begin(), list.end(),
                        [&](const Held& h) { return h.sequence == sequence; });
  };
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  for (const auto* list : {&before, &after}) {
    for (const Held& h : *list) oldest = std::min(oldest, h.sequence);
  }
  std::uint64_t newest_back = 0;
  std::uint64_t oldest_still = std::numeric_limits<std::uint64_t>::max();
  for (const Held& now : after) {
    const auto was = find(before, now.sequence);
    const bool was_suspended = was != before.end() && was->suspended;
    if (now.suspended && !was_suspended) {
      EXPECT_GT(now.sequence, oldest) << where << ": job " << now.sequence
                                      << " was suspended though no older job asked";
    }
    if (was_suspended && !now.suspended) newest_back = std::max(newest_back, now.sequence);
    if (was_suspended && now.suspended) oldest_still = std::min(oldest_still, now.sequence);
  }
  EXPECT_LT(newest_back, oldest_still)
      << where << ": job " << newest_back << " came back before the older job " << oldest_still;
}

// Free pages, the pages slots hold and the pages the store keeps add up to the total.
void check_page_sum(const FakeSlots& fake, const std::string& where) {
  const json doc = fake.kv_pages();
  std::int64_t held = 0;
  for (const auto& n : doc.at("held")) held += n.get<std::int64_t>();
  const std::int64_t free = doc.at("free").get<std::int64_t>();
  EXPECT_GE(free, 0) << where;
  EXPECT_EQ(free + held + doc.at("cached").get<std::int64_t>(), doc.at("total").get<std::int64_t>())
      << where;
}

// Pages short for the slots, small pages and no reserve, so that decoding outgrows its pages
// and suspends often: a reclaim that took from an older job or a resume that passed one then
// shows in the order checks. Two slots make the first show; more make the second.
void under_pressure(std::mt19937& rng, RunSetup& s) {
  s.options.slots = 2 + static_cast<std::int32_t>(rng() % 7);
  s.options.paged = true;
  s.options.page_rows = 4;
  s.options.total_pages = 50 + static_cast<std::int32_t>(rng() % 24);
  s.config.page_reserve = 0;
}

// The ids of the failure lines on standard error that name missing pages as the reason.
std::set<std::string> failed_short_of_pages(const std::string& lines) {
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    const json line = json::parse(lines.substr(at, end - at), nullptr, false);
    at = end + 1;
    if (line.is_object() && line.value("event", "") == "request_failed" &&
        line.value("error", "") == "KV pages exhausted") {
      out.insert(line.value("id", ""));
    }
  }
  return out;
}

// Runs seeds from `first_seed` on until `total` requests are in; the checks that the runs
// reached every path hold over the full set from seed 1 only.
void random_runs(int total, bool cache, bool pressure = false, std::uint32_t first_seed = 1) {
  int submitted_all = 0;
  std::uint64_t preemptions = 0;
  std::uint64_t forced = 0;
  std::uint64_t reused = 0;
  std::uint64_t drafts_run = 0;
  std::uint64_t waited = 0;
  std::uint64_t staged = 0;
  std::uint64_t marked = 0;
  std::uint64_t parked = 0;
  std::uint64_t faulted = 0;
  std::uint64_t suspensions = 0;
  std::uint64_t out_of_pages = 0;
  std::uint64_t resumptions = 0;
  for (std::uint32_t seed = first_seed; submitted_all < total; ++seed) {
    std::mt19937 rng(seed);
    RunSetup setup = random_setup(rng);
    if (cache) with_cache(rng, setup);
    if (pressure) under_pressure(rng, setup);
    // Paths added later draw from their own generator, so that the runs above stay as they were.
    std::mt19937 more_rng(seed * 7919U + 1U);
    const bool drafts = cache && more_rng() % 2 == 0;
    setup.config.drafts = drafts;
    setup.config.provider_waits = cache && more_rng() % 2 == 0;
    setup.config.fork_snapshots = cache && more_rng() % 2 == 0;
    const bool copies = more_rng() % 2 == 0;
    const bool marks = cache && more_rng() % 2 == 0;
    setup.config.turn_marks = marks;
    const char* parkings[] = {"off", "auto", "always"};
    setup.config.parking = cache ? parkings[more_rng() % 3] : "off";
    // Turn marks need combined prefill and turn snapshots; parking needs turn snapshots.
    if (marks) setup.config.batch = 256;
    if (marks || setup.config.parking != std::string("off")) setup.config.turn_gap = 256;
    SchedulerModel model = base_model();
    model.continuation = [](const PreparedRequest&, const PreparedPrompt& prompt,
                            const std::vector<std::int64_t>& generated, std::int32_t limit) {
      return continuation(prompt.ids, generated, limit);
    };
    // Backend faults, also from a generator of their own: every third run gets one to three
    // scripted failures at random calls. A failed collect leaves the scheduler by design
    // (the worker ends), so collects are spared.
    std::mt19937 fault_rng(seed * 104729U + 3U);
    setup.options.compute_at_collect = fault_rng() % 2 == 0;
    std::vector<std::pair<std::string, std::int32_t>> faults;
    if (seed % 3 == 2) {
      static const char* const kOps[] = {"any",    "step",  "launch", "begin",
                                         "finish", "reset", "busy",   "prefill_async"};
      const std::size_t count = 1 + fault_rng() % 3;
      for (std::size_t i = 0; i < count; ++i) {
        // "any" reaches collects too: only where nothing is launched.
        const std::size_t first = setup.options.flights == 0 ? 0 : 1;
        faults.emplace_back(kOps[first + fault_rng() % (std::size(kOps) - first)],
                            1 + static_cast<std::int32_t>(fault_rng() % 100));
      }
    }
    Harness h(setup.options, setup.config, std::move(model));
    for (const auto& [op, k] : faults) h.fake.throw_on(op, k, -1, "random fault");
    if (cache) {
      // The device pages the prefix store keeps are the fake's cached pages.
      const PrefixStore* store = SchedulerAccess::store(*h.scheduler);
      h.fake.options().cached_pages = [store] {
        std::int32_t n = 0;
        for (const auto& [key, block] : store->blocks) n += block.page ? 1 : 0;
        return n;
      };
    }
    h.cache_backend.copies_state = copies;
    h.cache_backend.marks_state = marks;
    h.cache_backend.parks = setup.config.parking != "off";
    const std::string where = "seed " + std::to_string(seed) + " (slots " +
                              std::to_string(setup.options.slots) + ", flights " +
                              std::to_string(setup.options.flights) + ", overlap " +
                              std::to_string(setup.options.overlap) + ", paged " +
                              std::to_string(setup.options.paged) + ", batch " +
                              std::to_string(setup.config.batch) + ", mixed " +
                              std::to_string(setup.config.mixed_prefill) + ", pipeline " +
                              std::to_string(setup.config.pipeline) + ", window " +
                              std::to_string(setup.config.window) + ", cache " +
                              std::to_string(setup.config.cache_size) + " " +
                              setup.config.lookup + " " + setup.config.eviction + ", drafts " +
                              std::to_string(drafts) + ", providers " +
                              std::to_string(setup.config.provider_waits) + ", forks " +
                              std::to_string(setup.config.fork_snapshots) + ", marks " +
                              std::to_string(marks) + ", parking " + setup.config.parking +
                              ", at collect " + std::to_string(setup.options.compute_at_collect) +
                              ", faults " + std::to_string(faults.size()) + ")";
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::int64_t>> prompts;
    std::map<std::string, std::int64_t> limits;
    std::set<std::string> cancelled;
    std::vector<std::string> draft_ids;
    const int requests = std::min(100, total - submitted_all);
    int next = 0;
    // Failed requests write a line each to standard error.
    const bool capture = !faults.empty() || pressure;
    if (capture) testing::internal::CaptureStderr();
    for (int t = 0; t < 20000 && (next < requests || h.scheduler->busy()); ++t) {
      if (next < requests && rng() % 3 == 0) {
        const std::string id = "r" + std::to_string(next++);
        std::int64_t limit = 1 + static_cast<std::int64_t>(rng() % 40);
        std::vector<std::int64_t> prompt = prompt_of(static_cast<std::int64_t>(rng() % 1000),
                                                     1 + rng() % 150);
        if (pressure) {
          // Long prompts and outputs, so that decoding outgrows the pages.
          limit = 20 + limit % 21;
          if (prompt.size() < 40) {
            prompt = prompt_of(static_cast<std::int64_t>(rng() % 1000), 40 + prompt.size() * 3);
          }
        }
        if (cache) {
          // A prefix of one of four conversations, sometimes followed by a new turn.
          const std::vector<std::int64_t> talk = prompt_of(7 * static_cast<std::int64_t>(rng() % 4) + 1, 800);
          prompt.assign(talk.begin(), talk.begin() + static_cast<std::ptrdiff_t>(1 + rng() % 800));
          if (rng() % 2 == 0) {
            const auto more = prompt_of(static_cast<std::int64_t>(rng() % 1000), 1 + rng() % 60);
            prompt.insert(prompt.end(), more.begin(), more.end());
          }
        }
        prompts[id] = prompt;
        limits[id] = limit;
        order.push_back(id);
        PreparedRequest r = h.request(id, std::move(prompt), Json{{"maxTokens", limit}, {"returnTokenIds", true}});
        if (cache) {
          r.prompt.cache_namespace = kSpaces[rng() % 2];
          r.prompt.private_cache = rng() % 10 == 0;
          if (rng() % 2 == 0 && r.prompt.ids.size() > 300) r.prompt.turn_at = 256 + rng() % 40;
        }
        h.scheduler->submit(std::move(r));
      }
      if (drafts && next < requests && more_rng() % 6 == 0) {
        // A draft of a conversation's history, in a session per conversation.
        const std::int64_t talk = static_cast<std::int64_t>(more_rng() % 4);
        const std::vector<std::int64_t> history = prompt_of(7 * talk + 1, 800);
        const std::string id = "d" + std::to_string(draft_ids.size());
        PreparedRequest r = h.request(
            id, std::vector<std::int64_t>(history.begin(),
                                          history.begin() + static_cast<std::ptrdiff_t>(
                                                                1 + more_rng() % 800)));
        r.request["type"] = "draft";
        r.request["sessionId"] = "talk" + std::to_string(talk);
        r.prompt.cache_namespace = kSpaces[more_rng() % 2];
        if (r.prompt.ids.size() > 300) r.prompt.turn_at = 256 + more_rng() % 40;
        h.scheduler->submit(std::move(r));
        if (more_rng() % 8 == 0) h.scheduler->cancel(id);
        draft_ids.push_back(id);
      }
      if (!order.empty() && rng() % 40 == 0) {
        const std::string& id = order[rng() % order.size()];
        h.scheduler->cancel(id);
        cancelled.insert(id);
      }
      const std::vector<Held> before = holds(*h.scheduler, setup.options.slots);
      bool ticked = true;
      try {
        h.scheduler->tick();
      } catch (const std::exception& e) {
        ticked = false;
        ADD_FAILURE() << where << ": " << e.what() << " left the tick";
      }
      if (!ticked) {
        if (capture) testing::internal::GetCapturedStderr();
        return;
      }
      const std::vector<Held> after = holds(*h.scheduler, setup.options.slots);
      check_room_order(before, after, where);
      for (const Held& now : after) {
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&](const Held& b) { return b.sequence == now.sequence; });
        const bool was_suspended = was != before.end() && was->suspended;
        suspensions += now.suspended && !was_suspended ? 1 : 0;
        resumptions += was_suspended && !now.suspended ? 1 : 0;
      }
      if (setup.options.paged) check_page_sum(h.fake, where);
    }
    const std::set<std::string> short_of_pages =
        capture ? failed_short_of_pages(testing::internal::GetCapturedStderr())
                : std::set<std::string>{};
    submitted_all += requests;
    ASSERT_FALSE(h.scheduler->busy()) << where << ": still busy after the tick limit\n"
                                      << h.scheduler->stall_state();
    std::set<std::string> ended;
    std::vector<std::string> first_seen;
    std::set<std::string> seen;
    for (const auto& e : h.events) {
      const std::string id = e.at("id");
      ASSERT_EQ(ended.count(id), 0U) << where << ": an event after the end of " << id;
      if (id[0] != 'd' && seen.insert(id).second) first_seen.push_back(id);
      if (e.at("type") == "done" || e.at("type") == "error") ended.insert(id);
    }
    for (const std::string& id : order) {
      ASSERT_EQ(h.terminals(id), 1) << where << " " << id;
      const json& end = h.terminal(id);
      if (cancelled.count(id) != 0) continue;
      // With scripted faults a request may fail; one that completes still has its own stream.
      if (!faults.empty() && end.at("type") == "error") {
        faulted += 1;
        continue;
      }
      // Decoders younger than a job that prefills into the last pages fail when a decode step
      // finds none (nothing younger to take them from).
      if (end.at("type") == "error" && short_of_pages.count(id) != 0) {
        out_of_pages += 1;
        continue;
      }
      ASSERT_EQ(end.at("type"), "done") << where << " " << id << " " << end.dump();
      json expected = stream_of(prompts[id], limits[id]);
      // A preempted job may first be asked for its continuation at a later count.
      if (end.at("metrics").value("preemptions", 0) > 0) {
        for (std::size_t k = 4; k <= 40 && end.at("tokenIds") != expected; ++k) {
          const json other = stream_of(prompts[id], limits[id], k);
          if (other == end.at("tokenIds")) expected = other;
        }
      }
      EXPECT_EQ(end.at("tokenIds"), expected) << where << " " << id;
      preemptions += end.at("metrics").value("preemptions", std::uint64_t{0});
      reused += end.at("metrics").value("cachedTokens", std::uint64_t{0});
      waited += end.at("metrics").contains("prefixWaitMs") ? 1 : 0;
      const std::vector<json> events = h.of(id);
      forced += std::any_of(events.begin(), events.end(), [](const json& e) {
        return e.contains("tokenSource") && e.at("tokenSource") == "forced";
      });
      const json& serving = end.at("metrics").at("serving");
      if (serving.contains("admission") && !serving.at("admission").is_null()) {
        EXPECT_LE(serving.at("admission").at("bypasses").get<int>(), setup.config.bypass)
            << where << " " << id;
      }
    }
    staged += h.cache_backend.state_copies;
    if (cache) {
      marked += SchedulerAccess::store(*h.scheduler)->counters["marked"];
      parked += SchedulerAccess::store(*h.scheduler)->counters["parked"];
    }
    // A draft ends once, as a draft (run or dropped) or as a request cancelled early, and
    // never produces a token.
    for (const std::string& id : draft_ids) {
      ASSERT_EQ(h.terminals(id), 1) << where << " " << id;
      const json& end = h.terminal(id);
      if (!faults.empty() && end.at("type") == "error") continue;
      ASSERT_EQ(end.at("type"), "done") << where << " " << id << " " << end.dump();
      const std::string reason = end.at("stopReason");
      EXPECT_TRUE(reason == "draft" || (reason == "cancel" && end.at("cancelled") == true))
          << where << " " << id << " " << end.dump();
      for (const auto& e : h.of(id)) EXPECT_NE(e.at("type"), "delta") << where << " " << id;
      drafts_run += h.of(id).size() > 1 ? 1 : 0;
    }
    // A window of one admits in submit order: each request's first event comes in that order.
    // (A request waiting for a provider announces itself only once placed.)
    if (setup.config.window == 1 && !setup.config.provider_waits) {
      // A request cancelled while it waited leaves the queue at once: it was never admitted.
      const auto admitted = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> out;
        for (const std::string& id : ids) {
          if (cancelled.count(id) == 0 || h.of(id).size() != 1) out.push_back(id);
        }
        return out;
      };
      EXPECT_EQ(admitted(first_seen), admitted(order)) << where;
    }
  }
  if (first_seed != 1) return;
  // The runs reached forced tokens, and suspension (without the cache) or reuse (with it).
  if (cache) {
    EXPECT_GT(reused, 0U);
    EXPECT_GT(drafts_run, 0U);
    EXPECT_GT(waited, 0U);
    EXPECT_GT(staged, 0U);
    EXPECT_GT(marked, 0U);
    EXPECT_GT(parked, 0U);
  } else {
    EXPECT_GT(preemptions, 0U);
  }
  if (pressure) {
    // Enough suspensions and resumptions for the order checks to see a wrong choice.
    EXPECT_GT(suspensions, 100U);
    EXPECT_GT(resumptions, 100U);
  }
  EXPECT_GT(forced, 0U);
  if (!pressure) {
    EXPECT_GT(faulted, 0U);
  }
  std::printf(
      "%llu requests failed by scripted faults, %llu short of pages, %llu suspensions, %llu "
      "resumptions\n",
      static_cast<unsigned long long>(faulted), static_cast<unsigned long long>(out_of_pages),
      static_cast<unsigned long long>(suspensions), static_cast<unsigned long long>(resumptions));
  std::printf(
      "%llu preemptions, %llu forced continuations, %llu reused tokens, %llu drafts run, %llu "
      "provider waits, %llu staged states, %llu marked, %llu parked\n",
      static_cast<unsigned long long>(preemptions), static_cast<unsigned long long>(forced),
      static_cast<unsigned long long>(reused), static_cast<unsigned long long>(drafts_run),
      static_cast<unsigned long long>(waited), static_cast<unsigned long long>(staged),
      static_cast<unsigned long long>(marked), static_cast<unsigned long long>(parked));
}

TEST(RandomRuns, EveryRequestEndsOnceWithItsOwnStream) { random_runs(VORN_RANDOM_REQUESTS, false); }

TEST(RandomRuns, UnderPagePressureRoomIsTakenFromYoungerJobsAndGivenBackOldestFirst) {
  random_runs(std::max(900, VORN_RANDOM_REQUESTS), false, true);
}

// Seeds of the slow set that once failed, one run each: a finish that failed on a slot a
// forced continuation ended under a launched pass (41), and a mixed pass that kept the piece
// of a younger job suspended to make room for an older one planned after it (67).
TEST(RandomRuns, UnderPagePressureSeedsThatOnceFailed) {
  for (const std::uint32_t seed : {41U, 67U}) random_runs(100, false, true, seed);
}

TEST(RandomRuns, WithThePrefixCacheEveryStreamStaysItsOwn) { random_runs(VORN_RANDOM_REQUESTS, true); }

}  // namespace
}  // namespace vorn::engine::test
