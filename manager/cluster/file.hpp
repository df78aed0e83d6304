#pragma once
// HOME/cluster.json: on a main server its nodes and the cluster mode, on a node the one main
// server it belongs to. Read leniently (a damaged file or entry never stops the program, it
// reads as absent), written whole through home::write_atomic. Callers that change the file hold
// cluster_lock (lock.hpp) around the load-change-save sequence; load and save take no lock.

#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr size_t kMemberNameChars = 120;

// One server of a cluster as another records it.
struct Member {
  std::string id;       // node::node_id of the key; never taken from the file
  std::string name;     // at most 120 characters, no control characters
  std::string key;      // base64url without padding of the 32 key bytes, as written
  std::string address;  // "ip:port" or "[ipv6]:port", as written
  uint64_t joined = 0;  // seconds since 1970; 0 when unknown

  // The Member a value makes: "key" decodes to 32 bytes and "address" is an IP socket address.
  static std::optional<Member> from_json(const json::Ordered& value);
  json::Ordered to_json() const;
  // The 32 key bytes (the key text was checked when the member was made).
  std::string key_bytes() const;
  bool operator==(const Member&) const = default;
};

struct ClusterFile {
  std::string mode = "auto";
  std::vector<Member> nodes;   // a main server's nodes, in the order they joined
  std::optional<Member> main;  // a node's main server

  static ClusterFile empty() { return {}; }
  bool operator==(const ClusterFile&) const = default;
};

// Never fails: a missing, unreadable or non-JSON file gives ClusterFile::empty().
ClusterFile load(const std::filesystem::path& home);
// Writes the file (2-space indented, no final line feed, mode 0644); a main server's file with
// no nodes and mode "auto" removes it instead.
Status save(const std::filesystem::path& home, const ClusterFile& file);
// The exact text save writes.
std::string file_text(const ClusterFile& file);

// The JSON value of a file, or nothing when it is missing, unreadable or not JSON.
std::optional<json::Ordered> read_json(const std::filesystem::path& path);
// Seconds since 1970; 0 when the clock reads earlier.
uint64_t unix_now();
// For a JSON text: its characters without C0, DEL and C1 controls, at most n of them;
// empty for any other value.
std::string clean_text(const json::Ordered& value, size_t max_chars);
// The IP address alone of an IP socket address (IPv6 without brackets); other texts unchanged.
std::string address_ip(std::string_view text);
// The IP address alone when the text is an IP socket address with the cluster port 47391;
// any other text unchanged.
std::string display_address(std::string_view text);
std::filesystem::path follower_log_path(const std::filesystem::path& home);

}  // namespace vorn::ai::cluster
