#pragma once
// Opening a file below a folder that is already open, one component at a time and never
// through a symbolic link, so that a name swapped for a link after it was checked cannot
// lead the open anywhere else.
//
// Failures are reported through the returned descriptor being empty and `err` holding the
// errno value: ELOOP for a link on the way or at the end, ENOTDIR for a component that is
// not a folder, EINVAL for an empty name, a ".." or an absolute path.

#include <sys/types.h>

#include <string_view>

#include "common/files/fd.hpp"

namespace vorn::files {

// Opens `relative` (components separated by "/", "." and empty ones skipped) below the
// open folder `folder` with `flags` (O_NOFOLLOW and O_CLOEXEC are always added) and `mode`.
Fd open_beneath(int folder, std::string_view relative, int flags, mode_t mode, int& err);

}  // namespace vorn::files
