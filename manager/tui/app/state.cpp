#include "manager/tui/app/state.hpp"

#include <algorithm>
#include <iterator>

namespace vorn::ai::tui::app {

namespace {

// ECC is worth switching off only while the card stays below this size with the gain.
constexpr uint64_t kEccGainCeiling = uint64_t{1} << 35;

uint64_t ecc_gain(const ecc::GpuEcc& gpu) {
  return ecc::is_hbm_gpu(gpu.name) ? 0 : gpu.memory_total / 15;
}

}  // namespace

ScreenKind kind_of(const Screen& screen) {
  static constexpr ScreenKind kKinds[] = {
      ScreenKind::Home,      ScreenKind::ReadyModels, ScreenKind::Formats,  ScreenKind::Install,
      ScreenKind::Working,   ScreenKind::Model,       ScreenKind::Settings, ScreenKind::Endpoint,
      ScreenKind::ServerLog, ScreenKind::Chat,        ScreenKind::Cluster,  ScreenKind::LetJoin,
      ScreenKind::JoinMain,  ScreenKind::FindServers};
  static_assert(std::size(kKinds) == std::variant_size_v<Screen>);
  return kKinds[screen.index()];
}

void refresh(App& app, MonoTime now) {
  app.last_refresh = now;
  if (!app.data) return;
  const auto& home = app.data->home;
  app.data->cluster = cluster::load(home);
  app.data->open_window = cluster::load_open(home);
  app.data->follower = cluster::load_follower(home);
}

void set_status(App& app, std::string text, bool is_error, MonoTime now) {
  app.status = Status{std::move(text), now + kStatusTime, is_error};
}

std::vector<InstalledModel> installed_list(const data::MenuData& data) {
  std::vector<InstalledModel> out;
  for (const auto& [id, record] : home::installed_models(data.state)) {
    InstalledModel m{id, id, {}};
    if (record.is_object()) {
      const auto name = record.find("name");
      if (name != record.end() && name->is_string()) m.name = name->get<std::string>();
      const auto formats = record.find("formats");
      if (formats != record.end() && formats->is_object())
        for (const auto& [format, ignored] : formats->items()) m.formats.push_back(format);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<const ecc::GpuEcc*> ecc_gainers(const std::vector<ecc::GpuEcc>& gpus) {
  std::vector<const ecc::GpuEcc*> out;
  for (const ecc::GpuEcc& gpu : ecc::gddr_with_ecc_on(gpus))
    if (gpu.current == ecc::EccMode::On && gpu.memory_total + ecc_gain(gpu) < kEccGainCeiling)
      out.push_back(&gpu);
  return out;
}

uint64_t largest_ecc_gain(const std::vector<ecc::GpuEcc>& gpus) {
  uint64_t best = 0;
  for (const ecc::GpuEcc* gpu : ecc_gainers(gpus)) best = std::max(best, ecc_gain(*gpu));
  return best;
}

std::vector<HomeEntry> home_entries(const App& app) {
  using Kind = HomeEntry::Kind;
  std::vector<HomeEntry> out;
  if (app.data) {
    const data::MenuData& data = *app.data;
    for (const InstalledModel& m : installed_list(data)) out.push_back({Kind::Model, m.id, false});
    if (!data.catalog_error) out.push_back({Kind::InstallReady, {}, false});
    const bool darwin = data.system_name == "darwin";
    const bool driver_missing =
        std::any_of(data.requirements.begin(), data.requirements.end(),
                    [](const hardware::Requirement& r) { return r.driver_row && !r.ok; });
    if (!darwin && driver_missing) out.push_back({Kind::Driver, {}, false});
    if (!ecc_gainers(data.ecc).empty()) {
      out.push_back({Kind::Ecc, {}, false});
    } else if (std::any_of(data.ecc.begin(), data.ecc.end(), [](const ecc::GpuEcc& g) {
                 return g.current == ecc::EccMode::On && g.pending == ecc::EccMode::Off;
               })) {
      out.push_back({Kind::Ecc, {}, true});
    }
    if (!darwin && data.cluster_enabled) out.push_back({Kind::ServersTogether, {}, false});
  }
  out.push_back({Kind::Update, {}, false});
  out.push_back({Kind::Remove, {}, false});
  out.push_back({Kind::Quit, {}, false});
  return out;
}

}  // namespace vorn::ai::tui::app
