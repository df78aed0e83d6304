#include "manager/node/status_body.hpp"

#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/net/addresses.hpp"
#include "manager/node/discovery.hpp"
#include "manager/service/engines.hpp"
#include "manager/update.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr size_t kGpuNameChars = 120;

std::optional<std::string> sys_word(const fs::path& path) {
  std::ifstream in(path);
  std::string word;
  if (!in || !(in >> word)) return std::nullopt;
  return word;
}

std::optional<int64_t> sys_number(const fs::path& path) {
  const auto word = sys_word(path);
  if (!word) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(word->data(), word->data() + word->size(), value);
  if (error != std::errc() || end != word->data() + word->size()) return std::nullopt;
  return value;
}

// The kind of a network interface from what sysfs shows of it.
std::string interface_kind(const fs::path& dir) {
  std::error_code ignored;
  if (fs::exists(dir / "bridge", ignored)) return "bridge";
  if (fs::exists(dir / "bonding", ignored)) return "bond";
  if (fs::exists(dir / "wireless", ignored) || fs::exists(dir / "phy80211", ignored)) return "wifi";
  if (fs::exists(fs::path("/proc/net/vlan") / dir.filename(), ignored)) return "vlan";
  const auto type = sys_number(dir / "type");
  if (type == 32) return "infiniband";
  const auto driver = fs::read_symlink(dir / "device" / "driver", ignored).filename().string();
  if (driver == "thunderbolt-net") return "thunderbolt";
  if (type == 1 && fs::exists(dir / "device", ignored)) return "ethernet";
  return "other";
}

// Interfaces with at least one private, non-loopback address, in the system's order; only
// their private addresses are listed.
Ordered interfaces() {
  Ordered list = Ordered::array();
  std::vector<std::string> names;
  const auto locals = net::local_addresses();
  for (const auto& local : locals) {
    if (local.loopback || std::find(names.begin(), names.end(), local.name) != names.end()) continue;
    names.push_back(local.name);
  }
  for (const auto& name : names) {
    if (list.size() >= kMaxInterfaces) break;
    Ordered addresses = Ordered::array();
    bool up = false;
    for (const auto& local : locals) {
      if (local.name != name) continue;
      up = up || local.up;
      if (!net::is_private(local.address) || addresses.size() >= kMaxInterfaceAddresses) continue;
      addresses.push_back(local.address.text() + "/" + std::to_string(local.prefix));
    }
    if (addresses.empty()) continue;
    const fs::path dir = fs::path("/sys/class/net") / name;
    Ordered object = Ordered::object();
    object["name"] = name;
    object["kind"] = interface_kind(dir);
    const auto speed = sys_number(dir / "speed");
    object["speed"] = speed && *speed > 0 ? Ordered(*speed) : Ordered(nullptr);
    object["mtu"] = sys_number(dir / "mtu").value_or(0);
    object["up"] = up;
    object["addresses"] = std::move(addresses);
    object["rdma"] = Ordered::array();
    list.push_back(std::move(object));
  }
  return list;
}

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
  const auto text = home::read_home_file(home / "cluster.json");
  if (!text) return nullptr;
  const auto parsed = json::parse_plain(*text);
  if (!parsed || !parsed->is_object()) return nullptr;
  if (const auto main = parsed->find("main"); main != parsed->end() && main->is_object()) {
    const auto name = main->find("name");
    return clean_text(name != main->end() && name->is_string() ? name->get<std::string>() : "", 120);
  }
  const auto nodes = parsed->find("nodes");
  if (nodes != parsed->end() && nodes->is_array() && !nodes->empty()) return host;
  return nullptr;
}

}  // namespace

Ordered status_body(const fs::path& home) {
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
  Ordered network = Ordered::object();
  network["interfaces"] = interfaces();
  network["rdma"] = Ordered::array();
  network["gpudirect"] = nullptr;
  body["network"] = std::move(network);
  return body;
}

}  // namespace vorn::ai::node
