// Runs the menu's background readers once against the home folder VORN_HOME names and
// prints what reached the menu's channel as one JSON object (with VORN_TEST_SYSTEM_ROOT, the
// machine probes read that folder in place of "/"):
//   tui_load_probe load     the menu data (`messages` counts every message that came)
//   tui_load_probe status   the service status

#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_util.hpp"
#include "manager/tui/app/channel.hpp"
#include "manager/tui/data/load.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>

namespace {

using vorn::ai::json::Ordered;
namespace app = vorn::ai::tui::app;
namespace data = vorn::ai::tui::data;

Ordered optional_text(const std::optional<std::string>& text) {
  return text ? Ordered(*text) : Ordered(nullptr);
}

Ordered describe(const data::MenuData& d) {
  Ordered out = Ordered::object();
  out["catalog_error"] = optional_text(d.catalog_error);
  out["offline_note"] = optional_text(d.offline_note);
  out["account"] = optional_text(d.account);
  out["engine"] = optional_text(d.engine);
  out["system"] = d.system_name;
  out["machine_lines"] = d.machine_lines;
  out["models_dir"] = d.models_dir.string();
  out["home"] = d.home.string();
  out["boot_problem"] = optional_text(d.boot_problem);
  out["node_agent"] = {{"enabled", d.node_agent.enabled},
                       {"port", d.node_agent.port},
                       {"how", optional_text(d.node_agent.how)}};
  out["service"] = d.service ? *d.service : Ordered(nullptr);
  Ordered cluster = Ordered::object();
  cluster["mode"] = d.cluster.mode;
  cluster["main"] = d.cluster.main ? Ordered(d.cluster.main->name) : Ordered(nullptr);
  Ordered nodes = Ordered::array();
  for (const auto& n : d.cluster.nodes) nodes.push_back(n.name);
  cluster["nodes"] = nodes;
  out["cluster"] = cluster;
  out["open_window"] = d.open_window ? Ordered{{"public", d.open_window->is_public}, {"tries", d.open_window->tries}}
                                     : Ordered(nullptr);
  out["follower"] = d.follower ? Ordered(d.follower->model) : Ordered(nullptr);
  Ordered network = Ordered::array();
  for (const auto& i : d.network.interfaces) network.push_back(i.name);
  out["network"] = network;
  out["gpus"] = d.machine.gpus.size();
  Ordered ecc = Ordered::array();
  for (const auto& g : d.ecc) ecc.push_back({{"index", g.index}, {"name", g.name}});
  out["ecc"] = ecc;
  Ordered req = Ordered::array();
  for (const auto& r : d.requirements) req.push_back({{"need", r.need}, {"ok", r.ok}});
  out["requirements"] = req;
  Ordered models = Ordered::array();
  for (const auto& m : d.models) {
    Ordered formats = Ordered::array();
    for (const auto& f : m.formats) {
      Ordered layouts = Ordered::array();
      for (const auto& [id, reason] : f.layouts) layouts.push_back({id, reason});
      Ordered settings = Ordered::array();
      for (const auto& spec : f.settings) settings.push_back(spec.id);
      formats.push_back({{"id", f.id},
                         {"fits", f.fits},
                         {"installed", f.installed},
                         {"recommended", f.recommended},
                         {"size", f.size},
                         {"to_download", f.to_download},
                         {"reason", f.reason},
                         {"worker", f.worker},
                         {"layouts", layouts},
                         {"default_layout", optional_text(f.default_layout)},
                         {"current_layout", optional_text(f.current_layout)},
                         {"settings", settings}});
    }
    models.push_back({{"id", m.id},
                      {"name", m.name},
                      {"about", m.about},
                      {"fits", m.fits},
                      {"reason", m.reason},
                      {"formats", formats}});
  }
  out["models"] = models;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (const char* root = std::getenv("VORN_TEST_SYSTEM_ROOT")) {
    auto system = vorn::ai::hardware::System::live();
    system.root = root;
    vorn::ai::hardware::use_system(std::move(system));
  }
  app::Receiver receiver;
  if (mode == "load") {
    std::thread(data::load, receiver.sender(), vorn::ai::home::dir()).join();
  } else if (mode == "status") {
    std::thread(data::service_status, receiver.sender(), vorn::ai::home::dir()).join();
  } else {
    std::fprintf(stderr, "usage: tui_load_probe load|status\n");
    return 2;
  }
  Ordered out = Ordered::object();
  int messages = 0;
  while (auto message = receiver.try_receive()) {
    ++messages;
    if (auto* loaded = std::get_if<app::Loaded>(&*message)) out["data"] = describe(loaded->data);
    if (auto* status = std::get_if<app::ServiceStatus>(&*message))
      out["status"] = status->status ? *status->status : Ordered(nullptr);
  }
  out["messages"] = messages;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
