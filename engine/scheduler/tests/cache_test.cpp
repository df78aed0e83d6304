// The scheduler with a prefix store over the fake backend, whose rows are the slot's tokens:
// a wrong reuse changes the tokens a request gets, and every stream is checked against the
// one computed from its prompt alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

const std::string kSpaceA(16, 'a');
const std::string kSpaceB(16, 'b');

FakeOptions slots_of(std::int32_t n) {
  FakeOptions o;
  o.slots = n;
  return o;
}

SchedulerConfig cached_config(VirtualClock& clock) {
  SchedulerConfig c = base_config(clock);
  c.cache_size = 4ULL << 20;
  c.snapshot_gap = 256;
  return c;
}

Ids concat(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct CacheRig {
  explicit CacheRig(std::int32_t slots, void (*edit)(SchedulerConfig&) = nullptr,
                    SchedulerModel model = base_model())
      : h(slots_of(slots),
          [&] {
            SchedulerConfig c = cached_config(clock_for_config);
            if (edit) edit(c);
            return c;
          }(),
          std::move(model)) {}

  // Submits one request and runs until it ends; answers its token ids.
  Ids serve(const std::string& id, const Ids& prompt, const std::string& ns = kSpaceA,
            bool is_private = false, std::int32_t limit = 12) {
    PreparedRequest r = h.request(id, prompt, Json{{"maxTokens", limit}, {"returnTokenIds", true}});
    r.prompt.cache_namespace = ns;
    r.prompt.private_cache = is_private;
    h.scheduler->submit(std::move(r));
    EXPECT_TRUE(h.run());
    const json& done = h.terminal(id);
    EXPECT_EQ(done.at("type"), "done") << done.dump();
    Ids got = done.value("tokenIds", Ids{});
    EXPECT_EQ(got, expected_stream(prompt, limit, 1000)) << id;
    return got;
  }

  std::uint64_t cached_tokens(const std::string& id) const {
    for (const auto& e : h.of(id)) {
      if (e.at("type") == "prepared") return e.at("cachedTokens").get<std::uint64_t>();
    }
    throw std::runtime_error("no prepared event for " + id);
  }

  PrefixStore& store() { return *SchedulerAccess::store(*h.scheduler); }

  VirtualClock clock_for_config;
  Harness h;
};

TEST(SchedulerCache, AMultiTurnChatReusesThePreviousTurn) {
  CacheRig rig(2);
  const Ids first = prompt_of(1, 700);
  const Ids out = rig.serve("t1", first);
  EXPECT_EQ(rig.cached_tokens("t1"), 0U);
  // Another request takes the other slot meanwhile.
  rig.serve("other", prompt_of(9, 300));
  const Ids second = concat(concat(first, out), prompt_of(2, 40));
  const Ids out2 = rig.serve("t2", second);
  EXPECT_GE(rig.cached_tokens("t2"), first.size());
  // A third turn after the slot moved on: the stored snapshots serve it.
  rig.serve("x", prompt_of(3, 500));
  rig.serve("y", prompt_of(4, 500));
  const Ids third = concat(concat(second, out2), prompt_of(5, 30));
  rig.serve("t3", third);
  EXPECT_GE(rig.cached_tokens("t3"), second.size());
  EXPECT_GE(rig.store().counters["restored"], 1U);
  EXPECT_EQ(rig.store().counters["lookup_mismatches"], 0U);
}

TEST(SchedulerCache, NamespacesShareNothing) {
  CacheRig rig(2);
  const Ids prompt = prompt_of(11, 600);
  const Ids out = rig.serve("a", prompt, kSpaceA);
  rig.serve("b", prompt, kSpaceB);
  EXPECT_EQ(rig.cached_tokens("b"), 0U);
  rig.serve("a2", concat(concat(prompt, out), {5}), kSpaceA);
  EXPECT_GE(rig.cached_tokens("a2"), prompt.size());
}

TEST(SchedulerCache, APrivateRequestLeavesNoSnapshot) {
  CacheRig rig(1);
  const Ids prompt = prompt_of(12, 600);
  rig.serve("secret", prompt, kSpaceA, true);
  rig.serve("between", prompt_of(13, 300));
  for (const auto& s : rig.store().snapshots) EXPECT_NE(s->ids.size() >= 256 ? s->ids[0] : -1, prompt[0]);
  rig.serve("after", concat(prompt, {9, 9}));
  EXPECT_EQ(rig.cached_tokens("after"), 0U);
}

// Prompt log-probabilities need every prompt row computed: nothing is reused.
TEST(SchedulerCache, PromptLogprobsReuseNothing) {
  CacheRig rig(1);
  const Ids prompt = prompt_of(14, 400);
  rig.serve("a", prompt);
  PreparedRequest r = rig.h.request("b", concat(prompt, {3}),
                                    Json{{"maxTokens", 4}, {"promptLogprobs", 1}});
  r.prompt.cache_namespace = kSpaceA;
  rig.h.scheduler->submit(std::move(r));
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.h.terminal("b").at("type"), "done");
  EXPECT_EQ(rig.cached_tokens("b"), 0U);
}

// A job fails while its slot still owns blocks of a snapshot taken at its turn, and the flush
// that would save them fails too. The failure ends that job alone, and a related prompt in
// the same slot gets its own right stream instead of reset rows.
TEST(SchedulerCache, AFailedJobWhoseRowsCannotBeSavedEndsAloneAndCorruptsNothing) {
  CacheRig rig(1, [](SchedulerConfig& c) { c.turn_gap = 256; });
  const Ids prompt = prompt_of(21, 900);
  PreparedRequest r = rig.h.request("a", prompt, Json{{"maxTokens", 8}});
  r.prompt.cache_namespace = kSpaceA;
  r.prompt.turn_at = 512;
  rig.h.scheduler->submit(std::move(r));
  // Run until the turn snapshot exists, then fail the next pass and every row copy.
  for (int i = 0; i < 200 && rig.store().snapshots.empty(); ++i) rig.h.scheduler->tick();
  ASSERT_EQ(rig.store().snapshots.size(), 1U);
  ASSERT_EQ(rig.store().snapshots[0]->ids.size(), 512U);
  rig.h.fake.throw_on("step", 1);
  rig.h.cache_backend.before_save_rows = [] { throw std::runtime_error("copy refused"); };
  ASSERT_NO_THROW(rig.h.run());
  EXPECT_EQ(rig.h.terminal("a").at("type"), "error");
  EXPECT_EQ(rig.h.terminals("a"), 1);
  rig.h.cache_backend.before_save_rows = nullptr;
  rig.serve("b", concat(Ids(prompt.begin(), prompt.begin() + 600), prompt_of(22, 20)));
}

// A prompt that reads as the cached text in other tokens is respelled at admission; when that
// rewrite throws, the request ends with its one error, nothing leaves the tick, and the next
// request is served from the same cache.
TEST(SchedulerCache, ARespellingThatThrowsFailsOnlyItsRequest) {
  SchedulerModel model = base_model();
  // Tokens 0 and 1 read "a" and "b", token 2 reads "ab"; every other token has its own text.
  std::vector<std::optional<std::string>> spellings(1000);
  for (std::size_t i = 0; i < spellings.size(); ++i) spellings[i] = "<" + std::to_string(i) + ">";
  spellings[0] = "a";
  spellings[1] = "b";
  spellings[2] = "ab";
  model.spellings = spellings;
  int respells = 0;
  model.respell = [&respells](PreparedPrompt&, const std::vector<std::int64_t>&) {
    ++respells;
    throw std::runtime_error("respell: the media rows are gone");
  };
  CacheRig rig(1, nullptr, std::move(model));
  const Ids first = concat({0, 1}, prompt_of(41, 30));
  const Ids output = rig.serve("a", first);
  // The same text with "ab" as one token, then more.
  const Ids second =
      concat(concat(concat({2}, Ids(first.begin() + 2, first.end())), output), prompt_of(42, 6));
  PreparedRequest r = rig.h.request("b", second, Json{{"maxTokens", 4}});
  r.prompt.cache_namespace = kSpaceA;
  rig.h.scheduler->submit(std::move(r));
  testing::internal::CaptureStderr();
  bool settled = false;
  EXPECT_NO_THROW(settled = rig.h.run(200));
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(settled);
  EXPECT_EQ(respells, 1);
  EXPECT_EQ(rig.h.terminals("b"), 1);
  EXPECT_EQ(rig.h.terminal("b").at("type"), "error");
  rig.serve("c", concat(first, prompt_of(43, 5)));
}

// Two suspended jobs keep the same snapshot; the first to resume must not unpin it for the
// second, whose state must survive pressure on the store.
TEST(SchedulerCache, ASnapshotKeptByTwoSuspendedJobsStaysPinnedForTheSecond) {
  CacheRig rig(1);
  rig.serve("seed", prompt_of(31, 600));
  rig.serve("next", prompt_of(32, 300));  // the seed's state is stored on leaving the slot
  ASSERT_FALSE(rig.store().snapshots.empty());
  const std::shared_ptr<CacheSnapshot> kept = rig.store().snapshots.front();
  Scheduler::Job a;
  Scheduler::Job b;
  for (Scheduler::Job* job : {&a, &b}) {
    job->kept = kept;
    kept->holds += 1;
  }
  SchedulerAccess::unpin(a);  // the first resumes
  EXPECT_EQ(kept->holds, 1U);
  rig.store().budget = 0;
  rig.store().trim({}, nullptr, 0);
  EXPECT_FALSE(kept->dropped);
  SchedulerAccess::unpin(b);
  EXPECT_EQ(kept->holds, 0U);
  rig.store().trim({}, nullptr, 0);
  EXPECT_TRUE(kept->dropped);
}

// Cancelling a decoding job resets its slot. The blocks of its turn snapshot that only the
// slot held are saved first, and the cache no longer counts the lost rows: a related prompt
// restores the right rows afterwards.
TEST(SchedulerCache, ACancelledDecoderLosesNoStoredRows) {
  CacheRig rig(1, [](SchedulerConfig& c) { c.turn_gap = 256; });
  const Ids prompt = prompt_of(41, 700);
  PreparedRequest r = rig.h.request("a", prompt, Json{{"maxTokens", 30}});
  r.prompt.cache_namespace = kSpaceA;
  r.prompt.turn_at = 512;
  rig.h.scheduler->submit(std::move(r));
  auto decoding = [&] {
    const Scheduler::Job* job = rig.h.scheduler->job(0);
    return job != nullptr && job->decoding;
  };
  for (int i = 0; i < 400 && !decoding(); ++i) rig.h.scheduler->tick();
  ASSERT_TRUE(decoding());
  ASSERT_FALSE(rig.store().snapshots.empty());
  rig.h.scheduler->cancel("a");
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.h.terminal("a").at("type"), "done");
  EXPECT_TRUE(rig.h.terminal("a").at("cancelled").get<bool>());
  rig.serve("other", prompt_of(42, 100));  // the slot moves on
  rig.serve("b", concat(Ids(prompt.begin(), prompt.begin() + 600), prompt_of(43, 10)));
  EXPECT_GE(rig.cached_tokens("b"), 512U);
}

// A page allocator that hands over nothing: enough for the fit test, which only asks whether
// the store could share pages.
class NoPages : public CachePages {
 public:
  std::vector<std::int32_t> pages(std::int32_t) const override { return {}; }
  void share_pages(std::int32_t, const std::vector<std::int32_t>&) override {}
  void retain(const std::vector<std::int32_t>&) override {}
  void release(const std::vector<std::int32_t>&) override {}
  std::vector<std::int32_t> in_use(const std::vector<std::int32_t>& p) const override {
    return std::vector<std::int32_t>(p.size(), 0);
  }
  void copy_out(std::int32_t, HostBuffer) override {}
  std::int32_t reclaim(std::int32_t, const CacheSnapshot*) override { return 0; }
  std::int64_t free_pages() const override { return 0; }
};

// The fit test on paged memory: whole blocks of a reusable prefix arrive as shared pages and
// need no free ones, but only with a page allocator; a partial block needs a page.
// 8 pages of 256 rows, no reserve, nothing held: the prompt's pages minus the shared blocks
// must not exceed 8.
TEST(SchedulerCache, PagedFitsCountsReusableWholeBlocksOnlyWithAPageAllocator) {
  struct Case {
    std::uint64_t tokens, reusable;
    bool allocator, fits;
  };
  const Case cases[] = {
      {2048, 0, true, true},     {2049, 0, true, false},    {2049, 256, true, true},
      {2560, 511, true, false},  {2560, 512, true, true},   {2560, 512, false, false},
      {3072, 1024, true, true},  {3073, 1024, true, false},
  };
  for (const Case& c : cases) {
    VirtualClock clock;
    FakeOptions o;
    o.slots = 2;
    o.paged = true;
    o.page_rows = 256;
    o.total_pages = 8;
    o.clock = &clock;
    FakeSlots fake(o);
    FakeCache backend(fake);
    ExecutorSlots slots(fake, 1, 0.0, nullptr, clock.clock());
    SchedulerConfig config = cached_config(clock);
    config.page_reserve = 0;
    NoPages pages;
    Scheduler s(fake, slots, config, base_model(), [](const json&) {}, &backend,
                c.allocator ? &pages : nullptr, nullptr);
    EXPECT_EQ(SchedulerAccess::fits(s, 0, c.tokens, c.reusable), c.fits)
        << c.tokens << " tokens, " << c.reusable << " reusable, allocator " << c.allocator;
  }
}

// In combined prefill the turn state is captured into an empty slot during the pass that
// crosses the turn, instead of cutting the prompt there; the captured state becomes the turn
// snapshot, which a later prompt on the same turn reuses exactly.
TEST(SchedulerCache, ATurnMarkCapturesTheTurnStateInAnEmptySlot) {
  CacheRig rig(3, [](SchedulerConfig& c) {
    c.batch = 64;
    c.turn_gap = 256;
    c.turn_marks = true;
  });
  rig.h.cache_backend.marks_state = true;
  Scheduler& s = *rig.h.scheduler;
  const Ids prompt = prompt_of(81, 700);
  PreparedRequest r = rig.h.request("a", prompt, Json{{"maxTokens", 6}, {"returnTokenIds", true}});
  r.prompt.cache_namespace = kSpaceA;
  r.prompt.turn_at = 500;
  s.submit(std::move(r));
  s.tick();
  const Scheduler::Job* job = s.job(0);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(job->mark.has_value());
  EXPECT_EQ(job->mark->at, 500U);
  EXPECT_NE(job->mark->slot, 0);
  // Neither the slot itself nor the reserved mark slot is offered again.
  const auto other = SchedulerAccess::mark_slot(s, 0);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, job->mark->slot);
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.h.terminal("a").at("tokenIds").get<Ids>(), expected_stream(prompt, 6, 1000));
  EXPECT_GE(rig.store().counters["marked"], 1U);
  EXPECT_EQ(rig.store().counters["mark_skips"], 0U);
  bool turn = false;
  for (const auto& snapshot : rig.store().snapshots) {
    turn = turn || (snapshot->ids.size() == 500 && snapshot->kind == SnapshotKind::Turn);
  }
  EXPECT_TRUE(turn);
  // Slot 0 still holds a's rows: only the two empty slots can be mark slots.
  EXPECT_NE(SchedulerAccess::mark_slot(s, 1), std::optional<std::int32_t>(0));
  rig.serve("b", concat(Ids(prompt.begin(), prompt.begin() + 500), prompt_of(82, 30)));
  EXPECT_EQ(rig.cached_tokens("b"), 500U);
  EXPECT_EQ(rig.h.cache_backend.captured(), 0U);  // every captured state was let go
}

// A decoding job suspended for room keeps its output rows with its state: on resume only the
// last output token is computed again, and the stream is the one computed from the prompt.
TEST(SchedulerCache, ASuspendedDecoderResumesWithItsOutputRows) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 1;
  o.paged = true;
  o.total_pages = 120;
  SchedulerConfig c = cached_config(clock);
  c.max_output = 400;
  Harness h(o, c);
  Scheduler& s = *h.scheduler;
  const Ids prompt = prompt_of(71, 300);
  const Ids expected = expected_stream(prompt, 400, 1000);
  ASSERT_GE(expected.size(), 300U) << "a prompt whose stream runs long";
  PreparedRequest r = h.request("a", prompt, Json{{"returnTokenIds", true}});
  r.prompt.cache_namespace = kSpaceA;
  s.submit(std::move(r));
  for (int i = 0; i < 2000 && (s.job(0) == nullptr || s.job(0)->generated.size() < 280); ++i) {
    s.tick();
  }
  ASSERT_NE(s.job(0), nullptr);
  const std::size_t generated = s.job(0)->generated.size();
  ASSERT_GE(generated, 280U);
  SchedulerAccess::suspend(s, 0);
  ASSERT_TRUE(s.job(0)->suspended);
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("a").at("tokenIds").get<Ids>(), expected);
  const json& placements = h.terminal("a").at("metrics").at("serving").at("placements");
  ASSERT_EQ(placements.size(), 2U);
  EXPECT_EQ(placements[1].value("cachedTokens", 0U), prompt.size() + generated - 1)
      << placements.dump();
}

// Two jobs restored from one stored turn snapshot are suspended before either saves a later
// one: both keep that snapshot. The first resumes while the second does not fit; the store
// then comes under pressure, and the second still resumes from the kept snapshot.
TEST(SchedulerCache, TwoSuspendedJobsOnOneSnapshotBothResumeFromIt) {
  VirtualClock clock;
  FakeOptions o;
  o.slots = 3;
  o.paged = true;
  o.page_rows = 16;
  o.total_pages = 120;
  Harness h(o, [&] {
    SchedulerConfig c = cached_config(clock);
    c.turn_gap = 256;
    c.page_reserve = 0;
    return c;
  }());
  Scheduler& s = *h.scheduler;
  PrefixStore& store = *SchedulerAccess::store(s);
  const Ids prefix = prompt_of(91, 512);
  auto submit = [&](const std::string& id, const Ids& prompt, std::int32_t limit) {
    PreparedRequest r = h.request(id, prompt, Json{{"maxTokens", limit}, {"returnTokenIds", true}});
    r.prompt.cache_namespace = kSpaceA;
    r.prompt.turn_at = 512;
    s.submit(std::move(r));
  };
  submit("w", concat(prefix, prompt_of(92, 20)), 2);
  ASSERT_TRUE(h.run());
  std::shared_ptr<CacheSnapshot> turn;
  for (const auto& snapshot : store.snapshots) {
    if (snapshot->ids == prefix) turn = snapshot;
  }
  ASSERT_NE(turn, nullptr);
  const Ids a = concat(prefix, prompt_of(93, 40));
  const Ids b = concat(prefix, prompt_of(94, 200));
  submit("a", a, 20);
  submit("b", b, 20);
  auto decoding = [&](const char* id) {
    for (std::int32_t slot = 0; slot < 3; ++slot) {
      const Scheduler::Job* job = s.job(slot);
      if (job && job->request.at("id") == id && job->decoding) return slot;
    }
    return -1;
  };
  for (int i = 0; i < 400 && (decoding("a") < 0 || decoding("b") < 0); ++i) s.tick();
  const std::int32_t slot_a = decoding("a");
  const std::int32_t slot_b = decoding("b");
  ASSERT_GE(slot_a, 0);
  ASSERT_GE(slot_b, 0);
  SchedulerAccess::suspend(s, slot_a);
  SchedulerAccess::suspend(s, slot_b);
  EXPECT_EQ(s.job(slot_a)->kept, turn);
  EXPECT_EQ(s.job(slot_b)->kept, turn);
  EXPECT_EQ(turn->holds, 2U);
  h.fake.options().total_pages = 40;  // room for a alone
  SchedulerAccess::resume(s);
  ASSERT_FALSE(s.job(slot_a)->suspended);
  ASSERT_TRUE(s.job(slot_b)->suspended) << "b must wait for a's pages";
  EXPECT_EQ(turn->holds, 1U);
  store.budget = 0;  // pressure: everything unpinned goes
  store.trim({}, nullptr, 0);
  EXPECT_FALSE(turn->dropped);
  h.fake.options().total_pages = 120;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.terminal("a").at("tokenIds").get<Ids>(), expected_stream(a, 20, 1000));
  EXPECT_EQ(h.terminal("b").at("tokenIds").get<Ids>(), expected_stream(b, 20, 1000));
  const json& placements = h.terminal("b").at("metrics").at("serving").at("placements");
  ASSERT_EQ(placements.size(), 2U);
  EXPECT_EQ(placements[1].value("cacheKind", ""), "snapshot") << placements.dump();
  EXPECT_EQ(placements[1].value("cachedTokens", 0), 512) << placements.dump();
}

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-sched-disk-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::size_t snapshot_files(const fs::path& root) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) n += e.path().extension() == ".snap";
  return n;
}

CacheDiskSettings disk_at(const fs::path& root, VirtualClock& clock) {
  CacheDiskSettings d;
  d.disk.root = root.string();
  d.disk.tag = "scheduler";
  d.disk.capacity = 1ULL << 30;
  d.disk.clock = [] { return 1765700000.0; };
  d.disk.writer = disk::write_file;
  d.mode = "always";
  d.clock = clock.clock();
  d.reader = disk::read_fetch;
  return d;
}

// Ticks (the store collects finished disk writes at each) until the files are there.
void settle(CacheRig& rig, const fs::path& root, std::size_t files) {
  for (int i = 0; i < 2000 && snapshot_files(root) < files; ++i) {
    rig.h.scheduler->tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int i = 0; i < 50 && !rig.store().disk->writes.empty(); ++i) {
    rig.h.scheduler->tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Snapshots written to disk serve the next run on the same folder; a private request's
// content never reaches the disk.
TEST(SchedulerCache, TheDiskTierServesTheNextRunAndNeverHoldsPrivateContent) {
  TempFolder tmp;
  static VirtualClock disk_clock;
  static fs::path root;
  root = tmp.path;
  auto with_disk = [](SchedulerConfig& c) { c.disk = disk_at(root, disk_clock); };
  const Ids prompt = prompt_of(51, 700);
  Ids out;
  {
    CacheRig rig(1, with_disk);
    rig.serve("secret", prompt_of(52, 600), kSpaceA, true);
    out = rig.serve("a", prompt);
    rig.serve("b", prompt_of(53, 100));  // leaving the slot stores a's state
    settle(rig, root, 1);
    EXPECT_GE(rig.store().counters["disk_queued"], 1U);
  }
  const std::size_t files = snapshot_files(root);
  EXPECT_GE(files, 1U);
  CacheRig rig(1, with_disk);
  EXPECT_GE(rig.store().counters["disk_loaded"], files);
  rig.serve("again", concat(concat(prompt, out), {4, 5}));
  EXPECT_GE(rig.cached_tokens("again"), prompt.size());
  EXPECT_GE(rig.store().counters["disk_promoted"], 1U);
  // Nothing of the private prompt is on disk: no stored snapshot starts with it.
  rig.serve("secret2", concat(prompt_of(52, 600), {1}), kSpaceA);
  EXPECT_EQ(rig.cached_tokens("secret2"), 0U);
}

// A backend that parks only some slots' states: the turn state of the job in slot 0 is parked
// in an empty slot only when the backend can park slot 0's state; otherwise it is saved where
// it is. Either way a later prompt on the same turn reuses exactly the turn.
TEST(SchedulerCache, TheBackendDecidesPerSlotWhetherATurnStateIsParked) {
  struct Case {
    const char* name;
    std::function<bool(std::int32_t)> parks_slot;
    std::uint64_t parked;
  };
  const std::vector<Case> cases = {
      {"every slot", nullptr, 1},
      {"all but slot 0", [](std::int32_t slot) { return slot != 0; }, 0},
      {"all but slot 1", [](std::int32_t slot) { return slot != 1; }, 1},
  };
  for (const Case& item : cases) {
    CacheRig rig(3, [](SchedulerConfig& c) {
      c.turn_gap = 256;
      c.parking = "always";
    });
    rig.h.cache_backend.parks = true;
    rig.h.cache_backend.parks_slot = item.parks_slot;
    const Ids prompt = prompt_of(91, 700);
    PreparedRequest r =
        rig.h.request("a", prompt, Json{{"maxTokens", 6}, {"returnTokenIds", true}});
    r.prompt.cache_namespace = kSpaceA;
    r.prompt.turn_at = 512;
    rig.h.scheduler->submit(std::move(r));
    ASSERT_TRUE(rig.h.run()) << item.name;
    EXPECT_EQ(rig.h.terminal("a").at("tokenIds").get<Ids>(), expected_stream(prompt, 6, 1000))
        << item.name;
    EXPECT_EQ(rig.h.cache_backend.parked_states, item.parked) << item.name;
    EXPECT_EQ(rig.store().counters["parked"], item.parked) << item.name;
    rig.serve("b", concat(Ids(prompt.begin(), prompt.begin() + 512), prompt_of(92, 30)));
    EXPECT_EQ(rig.cached_tokens("b"), 512U) << item.name;
  }
}

// A turn snapshot that cannot be saved (no room for the state) holds the job for at most the
// turn hold of clock time; then the job goes on without it and "turn_skips" counts it.
TEST(SchedulerCache, ATurnHoldWaitsItsTimeThenSkipsTheSnapshot) {
  CacheRig rig(1, [](SchedulerConfig& c) {
    c.turn_gap = 256;
    c.turn_hold = 1000;
  });
  rig.h.cache_backend.has_room = false;
  const Ids prompt = prompt_of(61, 700);
  PreparedRequest r = rig.h.request("a", prompt, Json{{"maxTokens", 6}, {"returnTokenIds", true}});
  r.prompt.cache_namespace = kSpaceA;
  r.prompt.turn_at = 512;
  rig.h.scheduler->submit(std::move(r));
  for (int i = 0; i < 400 && rig.store().counters["turn_holds"] == 0; ++i) rig.h.scheduler->tick();
  ASSERT_EQ(rig.store().counters["turn_holds"], 1U);
  const double held_at = rig.h.clock.seconds();
  for (int i = 0; i < 50; ++i) rig.h.scheduler->tick();
  EXPECT_EQ(rig.h.fake.length(0), 512);  // waits at its turn
  EXPECT_EQ(rig.store().counters["turn_skips"], 0U);
  rig.h.clock.advance(0.999 - (rig.h.clock.seconds() - held_at));
  for (int i = 0; i < 10; ++i) rig.h.scheduler->tick();
  EXPECT_EQ(rig.h.fake.length(0), 512);
  rig.h.clock.advance(0.002);
  ASSERT_TRUE(rig.h.run());
  EXPECT_EQ(rig.store().counters["turn_skips"], 1U);
  const json& done = rig.h.terminal("a");
  EXPECT_EQ(done.at("tokenIds").get<Ids>(), expected_stream(prompt, 6, 1000));
  // With turn snapshots on, the metrics carry the store's totals.
  const json& totals = done.at("metrics").at("cache");
  EXPECT_EQ(totals.at("turnHolds"), 1);
  EXPECT_EQ(totals.at("turnSkips"), 1);
  EXPECT_EQ(totals.at("lookupMismatches"), 0);
  EXPECT_EQ(totals.at("budget"), 4ULL << 20);
  const json stall = json::parse(rig.h.scheduler->stall_state());
  EXPECT_EQ(stall.at("cache").at("snapshots"), rig.store().counters["snapshots"]);
  EXPECT_TRUE(stall.at("cache").at("state_pool").contains("slab"));
}

// Slot choice, in every lookup mode: a continuation goes to the slot holding its conversation,
// and a prompt that shares nothing takes the slot freed longest ago.
TEST(SchedulerCache, PickPrefersReuseThenTheSlotFreedLongestAgo) {
  for (const char* mode : {"index", "scan", "check"}) {
    static std::string lookup;
    lookup = mode;
    CacheRig rig(3, [](SchedulerConfig& c) {
      c.lookup = lookup;
      c.lookup_check = lookup == "check";
    });
    const Ids a = prompt_of(71, 300);
    const Ids b = prompt_of(72, 300);
    const Ids out_a = rig.serve("a", a);  // slot 0
    // While a's slot is busy, b goes to the next one.
    PreparedRequest hold = rig.h.request("hold", prompt_of(73, 50), Json{{"maxTokens", 20}});
    hold.prompt.cache_namespace = kSpaceA;
    rig.h.scheduler->submit(std::move(hold));
    rig.h.scheduler->tick();
    const Ids out_b = rig.serve("b", b);
    auto prompt = [](Ids ids, const std::string& ns) {
      PreparedPrompt p;
      p.ids = std::move(ids);
      p.cache_namespace = ns;
      return p;
    };
    Scheduler& s = *rig.h.scheduler;
    const PreparedPrompt next_a = prompt(concat(concat(a, out_a), {1}), kSpaceA);
    const PreparedPrompt next_b = prompt(concat(concat(b, out_b), {1}), kSpaceA);
    const std::int32_t slot_a = SchedulerAccess::pick(s, next_a);
    const std::int32_t slot_b = SchedulerAccess::pick(s, next_b);
    EXPECT_NE(slot_a, slot_b) << mode;
    EXPECT_EQ(rig.h.scheduler->job(slot_a), nullptr);
    // Live reuse: each continuation goes to the slot holding its conversation.
    rig.serve("a2", next_a.ids);
    EXPECT_GE(rig.cached_tokens("a2"), a.size()) << mode;
    // A prompt sharing nothing with any slot takes the one freed longest ago (hold's).
    const std::int32_t fresh = SchedulerAccess::pick(s, prompt(prompt_of(74, 100), kSpaceB));
    EXPECT_NE(fresh, slot_a) << mode;
    EXPECT_NE(fresh, slot_b) << mode;
    EXPECT_EQ(rig.store().counters["lookup_mismatches"], 0U) << mode;
  }
}

}  // namespace
}  // namespace vorn::engine::test
