// Routing controls over the fake: the probe against hand-worked answers (digests from Python's
// hashlib.blake2b), the packet checks, and a cached prefix moved from one scheduler to another
// through the fakes' shared packet registry, where the receiving stream must equal the one
// computed from its prompt alone.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/entry/exact_integer.hpp"
#include "engine/scheduler/errors.hpp"
#include "engine/scheduler/fakes/access.hpp"
#include "engine/scheduler/tests/harness.hpp"

namespace vorn::engine::test {
namespace {

using json = nlohmann::json;
using Ids = std::vector<std::int64_t>;

const std::string kSpace(16, 'a');
const std::string kSpaceHex = "61616161616161616161616161616161";

FakeOptions one_slot(std::int32_t slots = 1) {
  FakeOptions o;
  o.slots = slots;
  return o;
}

SchedulerConfig routed(VirtualClock& clock, bool cache) {
  SchedulerConfig c = base_config(clock);
  c.routing = true;
  if (cache) {
    c.cache_size = 4ULL << 20;
    c.snapshot_gap = 256;
  }
  return c;
}

// The error text of one control, or "" when it answers.
std::string control_error(Scheduler& s, const Json& envelope) {
  try {
    s.control(envelope);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

Ids pattern(std::size_t n, std::int64_t mul = 37, std::int64_t add = 11) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = (static_cast<std::int64_t>(i) * mul + add) % 1000;
  return ids;
}

Json ids_json(const Ids& ids) {
  Json out = Json::array();
  for (const std::int64_t id : ids) out.push_back(id);
  return out;
}

// A snapshot of the first n ids, stored as the prefix store keeps any other.
void store_prefix(PrefixStore& store, const Ids& ids, std::size_t n, const std::string& ns) {
  auto s = std::make_shared<CacheSnapshot>();
  s->ids.assign(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  s->cache_namespace = ns;
  store.add(s);
}

TEST(Routing, ControlsAreRefusedWhileRoutingIsOff) {
  Harness h(one_slot());
  for (const Json& envelope : {Json::object(), Json{{"type", "route_probe"}, {"id", 1}, {"keys", Json::array()}},
                               Json{{"type", "route_release"}, {"ticket", "t"}, {"side", "export"}}}) {
    EXPECT_EQ(control_error(*h.scheduler, envelope), "routing controls are disabled");
  }
}

TEST(Routing, ProbeOfAnEmptyPromptWithoutAStore) {
  VirtualClock clock;
  Harness h(one_slot(), routed(clock, false));
  // Nothing to load and nothing to prefill: zero seconds, known even before any measurement.
  const json answer =
      h.scheduler->control(Json{{"type", "route_probe"}, {"id", "p1"}, {"keys", Json::array()}});
  const json want = {{"type", "route_probe"}, {"id", "p1"}, {"active", json::array()},
                     {"busySeconds", 0.0}, {"stepSeconds", nullptr}, {"cached", 0},
                     {"ipcCached", 0}, {"restoreBytes", 0}, {"rows", 0}, {"tier", "cold"},
                     {"ipcUseSeconds", nullptr}, {"prefillRate", nullptr}, {"decodeRate", nullptr},
                     {"seconds", 0.0}, {"waiting", 0.0},
                     {"digest", "cae66941d9efbd404e4d88758ea67670"}};
  EXPECT_EQ(answer, want);
  // Without a store even export and import are unavailable; a release needs nothing.
  EXPECT_EQ(h.scheduler->control(Json{{"type", "route_export"}, {"id", 1}, {"ticket", "t"},
                                      {"keys", Json::array()}}),
            json({{"unavailable", true}}));
  EXPECT_EQ(h.scheduler->control(Json{{"type", "route_release"}, {"id", 1}, {"ticket", "t"},
                                      {"side", "import"}}),
            json({{"released", true}}));
}

TEST(Routing, BadEnvelopesFailWithTheirMessages) {
  VirtualClock clock;
  SchedulerConfig c = routed(clock, true);
  c.capacity = 64;
  Harness h(one_slot(), c);
  h.cache_backend.ipc = true;
  const Json one = Json::array({1, 2});
  Json many = Json::array();
  for (int i = 0; i < 33; ++i) many.push_back(one);
  Json full = Json::array();
  for (int i = 0; i < 64; ++i) full.push_back(i);
  Json over = full;
  over.push_back(64);
  const auto probe = [](Json more) {
    Json e{{"type", "route_probe"}, {"id", 1}};
    for (auto it = more.begin(); it != more.end(); ++it) e[it.key()] = it.value();
    return e;
  };
  const std::string hex30(30, 'a');
  const std::string hex31(31, 'a');
  struct Case {
    const char* name;
    Json envelope;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"33 prompts", probe({{"batch", many}}), "route probe requires one to thirty-two prompts"},
      {"empty batch", probe({{"batch", Json::array()}}), "route probe requires one to thirty-two prompts"},
      {"two prompts, one namespace", probe({{"batch", {one, one}}, {"namespaces", {nullptr}}}),
       "route probe namespaces do not match its prompts"},
      {"null namespaces", probe({{"batch", {one, one}}, {"namespaces", nullptr}}), ""},
      {"capacity exactly", probe({{"keys", full}}), ""},
      {"one over capacity", probe({{"keys", over}}), "route probe exceeds context capacity"},
      {"keys not an array", probe({{"keys", 5}}), "route probe exceeds context capacity"},
      {"empty namespace", probe({{"keys", one}, {"namespace", ""}}), ""},
      {"30 digits", probe({{"keys", one}, {"namespace", hex30}}), "invalid cache namespace"},
      {"31 digits", probe({{"keys", one}, {"namespace", hex31}}), "invalid disk key"},
      {"namespace a number", probe({{"keys", one}, {"namespace", 3}}), "invalid cache namespace"},
      {"fractional id", probe({{"keys", {1.5}}}), kInexactInteger},
      {"id of 2^63", probe({{"keys", {9223372036854775808ULL}}}), kIntegerRange},
      {"empty ticket", {{"type", "route_export"}, {"id", 1}, {"ticket", ""}}, "invalid IPC ticket"},
      {"ticket of 1025 bytes", {{"type", "route_export"}, {"id", 1}, {"ticket", std::string(1025, 't')}},
       "invalid IPC ticket"},
      {"release side both", {{"type", "route_release"}, {"id", 1}, {"ticket", "t"}, {"side", "both"}},
       "invalid IPC release side"},
      {"unknown control", {{"type", "route_move"}, {"id", 1}, {"ticket", "t"}}, "unknown routing control"},
      {"export too long", {{"type", "route_export"}, {"id", 1}, {"ticket", "t"}, {"keys", over}},
       "IPC prompt exceeds capacity"},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(control_error(*h.scheduler, item.envelope), item.error) << item.name;
  }
  // A ticket of 1024 bytes is a ticket; with nothing stored the export finds nothing.
  EXPECT_EQ(h.scheduler->control(Json{{"type", "route_export"}, {"id", 1},
                                      {"ticket", std::string(1024, 't')}, {"keys", one}}),
            json({{"missing", true}}));
  // Without packet support an unknown control is merely unavailable.
  h.cache_backend.ipc = false;
  EXPECT_EQ(h.scheduler->control(Json{{"type", "route_move"}, {"id", 1}, {"ticket", "t"}}),
            json({{"unavailable", true}}));
}

TEST(Routing, ProbeTiersAgainstHandWorkedAnswers) {
  VirtualClock clock;
  Harness h(one_slot(2), routed(clock, true));
  Scheduler& s = *h.scheduler;
  PrefixStore& store = *SchedulerAccess::store(s);
  const Ids p = pattern(700);
  store_prefix(store, p, 512, kSpace);
  store_prefix(store, p, 700, kSpace);  // the whole prompt: no proper prefix
  store_prefix(store, p, 600, std::string(16, 'b'));  // another namespace
  const Json envelope{{"type", "route_probe"}, {"id", 9}, {"keys", ids_json(p)}, {"namespace", kSpaceHex}};

  // Stored only: the 512-token prefix must be restored whole (state + 512 rows of 8 bytes).
  json a = s.control(envelope);
  EXPECT_EQ(a.at("tier"), "resident/host");
  EXPECT_EQ(a.at("cached"), 512);
  EXPECT_EQ(a.at("ipcCached"), 512);
  EXPECT_EQ(a.at("restoreBytes"), 4096 + 8 * 512);
  EXPECT_EQ(a.at("rows"), 188);
  EXPECT_EQ(a.at("digest"), "6a66f0519040e615fbc9a29722b24dfb");
  EXPECT_TRUE(a.at("seconds").is_null());  // no restore rate learned yet

  // Rates: restores at 0.5 ms a row, prefill at 5 ms a token in the buckets of 188 and 700
  // tokens, decode steps of 2 ms per token over 2 rows.
  WorkCost& cost = *SchedulerAccess::cost(s);
  cost.restored(1000, 0.5);
  cost.prefilled(188, 0.94);
  cost.prefilled(700, 3.5);
  cost.stepped(0.004, 2, 2);
  a = s.control(envelope);
  // 8192 bytes are 1024 rows: 0.512 s, then 188 tokens at 5 ms.
  EXPECT_NEAR(a.at("seconds").get<double>(), 0.512 + 0.94, 1e-9);
  EXPECT_NEAR(a.at("ipcUseSeconds").get<double>(), 0.512 + 0.94, 1e-9);
  EXPECT_NEAR(a.at("prefillRate").get<double>(), 0.005, 1e-12);
  EXPECT_NEAR(a.at("decodeRate").get<double>(), 0.002, 1e-12);
  EXPECT_NEAR(a.at("stepSeconds").get<double>(), 0.004, 1e-12);
  EXPECT_EQ(a.at("waiting"), 0.0);

  // Slot 1 holds 600 tokens of the prompt live: it wins, with nothing to load.
  PrefixCache& live = *SchedulerAccess::cache(s, 1);
  const Ids held(p.begin(), p.begin() + 600);
  h.fake.state(1).sequence = held;
  live.cache_namespace = kSpace;
  live.extend(held, std::nullopt);
  a = s.control(envelope);
  EXPECT_EQ(a.at("tier"), "live");
  EXPECT_EQ(a.at("cached"), 600);
  EXPECT_EQ(a.at("restoreBytes"), 0);
  EXPECT_EQ(a.at("rows"), 100);
  EXPECT_EQ(a.at("ipcCached"), 512);
  EXPECT_TRUE(a.at("seconds").is_null());  // no prefill rate for the bucket of 100 tokens

  // Another namespace sees neither; the digest stays the prompt's.
  Json other = envelope;
  other["namespace"] = "63636363636363636363636363636363";
  a = s.control(other);
  EXPECT_EQ(a.at("tier"), "cold");
  EXPECT_EQ(a.at("cached"), 0);
  EXPECT_EQ(a.at("ipcCached"), 0);
  EXPECT_EQ(a.at("digest"), "6a66f0519040e615fbc9a29722b24dfb");

  // A batch answers per prompt in order, with the shared members once.
  a = s.control(Json{{"type", "route_probe"}, {"id", 9}, {"batch", {ids_json(p), Json::array({1, 2, 3})}},
                     {"namespaces", {kSpaceHex, nullptr}}});
  ASSERT_EQ(a.at("hints").size(), 2U);
  EXPECT_EQ(a.at("hints")[0].at("tier"), "live");
  EXPECT_EQ(a.at("hints")[1].at("digest"), "abccad42d03c940bc2b249bf5a4e1e3d");
  EXPECT_FALSE(a.contains("tier"));
}

// Two workers: the first serves a long prompt and exports its cached prefix, the second
// imports it and serves a longer prompt from it.
struct Pair {
  Pair() : from(one_slot(), routed(clock_a, true)), to(one_slot(), routed(clock_b, true)) {
    from.cache_backend.ipc = true;
    to.cache_backend.ipc = true;
  }
  VirtualClock clock_a;
  VirtualClock clock_b;
  Harness from;
  Harness to;
};

std::uint64_t cached_tokens(const Harness& h, const std::string& id) {
  for (const auto& e : h.of(id)) {
    if (e.at("type") == "prepared") return e.at("cachedTokens").get<std::uint64_t>();
  }
  return static_cast<std::uint64_t>(-1);
}

// Serves one request to its end; answers its prompt followed by its output.
Ids serve(Harness& h, const std::string& id, const Ids& prompt, Json extra = Json::object()) {
  extra["maxTokens"] = 6;
  extra["returnTokenIds"] = true;
  PreparedRequest r = h.request(id, prompt, extra);
  r.prompt.cache_namespace = kSpace;
  h.scheduler->submit(std::move(r));
  EXPECT_TRUE(h.run());
  const json& done = h.terminal(id);
  EXPECT_EQ(done.at("type"), "done") << done.dump();
  const Ids out = done.value("tokenIds", Ids{});
  EXPECT_EQ(out, expected_stream(prompt, 6, 1000)) << id;
  Ids whole = prompt;
  whole.insert(whole.end(), out.begin(), out.end());
  return whole;
}

TEST(Routing, APrefixMovesToAnotherWorkerAndServesOnce) {
  Pair pair;
  const Ids first = serve(pair.from, "a", pattern(600));
  serve(pair.from, "z", pattern(300, 53, 7));  // the slot moves on: the first prompt is stored
  Ids prompt = first;
  for (int i = 0; i < 50; ++i) prompt.push_back(900 + i);
  // The longest stored proper prefix of the prompt, read from the store directly.
  std::size_t longest = 0;
  for (const auto& snapshot : SchedulerAccess::store(*pair.from.scheduler)->snapshots) {
    const std::size_t n = snapshot->ids.size();
    if (n < prompt.size() && std::equal(snapshot->ids.begin(), snapshot->ids.end(), prompt.begin()))
      longest = std::max(longest, n);
  }
  ASSERT_GE(longest, 256U);
  const json described = pair.from.scheduler->control(
      Json{{"type", "route_export"}, {"id", "x"}, {"ticket", "t1"}, {"keys", ids_json(prompt)},
           {"namespace", kSpaceHex}});
  ASSERT_TRUE(described.contains("handle")) << described.dump();
  EXPECT_EQ(described.at("length"), longest);
  EXPECT_EQ(described.at("bytes"), 8 * longest + 4096);
  EXPECT_EQ(described.at("rowBytes"), 8);
  EXPECT_EQ(described.at("stateBytes"), 4096);
  EXPECT_EQ(described.at("extra"), 0);
  EXPECT_EQ(described.at("handle").get<std::string>().size(), 32U);
  EXPECT_EQ(FakeCache::registered_packets(), 1U);
  // The same ticket cannot be held twice.
  EXPECT_EQ(control_error(*pair.from.scheduler,
                          Json{{"type", "route_export"}, {"id", "x"}, {"ticket", "t1"},
                               {"keys", ids_json(prompt)}, {"namespace", kSpaceHex}}),
            "duplicate IPC ticket");

  const json imported = pair.to.scheduler->control(
      Json{{"type", "route_import"}, {"id", "y"}, {"ticket", "t1"}, {"snapshot", Json(described)}});
  EXPECT_EQ(imported, json({{"imported", true}, {"bytes", 8 * longest + 4096}}));
  // The exporter may let go once the importer holds the packet.
  EXPECT_EQ(pair.from.scheduler->control(
                Json{{"type", "route_release"}, {"id", "x"}, {"ticket", "t1"}, {"side", "export"}}),
            json({{"released", true}}));
  EXPECT_EQ(FakeCache::registered_packets(), 0U);

  serve(pair.to, "b", prompt, Json{{"_routeIpc", "t1"}});
  EXPECT_EQ(cached_tokens(pair.to, "b"), longest);
  PrefixStore& store = *SchedulerAccess::store(*pair.to.scheduler);
  EXPECT_EQ(store.counters.at("ipc_restored"), 1U);
  EXPECT_EQ(SchedulerAccess::held_packets(*pair.to.scheduler), 0U);
  const json& placed = pair.to.terminal("b");
  EXPECT_NE(placed.dump().find("\"snapshotRestore\":\"ipc\""), std::string::npos) << placed.dump();
  // The ticket is used up: a second request naming it restores nothing through it.
  Ids again = prompt;
  again.back() = 5;
  serve(pair.to, "c", again, Json{{"_routeIpc", "t1"}});
  EXPECT_EQ(store.counters.at("ipc_restored"), 1U);
}

TEST(Routing, ImportChecksAndThePacketBudget) {
  Pair pair;
  const Ids first = serve(pair.from, "a", pattern(600));
  serve(pair.from, "z", pattern(300, 53, 7));  // the slot moves on: the first prompt is stored
  Ids prompt = first;
  prompt.push_back(1);
  const json described = pair.from.scheduler->control(
      Json{{"type", "route_export"}, {"id", "x"}, {"ticket", "e"}, {"keys", ids_json(prompt)},
           {"namespace", kSpaceHex}});
  ASSERT_TRUE(described.contains("length")) << described.dump();
  // A prefix equal to the whole prompt is never exported: only a shorter one, or nothing.
  const std::uint64_t length = described.at("length");
  const Ids whole(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(length));
  const json shorter = pair.from.scheduler->control(Json{{"type", "route_export"}, {"id", "x"},
                                                         {"ticket", "w"}, {"keys", ids_json(whole)},
                                                         {"namespace", kSpaceHex}});
  EXPECT_TRUE(shorter == json({{"missing", true}}) || shorter.at("length").get<std::uint64_t>() < length)
      << shorter.dump();

  Scheduler& to = *pair.to.scheduler;
  const auto import = [&](const std::string& ticket, json snapshot) {
    return Json{{"type", "route_import"}, {"id", "y"}, {"ticket", ticket}, {"snapshot", Json(snapshot)}};
  };
  struct Case {
    const char* name;
    const char* key;
    json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bytes off by one", "bytes", 8 * length + 4097, "IPC snapshot layout mismatch"},
      {"length of the capacity", "length", 4096, "IPC snapshot layout mismatch"},
      {"length 0", "length", 0, "IPC snapshot layout mismatch"},
      {"other row bytes", "rowBytes", 16, "IPC snapshot layout mismatch"},
      {"other extra rows", "extra", 1, "IPC snapshot layout mismatch"},
      {"negative length", "length", -1, kIntegerRange},
      {"unknown handle", "handle", std::string(32, '0'), "fake cache: no packet with that handle"},
      {"odd handle", "handle", "abc", "invalid disk key"},
  };
  for (const Case& item : cases) {
    json s = described;
    s[item.key] = item.value;
    EXPECT_EQ(control_error(to, import("i", s)), item.error) << item.name;
  }
  EXPECT_EQ(SchedulerAccess::held_packets(to), 0U);  // a failed import holds nothing

  // Four packets at most: a fifth fails even when small, and fits after one release.
  for (const char* ticket : {"i1", "i2", "i3", "i4"}) {
    ASSERT_EQ(control_error(to, import(ticket, described)), "") << ticket;
  }
  EXPECT_EQ(control_error(to, import("i5", described)), "IPC cache packet budget exceeded");
  to.control(Json{{"type", "route_release"}, {"id", "y"}, {"ticket", "i2"}, {"side", "import"}});
  EXPECT_EQ(control_error(to, import("i5", described)), "");
  EXPECT_EQ(control_error(to, import("i5", described)), "duplicate IPC ticket");
  for (const char* ticket : {"i1", "i3", "i4", "i5"}) {
    to.control(Json{{"type", "route_release"}, {"id", "y"}, {"ticket", ticket}, {"side", "import"}});
  }
  // One GiB exactly fits when nothing else is held; a byte more, or nothing, does not.
  EXPECT_NO_THROW(SchedulerAccess::packet_room(to, 1ULL << 30));
  for (const std::uint64_t bytes : {std::uint64_t{(1ULL << 30) + 1}, std::uint64_t{0}}) {
    EXPECT_THROW(SchedulerAccess::packet_room(to, bytes), std::invalid_argument) << bytes;
  }
  ASSERT_EQ(control_error(to, import("big", described)), "");
  EXPECT_THROW(SchedulerAccess::packet_room(to, (1ULL << 30) - length * 8 - 4096 + 1), std::invalid_argument);
  EXPECT_NO_THROW(SchedulerAccess::packet_room(to, (1ULL << 30) - length * 8 - 4096));

  // A request exactly as long as the packet uses nothing and uses the import up.
  serve(pair.to, "same", whole, Json{{"_routeIpc", "big"}});
  EXPECT_EQ(cached_tokens(pair.to, "same"), 0U);
  EXPECT_EQ(SchedulerAccess::store(to)->counters["ipc_restored"], 0U);
  EXPECT_EQ(SchedulerAccess::held_packets(to), 0U);

  // Hostile descriptions fail as errors: a length whose size wraps around 2^64 onto the
  // announced bytes, members of the wrong kind, nesting as deep as the worker's reader lets
  // through.
  json wrapped = described;
  wrapped["length"] = std::numeric_limits<std::uint64_t>::max() / 4 + 1;  // x8 wraps to 0
  wrapped["bytes"] = 4096;
  EXPECT_EQ(control_error(to, import("h1", wrapped)), "IPC snapshot layout mismatch");
  Json deep = Json::array();
  for (std::size_t i = 1; i < kJsonMaxDepth; ++i) deep = Json::array({std::move(deep)});
  const Json plain_description(described);
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"handle", 5}, {"length", "300"}, {"digest", deep}, {"bytes", deep}, {"digest", 12}}) {
    Json bad = plain_description;
    bad[key] = value;
    EXPECT_NE(control_error(to, Json{{"type", "route_import"}, {"id", "y"}, {"ticket", "h2"}, {"snapshot", bad}}),
              "")
        << key;
  }
  EXPECT_NE(control_error(to, Json{{"type", "route_import"}, {"id", "y"}, {"ticket", "h3"}, {"snapshot", 7}}), "");
  EXPECT_NE(control_error(to, Json{{"type", 7}, {"id", "y"}}), "");
  EXPECT_EQ(control_error(to, Json{{"type", "route_probe"}, {"id", "y"}, {"keys", deep}}), kInexactInteger);
  EXPECT_EQ(SchedulerAccess::held_packets(to), 0U);

  // A peer whose packet is not the announced size ends the worker.
  pair.to.cache_backend.import_size_error = 1;
  EXPECT_THROW(to.control(import("bad", described)), CacheFatal);
  pair.from.scheduler->control(Json{{"type", "route_release"}, {"id", "x"}, {"ticket", "e"}, {"side", "export"}});
  pair.from.scheduler->control(Json{{"type", "route_release"}, {"id", "x"}, {"ticket", "w"}, {"side", "export"}});
  EXPECT_EQ(FakeCache::registered_packets(), 0U);
}

}  // namespace
}  // namespace vorn::engine::test
