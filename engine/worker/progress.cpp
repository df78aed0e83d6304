#include "engine/worker/progress.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace vorn::engine {

Progress::Progress() {
  const char* path = std::getenv("INFERENCE_PROGRESS_FILE");
  if (path == nullptr || *path == '\0') return;
  // Only a regular file of our own is mapped: a link planted at the name is refused, and a
  // FIFO or device never blocks the open.
  const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size >= static_cast<off_t>(kRecordBytes)) {
    void* at = ::mmap(nullptr, kRecordBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at != MAP_FAILED) {
      mapping_ = at;
      record_ = std::span<std::uint8_t>(static_cast<std::uint8_t*>(at), kRecordBytes);
    }
  }
  ::close(fd);
}

Progress::~Progress() {
  if (mapping_ != nullptr) ::munmap(mapping_, kRecordBytes);
}

Progress::Progress(std::span<std::uint8_t> record) : record_(record) {
  if (record_.size() < kRecordBytes) throw std::invalid_argument("progress record is too small");
}

void Progress::tick(std::string_view phase) {
  if (record_.empty()) return;
  std::lock_guard<std::mutex> hold(lock_);
  counter_ += 1;
  if (!phase.empty()) {
    const std::size_t n = std::min(phase.size(), kPhaseBytes);
    std::memset(record_.data() + 8, 0, kPhaseBytes);
    std::memcpy(record_.data() + 8, phase.data(), n);
  }
  std::memcpy(record_.data(), &counter_, 8);
}

std::uint64_t Progress::ticks() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counter_;
}

}  // namespace vorn::engine
