#pragma once
// Requests to the engine on this machine (its /health route and the test chat request).
// They go straight to 127.0.0.1, never through a proxy, over one client that the process
// makes on first use and shares; each request has its own time limit and a cap on the body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::service {

struct LocalAnswer {
  bool answered = false;  // false: `error` says why no answer came
  uint16_t status = 0;
  std::string body;
  std::string error;
};

// GET when `post_body` is absent, else POST of it. `headers` are "Name: value" lines.
LocalAnswer local_request(const std::string& url, const std::optional<std::string>& post_body,
                          const std::vector<std::string>& headers, std::chrono::seconds limit);

// True when a TCP connection to 127.0.0.1 on the port opens within the limit.
bool local_port_open(uint16_t port, std::chrono::milliseconds limit);

}  // namespace vorn::ai::service
