#pragma once
// A weight file mapped whole and read in place, or copied whole into anonymous memory that asks
// for transparent huge pages (the file mappings come in 4 KiB pages, and the hardware prefetcher
// stops at each page's end). Every weight byte the engine touches comes through one of these, so
// the bounds check in `data` is the one place that keeps a bad header or manifest from reading
// outside a file. Either form is read-only once made.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "common/files/fd.hpp"

namespace vorn {

class MappedFile {
 public:
  // Opens `path` read-only, maps all of it private and read-only, and closes the descriptor.
  // Throws std::runtime_error "Cannot open " + path, "Invalid mapped file size" (not a
  // regular file, size unreadable or zero) or "mmap failed".
  explicit MappedFile(const std::filesystem::path& path);
  // Maps the file open on `file` (the descriptor is closed when the constructor returns);
  // `path` names it in messages. Throws as above, "Cannot open " + path for an empty one.
  MappedFile(files::Fd file, const std::filesystem::path& path);
  // Copies the file into anonymous memory aligned to 2 MiB and advised for huge pages, read by
  // up to `readers` threads at once. Throws as above, "mmap failed" when the memory cannot be
  // had, and "Cannot read " + path when the file cannot be read whole (it shrank, or an error).
  struct Copy {
    std::int32_t readers = 4;
  };
  MappedFile(const std::filesystem::path& path, Copy copy);
  // Copies the file open on `file` as above (the descriptor is closed when the constructor
  // returns); `path` names it in messages.
  MappedFile(files::Fd file, const std::filesystem::path& path, Copy copy);
  ~MappedFile();

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;

  // The byte at `offset`, after checking that [offset, offset + length) lies in the file.
  // A range ending exactly at the end (also length 0 at offset size) is valid. Throws
  // std::runtime_error "Mapped file range is out of bounds". The pointer has no alignment
  // beyond a byte: read multi-byte values from it with memcpy.
  const std::uint8_t* data(std::uint64_t offset, std::uint64_t length) const;

  std::uint64_t size() const { return size_; }
  // Whether the bytes are a copy in anonymous memory rather than the file's own pages.
  bool copied() const { return copied_; }

 private:
  const std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  // What munmap releases: the mapping itself, which for a copy is rounded up to whole 2 MiB.
  void* region_ = nullptr;
  std::size_t region_bytes_ = 0;
  bool copied_ = false;
};

}  // namespace vorn
