#include "manager/cluster/split.hpp"

#include "manager/cluster.hpp"
#include "manager/cluster/channel.hpp"
#include "manager/cluster/manifest.hpp"
#include "manager/cluster/members.hpp"
#include "manager/crypto.hpp"
#include "manager/home.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/identity.hpp"
#include "manager/text.hpp"

#include <sys/socket.h>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr size_t kNoteChars = 300;
constexpr size_t kGpuChars = 120;

// The local address of a connected socket, with the engines' port.
std::optional<std::string> leader_address(int socket) {
  const auto ip = channel::local_ip(socket);
  if (!ip) return std::nullopt;
  return channel::address_text({*ip, kEnginePort});
}

}  // namespace

SplitChoice split_plan(const fs::path& home, bool multi_gpu, const std::string& format) {
  const ClusterFile file = load(home);
  SplitChoice out;
  if (file.main) {
    out.notes.push_back("this server is a node of " + file.main->name + " (" + display_address(file.main->address) +
                        "): its own model runs until the main server starts its part here");
    return out;
  }
  if (file.nodes.empty()) return out;
  std::string mode;
  if (file.mode == "tp" || file.mode == "pipeline") {
    mode = file.mode;
  } else if (file.mode == "dp") {
    out.notes.emplace_back("cluster mode dp: dp over the network comes later; the model runs on this server alone for now");
    return out;
  } else if (multi_gpu) {
    mode = "pipeline";
  } else {
    out.notes.push_back("cluster mode auto: " + format +
                        " fits one GPU, where each server would run its own copy (dp), and dp over the network comes "
                        "later: the model runs on this server alone for now (`vorn-ai cluster mode pipeline` splits "
                        "it with a node)");
    return out;
  }
  out.split = Split{mode, file.nodes.front()};
  if (file.nodes.size() > 1) {
    std::vector<std::string> others;
    for (size_t i = 1; i < file.nodes.size(); ++i) others.push_back(file.nodes[i].name);
    out.notes.push_back("the model is split between two servers: " + file.nodes.front().name + " takes part, " +
                        text::join(others, ", ") + " wait");
  }
  return out;
}

Result<StartedPart> start_node_part(const fs::path& home, const std::string& model, const std::string& format,
                                    const Split& split, const std::map<std::string, std::string>& env) {
  auto manifest = model_manifest(home, model, format);
  if (!manifest) return manifest.failure();
  auto random = crypto::random_bytes(32);
  if (!random) return random.failure();
  const std::string run_key = vorn::crypto::hex(vorn::crypto::bytes_of(*random));
  std::error_code error;
  fs::create_directories(home, error);
  if (error) return Failure::from_io(error.message());
  const fs::path key_file = home / "cluster-run.key";
  if (auto wrote = home::write_atomic(key_file, run_key, 0600); !wrote) return wrote.failure();

  const Member& node = split.node;
  const std::string label = "node " + node.name + " (" + display_address(node.address) + ")";
  const auto address = parse_socket_address(node.address);
  if (!address) return Failure::from_io(label + ": a bad address in cluster.json");
  auto connection = connect_member(home, node);
  if (!connection) {
    const Failure hinted = connect_hint(connection.failure(), "the node", *address);
    return Failure{unreachable_node_text(label, hinted.message, model, address->port, node.name), hinted.code};
  }
  const auto leader = leader_address(connection->socket.get());
  if (!leader) return Failure::from_io(no_facing_address_text(label));

  Ordered request = Ordered::object();
  request["op"] = "start";
  request["model"] = model;
  request["format"] = format;
  request["manifest"] = *manifest;
  request["leader"] = *leader;
  request["key"] = run_key;
  request["mode"] = split.mode;
  Ordered settings = Ordered::object();
  for (const auto& [name, value] : env_for_nodes(env)) settings[name] = value;
  request["settings"] = std::move(settings);
  const channel::Deadline deadline(channel::kStartTime);
  auto answer = channel::exchange(*connection, request, deadline);
  if (!answer) return Failure::from_io(node_error_text(label, answer.failure().message));
  const Ordered* ok = json::member(*answer, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) {
    const auto why = json::string_member(*answer, "error");
    return Failure::from_io(label + " cannot run its part: " +
                            (why ? node::clean_lines(*why, channel::kMaxRefusal) : std::string("it did not say why")));
  }
  StartedPart part;
  part.leader = *leader;
  part.key_file = key_file;
  const auto gpus = json::string_member(*answer, "gpus");
  part.notes.push_back(label + " runs its part (" + split.mode +
                       (gpus ? ", GPU " + node::clean_text(*gpus, kGpuChars) : std::string()) +
                       "); this server's engine leads it from " + *leader);
  if (const Ordered* notes = json::member(*answer, "notes"); notes != nullptr && notes->is_array()) {
    for (const auto& note : *notes) part.notes.push_back(clean_text(note, kNoteChars));
  }
  return part;
}

std::string unreachable_node_text(const std::string& label, const std::string& error, const std::string& model,
                                  uint16_t port, const std::string& name) {
  return label + ": " + error + ". Its part of " + model +
         " cannot start: its agent must run there (`vorn-ai node enable`), with TCP " + std::to_string(port) +
         " open between the servers; or take it out of the cluster: `vorn-ai cluster remove " + name + "`";
}

std::string no_facing_address_text(const std::string& label) {
  return label + ": no address of this server faces it";
}

std::string node_error_text(const std::string& label, const std::string& error) { return label + ": " + error; }

}  // namespace vorn::ai::cluster
