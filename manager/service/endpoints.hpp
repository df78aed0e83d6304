#pragma once
// Where a served model can be reached (this machine, the local network, the internet, a
// cloud pod's proxy and public port), the summary of a running service's endpoint, and the
// two copyable curl examples.
//
// The API key is a secret: the examples carry it only when the caller says the output is
// a terminal; elsewhere (a log, a CI job) they show "<key>" and the summary names the file.

#include "manager/failure.hpp"
#include "manager/json_util.hpp"
#include "manager/place.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::ai::service {

struct EndpointSummary {
  std::string url;
  std::string local_url;
  std::string served;
  std::string format;
  std::vector<PlaceIn> places;
  std::optional<std::string> api_key;
  std::optional<std::string> parallel;
  std::optional<std::string> unit;
};

// The places for a public service on the port; may wait about 3 s for the address request.
std::vector<PlaceIn> places(uint16_t port);
// The places from the facts they are made of: the pod's variables (through `env`), the
// trace answer's body (nothing when the request failed) and the local address.
std::vector<PlaceIn> places_from(uint16_t port,
                                 const std::function<std::optional<std::string>(const std::string&)>& env,
                                 const std::function<std::optional<std::string>()>& trace,
                                 const std::string& local);
// This machine's address on its local network, "127.0.0.1" when there is none.
std::string local_address();
// True for addresses in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10.
bool is_private_ipv4(const std::string& address);

Result<EndpointSummary> endpoints(const std::filesystem::path& home, const json::Ordered& record);

// The chat and the health examples; `show_key` puts the key itself into them, else "<key>".
std::pair<std::string, std::string> examples(const EndpointSummary& summary, bool show_key);

// The label of a GPU layout in the summaries: "TP2: ..." and "DP2: ...", "" for another text.
std::string layout_label(const std::string& layout);

}  // namespace vorn::ai::service
