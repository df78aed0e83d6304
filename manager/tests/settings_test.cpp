#include "manager/settings.hpp"
#include "manager/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

using namespace vorn::ai;
using namespace vorn::ai::settings;
using J = json::Ordered;

namespace {

std::vector<SettingSpec> specs_of(const char* text) {
  const auto doc = J::parse(text);
  return parse_specs(&doc);
}

// A format with a GPU count, a choice that runs on two GPUs only and a number.
const char* const kFormat = R"([
  {"id": "gpus", "kind": "gpus", "name": "GPUs", "default": 2,
   "choices": [{"value": 4}, {"value": 1}, {"value": "2"}]},
  {"id": "context", "name": "Context", "about": "how much text a chat keeps",
   "choices": [{"value": "short", "name": "Short", "about": "8k tokens"},
               {"value": "long", "name": "Long", "gpus": [2], "env": {"INFERENCE_CTX": 131072}}]},
  {"id": "chats", "kind": "number", "env": "INFERENCE_SLOTS", "name": "Chats", "unit": "chats",
   "min": 1, "max": 256, "default": 64}
])";

std::string values_of(const ResolvedSettings& r) {
  return r.values.dump();
}

}  // namespace

TEST(SettingSpecs, ReadingRules) {
  EXPECT_TRUE(specs_of(R"({"id": "x"})").empty());
  auto s = specs_of(R"([
    5,
    {"id": "  mode  ", "choices": [{"value": "fast"}, {"value": "fast", "name": "Other"},
                                    {"value": ""}], "default": "slow"},
    {"id": "mode", "choices": [{"value": "x"}]},
    {"id": "a b", "choices": [{"value": "x"}]},
    {"id": "a=b", "choices": [{"value": "x"}]},
    {"id": "", "choices": [{"value": "x"}]},
    {"id": "cap", "kind": "Choice", "choices": [{"value": "x"}]},
    {"id": "nochoices", "choices": []},
    {"id": "g", "kind": "gpus", "default": "3",
     "choices": [{"value": "4"}, {"value": "+2"}, {"value": "0"}, {"value": "two"}, {"value": 2}]},
    {"id": "g2", "kind": "gpus", "choices": [{"value": 8}, {"value": "+1"}]},
    {"id": "noenv", "kind": "number"},
    {"id": "n", "kind": "number", "env": " E ", "min": 10, "max": 5},
    {"id": "n2", "kind": "number", "env": "E", "default": 8192.0},
    {"id": "n3", "kind": "number", "env": "E", "default": -5},
    {"id": "n4", "kind": "number", "env": "E", "min": -3, "default": " +7 "},
    {"id": "n5", "kind": "number", "env": "E", "max": 18446744073709551615, "default": "word"}
  ])");
  ASSERT_EQ(s.size(), 8u);
  EXPECT_EQ(s[0].id, "mode");
  EXPECT_EQ(s[0].kind, SettingKind::Choice);
  ASSERT_EQ(s[0].choices.size(), 1u);
  EXPECT_EQ(s[0].choices[0].value, "fast");
  EXPECT_EQ(s[0].choices[0].name, "fast");
  EXPECT_EQ(s[0].default_value, "fast");
  EXPECT_EQ(s[0].name, "mode");

  EXPECT_EQ(s[1].id, "g");
  EXPECT_EQ(s[1].kind, SettingKind::Gpus);
  ASSERT_EQ(s[1].choices.size(), 2u);
  EXPECT_EQ(s[1].choices[0].value, "2");
  EXPECT_EQ(s[1].choices[1].value, "4");
  EXPECT_EQ(s[1].default_value, "2");

  EXPECT_EQ(s[2].id, "g2");  // a second GPU setting reads as a choice
  EXPECT_EQ(s[2].kind, SettingKind::Choice);
  ASSERT_EQ(s[2].choices.size(), 2u);
  EXPECT_EQ(s[2].choices[0].value, "1");
  EXPECT_EQ(s[2].choices[1].value, "8");

  EXPECT_EQ(s[3].id, "n");
  EXPECT_EQ(s[3].env, "E");
  EXPECT_EQ(s[3].min, 10);
  EXPECT_EQ(s[3].max, 10);
  EXPECT_EQ(s[3].default_value, "10");
  EXPECT_EQ(s[4].default_value, "0");  // 8192.0 is not a whole-number text
  EXPECT_EQ(s[5].default_value, "0");  // clamped to min
  EXPECT_EQ(s[6].default_value, "7");
  EXPECT_EQ(s[6].min, -3);
  EXPECT_EQ(s[7].max, INT64_MAX);  // beyond 64 signed bits: no upper bound
  EXPECT_EQ(s[7].default_value, "0");
}

TEST(SettingSpecs, ChoiceFields) {
  auto s = specs_of(R"([{"id": "m", "choices": [
    {"value": " On ", "name": true, "about": 3, "gpus": [2, 0, 4294967296, 1.5, "3", 4],
     "env": {"A": "x", "B": 1, "C": false, "D": null, "E": [1], "F": "  "}}]}])");
  ASSERT_EQ(s.size(), 1u);
  const auto& c = s[0].choices[0];
  EXPECT_EQ(c.value, "On");
  EXPECT_EQ(c.name, "true");
  EXPECT_EQ(c.about, "3");
  EXPECT_EQ(c.gpus, (std::vector<uint32_t>{2, 4}));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(c.env, (std::vector<P>{{"A", "x"}, {"B", "1"}, {"C", "false"}, {"F", ""}}));
}

TEST(SettingValues, Checks) {
  auto s = specs_of(R"([
    {"id": "m", "choices": [{"value": "fast", "name": "Fast mode"}]},
    {"id": "g", "kind": "gpus", "choices": [{"value": 1}, {"value": 2}, {"value": 4}]},
    {"id": "n", "kind": "number", "env": "E", "min": 512, "unit": "tokens"},
    {"id": "two", "choices": [{"value": "a"}, {"value": "b", "name": "Bee"}, {"value": "c"}]}
  ])");
  auto value = [](auto v) { return std::get<std::string>(v); };
  auto desc = [](auto v) { return std::get<Description>(v).text; };
  EXPECT_EQ(value(check_value(s[0], "  FAST ", {})), "fast");
  EXPECT_EQ(value(check_value(s[0], "fast MODE", {})), "fast");
  EXPECT_EQ(desc(check_value(s[0], "slow", {})), "one of fast (Fast mode)");
  EXPECT_EQ(desc(check_value(s[3], "d", {})), "one of a, b (Bee) or c");
  EXPECT_EQ(desc(check_value(s[1], "1", {})), " GPUs here");
  EXPECT_EQ(desc(check_value(s[1], "3", {1, 2, 4})), "1, 2 or 4 GPUs here");
  EXPECT_EQ(value(check_value(s[1], "+02", {1, 2, 4})), "2");
  EXPECT_EQ(desc(check_value(s[2], "word", {})), "a whole number of 512 or more (tokens)");
  EXPECT_EQ(desc(check_value(s[2], "511", {})), "a whole number of 512 or more (tokens)");
  EXPECT_EQ(desc(check_value(s[2], "+", {})), "a whole number of 512 or more (tokens)");
  EXPECT_EQ(value(check_value(s[2], "+600", {})), "600");
  EXPECT_EQ(number_description(specs_of(kFormat)[2]), "a whole number from 1 to 256 (chats)");
  EXPECT_EQ(value_label(s[3], "b"), "Bee");
  EXPECT_EQ(value_label(s[3], "zz"), "zz");
  EXPECT_EQ(value_label(s[2], "600"), "600 tokens");
  EXPECT_EQ(or_list({}), "");
  EXPECT_EQ(or_list({1}), "1");
  EXPECT_EQ(or_list({1, 2}), "1 or 2");
}

TEST(SettingValues, GpuCounts) {
  const uint64_t gib = 1ull << 30;
  hardware::Gpu h100;
  h100.name = "H100";
  h100.memory_total = 80 * gib;
  h100.cc = 90;
  std::vector<hardware::Gpu> two = {h100, h100};
  two[1].index = 1;
  EXPECT_EQ(gpu_count(two, std::nullopt, 40), 2u);
  EXPECT_EQ(gpu_count(two, std::string("0,, 1 , "), 40), 2u);
  EXPECT_EQ(gpu_count(two, std::string("1"), 40), 1u);
  EXPECT_EQ(gpu_count(two, std::string(""), 40), 0u);
  EXPECT_EQ(gpu_count(two, std::nullopt, 81), 0u);
  EXPECT_EQ(gpu_count(two, std::nullopt, -5), 2u);
  EXPECT_EQ(gpu_count({}, std::nullopt, 1), std::nullopt);

  auto g = specs_of(R"([{"id": "g", "kind": "gpus", "default": 8,
                         "choices": [{"value": 1}, {"value": 2}, {"value": 4}, {"value": 8}]}])")
      [0];
  EXPECT_EQ(gpu_choices(g, 2, std::nullopt), (std::vector<uint32_t>{2, 4, 8}));
  EXPECT_EQ(gpu_choices(g, 0, 4u), (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(default_gpus(g, {1, 2, 4}), "4");
  g.default_value = "0";
  EXPECT_EQ(default_gpus(g, {1, 2, 4}), "1");
  g.default_value = "word";
  EXPECT_EQ(default_gpus(g, {1, 2, 4}), "1");
  EXPECT_EQ(default_gpus(g, {}), "word");
}

TEST(Resolve, DefaultsSetAndSavedValues) {
  const auto specs = specs_of(kFormat);
  auto r = resolve(specs, {}, J::object(), 1, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(values_of(*r), R"({"gpus":"2","context":"short","chats":"64"})");
  EXPECT_EQ(r->gpus, 2u);
  EXPECT_TRUE(r->notes.empty());
  EXPECT_TRUE(r->to_save.empty());

  // --set of the default forgets a kept value; another value is kept as a string.
  auto set = resolve(specs, {{"chats", "64"}, {"context", "LONG"}},
                     J::parse(R"({"chats": 100, "other": "x"})"), 1, std::nullopt);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(values_of(*set), R"({"gpus":"2","context":"long","chats":"64"})");
  EXPECT_EQ(set->to_save.dump(), R"({"context":"long","other":"x"})");

  auto no_gpu_machine = resolve(specs, {}, J::object(), 1, 0u);
  ASSERT_TRUE(no_gpu_machine.ok());
  EXPECT_EQ(no_gpu_machine->gpus, std::nullopt);
}

TEST(Resolve, Refusals) {
  const auto specs = specs_of(kFormat);
  const std::vector<std::tuple<Pairs, std::optional<uint32_t>, std::string>> table = {
      {{{"chats", "0"}}, std::nullopt, "--set chats=0: a whole number from 1 to 256 (chats)"},
      {{{"mode", "x"}},
       std::nullopt,
       "--set mode=x: no setting \"mode\" here; its settings: gpus, context, chats"},
      {{{"gpus", "3"}}, std::nullopt, "--set gpus=3: 1, 2 or 4 GPUs here"},
      {{{"context", "huge"}},
       std::nullopt,
       "--set context=huge: one of short (Short) or long (Long)"},
      {{{"context", "long"}}, 1u, "Context: Long runs on 2 GPUs; this machine runs it on 1"},
      {{{"context", "long"}, {"gpus", "1"}}, std::nullopt, "Context: Long runs on 2 GPUs, not 1"},
  };
  for (const auto& [pairs, usable, message] : table) {
    auto r = resolve(specs, pairs, J::object(), 1, usable);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.failure().message, message);
    EXPECT_EQ(r.failure().code, 2);
  }
  auto none = resolve({}, {{"a", "b"}, {"c", "d"}}, J::object(), 1, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.failure().message, "--set a=b: this format has no settings");
}

TEST(Resolve, NotesForSavedValuesThatNoLongerFit) {
  const auto specs = specs_of(kFormat);
  // A saved GPU count the machine does not offer.
  auto r = resolve(specs, {}, J::parse(R"({"gpus": "8", "chats": "10"})"), 1, 4u);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->notes,
            (std::vector<std::string>{"GPUs: 8 is not offered here now; it takes the default, 2"}));
  EXPECT_EQ(r->to_save.dump(), R"({"chats":"10"})");

  // A --set choice that needs two GPUs moves a saved count of one.
  auto moved = resolve(specs, {{"context", "long"}}, J::parse(R"({"gpus": 1})"), 1, std::nullopt);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(values_of(*moved), R"({"gpus":"2","context":"long","chats":"64"})");
  EXPECT_EQ(moved->notes, (std::vector<std::string>{"GPUs: 2 (Long runs on 2 GPUs)"}));
  EXPECT_EQ(moved->to_save.dump(), R"({"context":"long"})");
  EXPECT_EQ(moved->gpus, 2u);

  // A --set count of one moves a saved choice that needs two.
  auto back = resolve(specs, {{"gpus", "1"}}, J::parse(R"({"context": "long"})"), 1, std::nullopt);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(values_of(*back), R"({"gpus":"1","context":"short","chats":"64"})");
  EXPECT_EQ(back->notes, (std::vector<std::string>{"Context: Short (Long runs on 2 GPUs)"}));
  EXPECT_EQ(back->to_save.dump(), R"({"gpus":"1"})");
  EXPECT_EQ(back->gpus, 1u);

  // Nothing fits: the value stays and the note says so.
  auto stuck = specs_of(R"([{"id": "g", "kind": "gpus", "choices": [{"value": 1}]},
    {"id": "m", "name": "Mode", "choices": [{"value": "a", "gpus": [2]}, {"value": "b", "gpus": [4]}]}])");
  auto s = resolve(stuck, {}, J::object(), 1, std::nullopt);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->notes, (std::vector<std::string>{"Mode: none of its choices runs on 1 GPUs"}));
  EXPECT_EQ(values_of(*s), R"({"g":"1","m":"a"})");
}

// What a run stores must give the same values on the next run without --set, whatever was
// typed, kept before, or offered by the machine.
TEST(Resolve, StoredValuesReproduceTheRun) {
  const auto specs = specs_of(kFormat);
  const std::vector<std::optional<std::string>> gpu_sets = {std::nullopt, "1", "2", "4"};
  const std::vector<std::optional<std::string>> context_sets = {std::nullopt, "short", "long"};
  const std::vector<std::optional<std::string>> chat_sets = {std::nullopt, "64", "100"};
  const std::vector<std::optional<uint32_t>> usables = {std::nullopt, 0u, 1u, 2u, 4u};
  const std::vector<const char*> saved_forms = {
      "{}", R"({"gpus": "1"})", R"({"gpus": 4, "context": "long"})",
      R"({"context": "long", "chats": "300"})", R"({"gpus": "8", "x": [1]})"};
  int runs = 0;
  for (const auto& g : gpu_sets)
    for (const auto& c : context_sets)
      for (const auto& n : chat_sets)
        for (const auto& usable : usables)
          for (const auto* saved_text : saved_forms) {
            Pairs pairs;
            if (g) pairs.emplace_back("gpus", *g);
            if (c) pairs.emplace_back("context", *c);
            if (n) pairs.emplace_back("chats", *n);
            const auto saved = J::parse(saved_text);
            auto first = resolve(specs, pairs, saved, 1, usable);
            if (!first.ok()) continue;
            ++runs;
            auto next = resolve(specs, {}, first->to_save, 1, usable);
            ASSERT_TRUE(next.ok());
            EXPECT_EQ(values_of(*next), values_of(*first)) << saved_text;
            EXPECT_EQ(next->gpus, first->gpus);
            EXPECT_TRUE(next->notes.empty()) << saved_text;
            EXPECT_EQ(next->to_save, first->to_save) << saved_text;
          }
  EXPECT_GT(runs, 300);
}

TEST(SavedValues, StoredOnlyWhenTheyChange) {
  char templ[] = "/tmp/vorn-settings-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(templ);
  const auto state_path = home / "state.json";
  auto write_state = [&](const char* text) { std::ofstream(state_path) << text; };
  auto read_state = [&] {
    std::ifstream in(state_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  write_state(
      R"({"engines": {}, "models": {"m": {"settings": {"a": "1", "b": "2"}, "name": "M"}}})");
  // Equal values in another order: nothing written (the file keeps its compact form).
  ASSERT_TRUE(save_values(home, "m", J::parse(R"({"b": "2", "a": "1"})")).ok());
  EXPECT_EQ(read_state().find('\n'), std::string::npos);
  ASSERT_TRUE(save_values(home, "m", J::parse(R"({"a": "3"})")).ok());
  EXPECT_EQ(home::load_state(home)["models"]["m"].dump(), R"({"settings":{"a":"3"},"name":"M"})");
  ASSERT_TRUE(save_values(home, "m", J::object()).ok());
  EXPECT_EQ(home::load_state(home)["models"]["m"].dump(), R"({"name":"M"})");
  const auto before = read_state();
  ASSERT_TRUE(save_values(home, "m", J::object()).ok());
  ASSERT_TRUE(save_values(home, "absent", J::parse(R"({"a": "1"})")).ok());
  EXPECT_EQ(read_state(), before);
  std::filesystem::remove_all(home);
}

TEST(SavedValues, ViewsOfTheState) {
  const auto state =
      J::parse(std::string(R"({"models": {"m": {"settings": {"chats": 100, "context": "long"},
    "formats": {"std": {"settings": )") +
               kFormat + "}}}}}");
  EXPECT_EQ(installed_specs(state, "m", "std").size(), 3u);
  EXPECT_TRUE(installed_specs(state, "m", "other").empty());
  EXPECT_EQ(saved_values(state, "m").dump(), R"({"chats":100,"context":"long"})");
  EXPECT_EQ(saved_values(state, "x").dump(), "{}");
  auto pairs = service_values(
      state,
      J::parse(
          R"({"model": "m", "format": "std", "settings": {"context": "long", "chats": "8", "gpus": [2]}})"));
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pairs, (std::vector<P>{{"Context", "Long"}, {"Chats", "8 chats"}}));
  EXPECT_TRUE(service_values(state, J::parse(R"({"model": "m", "settings": {}})")).empty());
}

TEST(SavedValues, NothingToStoreNeedsNoWritableHome) {
  char templ[] = "/tmp/vorn-settings-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(templ);
  std::ofstream(dir / "file") << "x";
  // Below a plain file no folder can be made, not even by root.
  const auto home = dir / "file" / "home";
  const auto saved = save_values(home, "absent", J::parse(R"({"a": "1"})"));
  EXPECT_TRUE(saved.ok()) << saved.failure().message;
  std::filesystem::remove_all(dir);
}
