#pragma once
// The settings a model format offers (choices, GPU counts, numbers), the checks of a value,
// the resolution of every setting's value for one run, the values a model keeps in
// state.json, and the menu's editable form of them.

#include "manager/failure.hpp"
#include "manager/hardware.hpp"
#include "manager/json_util.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::ai::settings {

enum class SettingKind { Choice, Gpus, Number };

struct SettingChoice {
  std::string value;
  std::string name;
  std::string about;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<uint32_t> gpus;  // empty: runs on any GPU count
};

struct SettingSpec {
  std::string id;
  SettingKind kind = SettingKind::Choice;
  std::string name;
  std::string about;
  std::string unit;
  std::string default_value;
  std::vector<SettingChoice> choices;
  std::string env;
  int64_t min = 0;
  int64_t max = std::numeric_limits<int64_t>::max();
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A JSON value as a value text: booleans and numbers as JSON writes them, strings trimmed;
// nothing for null, arrays and objects.
std::optional<std::string> value_text(const json::Ordered& v);
// "", "1", "1 or 2", "1, 2 or 4".
std::string or_list(const std::vector<uint32_t>& counts);

std::vector<SettingSpec> parse_specs(const json::Ordered* settings);
std::string number_description(const SettingSpec& spec);
std::string value_label(const SettingSpec& spec, const std::string& text);

std::optional<uint32_t> gpu_count(const std::vector<hardware::Gpu>& gpus,
                                  const std::optional<std::string>& visible, double need_gib);
std::vector<uint32_t> gpu_choices(const SettingSpec& spec, uint32_t min_gpus,
                                  std::optional<uint32_t> usable);
std::string default_gpus(const SettingSpec& spec, const std::vector<uint32_t>& allowed);

// The value to use, or (as the Description) what is allowed.
struct Description {
  std::string text;
};
std::variant<std::string, Description> check_value(const SettingSpec& spec, const std::string& text,
                                                   const std::vector<uint32_t>& allowed);

struct ResolvedSettings {
  json::Ordered values = json::Ordered::object();
  std::vector<std::string> notes;
  json::Ordered to_save = json::Ordered::object();
  std::optional<uint32_t> gpus;
};

Result<ResolvedSettings> resolve(const std::vector<SettingSpec>& specs, const Pairs& set_pairs,
                                 const json::Ordered& saved, uint32_t min_gpus,
                                 std::optional<uint32_t> usable);

Pairs pair_values(const std::vector<SettingSpec>& specs, const json::Ordered& values);
std::vector<SettingSpec> installed_specs(const json::Ordered& state, const std::string& model,
                                         const std::string& format);
json::Ordered saved_values(const json::Ordered& state, const std::string& model);
// Stores the model's kept values (under the state lock); writes only when they change.
Status save_values(const std::filesystem::path& home, const std::string& model,
                   const json::Ordered& values);
Pairs service_values(const json::Ordered& state, const json::Ordered& record);

// The menu's editable copy of a format's settings: one row per setting.
struct SettingsForm {
  std::vector<SettingSpec> specs;
  std::vector<std::string> texts;
  std::vector<std::string> initial;
  std::vector<uint32_t> gpu_counts;
  std::optional<std::string> message;
  uint32_t min_gpus = 1;
};

SettingsForm form_texts(std::vector<SettingSpec> specs, const json::Ordered& saved,
                        uint32_t min_gpus, std::optional<uint32_t> usable);
uint32_t form_gpu_count(const SettingsForm& form);
void form_cycle(SettingsForm& form, size_t row, bool backwards);
void form_type(SettingsForm& form, size_t row, char c);
void form_backspace(SettingsForm& form, size_t row);
std::optional<std::string> form_check(const SettingsForm& form);
Pairs form_pairs(const SettingsForm& form);
std::string form_hint(const SettingsForm& form, size_t row);

}  // namespace vorn::ai::settings
