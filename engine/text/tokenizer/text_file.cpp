#include "engine/text/tokenizer/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "common/files/files.hpp"

namespace vorn::text::tokenizer {
namespace {

[[noreturn]] void fail_system(int err) { throw std::runtime_error(files::os_error_text(err)); }

// Closes the descriptor on every path out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) fail_system(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) fail_system(errno);
  if (S_ISDIR(st.st_mode)) fail_system(EISDIR);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) fail_system(EFBIG);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_system(errno);
    }
    // A file that grows while it is read is still held to the limit.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) fail_system(EFBIG);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace vorn::text::tokenizer
