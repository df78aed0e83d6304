#include "manager/models_list.hpp"

#include "manager/commands.hpp"
#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/settings.hpp"
#include "manager/text.hpp"

#include <cstdlib>
#include <limits>

namespace vorn::ai::commands {
namespace {

std::string settings_line(const catalog::RatedFormat& r, const std::vector<hardware::Gpu>& gpus,
                          const std::optional<std::string>& visible) {
  std::vector<std::string> items;
  for (const auto& spec : r.format->settings) {
    std::string values;
    std::string default_text = spec.default_value;
    switch (spec.kind) {
      case settings::SettingKind::Choice: {
        std::vector<std::string> v;
        for (const auto& c : spec.choices) v.push_back(c.value);
        values = text::join(v, "|");
        break;
      }
      case settings::SettingKind::Number:
        values = std::to_string(spec.min) + "..";
        if (spec.max != std::numeric_limits<int64_t>::max()) values += std::to_string(spec.max);
        break;
      case settings::SettingKind::Gpus: {
        const double need = r.format->gpu_gb > 0 ? r.format->gpu_gb : 0;
        const auto usable = settings::gpu_count(gpus, visible, need);
        const auto counts = settings::gpu_choices(spec, r.format->gpus, usable);
        std::vector<std::string> v;
        for (auto n : counts) v.push_back(std::to_string(n));
        values = text::join(v, "|");
        default_text = settings::default_gpus(spec, counts);
        break;
      }
    }
    items.push_back(spec.id + "=" + values + " (default " + default_text + ")");
  }
  return text::printable("        --set " + text::join(items, " · "));
}

}  // namespace

std::string models_text(const std::vector<catalog::ModelRating>& rated,
                        const std::vector<hardware::Gpu>& gpus,
                        const std::optional<std::string>& visible) {
  std::string out;
  for (const auto& m : rated) {
    bool any = false;
    for (const auto& f : m.formats) any = any || f.fits;
    const auto reason = catalog::unavailable_reason(m.formats);
    out += std::string(any ? "✓" : "✗") + " " + text::printable(m.model->name) + " (" +
           text::printable(m.model->id) + ")";
    if (!reason.empty()) out += "  — " + text::printable(reason);
    out += "\n";
    std::optional<std::string> about;
    for (const auto& f : m.formats) {
      if (f.backend->about) {
        about = *f.backend->about;
        break;
      }
    }
    if (!about) about = m.model->about;
    if (!about->empty()) out += "    " + text::printable(*about) + "\n";
    for (const auto& f : m.formats) {
      std::vector<std::string> tags;
      if (f.installed) tags.emplace_back("installed");
      if (f.is_default) tags.emplace_back("default");
      std::string line = "    " + std::string(f.fits ? "✓" : "✗") + " " +
                         text::pad_right(f.format_name, 11) + " " +
                         text::pad_left(cli::size_text(catalog::format_bytes(f)), 7) + "  " +
                         catalog::format_description(f);
      if (!tags.empty()) line += "  [" + text::join(tags, ", ") + "]";
      if (!f.fits) line += "  — " + f.reason;
      out += text::printable(line) + "\n";
      if (!f.format->settings.empty()) out += settings_line(f, gpus, visible) + "\n";
    }
  }
  return out;
}

Result<int> models_command() {
  const auto home_dir = home::dir();
  const auto state = home::load_state(home_dir);
  const auto models = home::models_dir(home_dir, state);
  const auto machine = hardware::detect(models);
  auto origin = catalog::site_origin();
  if (!origin) return origin.failure();
  auto loaded = catalog::load(*origin, home_dir, true);
  if (!loaded) return loaded.failure();
  std::string out;
  if (loaded->kept_note) {
    out += "(the site is unreachable: the catalog kept here; " +
           text::printable(*loaded->kept_note) + ")\n\n";
  }
  const auto facts = catalog::machine_facts(machine);
  const auto* engine = catalog::default_engine(loaded->catalog, facts);
  if (engine == nullptr) out += "No engine for this machine: see `vorn-ai check`.\n\n";
  const auto in_use = home::parts_in_use(state);
  catalog::HomeUsage usage;
  usage.parts = in_use.parts;
  usage.formats = in_use.formats;
  usage.bytes_present = install::bytes_to_download(home_dir, state, loaded->catalog.models, models);
  catalog::DiskRoom disk;
  disk.known = true;
  disk.free_here = hardware::free_space(models.string());
  disk.free_best = largest_free_space(models);
  const auto rated = catalog::rate_formats(loaded->catalog, facts, engine, usage, disk);
  std::optional<std::string> visible;
  if (const char* v = std::getenv("CUDA_VISIBLE_DEVICES"); v && text::valid_utf8(v)) visible = v;
  cli::print_flush(out + models_text(rated, machine.gpus, visible));
  return 0;
}

}  // namespace vorn::ai::commands
