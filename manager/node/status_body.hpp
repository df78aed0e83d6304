#pragma once
// What this server tells the others about itself: host, version, system, GPUs, the model it
// serves, its place in a cluster and its network links. The node agent builds it at its start
// and every 30 s, and shares it with its answering loop and connection threads.

#include "manager/json_util.hpp"

#include <filesystem>
#include <mutex>

namespace vorn::ai::node {

// One status body behind its own lock: replaced whole by the rebuilding thread, copied by
// the readers, the lock held only for the copy or the swap.
class SharedStatus {
 public:
  explicit SharedStatus(json::Ordered body) : body_(std::move(body)) {}
  json::Ordered copy() const {
    const std::lock_guard lock(mutex_);
    return body_;
  }
  void replace(json::Ordered body) {
    const std::lock_guard lock(mutex_);
    body_.swap(body);
  }

 private:
  mutable std::mutex mutex_;
  json::Ordered body_;
};

// This server's status body; every source that cannot be read leaves its part empty.
// The status this server tells others: an ordered JSON object.
using StatusBody = json::Ordered;

StatusBody status_body(const std::filesystem::path& home);

}  // namespace vorn::ai::node
