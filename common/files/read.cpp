#include "common/files/read.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files/fd.hpp"
#include "common/files/files.hpp"

namespace vorn::files {
namespace {

std::string read_open(int raw, int open_errno, const std::filesystem::path& path,
                      std::uint64_t limit) {
  if (raw < 0) {
    const auto reason = open_errno == ENOENT || open_errno == ENOTDIR
                            ? ReadError::Reason::Missing
                            : ReadError::Reason::Unreadable;
    // ELOOP is what O_NOFOLLOW answers for a link: the name is there, but not as a file.
    if (open_errno == ELOOP) {
      throw ReadError(ReadError::Reason::NotRegular, path.string() + ": not a regular file");
    }
    throw ReadError(reason, "cannot open " + path.string() + ": " + os_error_text(open_errno));
  }
  const Fd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    throw ReadError(ReadError::Reason::Unreadable,
                    "cannot read " + path.string() + ": " + os_error_text(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw ReadError(ReadError::Reason::NotRegular, path.string() + ": not a regular file");
  }
  auto too_large = [&] {
    return ReadError(ReadError::Reason::TooLarge,
                     path.string() + ": larger than " + std::to_string(limit) + " bytes");
  };
  if (static_cast<std::uint64_t>(info.st_size) > limit) throw too_large();

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // The file may have grown since fstat (or report no size at all): read on in chunks,
      // one byte past the cap at most, to tell an end from an overflow.
      if (got > limit) throw too_large();
      const std::uint64_t room = limit + 1 - got;
      bytes.resize(got + static_cast<std::size_t>(std::min<std::uint64_t>(room, 64 * 1024)));
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ReadError(ReadError::Reason::Unreadable,
                      "cannot read " + path.string() + ": " + os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) throw too_large();
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string read_regular(const std::filesystem::path& path, std::uint64_t limit) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  return read_open(raw, errno, path, limit);
}

std::string read_regular_at(int folder_fd, const std::filesystem::path& name,
                            std::uint64_t limit, int extra_flags) {
  const int raw =
      ::openat(folder_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  return read_open(raw, errno, name, limit);
}

}  // namespace vorn::files
