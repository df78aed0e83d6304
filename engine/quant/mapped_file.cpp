#include "engine/quant/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iterator>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/quant/bf16_tiles.hpp"
#include "engine/quant/int4_lanes.hpp"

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
  map(file);
}

MappedFile::MappedFile(const std::filesystem::path& path, Copy copy)
    : MappedFile(files::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), path, copy) {}

MappedFile::MappedFile(files::Fd file, const std::filesystem::path& path, Copy copy) {
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  size_ = regular_size(file);
  copy_runs(file, path, copy, {Range{0, size_}});
}

// The mapping stays for the bytes not copied; the copy is read from the same descriptor.
MappedFile::MappedFile(const std::filesystem::path& path, Copy copy, std::vector<Range> ranges) {
  const files::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) throw std::runtime_error("Cannot open " + path.string());
  map(file);
  ranges = merged(std::move(ranges), size_);
  if (!ranges.empty()) copy_runs(file, path, copy, ranges);
}

void MappedFile::map(const files::Fd& file) {
  const std::uint64_t length = regular_size(file);
  void* mapping =
      ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
  base_ = static_cast<const std::uint8_t*>(mapping);
  size_ = length;
  region_.hold(mapping, static_cast<std::size_t>(length));
}

std::vector<MappedFile::Range> MappedFile::merged(std::vector<Range> ranges, std::uint64_t size) {
  std::erase_if(ranges, [size](const Range& r) {
    return r.bytes == 0 || r.offset > size || r.bytes > size - r.offset;
  });
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.offset < b.offset; });
  std::vector<Range> runs;
  for (const Range& r : ranges) {
    if (!runs.empty() && r.offset <= runs.back().offset + runs.back().bytes) {
      Range& last = runs.back();
      last.bytes = std::max(last.bytes, r.offset + r.bytes - last.offset);
    } else {
      runs.push_back(r);
    }
  }
  return runs;
}

// `ranges` are merged and lie in the file. Each run is laid after the previous one on a
// 64-byte bound; the readers copy pieces of at most kCopyPiece bytes, faulting the pages in as
// they go. What is mapped is released by its member when a constructor throws.
void MappedFile::copy_runs(const files::Fd& file, const std::filesystem::path& path, Copy copy,
                           const std::vector<Range>& ranges) {
  struct Piece {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Piece> pieces;
  std::uint64_t cursor = 0;
  for (const Range& r : ranges) {
    cursor = (cursor + 63) / 64 * 64;
    for (std::uint64_t done = 0; done < r.bytes; done += kCopyPiece) {
      pieces.push_back({r.offset + done, cursor + done, std::min(kCopyPiece, r.bytes - done)});
    }
    cursor += r.bytes;
  }
  if (cursor > SIZE_MAX - 2 * kHugePage) throw std::runtime_error("mmap failed");
  // Room for the bytes in whole huge pages, plus one page to slide the start to a 2 MiB bound.
  const std::size_t rounded =
      (static_cast<std::size_t>(cursor) + kHugePage - 1) / kHugePage * kHugePage;
  void* reserved = ::mmap(nullptr, rounded + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reserved == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* start = static_cast<std::uint8_t*>(reserved);
  auto* aligned = reinterpret_cast<std::uint8_t*>(
      (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) / kHugePage * kHugePage);
  if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
  const std::size_t after = kHugePage - static_cast<std::size_t>(aligned - start);
  if (after > 0) ::munmap(aligned + rounded, after);
  copy_region_.hold(aligned, rounded);
  // Advice only: a kernel without transparent huge pages still gives working 4 KiB pages.
  ::madvise(aligned, rounded, MADV_HUGEPAGE);
  std::vector<Run> runs;
  cursor = 0;
  for (const Range& r : ranges) {
    cursor = (cursor + 63) / 64 * 64;
    runs.push_back({r.offset, r.offset + r.bytes, aligned + cursor});
    cursor += r.bytes;
  }
  // The tiled matrices in pieces of whole tiles: where each starts in the copy, and its tiles.
  struct Tiles {
    std::uint8_t* at = nullptr;
    std::int64_t rows = 0, cols = 0, first = 0, last = 0;
  };
  std::vector<Tiles> tiles;
  std::vector<Tiled> tiled = copy.tiled_bf16;
  std::sort(tiled.begin(), tiled.end(),
            [](const Tiled& a, const Tiled& b) { return a.offset < b.offset; });
  std::uint64_t tiled_end = 0;
  for (const Tiled& m : tiled) {
    const auto run = std::upper_bound(runs.begin(), runs.end(), m.offset,
                                      [](std::uint64_t at, const Run& r) { return at < r.begin; });
    const std::uint64_t limit = std::uint64_t{1} << 62;
    if (run == runs.begin() || m.rows < 0 || m.cols < 0 ||
        static_cast<std::uint64_t>(m.rows) > limit ||
        (m.cols != 0 &&
         static_cast<std::uint64_t>(m.rows) > limit / 2 / static_cast<std::uint64_t>(m.cols)) ||
        m.offset + 2 * static_cast<std::uint64_t>(m.rows * m.cols) > std::prev(run)->end) {
      throw std::invalid_argument("a tiled matrix outside the copied bytes");
    }
    if (m.offset < tiled_end) throw std::invalid_argument("tiled matrices that overlap");
    tiled_end = m.offset + 2 * static_cast<std::uint64_t>(m.rows * m.cols);
    std::uint8_t* at =
        aligned + (std::prev(run)->copy - aligned) + (m.offset - std::prev(run)->begin);
    const std::int64_t count = (m.rows + quant::kBf16TileRows - 1) / quant::kBf16TileRows;
    const std::int64_t per =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(kCopyPiece) /
                                      std::max<std::int64_t>(1, 2 * quant::kBf16TileRows * m.cols));
    for (std::int64_t t = 0; t < count; t += per) {
      tiles.push_back({at, m.rows, m.cols, t, std::min(count, t + per)});
    }
  }
  // The 4-bit matrices' codes and scales in pieces of whole lane tiles.
  struct Lanes {
    std::uint8_t* at = nullptr;
    std::int64_t cols = 0, first = 0, last = 0;
    bool scales = false;
  };
  std::vector<Lanes> lanes;
  std::vector<Int4Lanes> laid = copy.int4_lanes;
  std::sort(laid.begin(), laid.end(),
            [](const Int4Lanes& a, const Int4Lanes& b) { return a.offset < b.offset; });
  std::uint64_t laid_end = 0;
  for (const Int4Lanes& m : laid) {
    const auto run = std::upper_bound(runs.begin(), runs.end(), m.offset,
                                      [](std::uint64_t at, const Run& r) { return at < r.begin; });
    // Sides of at most 2^31, so that the byte count cannot overflow.
    const std::uint64_t limit = std::uint64_t{1} << 31;
    const bool shaped = m.rows >= 0 && m.cols >= 0 && m.cols % quant::kInt4LaneBlock == 0 &&
                        static_cast<std::uint64_t>(m.rows) <= limit &&
                        static_cast<std::uint64_t>(m.cols) <= limit;
    const std::uint64_t bytes = shaped ? static_cast<std::uint64_t>(m.rows) *
                                             static_cast<std::uint64_t>(m.cols) /
                                             (m.scales ? quant::kInt4LaneBlock / 2 : 2)
                                       : 0;
    if (run == runs.begin() || !shaped || m.offset + bytes > std::prev(run)->end) {
      throw std::invalid_argument("a 4-bit matrix in lanes outside the copied bytes");
    }
    if (m.offset < laid_end || std::any_of(tiled.begin(), tiled.end(), [&](const Tiled& t) {
          return t.offset < m.offset + bytes &&
                 m.offset < t.offset + 2 * static_cast<std::uint64_t>(t.rows * t.cols);
        })) {
      throw std::invalid_argument("matrices laid out in the copy that overlap");
    }
    laid_end = m.offset + bytes;
    std::uint8_t* at =
        aligned + (std::prev(run)->copy - aligned) + (m.offset - std::prev(run)->begin);
    const std::int64_t count = m.rows / quant::kInt4LaneRows;
    const std::int64_t tile_bytes = quant::kInt4LaneRows * m.cols / 2;
    const std::int64_t per = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(kCopyPiece) / std::max<std::int64_t>(1, tile_bytes));
    for (std::int64_t t = 0; t < count; t += per) {
      lanes.push_back({at, m.cols, t, std::min(count, t + per), m.scales});
    }
  }
  const auto readers = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(copy.readers, 1, static_cast<std::int64_t>(pieces.size())));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false}, no_room{false};
  // Every piece is read before any matrix is tiled: a matrix spans several pieces.
  std::barrier read(static_cast<std::ptrdiff_t>(readers));
  std::atomic<std::size_t> next_tiles{0}, next_lanes{0};
  auto reader = [&] {
    for (std::size_t k = next++; k < pieces.size() && !failed; k = next++) {
      const Piece& p = pieces[k];
      if (!read_whole(file.get(), aligned + p.to, p.from, p.bytes)) failed = true;
    }
    read.arrive_and_wait();
    try {
      for (std::size_t k = next_tiles++; k < tiles.size() && !failed; k = next_tiles++) {
        const Tiles& t = tiles[k];
        quant::tile_bf16_in_place(t.at, t.rows, t.cols, t.first, t.last);
      }
      for (std::size_t k = next_lanes++; k < lanes.size() && !failed; k = next_lanes++) {
        const Lanes& l = lanes[k];
        quant::lay_int4_lanes(l.scales ? nullptr : l.at, l.scales ? l.at : nullptr, l.cols, l.first,
                              l.last);
      }
    } catch (...) {
      no_room = true;  // a tile's scratch could not be had
    }
  };
  std::vector<std::thread> others;
  for (std::uint64_t r = 1; r < readers; ++r) {
    try {
      others.emplace_back(reader);
    } catch (...) {
      // Fewer threads than asked: the ones started and this one still copy every piece, and
      // the barrier no longer waits for the ones that never came.
      for (std::uint64_t missing = r; missing < readers; ++missing) read.arrive_and_drop();
      break;
    }
  }
  reader();
  for (auto& t : others) t.join();
  if (failed) throw std::runtime_error("Cannot read " + path.string());
  if (no_room) throw std::bad_alloc();
  ::mprotect(aligned, rounded, PROT_READ);
  runs_ = std::move(runs);
  for (const Range& r : ranges) copied_bytes_ += r.bytes;
}

MappedFile::~MappedFile() = default;

MappedFile::Region::~Region() {
  release();
}

void MappedFile::Region::hold(void* at, std::size_t bytes) {
  release();
  at_ = at;
  bytes_ = bytes;
}

void MappedFile::Region::release() noexcept {
  if (at_ != nullptr) ::munmap(at_, bytes_);
  at_ = nullptr;
}

const std::uint8_t* MappedFile::data(std::uint64_t offset, std::uint64_t length) const {
  if (offset > size_ || length > size_ - offset) {
    throw std::runtime_error("Mapped file range is out of bounds");
  }
  // The last run that starts at or before the range holds it whole, or no run does.
  auto run = std::upper_bound(runs_.begin(), runs_.end(), offset,
                              [](std::uint64_t at, const Run& r) { return at < r.begin; });
  if (run != runs_.begin()) {
    --run;
    if (offset + length <= run->end) return run->copy + (offset - run->begin);
  }
  return base_ + offset;
}

}  // namespace vorn
