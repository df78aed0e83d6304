#pragma once
// UDP discovery: the 512-byte query a searching server broadcasts, the signed answer a node
// agent sends back, and the search that collects the answers into found servers.
//
// Answers come from anyone on the network, so everything read from them is bounded: JSON
// nesting, the number of servers, addresses, GPUs, interfaces and RDMA entries, and the
// length of every text, from which control characters are dropped before it is shown.
// Servers are told apart by their full public key; the short id is only shown.

#include "manager/failure.hpp"
#include "manager/json_util.hpp"
#include "manager/net/addresses.hpp"
#include "manager/node/identity.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::node {

inline constexpr size_t kQuerySize = 512;
inline constexpr size_t kQueryMaxSize = 4096;
inline constexpr size_t kNonceBytes = 18;
inline constexpr size_t kJsonDepth = 128;
inline constexpr size_t kMaxServers = 256;
inline constexpr size_t kMaxServerAddresses = 16;
inline constexpr size_t kMaxGpus = 64;
inline constexpr size_t kMaxInterfaces = 16;
inline constexpr size_t kMaxInterfaceAddresses = 16;
inline constexpr size_t kMaxRdma = 16;

struct Gpu {
  std::string name;
  uint64_t memory = 0;
  bool operator==(const Gpu&) const = default;
};

struct FoundServer {
  std::string id;   // node id of the key, for showing
  std::string key;  // the answer's "key" text (base64url of the 32 key bytes)
  std::string host;
  std::string version;
  std::string os;
  std::vector<Gpu> gpus;
  std::optional<std::string> model;
  std::optional<std::string> cluster;
  // The body's "mode" when it sends one (a main server's way of splitting its model); this
  // program's own bodies leave it out, so its servers show none.
  std::optional<std::string> mode;
  json::Ordered network;  // null when absent; cut to the limits above
  std::vector<net::IpAddress> addresses;
};

// The query datagram for a nonce: compact JSON padded with "0" to 512 bytes.
std::string query_datagram(std::string_view nonce);
// The nonce of a datagram the answering side accepts as a query, or nothing.
std::optional<std::string> query_nonce(std::string_view datagram);

// The answer datagram: `body` (a status body) with "nonce" and "id" added, written compactly
// and signed as it is sent.
std::string answer_datagram(const NodeKey& key, json::Ordered body, std::string_view nonce);

// The answering side's limits on queries: within each whole second of its running time at
// most 5 datagrams from one source and 50 in all; sources that are not private are refused
// unless public answers are allowed.
class QueryGate {
 public:
  explicit QueryGate(bool allow_public) : allow_public_(allow_public) {}
  // Whether to read the datagram from `source`, received in second `second`.
  bool admit(const net::IpAddress& source, uint64_t second);

 private:
  bool allow_public_;
  uint64_t second_ = 0;
  size_t total_ = 0;
  std::vector<std::pair<net::IpAddress, size_t>> per_source_;
};

// The answer to a datagram when it is a query, signed with the key; nothing otherwise.
std::optional<std::string> answer_query(const NodeKey& key, const json::Ordered& body,
                                        std::string_view datagram);

// An answer that passed every check: signed by its key, for this nonce, with the key's id.
struct CheckedAnswer {
  std::string key_bytes;
  std::string key_text;
  json::Ordered body;
};
std::optional<CheckedAnswer> check_answer(std::string_view datagram, std::string_view nonce);

// Adds an answer from `source` to the found servers: a known key gains the address, a new key
// a record (at most 256 servers, 16 addresses each).
void record_answer(std::vector<FoundServer>& found, const CheckedAnswer& answer,
                   const net::IpAddress& source);
// By host, then id, then key, byte by byte.
void sort_found(std::vector<FoundServer>& found);

// A text without C0 controls, DEL, C1 controls and the bidirectional controls, cut after
// `max_chars` characters kept.
std::string clean_text(std::string_view text, size_t max_chars);
// Text of several lines, each cleaned as clean_text does and kept as a line of its own
// (lines left empty are dropped), cut after `max_chars` characters kept in all.
std::string clean_lines(std::string_view text, size_t max_chars);
// clean_text of a text member of an object; empty when it is absent or not a text.
std::string text_field(const json::Ordered& object, std::string_view key, size_t max_chars);
// The "network" value cut to the limits; texts are cleaned when shown, not here.
json::Ordered capped_network(const json::Ordered& network);

// One element of a discovered body's "gpus": its "name" when a text (cut to 80 characters,
// without control characters), else "GPU"; its "memory" when a non-negative integer, else 0.
// An element that is not an object is ("GPU", 0).
Gpu found_gpu(const json::Ordered& element);
// The GPUs of a discovered body: found_gpu of the first 64 elements of its "gpus" array; none
// when "gpus" is not an array.
std::vector<Gpu> gpu_list(const json::Ordered& body);

std::string gpu_summary(const std::vector<Gpu>& gpus);
std::vector<std::string> interface_lines(const FoundServer& server);

// Broadcast addresses of the private IPv4 networks among `locals`, then the extra addresses,
// each with the port, without repeats.
std::vector<net::SocketAddress> query_targets(uint16_t port, const std::vector<net::IpAddress>& extra,
                                              const std::vector<net::LocalAddress>& locals);
std::vector<net::SocketAddress> query_targets(uint16_t port, const std::vector<net::IpAddress>& extra);

// Fills a buffer with random bytes; 0 or an errno. Tests put a failing source in.
using RandomSource = std::function<int(std::span<std::uint8_t>)>;

// Sends the query in bursts at 0, 0.4 and 1.0 s and collects answers until `duration` passed.
Result<std::vector<FoundServer>> discover(const std::vector<net::SocketAddress>& targets,
                                          std::chrono::nanoseconds duration,
                                          const RandomSource& random = {});

}  // namespace vorn::ai::node
