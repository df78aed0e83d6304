#pragma once
// Files that a request or the command line names: opened as what they must be (a
// regular file; O_NONBLOCK on open, then fstat), so that a FIFO or a device fails at
// once instead of hanging, and read with a size cap. Failures are Error values whose
// text is the system's error text ("No such file or directory (os error 2)").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::transcriber::platform {

// An open regular file, closed with the object.
class File {
 public:
  // Throws Error with the system's text; a name with a NUL byte gives
  // "file name contained an unexpected NUL byte"; a non-regular file gives the text of
  // EINVAL ("Invalid argument (os error 22)") unless it is a folder (EISDIR).
  static File open(std::string_view path);

  File(File&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Reads up to n bytes; 0 at the end. Throws Error on a read failure.
  std::size_t read(void* out, std::size_t n);
  // The whole rest of the file; throws Error("... is larger than {cap} bytes") beyond cap.
  std::vector<std::uint8_t> read_all(std::uint64_t cap);

 private:
  File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

std::string system_error_text(int err);

}  // namespace vorn::transcriber::platform
