#include "manager/hardware.hpp"

#include "manager/text.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <limits>

namespace vorn::ai::hardware {

std::filesystem::path absolute_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) cwd = "/";
  return cwd / std::filesystem::path(path);
}

std::filesystem::path existing_ancestor(std::string_view path) {
  auto p = absolute_path(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    if (!p.has_relative_path()) return "/";
    auto parent = p.parent_path();
    if (parent == p) return "/";
    p = parent;
  }
}

uint64_t free_space(std::string_view path) {
  const auto folder = existing_ancestor(path);
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return 0;
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(vfs.f_bavail) * static_cast<unsigned __int128>(vfs.f_frsize);
  return bytes > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                      : static_cast<uint64_t>(bytes);
}

std::vector<Place> roomy_places(uint64_t min_free) {
  std::vector<std::string> candidates;
  if (auto home = text::env("HOME")) candidates.push_back(*home);
  for (const char* p : {"/workspace", "/data", "/srv", "/mnt", "/scratch", "/opt"}) {
    candidates.emplace_back(p);
  }
  std::vector<Place> places;
  std::vector<dev_t> devices;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::access(c.c_str(), W_OK | X_OK) != 0) continue;
    const uint64_t free = free_space(c);
    if (free <= min_free) continue;
    if (std::find(devices.begin(), devices.end(), st.st_dev) != devices.end()) continue;
    devices.push_back(st.st_dev);
    places.push_back({c, free});
  }
  std::stable_sort(places.begin(), places.end(),
                   [](const Place& a, const Place& b) { return a.free > b.free; });
  return places;
}

}  // namespace vorn::ai::hardware
