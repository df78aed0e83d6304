#pragma once
// A weight file mapped whole and read in place, or copied (whole, or only the byte ranges that
// will be read) into anonymous memory that asks for transparent huge pages (the file mappings
// come in 4 KiB pages, and the hardware prefetcher stops at each page's end). Every weight byte
// the engine touches comes through one of these, so the bounds check in `data` is the one place
// that keeps a bad header or manifest from reading outside a file. Every form is read-only once
// made.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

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
  // A bfloat16 matrix of the file (rows × cols values from `offset`) that the copy holds in
  // tiles of rows (see bf16_tiles.hpp) rather than in the file's row order.
  struct Tiled {
    std::uint64_t offset = 0;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
  };
  // The codes (rows × cols / 2 bytes from `offset`) or the bf16 scales (rows × cols / 64 bytes) of
  // a 4-bit matrix that the copy holds in lane tiles (see int4_lanes.hpp) rather than in row
  // order.
  struct Int4Lanes {
    std::uint64_t offset = 0;
    std::int64_t rows = 0;
    std::int64_t cols = 0;  // a multiple of 128
    bool scales = false;
  };
  struct Copy {
    std::int32_t readers = 4;
    // Each must lie whole in one copied range (std::invalid_argument otherwise) and overlap no
    // other; laid out by the same readers once the bytes are in.
    std::vector<Tiled> tiled_bf16 = {};
    // The same holds for these.
    std::vector<Int4Lanes> int4_lanes = {};
  };
  MappedFile(const std::filesystem::path& path, Copy copy);
  // Copies the file open on `file` as above (the descriptor is closed when the constructor
  // returns); `path` names it in messages.
  MappedFile(files::Fd file, const std::filesystem::path& path, Copy copy);
  // Maps the file as the first form and copies only `ranges` of it as above, packed one after
  // another (each run of touching or overlapping ranges starts on a 64-byte bound, the first on
  // a 2 MiB bound). Ranges that do not lie in the file or hold no bytes are left out. Throws as
  // the two forms above.
  struct Range {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };
  MappedFile(const std::filesystem::path& path, Copy copy, std::vector<Range> ranges);
  ~MappedFile();

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&&) = delete;
  MappedFile& operator=(MappedFile&&) = delete;

  // The byte at `offset`, after checking that [offset, offset + length) lies in the file.
  // A range ending exactly at the end (also length 0 at offset size) is valid. Throws
  // std::runtime_error "Mapped file range is out of bounds". A range that lies inside one
  // copied run is read from the copy, any other from the file's mapping. The pointer has no
  // alignment beyond a byte: read multi-byte values from it with memcpy.
  const std::uint8_t* data(std::uint64_t offset, std::uint64_t length) const;

  std::uint64_t size() const { return size_; }
  // Whether any bytes are a copy in anonymous memory rather than the file's own pages.
  bool copied() const { return !runs_.empty(); }
  // Bytes of the file held in the copy (the whole size for a whole copy, 0 for a mapping).
  std::uint64_t copied_bytes() const { return copied_bytes_; }

  // The ranges that lie in a file of `size` bytes and hold bytes, sorted, with touching and
  // overlapping ones merged into one.
  static std::vector<Range> merged(std::vector<Range> ranges, std::uint64_t size);

 private:
  // A merged range of the file and where its copy starts.
  struct Run {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    const std::uint8_t* copy = nullptr;
  };
  // Memory this file holds, released with it; a member, so a constructor that throws after
  // taking some releases it too.
  class Region {
   public:
    Region() = default;
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    ~Region();
    void hold(void* at, std::size_t bytes);
    void release() noexcept;

   private:
    void* at_ = nullptr;
    std::size_t bytes_ = 0;
  };
  void map(const files::Fd& file);
  void copy_runs(const files::Fd& file, const std::filesystem::path& path, Copy copy,
                 const std::vector<Range>& ranges);

  // The file's mapping (null for a whole copy).
  const std::uint8_t* base_ = nullptr;
  std::uint64_t size_ = 0;
  // The mapping, and the copy rounded up to whole 2 MiB.
  Region region_;
  Region copy_region_;
  std::vector<Run> runs_;
  std::uint64_t copied_bytes_ = 0;
};

}  // namespace vorn
