#include "manager/cluster/lock.hpp"

#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vorn::ai::cluster {
namespace {

std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<ClusterLock> cluster_lock(const std::filesystem::path& home) {
  std::unique_lock threads(process_lock());
  std::error_code error;
  std::filesystem::create_directories(home, error);
  if (error) return Failure::from_io("cannot create " + home.string() + ": " + error.message());
  const auto path = home / "cluster.lock";
  vorn::files::Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!file) return Failure::from_io("cannot open " + path.string() + ": " + vorn::files::os_error_text(errno));
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return Failure::from_io("cannot lock " + path.string() + ": " + vorn::files::os_error_text(errno));
  }
  return ClusterLock(std::move(threads), std::move(file));
}

}  // namespace vorn::ai::cluster
