#pragma once
// What a node hands to the launch plan for its part of a model led by a main server.

#include <map>
#include <string>

namespace vorn::ai::cluster {

struct FollowerStart {
  std::string leader;    // the main server's engine: "IP:PORT" or "[IPv6]:PORT"
  std::string key_file;  // the path of the run key file
  std::string mode;      // "pipeline" or "tp"
  std::map<std::string, std::string> settings;  // entries shared by the main server
};

}  // namespace vorn::ai::cluster
