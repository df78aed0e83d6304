#include "manager/settings.hpp"

#include "manager/home.hpp"
#include "manager/text.hpp"

#include <algorithm>

namespace vorn::ai::settings {
namespace {

using json::Ordered;

constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();

std::string trimmed_string(const Ordered& element, const std::string& key) {
  auto s = json::string_member(element, key);
  return s ? text::trim(*s) : std::string();
}

std::optional<int64_t> json_i64(const Ordered* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(kNoMax)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<SettingChoice> read_choice(const Ordered& element, SettingKind kind) {
  if (!element.is_object()) return std::nullopt;
  const auto* raw_value = json::member(element, "value");
  auto value = raw_value ? value_text(*raw_value) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  SettingChoice choice;
  if (kind == SettingKind::Gpus) {
    auto count = text::parse_count(*value);
    if (!count || *count < 1) return std::nullopt;
    choice.value = std::to_string(*count);
  } else {
    choice.value = *value;
  }
  const auto* raw_name = json::member(element, "name");
  auto name = raw_name ? value_text(*raw_name) : std::nullopt;
  choice.name = name && !name->empty() ? *name : choice.value;
  const auto* raw_about = json::member(element, "about");
  choice.about = raw_about ? value_text(*raw_about).value_or("") : "";
  if (const auto* env = json::member(element, "env"); env && env->is_object()) {
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (it->is_boolean() || it->is_number() || it->is_string()) {
        choice.env.emplace_back(it.key(), *value_text(*it));
      }
    }
  }
  if (const auto* gpus = json::member(element, "gpus"); gpus && gpus->is_array()) {
    for (const auto& g : *gpus) {
      auto n = json_i64(&g);
      if (n && *n >= 1 && *n <= 4294967295LL) choice.gpus.push_back(static_cast<uint32_t>(*n));
    }
  }
  return choice;
}

std::optional<SettingSpec> read_spec(const Ordered& element) {
  if (!element.is_object()) return std::nullopt;
  auto raw_id = json::string_member(element, "id");
  if (!raw_id) return std::nullopt;
  SettingSpec spec;
  spec.id = text::trim(*raw_id);
  if (spec.id.empty() || spec.id.find('=') != std::string::npos || text::has_white_space(spec.id)) {
    return std::nullopt;
  }
  if (auto kind = json::string_member(element, "kind")) {
    if (*kind == "choice")
      spec.kind = SettingKind::Choice;
    else if (*kind == "gpus")
      spec.kind = SettingKind::Gpus;
    else if (*kind == "number")
      spec.kind = SettingKind::Number;
    else
      return std::nullopt;
  }
  spec.name = trimmed_string(element, "name");
  if (spec.name.empty()) spec.name = spec.id;
  spec.about = trimmed_string(element, "about");
  spec.unit = trimmed_string(element, "unit");
  const auto* raw_default = json::member(element, "default");
  const auto default_text = raw_default ? value_text(*raw_default) : std::nullopt;

  if (spec.kind == SettingKind::Number) {
    spec.env = trimmed_string(element, "env");
    if (spec.env.empty()) return std::nullopt;
    spec.min = json_i64(json::member(element, "min")).value_or(0);
    spec.max = json_i64(json::member(element, "max")).value_or(kNoMax);
    if (spec.max < spec.min) spec.max = spec.min;
    int64_t d = spec.min;
    if (default_text) {
      if (auto parsed = text::parse_signed(*default_text)) d = *parsed;
    }
    spec.default_value = std::to_string(std::clamp(d, spec.min, spec.max));
    return spec;
  }

  if (const auto* choices = json::member(element, "choices"); choices && choices->is_array()) {
    for (const auto& c : *choices) {
      auto choice = read_choice(c, spec.kind);
      if (!choice) continue;
      const bool repeated =
          std::any_of(spec.choices.begin(), spec.choices.end(),
                      [&](const SettingChoice& k) { return k.value == choice->value; });
      if (!repeated) spec.choices.push_back(std::move(*choice));
    }
  }
  if (spec.choices.empty()) return std::nullopt;
  if (spec.kind == SettingKind::Gpus) {
    std::stable_sort(spec.choices.begin(), spec.choices.end(),
                     [](const SettingChoice& a, const SettingChoice& b) {
                       return *text::parse_count(a.value) < *text::parse_count(b.value);
                     });
  }
  std::string d = default_text.value_or("");
  if (spec.kind == SettingKind::Gpus) {
    if (auto count = text::parse_count(d)) d = std::to_string(*count);
  }
  const bool offered =
      default_text && std::any_of(spec.choices.begin(), spec.choices.end(),
                                  [&](const SettingChoice& c) { return c.value == d; });
  spec.default_value = offered ? d : spec.choices.front().value;
  return spec;
}

const SettingChoice* chosen(const SettingSpec& spec, const std::string& value) {
  for (const auto& c : spec.choices) {
    if (c.value == value) return &c;
  }
  return nullptr;
}

bool lists(const std::vector<uint32_t>& counts, uint32_t n) {
  return std::find(counts.begin(), counts.end(), n) != counts.end();
}

std::string runs_on_suffix(const SettingChoice& choice) {
  return " (" + choice.name + " runs on " + or_list(choice.gpus) + " GPUs)";
}

enum class Source { Set, Saved, Default };

struct Current {
  std::string value;
  Source source = Source::Default;
};

// The allowed counts c for which every choice setting of the given sources, whose chosen
// choice lists GPU counts, lists c.
std::vector<uint32_t> fitting_counts(const std::vector<SettingSpec>& specs,
                                     const std::vector<Current>& current,
                                     const std::vector<uint32_t>& allowed, bool with_saved) {
  std::vector<uint32_t> fits;
  for (uint32_t c : allowed) {
    bool ok = true;
    for (size_t i = 0; i < specs.size() && ok; ++i) {
      if (specs[i].kind != SettingKind::Choice) continue;
      const bool counted =
          current[i].source == Source::Set || (with_saved && current[i].source == Source::Saved);
      if (!counted) continue;
      const auto* ch = chosen(specs[i], current[i].value);
      if (ch && !ch->gpus.empty() && !lists(ch->gpus, c)) ok = false;
    }
    if (ok) fits.push_back(c);
  }
  return fits;
}

void put(Ordered& object, const std::string& key, const std::string& value) {
  object[key] = value;
}

}  // namespace

std::optional<std::string> value_text(const Ordered& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_string()) return text::trim(v.get<std::string>());
  return std::nullopt;
}

std::string or_list(const std::vector<uint32_t>& counts) {
  std::vector<std::string> items;
  for (auto c : counts) items.push_back(std::to_string(c));
  return text::or_join(items);
}

std::vector<SettingSpec> parse_specs(const Ordered* settings) {
  std::vector<SettingSpec> out;
  if (!settings || !settings->is_array()) return out;
  bool have_gpus = false;
  for (const auto& element : *settings) {
    auto spec = read_spec(element);
    if (!spec) continue;
    const bool repeated =
        std::any_of(out.begin(), out.end(), [&](const SettingSpec& s) { return s.id == spec->id; });
    if (repeated) continue;
    if (spec->kind == SettingKind::Gpus) {
      if (have_gpus) spec->kind = SettingKind::Choice;
      have_gpus = true;
    }
    out.push_back(std::move(*spec));
  }
  return out;
}

std::string number_description(const SettingSpec& spec) {
  const std::string unit = spec.unit.empty() ? std::string() : " (" + spec.unit + ")";
  if (spec.max == kNoMax)
    return "a whole number of " + std::to_string(spec.min) + " or more" + unit;
  return "a whole number from " + std::to_string(spec.min) + " to " + std::to_string(spec.max) +
         unit;
}

std::string value_label(const SettingSpec& spec, const std::string& text) {
  if (spec.kind == SettingKind::Choice) {
    const auto* c = chosen(spec, text);
    return c ? c->name : text;
  }
  if (spec.kind == SettingKind::Number && !spec.unit.empty()) return text + " " + spec.unit;
  return text;
}

std::optional<uint32_t> gpu_count(const std::vector<hardware::Gpu>& gpus,
                                  const std::optional<std::string>& visible, double need_gib) {
  if (gpus.empty()) return std::nullopt;
  const double need = (need_gib > 0 ? need_gib : 0.0) * 1073741824.0;  // NaN counts as 0
  const auto need_bytes = need >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(need);
  uint32_t count = 0;
  for (const auto& g : gpus) {
    if (g.memory_total >= need_bytes) ++count;
  }
  if (visible) {
    uint32_t listed = 0;
    size_t start = 0;
    while (start <= visible->size()) {
      size_t end = visible->find(',', start);
      if (end == std::string::npos) end = visible->size();
      if (!text::trim(std::string_view(*visible).substr(start, end - start)).empty()) ++listed;
      start = end + 1;
    }
    count = std::min(count, listed);
  }
  return count;
}

std::vector<uint32_t> gpu_choices(const SettingSpec& spec, uint32_t min_gpus,
                                  std::optional<uint32_t> usable) {
  std::vector<uint32_t> out;
  if (spec.kind != SettingKind::Gpus) return out;
  const uint32_t floor = std::max<uint32_t>(min_gpus, 1);
  for (const auto& c : spec.choices) {
    auto n = text::parse_count(c.value);
    if (!n || *n < floor) continue;
    if (usable && *n > *usable) continue;
    out.push_back(*n);
  }
  return out;
}

std::string default_gpus(const SettingSpec& spec, const std::vector<uint32_t>& allowed) {
  if (spec.kind != SettingKind::Gpus || allowed.empty()) return spec.default_value;
  const uint32_t d = text::parse_count(spec.default_value).value_or(0);
  std::optional<uint32_t> best;
  for (auto c : allowed) {
    if (c <= d && (!best || c > *best)) best = c;
  }
  if (!best) best = *std::min_element(allowed.begin(), allowed.end());
  return std::to_string(*best);
}

std::variant<std::string, Description> check_value(const SettingSpec& spec, const std::string& raw,
                                                   const std::vector<uint32_t>& allowed) {
  const auto t = text::trim(raw);
  switch (spec.kind) {
    case SettingKind::Choice: {
      std::vector<std::string> items;
      for (const auto& c : spec.choices) {
        if (text::ascii_iequal(t, c.value) || text::ascii_iequal(t, c.name)) return c.value;
        items.push_back(c.name != c.value ? c.value + " (" + c.name + ")" : c.value);
      }
      return Description{"one of " + text::or_join(items)};
    }
    case SettingKind::Gpus: {
      if (auto n = text::parse_count(t); n && lists(allowed, *n)) return std::to_string(*n);
      return Description{or_list(allowed) + " GPUs here"};
    }
    case SettingKind::Number: {
      if (auto n = text::parse_signed(t); n && *n >= spec.min && *n <= spec.max) {
        return std::to_string(*n);
      }
      return Description{number_description(spec)};
    }
  }
  return Description{};
}

namespace {

// The --set pairs, each checked against its setting: the value set for each setting (in
// setting order), or the usage failure of the first bad pair.
Result<std::vector<std::optional<std::string>>> set_values_of(
    const std::vector<SettingSpec>& specs, const Pairs& set_pairs,
    const std::vector<uint32_t>& allowed) {
  if (specs.empty() && !set_pairs.empty()) {
    return Failure::usage("--set " + set_pairs[0].first + "=" + set_pairs[0].second +
                          ": this format has no settings");
  }
  std::vector<std::optional<std::string>> set_values(specs.size());
  for (const auto& [id, value] : set_pairs) {
    const auto it =
        std::find_if(specs.begin(), specs.end(), [&](const SettingSpec& s) { return s.id == id; });
    if (it == specs.end()) {
      std::vector<std::string> ids;
      for (const auto& s : specs) ids.push_back(s.id);
      return Failure::usage("--set " + id + "=" + value + ": no setting " + text::quoted(id) +
                            " here; its settings: " + text::join(ids, ", "));
    }
    auto checked = check_value(*it, value, allowed);
    if (auto* d = std::get_if<Description>(&checked)) {
      return Failure::usage("--set " + id + "=" + value + ": " + d->text);
    }
    set_values[static_cast<size_t>(it - specs.begin())] = std::get<std::string>(checked);
  }
  return set_values;
}

// Each setting's value and where it came from: set, saved (when still offered here) or the
// default. What is to be saved and the notes about saved values follow in `out`.
std::vector<Current> current_values(const std::vector<SettingSpec>& specs,
                                    const std::vector<std::optional<std::string>>& set_values,
                                    const Ordered& saved, const std::vector<uint32_t>& allowed,
                                    ResolvedSettings& out) {
  std::vector<Current> current(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    const std::string d = default_gpus(spec, allowed);
    if (set_values[i]) {
      current[i] = {*set_values[i], Source::Set};
      if (*set_values[i] != d)
        put(out.to_save, spec.id, *set_values[i]);
      else
        json::swap_remove(out.to_save, spec.id);
      continue;
    }
    const auto* kept = json::member(saved, spec.id);
    const auto t = kept ? value_text(*kept) : std::nullopt;
    if (t) {
      auto checked = check_value(spec, *t, allowed);
      if (auto* v = std::get_if<std::string>(&checked)) {
        current[i] = {*v, Source::Saved};
        continue;
      }
      out.notes.push_back(spec.name + ": " + *t +
                          " is not offered here now; it takes the default, " +
                          value_label(spec, d));
      json::swap_remove(out.to_save, spec.id);
    }
    current[i] = {d, Source::Default};
  }
  return current;
}

// The GPU count of setting `g` when it was not set: one the chosen values fit (a default
// may widen to every count that fits), the nearest below the old count or else the
// smallest; a saved count that changes gets a note. A set choice that runs on no count of
// this machine fails.
Result<Done> settle_gpu_count(const std::vector<SettingSpec>& specs, std::vector<Current>& current,
                              const std::vector<uint32_t>& allowed, size_t g,
                              ResolvedSettings& out) {
  auto& gpu = current[g];
  const auto& gspec = specs[g];
  if (gpu.source == Source::Set) return done();
  auto fits = fitting_counts(specs, current, allowed, false);
  if (fits.empty()) {
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].kind != SettingKind::Choice || current[i].source != Source::Set) continue;
      const auto* ch = chosen(specs[i], current[i].value);
      if (!ch || ch->gpus.empty()) continue;
      return Failure::usage(specs[i].name + ": " + ch->name + " runs on " + or_list(ch->gpus) +
                            " GPUs; this machine runs it on " + or_list(allowed));
    }
  }
  if (gpu.source == Source::Default) {
    auto wider = fitting_counts(specs, current, allowed, true);
    if (!wider.empty()) fits = std::move(wider);
  }
  const uint32_t old = text::parse_count(gpu.value).value_or(0);
  if (lists(fits, old) || fits.empty()) return done();
  std::optional<uint32_t> pick;
  for (auto c : fits) {
    if (c <= old && (!pick || c > *pick)) pick = c;
  }
  if (!pick) pick = *std::min_element(fits.begin(), fits.end());
  if (gpu.source == Source::Saved) {
    std::string why;
    for (size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].kind != SettingKind::Choice || current[i].source != Source::Set) continue;
      const auto* ch = chosen(specs[i], current[i].value);
      if (ch && !ch->gpus.empty() && !lists(ch->gpus, old)) {
        why = runs_on_suffix(*ch);
        break;
      }
    }
    out.notes.push_back(gspec.name + ": " + std::to_string(*pick) + why);
    json::swap_remove(out.to_save, gspec.id);
  }
  gpu.value = std::to_string(*pick);
  return done();
}

// Choices that do not run on `count` GPUs take the first choice that does (with a note when
// the saved one changes); a set one fails.
Result<Done> fit_choices(const std::vector<SettingSpec>& specs, std::vector<Current>& current,
                         uint32_t count, ResolvedSettings& out) {
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    if (spec.kind != SettingKind::Choice) continue;
    const auto* ch = chosen(spec, current[i].value);
    if (!ch || ch->gpus.empty() || lists(ch->gpus, count)) continue;
    if (current[i].source == Source::Set) {
      return Failure::usage(spec.name + ": " + ch->name + " runs on " + or_list(ch->gpus) +
                            " GPUs, not " + std::to_string(count));
    }
    const SettingChoice* fit = nullptr;
    for (const auto& c : spec.choices) {
      if (c.gpus.empty() || lists(c.gpus, count)) {
        fit = &c;
        break;
      }
    }
    if (!fit) {
      out.notes.push_back(spec.name + ": none of its choices runs on " + std::to_string(count) +
                          " GPUs");
      continue;
    }
    if (current[i].source == Source::Saved) {
      out.notes.push_back(spec.name + ": " + fit->name + " (" + ch->name + " runs on " +
                          or_list(ch->gpus) + " GPUs)");
      json::swap_remove(out.to_save, spec.id);
    }
    current[i].value = fit->value;
  }
  return done();
}

}  // namespace

Result<ResolvedSettings> resolve(const std::vector<SettingSpec>& specs, const Pairs& set_pairs,
                                 const Ordered& saved, uint32_t min_gpus,
                                 std::optional<uint32_t> usable) {
  // The GPU setting and the counts this machine allows for it.
  std::optional<size_t> g;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].kind == SettingKind::Gpus) {
      g = i;
      break;
    }
  }
  const std::vector<uint32_t> allowed =
      g ? gpu_choices(specs[*g], min_gpus, usable) : std::vector<uint32_t>{};
  // The --set pairs; each setting's value and where it came from.
  auto set_values = set_values_of(specs, set_pairs, allowed);
  if (!set_values) return set_values.failure();
  ResolvedSettings out;
  out.to_save = saved.is_object() ? saved : Ordered::object();
  std::vector<Current> current = current_values(specs, *set_values, saved, allowed, out);
  // The GPU count, then the choices that do not run on it.
  uint32_t count = std::max<uint32_t>(min_gpus, 1);
  if (g && !allowed.empty()) {
    if (auto settled = settle_gpu_count(specs, current, allowed, *g, out); !settled) {
      return settled.failure();
    }
    if (auto n = text::parse_count(current[*g].value)) count = *n;
  }
  if (auto fitted = fit_choices(specs, current, count, out); !fitted) return fitted.failure();
  // The values in setting order.
  for (size_t i = 0; i < specs.size(); ++i) put(out.values, specs[i].id, current[i].value);
  // What is kept must give the same values on the next run without --set.
  if (!set_pairs.empty()) {
    auto again = resolve(specs, {}, out.to_save, min_gpus, usable);
    if (!again) return again.failure();
    if (again->values != out.values) {
      for (size_t i = 0; i < specs.size(); ++i) {
        if (current[i].source == Source::Set) put(out.to_save, specs[i].id, current[i].value);
      }
    }
  }
  if (g && !allowed.empty()) out.gpus = count;
  return out;
}

Pairs pair_values(const std::vector<SettingSpec>& specs, const Ordered& values) {
  Pairs out;
  for (const auto& spec : specs) {
    const auto* v = json::member(values, spec.id);
    const auto t = v ? value_text(*v) : std::nullopt;
    if (t) out.emplace_back(spec.name, value_label(spec, *t));
  }
  return out;
}

std::vector<SettingSpec> installed_specs(const Ordered& state, const std::string& model,
                                         const std::string& format) {
  const auto* models = json::member(state, "models");
  const auto* record = models ? json::member(*models, model) : nullptr;
  const auto* formats = record ? json::member(*record, "formats") : nullptr;
  const auto* f = formats ? json::member(*formats, format) : nullptr;
  return parse_specs(f ? json::member(*f, "settings") : nullptr);
}

Ordered saved_values(const Ordered& state, const std::string& model) {
  const auto* models = json::member(state, "models");
  const auto* record = models ? json::member(*models, model) : nullptr;
  const auto* kept = record ? json::member(*record, "settings") : nullptr;
  return kept && kept->is_object() ? *kept : Ordered::object();
}

Status save_values(const std::filesystem::path& home, const std::string& model,
                   const Ordered& values) {
  auto written = home::update_state(home, [&](home::HomeState& state) {
    auto& models = state["models"];
    if (!models.contains(model) || !models[model].is_object()) return false;
    auto& record = models[model];
    const auto* kept = json::member(record, "settings");
    if (kept && kept->is_object() && kept->size() == values.size()) {
      bool same = true;
      for (auto it = values.begin(); it != values.end() && same; ++it) {
        const auto* k = json::member(*kept, it.key());
        same = k && *k == *it;
      }
      if (same) return false;
    }
    if (!values.empty()) {
      record["settings"] = values;
      return true;
    }
    if (!kept) return false;
    json::swap_remove(record, "settings");
    return true;
  });
  if (!written) return written.failure();
  return done();
}

Pairs service_values(const Ordered& state, const Ordered& record) {
  auto model = json::string_member(record, "model");
  auto format = json::string_member(record, "format");
  const auto* values = json::member(record, "settings");
  if (!model || !format || !values || !values->is_object()) return {};
  return pair_values(installed_specs(state, *model, *format), *values);
}

}  // namespace vorn::ai::settings
