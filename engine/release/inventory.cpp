#include "engine/release/inventory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::engine {

std::string sha256_file(const std::filesystem::path& path) {
  std::array<std::uint8_t, 32> digest{};
  if (vorn_file_sha256(path.c_str(), digest.data()) != 1) {
    throw std::runtime_error("cannot hash file: " + path.string());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

namespace release {
namespace {

constexpr const char* kUnsafe = "path: unsafe artifact path";
constexpr const char* kAliased = "path: duplicate or aliased artifact";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// Names that Windows file systems reserve for devices, whatever their extension.
bool reserved_stem(std::string_view component) {
  const std::string stem = lower(component.substr(0, component.find('.')));
  if (stem.size() == 3) return stem == "con" || stem == "prn" || stem == "aux" || stem == "nul";
  if (stem.size() == 4) {
    return (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

void check_component(std::string_view component) {
  if (component.empty() || component == "." || component == ".." || component.back() == '.' ||
      component.back() == ' ') {
    throw std::invalid_argument(kUnsafe);
  }
  if (reserved_stem(component)) throw std::invalid_argument("path: reserved artifact path");
}

[[noreturn]] void nonordinary(const std::filesystem::path& path) {
  throw std::invalid_argument("path: linked or nonordinary artifact: " + path.string());
}

void check_entry(const std::filesystem::path& full, const Json& entry, const std::string& written) {
  const auto& size = entry.at("size");
  if (!size.is_number_integer()) throw std::invalid_argument("integrity: " + written);
  const auto listed = exact_integer<unsigned long long>(size);
  if (listed != std::filesystem::file_size(full)) {
    throw std::invalid_argument("integrity: " + written);
  }
  if (entry.at("sha256").get<std::string>() != sha256_file(full)) {
    throw std::invalid_argument("integrity: " + written);
  }
}

}  // namespace

std::filesystem::path relative(std::string_view path, bool dot) {
  if (dot && path == ".") return ".";
  if (path.empty() || path.front() == '/' || path.back() == '/') {
    throw std::invalid_argument(kUnsafe);
  }
  for (unsigned char c : path) {
    const bool printable = c >= 0x20 && c <= 0x7e;
    const bool forbidden = c == '\\' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|' ||
                           c == '?' || c == '*';
    if (!printable || forbidden) throw std::invalid_argument("path: portable ASCII required");
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    check_component(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::filesystem::path(std::string(path));
}

void ordinary(const std::filesystem::path& path, bool directory) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) nonordinary(path);
  if (S_ISLNK(info.st_mode)) nonordinary(path);
  if (directory) {
    if (!S_ISDIR(info.st_mode)) nonordinary(path);
    return;
  }
  if (!S_ISREG(info.st_mode)) nonordinary(path);
  if (info.st_nlink > 1) throw std::invalid_argument("path: hardlinked artifact");
}

std::set<std::string> verify_files(const std::filesystem::path& folder, const Json& inventory,
                                   const std::set<std::string>& excluded) {
  const auto root = std::filesystem::canonical(folder);
  if (!inventory.is_array() || inventory.empty()) {
    throw std::invalid_argument("integrity: empty artifact inventory");
  }
  std::set<std::string> listed;
  std::set<std::string> seen;
  for (const auto& entry : inventory) {
    const auto written = entry.at("path").get<std::string>();
    const auto rel = relative(written, false);
    if (!seen.insert(lower(written)).second || excluded.contains(written)) {
      throw std::invalid_argument(kAliased);
    }
    listed.insert(written);
    auto walk = root;
    const auto last = std::prev(rel.end());
    for (auto it = rel.begin(); it != rel.end(); ++it) {
      walk /= *it;
      ordinary(walk, it != last);
    }
    check_entry(walk, entry, written);
  }

  std::set<std::string> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    const bool is_dir = item.is_directory() && !item.is_symlink();
    ordinary(item.path(), is_dir);
    const auto rel = item.path().lexically_relative(root).generic_string();
    relative(rel, false);
    if (!tree.insert(lower(rel)).second) throw std::invalid_argument("path: duplicate tree alias");
    if (!is_dir && !listed.contains(rel) && !excluded.contains(rel)) {
      throw std::invalid_argument("integrity: unlisted artifact: " + rel);
    }
  }
  return listed;
}

}  // namespace release
}  // namespace vorn::engine
