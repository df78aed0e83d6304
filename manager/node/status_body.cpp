#include "manager/node/status_body.hpp"

#include "manager/cluster/file.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/net/addresses.hpp"
#include "manager/net/inventory.hpp"
#include "manager/node/discovery.hpp"
#include "manager/service/engines.hpp"
#include "manager/update.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr size_t kGpuNameChars = 120;

Ordered served_model(const fs::path& home) {
  const auto state = home::load_state(home);
  const Ordered* service = json::member(state, "service");
  if (service == nullptr) return nullptr;
  const Ordered* pid = json::member(*service, "pid");
  if (pid == nullptr || !pid->is_number_integer()) return nullptr;
  if (pid->is_number_unsigned() && pid->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) return nullptr;
  const int64_t value = pid->get<int64_t>();
  if (value <= 0 || value > INT32_MAX || !service::is_engine_server(static_cast<pid_t>(value))) return nullptr;
  return json::string_member(*service, "model").value_or("");
}

// A node names its main server; a main server with nodes names itself.
Ordered cluster_name(const fs::path& home, const std::string& host) {
  const cluster::ClusterFile file = cluster::load(home);
  if (file.main) return file.main->name;
  if (!file.nodes.empty()) return host;
  return nullptr;
}

}  // namespace

StatusBody status_body(const fs::path& home) {
  const auto state = home::load_state(home);
  const auto machine = hardware::detect(home::models_dir(home, state));
  Ordered body = Ordered::object();
  const std::string host = hardware::host_name();
  body["host"] = host;
  body["version"] = update::kVersion;
  body["os"] = clean_text(machine.name, 200) + " · " + machine.arch;
  Ordered gpus = Ordered::array();
  for (const auto& gpu : machine.gpus) {
    if (gpus.size() >= kMaxGpus) break;
    Ordered object = Ordered::object();
    object["name"] = clean_text(gpu.name, kGpuNameChars);
    object["memory"] = gpu.memory_total;
    gpus.push_back(std::move(object));
  }
  body["gpus"] = std::move(gpus);
  body["model"] = served_model(home);
  body["cluster"] = cluster_name(home, host);
  body["network"] = net::network_json(net::inventory(machine.kernel));
  return body;
}

}  // namespace vorn::ai::node
