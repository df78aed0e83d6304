#include "manager/settings.hpp"

#include <gtest/gtest.h>

using namespace vorn::ai;
using namespace vorn::ai::settings;
using J = json::Ordered;

namespace {

std::vector<SettingSpec> specs_of(const char* text) {
  const auto doc = J::parse(text);
  return parse_specs(&doc);
}

const char* k_format = R"([
  {"id": "gpus", "kind": "gpus", "name": "GPUs", "about": "cards to use", "default": 2,
   "choices": [{"value": 1}, {"value": 2}, {"value": 4}]},
  {"id": "context", "name": "Context",
   "choices": [{"value": "short", "name": "Short", "about": "8k tokens"},
               {"value": "long", "name": "Long", "gpus": [2]},
               {"value": "huge", "name": "Huge", "gpus": [4]}]},
  {"id": "chats", "kind": "number", "env": "INFERENCE_SLOTS", "name": "Chats", "min": 1,
   "default": 64},
  {"id": "bias", "kind": "number", "env": "INFERENCE_BIAS", "name": "Bias", "min": -5, "max": 5}
])";

}  // namespace

TEST(SettingsForm, RowsStartAtTheResolvedValues) {
  auto form = form_texts(specs_of(k_format), J::object(), 0, std::nullopt);
  EXPECT_EQ(form.texts, (std::vector<std::string>{"2", "short", "64", "-5"}));
  EXPECT_EQ(form.initial, form.texts);
  EXPECT_EQ(form.gpu_counts, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(form.min_gpus, 1u);
  EXPECT_EQ(form_gpu_count(form), 2u);
  EXPECT_FALSE(form.message);
  EXPECT_TRUE(form_pairs(form).empty());
  EXPECT_FALSE(form_check(form));

  // A saved count the machine cannot run shows what resolution chose.
  auto fitted =
      form_texts(specs_of(k_format), J::parse(R"({"gpus": "4", "context": "huge"})"), 1, 2u);
  EXPECT_EQ(fitted.texts[0], "2");
  EXPECT_EQ(fitted.gpu_counts, (std::vector<uint32_t>{1, 2}));
}

TEST(SettingsForm, CyclingChoicesSkipsThoseThatNeedOtherGpuCounts) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  form_cycle(form, 1, false);  // short -> long (runs on 2, the form's count)
  EXPECT_EQ(form.texts[1], "long");
  EXPECT_FALSE(form.message);
  form_cycle(form, 1, false);  // huge needs 4: skipped, wraps to short
  EXPECT_EQ(form.texts[1], "short");
  EXPECT_EQ(form.message, "Huge runs on 4 GPUs");
  form_cycle(form, 1, true);  // backwards from short: huge skipped, then long
  EXPECT_EQ(form.texts[1], "long");
  EXPECT_EQ(form.message, "Huge runs on 4 GPUs");

  // With one GPU every other choice is skipped and the text stays.
  form.texts[0] = "1";
  form.texts[1] = "short";
  form_cycle(form, 1, false);
  EXPECT_EQ(form.texts[1], "short");
  EXPECT_EQ(form.message, "Long runs on 2 GPUs");
}

TEST(SettingsForm, CyclingWrapsAndUnknownTextCountsAsFirst) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  form_cycle(form, 0, false);
  EXPECT_EQ(form.texts[0], "4");
  form_cycle(form, 0, false);
  EXPECT_EQ(form.texts[0], "1");
  form_cycle(form, 0, true);
  EXPECT_EQ(form.texts[0], "4");
  form.texts[0] = "9";
  form_cycle(form, 0, false);
  EXPECT_EQ(form.texts[0], "2");
  form.texts[0] = "9";
  form_cycle(form, 0, true);
  EXPECT_EQ(form.texts[0], "4");
  // Number rows and rows beyond the settings are left alone.
  form_cycle(form, 2, false);
  EXPECT_EQ(form.texts[2], "64");
  form_cycle(form, 17, false);
}

TEST(SettingsForm, ChangingTheGpuCountMovesChoicesThatNoLongerRun) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  form.texts[1] = "long";
  form_cycle(form, 0, true);  // 2 -> 1
  EXPECT_EQ(form.texts[0], "1");
  EXPECT_EQ(form.texts[1], "short");
  EXPECT_EQ(form.message, "Context: Short (Long runs on 2 GPUs)");
  EXPECT_EQ(form.texts[2], "64");
  form_cycle(form, 0, false);  // 1 -> 2: short runs anywhere, nothing to say
  EXPECT_FALSE(form.message);
}

TEST(SettingsForm, TypingNumbers) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  form.texts[2] = "";
  form_type(form, 2, '-');  // min is 1: no sign
  EXPECT_EQ(form.texts[2], "");
  EXPECT_EQ(form_check(form), "Chats is a whole number of 1 or more");
  for (char c : std::string("12345678901234")) form_type(form, 2, c);
  EXPECT_EQ(form.texts[2], "123456789012");
  form_type(form, 2, 'x');
  EXPECT_EQ(form.texts[2], "123456789012");
  form_backspace(form, 2);
  EXPECT_EQ(form.texts[2], "12345678901");
  form.texts[3] = "";
  form_type(form, 3, '-');
  form_type(form, 3, '-');
  form_type(form, 3, '3');
  EXPECT_EQ(form.texts[3], "-3");
  form_type(form, 1, '5');  // a choice row takes no typing
  EXPECT_EQ(form.texts[1], "short");
  form_backspace(form, 1);
  EXPECT_EQ(form.texts[1], "short");
  form.texts[3] = "9";
  EXPECT_EQ(form_check(form), "Bias is a whole number from -5 to 5");
}

TEST(SettingsForm, PairsToApply) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  form.texts[2] = "064";  // the same number: left out
  EXPECT_TRUE(form_pairs(form).empty());
  form.texts[2] = "100";
  form_cycle(form, 0, false);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(form_pairs(form), (std::vector<P>{{"gpus", "4"}, {"chats", "100"}}));
}

TEST(SettingsForm, HintLine) {
  auto form = form_texts(specs_of(k_format), J::object(), 1, std::nullopt);
  EXPECT_EQ(form_hint(form, 0), "cards to use. 1, 2 or 4 GPUs here.");
  EXPECT_EQ(form_hint(form, 1), "Short: 8k tokens");
  form.texts[1] = "long";
  EXPECT_EQ(form_hint(form, 1), "");
  EXPECT_EQ(form_hint(form, 2), "A whole number of 1 or more.");
  EXPECT_EQ(form_hint(form, 3), "A whole number from -5 to 5.");
}
