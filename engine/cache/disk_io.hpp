// File access of the prefix cache's disk tier: positioned reads paced by a shared read rate,
// the reader pool, and the writer that makes tier files atomically.
//
// Failures: open, status and read errors are std::system_error "prefix cache disk I/O"
// (generic category); a file that ends early is std::runtime_error "short disk file"; the
// writer throws std::runtime_error with the system's error text and leaves no temporary file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/files/fd.hpp"

namespace vorn::engine::disk {

// One positioned read into caller memory.
struct Read {
  std::uint64_t offset = 0;
  void* data = nullptr;
  std::uint64_t size = 0;
};

// The read-rate limiter that a tier's files share. Its clock (steady nanoseconds) and its
// sleep can be replaced, so pacing is testable without waiting.
// NOLINTBEGIN(readability-identifier-naming)
struct Rate {
  explicit Rate(double read_gbps);
  std::mutex mutex;
  double seconds_per_byte;
  std::int64_t next = 0;
  std::function<std::int64_t()> now_ns;
  std::function<void(std::int64_t)> sleep_ns;
};
// NOLINTEND(readability-identifier-naming)

class File {
 public:
  static constexpr std::uint64_t kChunk = 8 << 20;
  File(const std::filesystem::path& path, bool direct, std::shared_ptr<Rate> rate);
  std::uint64_t size() const;
  std::uint64_t plain(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Every read in order; answers the bytes read past the system's cache (always 0 here).
  std::uint64_t read(const std::vector<Read>& reads) const;

 private:
  files::Fd fd_;
  bool direct_ = false;
  std::shared_ptr<Rate> rate_;
};

// Hands the reader threads the tier's niceness; the threads keep the process's scheduling.
void niceness(int value);

class Readers {
 public:
  explicit Readers(int nice);
  ~Readers();
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  // Queues a task; its result or exception goes to the returned future.
  std::future<void> post(std::function<void()> task);
  // Runs what is queued, then ends the threads.
  void stop();

 private:
  void loop(int nice);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

using Region = std::pair<const std::uint8_t*, std::uint64_t>;

// The trailer page of a tier file starts with this mark and the CRC-32 (zlib, little-endian)
// of its regions' bytes in order, so that pages lost inside a file are found on read. The mark
// is mandatory: a file without it is refused, since a lost mark would skip the content check.
// Its "2" also dates the file: earlier files ("VORNSUM1") named snapshots without the length
// of their namespace, and are dropped at load.
inline constexpr std::string_view kSumMark = "VORNSUM2";
inline constexpr std::string_view kEndMark = "VORNEND1";
inline constexpr std::size_t kPageBytes = 4096;
// Bytes of the trailer page's start that the readers take: the sum mark and the CRC.
inline constexpr std::size_t kSumBytes = 12;

// CRC-32 of the regions' bytes, one after another.
std::uint32_t regions_crc(const std::vector<Region>& regions);

// What readers take of a tier file's trailer: the page's first `kSumBytes` bytes (the sum
// mark and the CRC) and the end mark that closes the file.
struct Trailer {
  std::uint8_t sum[kSumBytes] = {};
  std::uint8_t end[8] = {};
  // The reads that fill `sum` and `end` from a file of `file_size` bytes.
  Read sum_read(std::uint64_t file_size) { return {file_size - kPageBytes, sum, sizeof sum}; }
  Read end_read(std::uint64_t file_size) { return {file_size - sizeof end, end, sizeof end}; }
  // Whether the file ends with the end mark.
  bool ended() const;
  // Whether the sum carries its mark.
  bool marked() const;
  // Whether the sum carries its mark and the CRC of the regions.
  bool matches(const std::vector<Region>& regions) const;
};

// The little-endian 32-bit number at `p`.
std::uint32_t little_u32(const std::uint8_t* p);
// `n` rounded up to whole pages.
std::uint64_t round_page(std::uint64_t n);
// The start of a tier file: its 8-byte magic, the header's length (32 bits, little-endian)
// and the header.
std::string frame_start(std::string_view magic, std::string_view header);

// One line of the tier's diagnostics on standard error.
void log_line(const std::string& text);

// Writes one tier file: magic, header length and header, each region at its layout offset,
// the trailer page with the sum and the end mark. It writes "<stem>.<random>.tmp" beside the
// target (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), syncs it, renames it over the target and
// syncs the folder.
void write_file(const std::filesystem::path& path, std::string_view magic, std::string_view header,
                const std::vector<Region>& regions);

}  // namespace vorn::engine::disk
