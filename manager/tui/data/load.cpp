#include "manager/tui/data/load.hpp"

#include "manager/account.hpp"
#include "manager/catalog.hpp"
#include "manager/cluster.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/cluster/threads.hpp"
#include "manager/commands.hpp"
#include "manager/compat.hpp"
#include "manager/install.hpp"
#include "manager/layout.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"
#include "manager/tui/app/views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace vorn::ai::tui::data {

namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultWorker = "vorn_llm.chat_worker";
// The one model whose formats offer a choice of GPU layout.
constexpr const char* kLayoutModel = "qwen3.8-27b";

std::optional<std::string> signed_in_account(const fs::path& home) {
  const auto origin = account::api_origin();
  if (!origin) return std::nullopt;
  const auto loaded = account::load(home, *origin);
  if (!loaded || !*loaded) return std::nullopt;
  return account::account_text(**loaded);
}

// The GPU layout rows of a format, kept only when at least two of them can be placed here.
void layout_rows(FormatRow& row, const catalog::RatedFormat& rated, const catalog::EngineEntry* entry,
                 const MenuData& data) {
  if (rated.model->id != kLayoutModel || entry == nullptr) return;
  const catalog::Engine& engine = entry->second;
  if ((engine.backend != "a2" && engine.backend != "cuda") || row.worker != kDefaultWorker) return;
  std::vector<uint32_t> ccs;
  if (engine.match.cc) ccs = *engine.match.cc;
  const double min_gb = rated.format->gpu_gb > 0 ? rated.format->gpu_gb : 0;
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t possible = 0;
  for (const char* name : {"single", "tp2", "dp2"}) {
    const auto pick = layout::pick_gpus(data.machine, name, ccs, data.visible_gpus, min_gb);
    rows.emplace_back(name, pick ? std::string() : pick.failure().message);
    if (pick) ++possible;
  }
  if (possible < 2) return;
  row.layouts = std::move(rows);
  row.default_layout = layout::default_layout(data.machine, ccs, data.visible_gpus, min_gb);
}

// `machine_engine` is the engine of formats that name none of their own.
FormatRow format_row(const catalog::RatedFormat& r, const catalog::EngineEntry* machine_engine,
                     const MenuData& data) {
  const catalog::EngineEntry* engine = r.engine != nullptr ? r.engine : machine_engine;
  FormatRow row;
  row.id = r.format_name;
  row.about = catalog::format_description(r);
  row.reason = r.fits ? std::string() : r.reason;
  row.size = catalog::format_bytes(r);
  row.to_download = r.fetch_bytes;
  row.gpu_memory_gb = r.format->gpu_gb;
  row.memory_gb = r.format->memory_gb;
  row.ram_gb = r.format->ram_gb;
  row.gpus = r.format->gpus;
  row.settings = r.format->settings;
  row.fits = r.fits;
  row.installed = r.installed;
  row.recommended = r.is_default;
  if (r.format->worker) row.worker = *r.format->worker;
  else if (engine != nullptr && engine->second.worker) row.worker = *engine->second.worker;
  else row.worker = kDefaultWorker;
  if (const auto entry = home::model_entry(data.state, r.model->id)) {
    if (const auto it = entry->find("parallel"); it != entry->end() && it->is_string())
      row.current_layout = it->get<std::string>();
  }
  layout_rows(row, r, engine, data);
  return row;
}

void read_catalog(MenuData& data, const fs::path& home) {
  const auto origin = catalog::site_origin();
  if (!origin) {
    const char* given = std::getenv("VORN_SITE");
    data.catalog_error = "cannot read the catalog of " + std::string(given ? given : "the site") +
                         ": " + origin.failure().message;
    return;
  }
  auto loaded = catalog::load(*origin, home, true);
  if (!loaded) {
    data.catalog_error = "cannot read the catalog of " + *origin + ": " + loaded.failure().message;
    return;
  }
  data.offline_note = loaded->kept_note;
  const catalog::Catalog& cat = loaded->catalog;

  std::optional<std::string> compat_cuda;
  if (cat.cuda_compat && data.machine.container) {
    const auto recorded = compat::recorded_result(home, *cat.cuda_compat);
    if (recorded && std::holds_alternative<compat::Works>(*recorded)) compat_cuda = cat.cuda_compat->cuda;
  }
  data.requirements = hardware::requirements(data.machine, catalog::engine_needs(cat), compat_cuda);
  const catalog::MachineFacts facts = catalog::machine_facts(data.machine);
  const catalog::EngineEntry* engine = catalog::default_engine(cat, facts);
  if (engine != nullptr) data.engine = engine->first;

  const home::PartsInUse in_use = home::parts_in_use(data.state);
  catalog::HomeUsage usage;
  usage.parts = in_use.parts;
  usage.formats = in_use.formats;
  usage.bytes_present = install::bytes_to_download(home, data.state, cat.models, data.models_dir);
  data.free_space = hardware::free_space(data.models_dir.string());
  data.largest_free_space = commands::largest_free_space(data.models_dir);
  catalog::DiskRoom disk;
  disk.known = true;
  disk.free_here = data.free_space;
  disk.free_best = data.largest_free_space;
  if (const char* v = std::getenv("CUDA_VISIBLE_DEVICES"); v != nullptr && text::valid_utf8(v))
    data.visible_gpus = v;

  for (const catalog::ModelRating& rating : catalog::rate_formats(cat, facts, engine, usage, disk)) {
    ModelRow model;
    model.id = rating.model->id;
    model.name = rating.model->name;
    model.about = rating.model->about;
    for (const catalog::RatedFormat& r : rating.formats) {
      if (model.about.empty() && r.backend != nullptr && r.backend->about) model.about = *r.backend->about;
      model.formats.push_back(format_row(r, engine, data));
      model.fits = model.fits || r.fits;
    }
    model.reason = catalog::unavailable_reason(rating.formats);
    data.models.push_back(std::move(model));
  }
}

// Starting at boot takes a systemd unit: Linux with systemd running.
std::optional<std::string> boot_problem(const std::string& os) {
  struct stat st {};
  if (os == "linux" && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return "starting at boot needs systemd (Linux)";
}

std::optional<std::string> base_url(const fs::path& home, const std::optional<json::Ordered>& status) {
  if (!status) return std::nullopt;
  const auto texts = app::endpoint_texts(home, *status);
  if (!texts) return std::nullopt;
  return texts->base_url;
}

}  // namespace

MenuData gather(const fs::path& home) {
  MenuData data;
  data.home = home;
  data.state = home::load_state(home);
  data.models_dir = home::models_dir(home, data.state);
  data.machine = hardware::detect(data.models_dir);
  data.system_name = data.machine.os;
  data.service = service::status(home);
  data.base_url = base_url(home, data.service);
  data.boot_problem = boot_problem(data.machine.os);
  data.machine_lines = hardware::describe(data.machine);
  data.container_main = data.service && service::is_container_main(*data.service);
  data.account = signed_in_account(home);
  data.node_agent = node::agent_state(home);
  data.network = net::inventory(data.machine.kernel);
  data.host_name = hardware::host_name();
  data.cluster = cluster::load(home);
  data.open_window = cluster::load_open(home);
  data.follower = cluster::load_follower(home);
  data.cluster_enabled = cluster::enabled(home);
  if (data.machine.os == "linux" && !data.machine.container) data.ecc = ecc::query_gpus();
  read_catalog(data, home);
  return data;
}

void load(app::Sender sender, fs::path home) {
  MenuData data;
  try {
    data = gather(home);
  } catch (const std::exception& e) {
    // Whatever went wrong, the menu hears back, or it would wait for this load forever.
    data = MenuData{};
    data.home = home;
    data.catalog_error = std::string("cannot read this machine's data: ") + e.what();
  }
  sender.send(app::Loaded{std::move(data)});
}

void leave_cluster(app::Sender sender, fs::path home) {
  app::ClusterDone done;
  try {
    auto left = cluster::leave(home);
    if (left) {
      done.text = "Left the cluster of " + text::printable(left->main.name) + ": this server is on its own again.";
      for (const auto& note : left->notes) done.text += " " + note;
    } else {
      done.is_error = true;
      done.text = left.failure().message;
    }
  } catch (const std::exception& e) {
    done.is_error = true;
    done.text = e.what();
  }
  sender.send(std::move(done));
}

void open_joining(app::Sender sender, fs::path home, bool is_public) {
  try {
    auto notes = cluster::ensure_agent(home);
    if (!notes) {
      sender.send(app::JoiningFailed{notes.failure().message});
      return;
    }
    auto opened = cluster::open(home, is_public);
    if (!opened) {
      sender.send(app::JoiningFailed{opened.failure().message});
      return;
    }
    sender.send(app::JoiningOpened{opened->code, opened->expires, opened->is_public, std::move(*notes),
                                   cluster::firewall_hint()});
  } catch (const std::exception& e) {
    sender.send(app::JoiningFailed{e.what()});
  }
}

void join_main(app::Sender sender, fs::path home, std::string address, std::string code) {
  app::Joined joined;
  try {
    cluster::join_thread(home, address, code, [&](cluster::ClusterMessage message) {
      if (auto* j = std::get_if<cluster::Joined>(&message)) {
        joined.ok = j->ok;
        joined.lines = std::move(j->lines);
        joined.failure = std::move(j->error);
      }
    });
  } catch (const std::exception& e) {
    joined = app::Joined{false, {}, e.what()};
  }
  if (!joined.ok && joined.failure.empty()) joined.failure = "the join did not end";
  sender.send(std::move(joined));
}

void search_servers(app::Sender sender, std::vector<net::IpAddress> extra) {
  app::Found found;
  try {
    cluster::find_servers_thread(extra, [&](cluster::ClusterMessage message) {
      if (auto* f = std::get_if<cluster::Found>(&message)) {
        found.servers = std::move(f->servers);
        found.asked = std::move(f->asked);
      }
    });
  } catch (const std::exception&) {
    found = {};  // a search that cannot run finds nobody; the next one tries again
  }
  sender.send(std::move(found));
}

void scan_nodes(app::Sender sender, fs::path home, std::vector<cluster::Member> nodes) {
  app::Scanned scanned;
  try {
    cluster::scan_thread(home, nodes, [&](cluster::ClusterMessage message) {
      if (auto* s = std::get_if<cluster::Scanned>(&message)) scanned.lines = std::move(s->lines);
    });
  } catch (const std::exception& e) {
    for (const cluster::Member& m : nodes) scanned.lines.emplace_back(m.id, e.what());
  }
  sender.send(std::move(scanned));
}

void remove_node(app::Sender sender, fs::path home, std::string node_id) {
  app::ClusterDone done;
  try {
    auto removed = cluster::remove_node(home, node_id);
    if (!removed) {
      done.is_error = true;
      done.text = removed.failure().message;
    } else if (removed->not_told) {
      done.text = "Removed " + removed->member.name + "; it did not hear it (" + *removed->not_told +
                  "): on it, Leave the cluster clears its side.";
    } else {
      done.text = "Removed " + removed->member.name + ": it stopped its part and left.";
    }
  } catch (const std::exception& e) {
    done.is_error = true;
    done.text = e.what();
  }
  sender.send(std::move(done));
}

void service_status(app::Sender sender, fs::path home) {
  std::optional<json::Ordered> status;
  std::optional<std::string> url;
  try {
    status = service::status(home);
    url = base_url(home, status);
  } catch (const std::exception&) {
    status.reset();  // read as no service; the next check asks again
  }
  sender.send(app::ServiceStatus{std::move(status), std::move(url)});
}

void start_detached(app::Sender sender, fs::path home, void (*body)(app::Sender, fs::path)) {
  try {
    std::thread(body, sender, home).detach();
  } catch (const std::system_error&) {
    body(std::move(sender), std::move(home));  // no thread to be had: read here, late but sure
  }
}

}  // namespace vorn::ai::tui::data
