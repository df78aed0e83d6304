// The menu's editable form of a format's settings. Every value rule comes from settings.cpp;
// this file only keeps the rows' texts and what the last edit has to say about them.

#include "manager/settings.hpp"
#include "manager/text.hpp"

#include <algorithm>

namespace vorn::ai::settings {
namespace {

const SettingChoice* chosen_choice(const SettingSpec& spec, const std::string& text) {
  for (const auto& c : spec.choices) {
    if (c.value == text) return &c;
  }
  return nullptr;
}

bool lists(const std::vector<uint32_t>& counts, uint32_t n) {
  return std::find(counts.begin(), counts.end(), n) != counts.end();
}

bool runs_on(const SettingChoice& c, uint32_t n) {
  return c.gpus.empty() || lists(c.gpus, n);
}

const SettingSpec* first_gpus(const std::vector<SettingSpec>& specs) {
  for (const auto& s : specs) {
    if (s.kind == SettingKind::Gpus) return &s;
  }
  return nullptr;
}

// Moves every choice row whose chosen choice does not run on the form's GPU count to the
// first choice that does, and says what moved.
void fit_rows_to_gpus(SettingsForm& form) {
  const uint32_t g = form_gpu_count(form);
  std::vector<std::string> parts;
  const size_t rows = std::min(form.specs.size(), form.texts.size());
  for (size_t r = 0; r < rows; ++r) {
    const auto& spec = form.specs[r];
    if (spec.kind != SettingKind::Choice) continue;
    const auto* old = chosen_choice(spec, form.texts[r]);
    if (!old || old->gpus.empty() || lists(old->gpus, g)) continue;
    const auto fit = std::find_if(spec.choices.begin(), spec.choices.end(),
                                  [&](const SettingChoice& c) { return runs_on(c, g); });
    if (fit == spec.choices.end()) continue;
    parts.push_back(spec.name + ": " + fit->name + " (" + old->name + " runs on " +
                    or_list(old->gpus) + " GPUs)");
    form.texts[r] = fit->value;
  }
  if (!parts.empty()) form.message = text::join(parts, "; ");
}

}  // namespace

SettingsForm form_texts(std::vector<SettingSpec> specs, const json::Ordered& saved,
                        uint32_t min_gpus, std::optional<uint32_t> usable) {
  SettingsForm form;
  if (const auto* g = first_gpus(specs)) form.gpu_counts = gpu_choices(*g, min_gpus, usable);
  auto resolved = resolve(specs, {}, saved, min_gpus, usable);
  for (const auto& spec : specs) {
    std::optional<std::string> t;
    if (resolved) {
      if (const auto* v = json::member(resolved->values, spec.id)) t = value_text(*v);
    }
    form.texts.push_back(t ? *t : default_gpus(spec, form.gpu_counts));
  }
  form.specs = std::move(specs);
  form.initial = form.texts;
  form.min_gpus = std::max<uint32_t>(min_gpus, 1);
  return form;
}

uint32_t form_gpu_count(const SettingsForm& form) {
  if (form.gpu_counts.empty()) return form.min_gpus;
  const size_t rows = std::min(form.specs.size(), form.texts.size());
  for (size_t r = 0; r < rows; ++r) {
    if (form.specs[r].kind != SettingKind::Gpus) continue;
    auto n = text::parse_count(form.texts[r]);
    return n ? *n : form.min_gpus;
  }
  return form.min_gpus;
}

void form_cycle(SettingsForm& form, size_t row, bool backwards) {
  form.message.reset();
  if (row >= form.specs.size() || row >= form.texts.size()) return;
  const auto& spec = form.specs[row];
  if (spec.kind == SettingKind::Number) return;

  std::vector<std::string> options;
  if (spec.kind == SettingKind::Gpus) {
    for (auto c : form.gpu_counts) options.push_back(std::to_string(c));
  } else {
    for (const auto& c : spec.choices) options.push_back(c.value);
  }
  if (!options.empty()) {
    const size_t n = options.size();
    const auto at = std::find(options.begin(), options.end(), form.texts[row]);
    const size_t k = at == options.end() ? 0 : static_cast<size_t>(at - options.begin());
    const uint32_t g = form_gpu_count(form);
    std::vector<std::string> skipped;
    for (size_t i = 1; i <= n; ++i) {
      const size_t pos = backwards ? (k + n - i % n) % n : (k + i) % n;
      const auto& candidate = options[pos];
      if (spec.kind == SettingKind::Choice) {
        const auto* c = chosen_choice(spec, candidate);
        if (c && !runs_on(*c, g)) {
          skipped.push_back(candidate);
          continue;
        }
      }
      form.texts[row] = candidate;
      break;
    }
    if (!skipped.empty()) {
      const auto* c = chosen_choice(spec, skipped.front());
      form.message = c->name + " runs on " + or_list(c->gpus) + " GPUs";
    }
  }
  if (spec.kind == SettingKind::Gpus) fit_rows_to_gpus(form);
}

void form_type(SettingsForm& form, size_t row, char c) {
  if (row >= form.specs.size() || row >= form.texts.size()) return;
  const auto& spec = form.specs[row];
  if (spec.kind != SettingKind::Number) return;
  auto& t = form.texts[row];
  if (c == '-') {
    if (t.empty() && spec.min < 0) t += '-';
    return;
  }
  if (c >= '0' && c <= '9' && t.size() <= 11) t += c;
}

void form_backspace(SettingsForm& form, size_t row) {
  if (row >= form.specs.size() || row >= form.texts.size()) return;
  if (form.specs[row].kind != SettingKind::Number || form.texts[row].empty()) return;
  form.texts[row].pop_back();
}

std::optional<std::string> form_check(const SettingsForm& form) {
  const size_t rows = std::min(form.specs.size(), form.texts.size());
  for (size_t r = 0; r < rows; ++r) {
    auto checked = check_value(form.specs[r], form.texts[r], form.gpu_counts);
    if (auto* d = std::get_if<Description>(&checked)) return form.specs[r].name + " is " + d->text;
  }
  return std::nullopt;
}

Pairs form_pairs(const SettingsForm& form) {
  Pairs out;
  const size_t rows = std::min({form.specs.size(), form.texts.size(), form.initial.size()});
  for (size_t r = 0; r < rows; ++r) {
    auto checked = check_value(form.specs[r], form.texts[r], form.gpu_counts);
    if (auto* v = std::get_if<std::string>(&checked); v && *v == form.initial[r]) continue;
    out.emplace_back(form.specs[r].id, text::trim(form.texts[r]));
  }
  return out;
}

std::string form_hint(const SettingsForm& form, size_t row) {
  const auto& spec = form.specs.at(row);
  std::vector<std::string> parts;
  if (!spec.about.empty()) parts.push_back(spec.about);
  switch (spec.kind) {
    case SettingKind::Choice: {
      const auto* c = row < form.texts.size() ? chosen_choice(spec, form.texts[row]) : nullptr;
      if (c && !c->about.empty()) parts.push_back(c->name + ": " + c->about);
      break;
    }
    case SettingKind::Gpus:
      parts.push_back(or_list(form.gpu_counts) + " GPUs here.");
      break;
    case SettingKind::Number: {
      auto d = number_description(spec);
      if (!d.empty() && d[0] >= 'a' && d[0] <= 'z') d[0] = static_cast<char>(d[0] - 'a' + 'A');
      parts.push_back(d + ".");
      break;
    }
  }
  return text::join(parts, ". ");
}

}  // namespace vorn::ai::settings
