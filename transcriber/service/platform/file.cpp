#include "transcriber/service/platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "common/files/files.hpp"
#include "transcriber/service/error.hpp"

namespace vorn::transcriber::platform {

std::string system_error_text(int err) {
  return files::os_error_text(err);
}

File File::open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    throw fail("file name contained an unexpected NUL byte");
  }
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw fail(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail(system_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw fail(system_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // Regular files ignore O_NONBLOCK; clearing it keeps reads plain.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return File(fd, static_cast<std::uint64_t>(st.st_size));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t File::read(void* out, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, out, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) throw fail(system_error_text(errno));
  }
}

std::vector<std::uint8_t> File::read_all(std::uint64_t cap) {
  if (size_ > cap) {
    throw fail("the file is larger than " + std::to_string(cap) + " bytes");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size_));
  std::size_t got = 0;
  while (got < out.size()) {
    const std::size_t r = read(out.data() + got, out.size() - got);
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  // A file that grew since fstat: take what follows, still under the cap.
  std::uint8_t more[4096];
  for (;;) {
    const std::size_t r = read(more, sizeof more);
    if (r == 0) break;
    if (out.size() + r > cap)
      throw fail("the file is larger than " + std::to_string(cap) + " bytes");
    out.insert(out.end(), more, more + r);
  }
  return out;
}

}  // namespace vorn::transcriber::platform
