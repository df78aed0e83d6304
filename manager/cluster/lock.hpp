#pragma once
// The lock around every read-change-write of cluster.json and cluster-open.json: a mutex for
// the threads of this process and an flock on HOME/cluster.lock for other processes (a
// `vorn-ai cluster ...` command run beside the node agent), taken in that order.

#include "common/files/fd.hpp"
#include "manager/failure.hpp"

#include <filesystem>
#include <mutex>

namespace vorn::ai::cluster {

class ClusterLock {
 public:
  ClusterLock(std::unique_lock<std::mutex> threads, vorn::files::Fd file)
      : threads_(std::move(threads)), file_(std::move(file)) {}

 private:
  std::unique_lock<std::mutex> threads_;
  vorn::files::Fd file_;  // closing it releases the flock, before the mutex goes
};

// Blocks until both are held; a Failure when the home folder or its lock file cannot be made
// or locked.
Result<ClusterLock> cluster_lock(const std::filesystem::path& home);

}  // namespace vorn::ai::cluster
