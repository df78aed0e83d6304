#include "manager/download_log.hpp"

#include "manager/home.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace vorn::ai::download {
namespace {

constexpr off_t kRotateAt = 8 << 20;

int open_log() {
  const auto folder = home::dir() / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto path = folder / "download.log";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kRotateAt) {
    const auto old = folder / "download.log.1";
    ::rename(path.c_str(), old.c_str());
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                0644);
}

}  // namespace

void log(std::string_view message) {
  static std::mutex mutex;
  static int fd = -2;
  std::lock_guard lock(mutex);
  if (fd == -2) fd = open_log();
  if (fd < 0) return;
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC ", &utc);
  std::string line = stamp;
  // A log line carries no control of the site's (a cf-ray header, a file name): one line each.
  line.append(text::printable(message));
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vorn::ai::download
