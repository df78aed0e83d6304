#pragma once
// What the menu shows about this machine, its installed models and the catalog: one
// snapshot, gathered on a background thread and replaced whole by the next one.

#include "manager/cluster/file.hpp"
#include "manager/cluster/window.hpp"
#include "manager/ecc.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_util.hpp"
#include "manager/net/inventory.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/follower.hpp"
#include "manager/settings.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::tui::data {

// One format of a catalog model as judged for this machine.
struct FormatRow {
  std::string id;
  std::string about;
  std::string reason;  // why it does not fit; empty when it does
  // GPU layout choices: (id, reason against it; empty when possible here).
  std::vector<std::pair<std::string, std::string>> layouts;
  std::optional<std::string> default_layout;
  std::string worker;                         // the worker program the engine runs
  std::optional<std::string> current_layout;  // the installed model's recorded layout
  uint64_t size = 0;         // download size in bytes
  uint64_t to_download = 0;  // bytes not in the models folder yet
  double gpu_memory_gb = 0;
  double memory_gb = 0;
  double ram_gb = 0;
  uint32_t gpus = 0;
  std::vector<settings::SettingSpec> settings;  // what the format lets a person choose
  bool fits = false;
  bool installed = false;
  bool recommended = false;
};

struct ModelRow {
  std::string id;
  std::string name;
  std::string about;
  std::string reason;  // why the model does not fit this machine; may be empty
  std::vector<FormatRow> formats;
  bool fits = false;
};

struct MenuData {
  std::filesystem::path home;  // the folder the data was read from
  home::HomeState state;
  std::filesystem::path models_dir;
  hardware::Machine machine;
  std::optional<json::Ordered> service;  // the service status when the data was read
  bool container_main = false;           // the service is this container's main process
  // The base URL of the running model's endpoint, read with the service status (none when
  // no model runs or its endpoint cannot be told).
  std::optional<std::string> base_url;
  // Why starting at boot is not possible here (no systemd); none when it is.
  std::optional<std::string> boot_problem;
  std::string system_name = "linux";  // the machine's OS name
  std::vector<std::string> machine_lines;
  std::optional<std::string> account;
  std::optional<std::string> catalog_error;
  std::optional<std::string> offline_note;  // the kept copy of the catalog is in use
  std::vector<hardware::Requirement> requirements;
  std::vector<ecc::GpuEcc> ecc;
  node::AgentState node_agent;  // this server's node agent: enabled, how it runs, its port
  bool cluster_enabled = false;
  net::Inventory network;                          // this machine's network interfaces
  std::string host_name;                           // this server as others see it
  cluster::ClusterFile cluster;                    // cluster.json
  std::optional<cluster::OpenWindow> open_window;  // the join window, when one is open
  std::optional<cluster::Follower> follower;       // this server's part of a main server's model
  // Only with a catalog: the engine that runs here, the free bytes where models go and at
  // the roomiest place, and CUDA_VISIBLE_DEVICES of this process.
  std::optional<std::string> engine;
  uint64_t free_space = 0;
  uint64_t largest_free_space = 0;
  std::optional<std::string> visible_gpus;
  std::vector<ModelRow> models;  // catalog order; empty without a catalog
};

}  // namespace vorn::ai::tui::data
