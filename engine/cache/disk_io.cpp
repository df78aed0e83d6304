#include "engine/cache/disk_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/files/files.hpp"
#include "engine/cache/hex.hpp"

namespace vorn::engine::disk {
namespace {

std::system_error io_error() {
  return std::system_error(errno, std::generic_category(), "prefix cache disk I/O");
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::runtime_error write_error(const std::filesystem::path& path, int err) {
  return std::runtime_error("prefix cache disk: cannot write " + path.string() + ": " +
                            files::os_error_text(err));
}

void write_all(int fd, const std::uint8_t* data, std::uint64_t size, std::uint64_t offset,
               const std::filesystem::path& path) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, std::min<std::uint64_t>(size, 1 << 30),
                         static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw write_error(path, errno);
    }
    data += n;
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

std::string random_part() {
  std::random_device device;
  std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) | device();
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  return hex(bytes);
}

}  // namespace

Rate::Rate(double read_gbps)
    : seconds_per_byte(1.0 / (read_gbps * 1e9)),
      now_ns(steady_ns),
      sleep_ns([](std::int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }) {}

File::File(const std::filesystem::path& path, bool, std::shared_ptr<Rate> rate)
    : rate_(std::move(rate)) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw io_error();
  fd_ = files::Fd(fd);
  // Only regular files: a FIFO or a device planted in the cache folder must not hang a read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw io_error();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    throw io_error();
  }
}

std::uint64_t File::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw io_error();
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t File::plain(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::uint64_t done = 0;
  while (done < out.size()) {
    const std::uint64_t chunk = std::min<std::uint64_t>(out.size() - done, kChunk);
    if (rate_) {
      std::int64_t start = 0;
      {
        std::lock_guard lock(rate_->mutex);
        start = std::max(rate_->next, rate_->now_ns());
        rate_->next = start + static_cast<std::int64_t>(rate_->seconds_per_byte *
                                                        static_cast<double>(chunk) * 1e9);
      }
      std::int64_t wait = start - rate_->now_ns();
      if (wait > 0) rate_->sleep_ns(wait);
    }
    std::uint64_t got = 0;
    while (got < chunk) {
      ssize_t n = ::pread(fd_.get(), out.data() + done + got, chunk - got,
                          static_cast<off_t>(offset + done + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw io_error();
      }
      if (n == 0) throw std::runtime_error("short disk file");
      got += static_cast<std::uint64_t>(n);
    }
    done += chunk;
  }
  return out.size();
}

std::uint64_t File::read(const std::vector<Read>& reads) const {
  std::uint64_t total = 0;
  for (const Read& r : reads) {
    total += plain(r.offset, std::span(static_cast<std::uint8_t*>(r.data), r.size));
  }
  // Only bytes that bypassed the system's cache count, and direct access is always off.
  return direct_ ? total : 0;
}

void niceness(int) {}

Readers::Readers(int nice) {
  try {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this, nice] { loop(nice); });
  } catch (...) {
    stop();
    throw;
  }
}

Readers::~Readers() {
  stop();
  queue_.clear();
}

std::future<void> Readers::post(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> result = packaged.get_future();
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(packaged));
  }
  cv_.notify_one();
  return result;
}

void Readers::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void Readers::loop(int nice) {
  niceness(nice);
  for (;;) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::packaged_task<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
  }
}

std::uint32_t regions_crc(const std::vector<Region>& regions) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const auto& [data, size] : regions) {
    std::uint64_t done = 0;
    while (done < size) {
      auto piece = static_cast<uInt>(std::min<std::uint64_t>(size - done, 1U << 30));
      crc = crc32(crc, data + done, piece);
      done += piece;
    }
  }
  return static_cast<std::uint32_t>(crc);
}

bool Trailer::ended() const {
  return std::memcmp(end, kEndMark.data(), sizeof end) == 0;
}

bool Trailer::marked() const {
  return std::memcmp(sum, kSumMark.data(), kSumMark.size()) == 0;
}

bool Trailer::matches(const std::vector<Region>& regions) const {
  return marked() && little_u32(sum + kSumMark.size()) == regions_crc(regions);
}

std::uint32_t little_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t round_page(std::uint64_t n) {
  return (n + kPageBytes - 1) / kPageBytes * kPageBytes;
}

std::string frame_start(std::string_view magic, std::string_view header) {
  std::string out(magic);
  const auto h = static_cast<std::uint32_t>(header.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
  out.append(header);
  return out;
}

void log_line(const std::string& text) {
  std::string line = text + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_file(const std::filesystem::path& path, std::string_view magic, std::string_view header,
                const std::vector<Region>& regions) {
  if (magic.size() != 8 || header.size() > 0xffffffffULL)
    throw std::invalid_argument("prefix cache disk: bad file frame");
  const std::filesystem::path temp =
      path.parent_path() / (path.stem().string() + "." + random_part() + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw write_error(temp, errno);
  files::Fd owned(fd);
  try {
    const std::string head = frame_start(magic, header);
    write_all(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size(), 0, temp);
    std::uint64_t offset = round_page(head.size());
    for (const auto& [data, size] : regions) {
      write_all(fd, data, size, offset, temp);
      offset += round_page(size);
    }
    std::string trailer(kPageBytes, '\0');
    trailer.replace(0, kSumMark.size(), kSumMark);
    const std::uint32_t crc = regions_crc(regions);
    for (int i = 0; i < 4; ++i) trailer[8 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
    trailer.replace(kPageBytes - kEndMark.size(), kEndMark.size(), kEndMark);
    write_all(fd, reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size(), offset,
              temp);
    if (::fsync(fd) != 0) throw write_error(temp, errno);
    owned.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) throw write_error(path, errno);
  } catch (...) {
    owned.reset();
    ::unlink(temp.c_str());
    throw;
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw write_error(path.parent_path(), errno);
  files::Fd folder(dir);
  if (::fsync(dir) != 0) throw write_error(path.parent_path(), errno);
}

}  // namespace vorn::engine::disk
