#include "engine/worker/stall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "engine/worker/progress.hpp"

namespace vorn::engine {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ProgressWatch::ProgressWatch() {
  std::string name;
  try {
    name = (std::filesystem::temp_directory_path() / "vorn-progress-XXXXXX").string();
  } catch (const std::exception&) {
    throw std::runtime_error("cannot create worker progress file");
  }
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // Close-on-exec from birth: a program that any thread starts meanwhile inherits nothing.
  fd_ = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot create worker progress file");
  path_ = buffer.data();
  try {
    reset();
  } catch (...) {
    ::unlink(path_.c_str());
    ::close(fd_);
    throw;
  }
}

ProgressWatch::~ProgressWatch() {
  // Remove the name only while it is still our file: a name swapped for another file or a
  // link is left alone.
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd_, &ours) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
}

void ProgressWatch::reset() const {
  const std::array<char, Progress::kRecordBytes> zeros{};
  if (::ftruncate(fd_, 0) != 0 ||
      ::pwrite(fd_, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
    throw std::runtime_error("cannot initialize worker progress file");
  }
}

ProgressSample ProgressWatch::read() const {
  std::array<char, Progress::kRecordBytes> record{};
  if (::pread(fd_, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
    return {};
  }
  ProgressSample out;
  std::memcpy(&out.ticks, record.data(), 8);
  std::string phase(record.data() + 8, Progress::kPhaseBytes);
  while (!phase.empty() && phase.back() == '\0') phase.pop_back();
  out.phase = std::move(phase);
  return out;
}

ProgressStall::ProgressStall(double serving_limit, double loading_limit)
    : ProgressStall(serving_limit, loading_limit, steady_seconds) {}

ProgressStall::ProgressStall(double serving_limit, double loading_limit, Clock clock)
    : serving_limit_(serving_limit),
      loading_limit_(loading_limit),
      clock_(std::move(clock)),
      since_(clock_()) {}

std::optional<std::string> ProgressStall::check(std::uint64_t ticks, bool serving, bool busy) {
  const double now = clock_();
  if (!last_ticks_ || ticks != *last_ticks_ || (serving && !busy) || serving != last_serving_) {
    since_ = now;
    last_ticks_ = ticks;
    last_serving_ = serving;
  }
  if (ticks != 0) advanced_ = true;
  double limit = 0.0;
  if (serving) {
    if (busy && advanced_) limit = serving_limit_;
  } else {
    limit = loading_limit_;
  }
  if (limit <= 0.0 || now - since_ <= limit) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(std::floor(now - since_));
  return std::string(serving ? "serving" : "loading") + ": no progress for " +
         std::to_string(seconds) + " s";
}

}  // namespace vorn::engine
