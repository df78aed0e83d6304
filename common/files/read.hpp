#pragma once
// The one way the programs read a whole file that a user, a request or a state folder
// names. The file is opened with O_NONBLOCK (so that a FIFO cannot hang the open), checked
// with fstat to be a regular file (a FIFO, a device such as /dev/zero, a socket or a folder
// is refused at once) and read with a size cap chosen per use, so that no file can hang the
// program or grow its memory without bound.
//
// Failures throw ReadError (a std::runtime_error) whose `reason` tells a missing file from a
// refused one, so that callers can keep their own texts for "cannot open"; its message names
// the path:
//   "cannot open PATH: <system error text>"   (Missing, Unreadable)
//   "PATH: not a regular file"                 (NotRegular)
//   "PATH: larger than N bytes"                (TooLarge)
//   "cannot read PATH: <system error text>"    (Unreadable, during the read)

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorn::files {

class ReadError : public std::runtime_error {
 public:
  enum class Reason { Missing, NotRegular, TooLarge, Unreadable };
  ReadError(Reason reason, const std::string& message)
      : std::runtime_error(message), reason(reason) {}
  Reason reason;
};

// The whole content of the regular file at `path`, at most `limit` bytes. Files that report
// size 0 but hold data (as some of /proc does) are read to their end, still under the cap.
// Symbolic links are followed to what they name, which must itself be a regular file.
std::string read_regular(const std::filesystem::path& path, std::uint64_t limit);

// read_regular relative to the open folder `folder_fd` (as openat), with extra open flags
// such as O_NOFOLLOW.
std::string read_regular_at(int folder_fd, const std::filesystem::path& name,
                            std::uint64_t limit, int extra_flags = 0);

}  // namespace vorn::files
