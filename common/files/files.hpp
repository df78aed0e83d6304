#pragma once
// File helpers shared by every program: atomic replacement and checks on names that
// come from outside (manifests, catalogs, requests) before they become path components.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorn::files {

// Replaces `path` with `bytes` so that a reader sees either the old or the new file:
// a unique temporary name beside it (O_CREAT|O_EXCL|O_NOFOLLOW, the given mode), write,
// fsync, rename over the target, fsync of the folder. The mode is subject to the umask. Throws std::runtime_error with the
// system's error text on failure and leaves no temporary file behind.
void write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// True when `name` can stand as one path component: not empty, not "." or "..", and
// without "/", "\\" or NUL.
bool is_plain_component(std::string_view name);

// True when `relative` is a relative path whose every component is plain (no "..", no
// absolute root, no empty component), so that joining it to a folder stays inside it.
bool is_contained_relative(std::string_view relative);

// The system's error text for an errno value: strerror text and " (os error N)".
std::string os_error_text(int err);

}  // namespace vorn::files
