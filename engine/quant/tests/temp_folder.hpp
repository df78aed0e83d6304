#pragma once
// A scratch folder for tests that need real files (mappings, manifests, shards); removed
// with everything in it when the test ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn::quant::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-quant-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to `relative`, creating parent folders.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + target.string());
    return target;
  }

  // A file of `size` bytes whose byte i is (i * 7 + 3) mod 251, written sparsely past 1 MiB
  // so that shards of gigabyte-sized tensors cost no disk.
  std::filesystem::path write_sized(const std::filesystem::path& relative,
                                    std::uint64_t size) const {
    const std::uint64_t dense = size < (1u << 20) ? size : (1u << 20);
    std::string bytes(dense, '\0');
    for (std::uint64_t i = 0; i < dense; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
    const auto target = write(relative, bytes);
    std::filesystem::resize_file(target, size);
    return target;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::quant::testing
