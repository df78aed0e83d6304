#include "engine/api/server/watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "engine/api/server/stats.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::size_t kRecordBytes = 56;
volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int /*signal*/) { interrupted = 1; }

void fill_zero(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  const char zero[kRecordBytes] = {};
  const bool ok = fd >= 0 && ::pwrite(fd, zero, sizeof zero, 0) == static_cast<ssize_t>(sizeof zero);
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot initialize worker progress file");
}

}  // namespace

ProgressWatch::ProgressWatch() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  std::string name = (folder / "vorn-progress-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot create worker progress file");
  ::close(fd);
  path_ = name;
  fill_zero(path_);
}

ProgressWatch::~ProgressWatch() { ::unlink(path_.c_str()); }

void ProgressWatch::reset() { fill_zero(path_); }

ProgressWatch::Reading ProgressWatch::read() const {
  Reading out;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return out;
  unsigned char bytes[kRecordBytes] = {};
  const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) return out;
  for (int i = 7; i >= 0; --i) out.counter = (out.counter << 8) | bytes[i];
  std::size_t end = kRecordBytes;
  while (end > 8 && bytes[end - 1] == 0) --end;
  out.phase.assign(reinterpret_cast<const char*>(bytes + 8), end - 8);
  return out;
}

ProgressStall::ProgressStall(double serving_limit, double loading_limit)
    : serving_(serving_limit), loading_(loading_limit), since_(monotonic_seconds()) {}

std::optional<std::string> ProgressStall::check(std::uint64_t counter, bool ready, bool inflight) {
  const double now = monotonic_seconds();
  if (counter != 0) moved_ = true;
  if (!counter_ || *counter_ != counter || (ready && !inflight) || ready != ready_) {
    since_ = now;
    counter_ = counter;
    ready_ = ready;
  }
  double limit = 0;
  if (!ready) {
    limit = loading_;
  } else if (inflight && moved_) {
    limit = serving_;
  }
  const double elapsed = now - since_;
  if (limit > 0 && elapsed > limit) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", elapsed);
    return std::string(ready ? "serving" : "loading") + ": no progress for " + text + " s";
  }
  return std::nullopt;
}

void serve_signals() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool serve_interrupted() { return interrupted != 0; }

}  // namespace vorn::engine::api
