#include "engine/quant/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace vorn {

// O_NONBLOCK keeps a FIFO planted in a model folder from hanging the open; it has no
// effect on regular files, and anything else is refused when mapped.
MappedFile::MappedFile(const std::filesystem::path& path)
    : MappedFile(files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path) {}

// The descriptor is closed on every path out of the constructor; the mapping outlives it.
MappedFile::MappedFile(files::Fd file, const std::filesystem::path& path) {
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    throw std::runtime_error("Invalid mapped file size");
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  void* mapping =
      ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<const std::uint8_t*>(mapping);
  size_ = length;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(const_cast<std::uint8_t*>(base_), static_cast<size_t>(size_));
}

const std::uint8_t* MappedFile::data(std::uint64_t offset, std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw std::runtime_error("Mapped file range is out of bounds");
  }
  return base_ + offset;
}

}  // namespace vorn
