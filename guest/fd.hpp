#pragma once
// An owned file descriptor: the one of common/files.

#include "common/files/fd.hpp"

namespace vorn::guest {

using files::Fd;

}  // namespace vorn::guest
