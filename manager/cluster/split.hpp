#pragma once
// A main server's side of a model split with a node: whether the model is split and with
// which node (from cluster.json, the cluster mode and the format), and the start of the node's
// part over the control channel with a fresh run key.

#include "manager/cluster/file.hpp"
#include "manager/failure.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr uint16_t kEnginePort = 47392;

struct Split {
  std::string mode;  // "pipeline" or "tp"
  Member node;
};

struct SplitChoice {
  std::optional<Split> split;
  std::vector<std::string> notes;
};
// NOLINTBEGIN(readability-identifier-naming)
// `format` only names the format in the note of a model that fits one GPU.
SplitChoice split_plan(const std::filesystem::path& home, bool multi_gpu, const std::string& format);

struct StartedPart {
  std::string leader;  // where the node's part finds this server's engine
  std::filesystem::path key_file;
  std::vector<std::string> notes;
};
// Writes a new HOME/cluster-run.key and asks the node to start its part of the model.
Result<StartedPart> start_node_part(const std::filesystem::path& home, const std::string& model,
                                    const std::string& format, const Split& split,
                                    const std::map<std::string, std::string>& env);

std::string unreachable_node_text(const std::string& label, const std::string& error, const std::string& model,
                                  uint16_t port, const std::string& name);
std::string no_facing_address_text(const std::string& label);
std::string node_error_text(const std::string& label, const std::string& error);
// NOLINTEND(readability-identifier-naming)

}  // namespace vorn::ai::cluster
