#include "common/files/beneath.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>

namespace vorn::files {

Fd open_beneath(int folder, std::string_view relative, int flags, mode_t mode, int& err) {
  if (relative.empty() || relative.front() == '/') {
    err = EINVAL;
    return Fd();
  }
  Fd walked;  // empty while the walk stands on `folder` itself
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos ||
                      relative.find_first_not_of('/', slash) == std::string_view::npos;
    const std::string part(relative.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start));
    const int at = walked ? walked.get() : folder;
    if (part == "..") {
      err = EINVAL;
      return Fd();
    }
    if (last) {
      Fd fd(::openat(at, part.empty() ? "." : part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd) err = errno;
      return fd;
    }
    if (!part.empty() && part != ".") {
      Fd next(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        // A link where a folder should be answers ENOTDIR for O_PATH|O_DIRECTORY|O_NOFOLLOW.
        err = errno;
        return Fd();
      }
      walked = std::move(next);
    }
    start = slash + 1;
  }
}

}  // namespace vorn::files
