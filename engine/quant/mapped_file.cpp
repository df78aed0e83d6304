#include "engine/quant/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Bytes one reader copies per claim: large enough that claims cost nothing, small enough that
// the readers finish together.
constexpr std::uint64_t kCopyPiece = std::uint64_t{16} << 20;

// The regular file's size, or the standard refusal.
std::uint64_t regular_size(const files::Fd& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    throw std::runtime_error("Invalid mapped file size");
  }
  return static_cast<std::uint64_t>(info.st_size);
}

// Reads bytes [offset, offset + length) of the file into `to`; false when the file ends early
// or a read fails.
bool read_whole(int fd, std::uint8_t* to, std::uint64_t offset, std::uint64_t length) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, to, static_cast<size_t>(length), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

// O_NONBLOCK keeps a FIFO planted in a model folder from hanging the open; it has no
// effect on regular files, and anything else is refused when mapped.
MappedFile::MappedFile(const std::filesystem::path& path)
    : MappedFile(files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path) {}

// The descriptor is closed on every path out of the constructor; the mapping outlives it.
MappedFile::MappedFile(files::Fd file, const std::filesystem::path& path) {
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  const std::uint64_t length = regular_size(file);
  void* mapping =
      ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<const std::uint8_t*>(mapping);
  size_ = length;
  region_ = mapping;
  region_bytes_ = static_cast<std::size_t>(length);
}

MappedFile::MappedFile(const std::filesystem::path& path, Copy copy)
    : MappedFile(files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path, copy) {}

MappedFile::MappedFile(files::Fd file, const std::filesystem::path& path, Copy copy)
    : copied_(true) {
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  const std::uint64_t length = regular_size(file);
  if (length > SIZE_MAX - 2 * kHugePage) throw std::runtime_error("mmap failed");
  // Room for the bytes in whole huge pages, plus one page to slide the start to a 2 MiB bound.
  const std::size_t rounded =
      (static_cast<std::size_t>(length) + kHugePage - 1) / kHugePage * kHugePage;
  void* reserved = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* start = static_cast<std::uint8_t*>(reserved);
  auto* aligned = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) / kHugePage * kHugePage);
  if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
  const std::size_t after = kHugePage - static_cast<std::size_t>(aligned - start);
  if (after > 0) ::munmap(aligned + rounded, after);
  region_ = aligned;
  region_bytes_ = rounded;
  // Advice only: a kernel without transparent huge pages still gives working 4 KiB pages.
  ::madvise(aligned, rounded, MADV_HUGEPAGE);
  // The readers fault the pages in as they copy, each on its own part of the file.
  const auto pieces = (length + kCopyPiece - 1) / kCopyPiece;
  const auto readers = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(copy.readers, 1, static_cast<std::int64_t>(pieces)));
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  auto reader = [&] {
    for (std::uint64_t k = next++; k < pieces && !failed; k = next++) {
      const std::uint64_t offset = k * kCopyPiece;
      if (!read_whole(file.get(), aligned + offset, offset,
                      std::min(kCopyPiece, length - offset))) {
        failed = true;
      }
    }
  };
  std::vector<std::thread> others;
  try {
    for (std::uint64_t r = 1; r < readers; ++r) others.emplace_back(reader);
  } catch (...) {
    // Fewer threads than asked: the ones started and this one still copy every piece.
  }
  reader();
  for (auto& t : others) t.join();
  if (failed) {
    ::munmap(region_, region_bytes_);
    throw std::runtime_error("Cannot read " + path.string());
  }
  ::mprotect(aligned, rounded, PROT_READ);
  base_ = aligned;
  size_ = length;
}

MappedFile::~MappedFile() {
  if (region_ != nullptr) ::munmap(region_, region_bytes_);
}

const std::uint8_t* MappedFile::data(std::uint64_t offset, std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw std::runtime_error("Mapped file range is out of bounds");
  }
  return base_ + offset;
}

}  // namespace vorn
