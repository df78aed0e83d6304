#include "manager/download.hpp"

#include "manager/console.hpp"
#include "manager/crypto.hpp"
#include "manager/download_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn::ai::download {
namespace {

using std::chrono::milliseconds;

std::string fixed(double value, int digits) {
  return fixed_point(value, digits);
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The length of a regular file that lstat finds, or nothing (missing, or not a plain file).
std::optional<uint64_t> file_length(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool exists_any(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& path) {
  ::unlink(path.c_str());
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Failure interrupted_failure() {
  return Failure{"", 130};
}

// Waits `seconds` in 50 ms steps; false when `stop` ends the wait early.
bool back_off(const Seams& seams, int seconds, const std::function<bool()>& stop) {
  auto steps = seconds * 1000 / 50;
  for (int i = 0; i < steps; ++i) {
    if (stop()) return false;
    seams.sleep(milliseconds(50));
  }
  return !stop();
}

std::string header_line(const std::string& sha256, uint64_t size, uint64_t chunk_size) {
  return "vorn-ai ranges 1 " + sha256 + " " + std::to_string(size) + " " +
         std::to_string(chunk_size);
}

std::optional<uint64_t> parse_index(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The journal's text, when it is a regular file that opens and reads (capped: one line per
// chunk of a file of any size stays far below it).
std::optional<std::string> read_journal(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (64 << 20)) {
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

struct RangeDownload {
  const Seams* seams = nullptr;
  std::string url;
  fs::path target;
  uint64_t total = 0;
  uint64_t chunk_size = 0;
  int part_fd = -1;
  int journal_fd = -1;
  DownloadProgress* progress = nullptr;

  std::atomic<bool> stop{false};
  std::atomic<bool> no_ranges{false};
  std::atomic<uint64_t> finished{0};

  std::mutex queue_mutex;
  std::deque<uint64_t> queue;
  std::mutex journal_mutex;
  std::mutex error_mutex;
  std::optional<Failure> first_error;

  void fail(Failure failure) {
    {
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(failure);
    }
    stop.store(true);
  }
  std::optional<uint64_t> next() {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return std::nullopt;
    uint64_t index = queue.front();
    queue.pop_front();
    return index;
  }
};

// What one try of one chunk came to.
enum class Attempt { Complete, Retry, Final };

Attempt fetch_range(RangeDownload& d, uint64_t start, uint64_t end, std::vector<char>& buffer,
                    std::string& message) {
  const Seams& seams = *d.seams;
  auto answer = seams.open(d.url, http::ByteRange{start, end - 1});
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind() == http::HttpError::Kind::Failed) {
      message = error.text();
      return Attempt::Retry;
    }
    d.fail(error.into_failure());
    return Attempt::Final;
  }
  auto& response = answer.value();
  if (response.status == 200) {
    d.no_ranges.store(true);
    d.stop.store(true);
    return Attempt::Final;
  }
  if (response.status != 206 || (response.range_start && *response.range_start != start)) {
    message = d.url + ": the site answered another range than " + std::to_string(start) + "-" +
              std::to_string(end - 1);
    return Attempt::Retry;
  }
  uint64_t expected = end - start;
  uint64_t got = 0;
  SpeedWatch watch(seams.now());
  auto take_back = [&] { d.progress->take_back(got); };
  while (got < expected) {
    if (d.stop.load()) {
      take_back();
      message = "stopped";
      return Attempt::Retry;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), expected - got));
    auto n = response.body->read(buffer.data(), want);
    if (!n) {
      take_back();
      message = d.url + ": " + n.error().text();
      return Attempt::Retry;
    }
    if (n.value() == 0) break;
    if (!pwrite_all(d.part_fd, buffer.data(), n.value(), start + got)) {
      int error = errno;
      take_back();
      d.fail(disk_failure(d.target, error));
      return Attempt::Final;
    }
    got += n.value();
    d.progress->done.fetch_add(n.value());
    if (auto complaint = watch.check(got, seams.now())) {
      take_back();
      if (seams.report_stall) seams.report_stall(d.url, *complaint);
      message = d.url + ": " + *complaint;
      return Attempt::Retry;
    }
  }
  if (got < expected) {
    take_back();
    message = d.url + ": the connection ended after " + std::to_string(got) + " of " +
              std::to_string(expected) + " bytes at " + std::to_string(start);
    return Attempt::Retry;
  }
  return Attempt::Complete;
}

void range_worker(RangeDownload& d) {
  std::vector<char> buffer(kBufferSize);
  auto stopped = [&d] { return d.stop.load(); };
  while (!d.stop.load()) {
    auto index = d.next();
    if (!index) break;
    uint64_t start = *index * d.chunk_size;
    uint64_t end = std::min(start + d.chunk_size, d.total);
    bool complete = false;
    bool leave = false;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
      std::string message;
      auto outcome = fetch_range(d, start, end, buffer, message);
      if (outcome == Attempt::Complete) {
        complete = true;
        break;
      }
      if (outcome == Attempt::Final || d.stop.load()) {
        leave = true;
        break;
      }
      if (attempt < kTries) {
        log(d.url + ": the range at " + std::to_string(start) + ", try " +
            std::to_string(attempt) + " of " + std::to_string(kTries) + " failed: " + message);
        if (!back_off(*d.seams, back_off_seconds(attempt), stopped)) {
          leave = true;
          break;
        }
      } else {
        d.fail(Failure{d.url + ": the range at " + std::to_string(start) + " failed " +
                       std::to_string(kTries) + " times (network): " + message +
                       "; run again to resume"});
        leave = true;
      }
    }
    if (leave || !complete) break;
    // The chunk's bytes reach the disk before the journal line that vouches for them.
    if (::fdatasync(d.part_fd) != 0) {
      d.fail(disk_failure(d.target, errno));
      break;
    }
    std::string line = std::to_string(*index) + "\n";
    bool written = false;
    int error = 0;
    {
      std::lock_guard lock(d.journal_mutex);
      written = write_all(d.journal_fd, line.data(), line.size());
      if (!written) error = errno;
    }
    if (!written) {
      d.fail(disk_failure(d.target, error));
      break;
    }
  }
  d.finished.fetch_add(1);
}

Status rename_into_place(const fs::path& part, const fs::path& target) {
  // The whole file is on disk before its name says it is done.
  Fd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return disk_failure(target, errno);
  fd.reset();
  if (::rename(part.c_str(), target.c_str()) != 0) return disk_failure(target, errno);
  return done();
}

Failure mismatch(const std::string& url) {
  return Failure{url + ": checksum mismatch (removed; run again)"};
}

enum class Parallel { Finished, OneStream };

Result<Parallel> fetch_parallel(const std::string& url, const fs::path& target,
                                const std::string& sha256, uint64_t size,
                                DownloadProgress& progress, uint64_t connections,
                                const std::function<void()>& report, uint64_t chunk_size,
                                const Seams& seams) {
  const fs::path part = with_suffix(target, ".part");
  const fs::path ranges = with_suffix(target, ".part.ranges");
  const uint64_t chunks = (size + chunk_size - 1) / chunk_size;
  std::vector<bool> done_chunks(chunks, false);
  const std::string header = header_line(sha256, size, chunk_size);

  if (auto journal = read_journal(ranges)) {
    std::string_view text = *journal;
    auto first_end = text.find('\n');
    std::string_view first = text.substr(0, first_end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first == header && file_length(part) == size) {
      std::string_view rest = first_end == std::string_view::npos ? "" : text.substr(first_end + 1);
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
        if (auto index = parse_index(line); index && *index < chunks) done_chunks[*index] = true;
      }
    } else {
      remove_quietly(part);
      remove_quietly(ranges);
    }
  } else if (exists_any(ranges)) {
    // A journal that is not a readable file is no record of anything.
    remove_quietly(part);
    remove_quietly(ranges);
  } else if (auto length = file_length(part)) {
    if (*length == size) {
      if (crypto::file_range_sha256(part, 0, size) == sha256) {
        progress.done.fetch_add(size);
        if (auto moved = rename_into_place(part, target); !moved) return moved.failure();
        return Parallel::Finished;
      }
      remove_quietly(part);
    } else if (*length > size) {
      remove_quietly(part);
    } else {
      for (uint64_t i = 0; i < chunks; ++i) done_chunks[i] = *length >= (i + 1) * chunk_size;
    }
  }

  Fd part_fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (part_fd.get() < 0) return disk_failure(target, errno);
  struct stat st {};
  if (::fstat(part_fd.get(), &st) != 0) return disk_failure(target, errno);
  if (!S_ISREG(st.st_mode)) return disk_failure(target, EINVAL);
  if (static_cast<uint64_t>(st.st_size) != size) {
    int rc = 0;
    do {
      rc = ::ftruncate(part_fd.get(), static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return disk_failure(target, errno);
  }
  Fd journal_fd(::open(ranges.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (journal_fd.get() < 0) return disk_failure(target, errno);
  if (::fstat(journal_fd.get(), &st) != 0) return disk_failure(target, errno);
  if (st.st_size == 0) {
    std::string text = header + "\n";
    for (uint64_t i = 0; i < chunks; ++i) {
      if (done_chunks[i]) text += std::to_string(i) + "\n";
    }
    if (!write_all(journal_fd.get(), text.data(), text.size())) return disk_failure(target, errno);
  }

  RangeDownload d;
  d.seams = &seams;
  d.url = url;
  d.target = target;
  d.total = size;
  d.chunk_size = chunk_size;
  d.part_fd = part_fd.get();
  d.journal_fd = journal_fd.get();
  d.progress = &progress;
  const uint64_t done_before = progress.done.load();
  for (uint64_t i = 0; i < chunks; ++i) {
    if (done_chunks[i]) {
      progress.done.fetch_add(std::min((i + 1) * chunk_size, size) - i * chunk_size);
    } else {
      d.queue.push_back(i);
    }
  }

  std::vector<std::thread> workers;
  workers.reserve(connections);
  for (uint64_t i = 0; i < connections; ++i) workers.emplace_back([&d] { range_worker(d); });
  auto last_report = seams.now();
  while (d.finished.load() < connections) {
    if (seams.interrupted()) d.stop.store(true);
    auto now = seams.now();
    if (now - last_report >= milliseconds(500)) {
      progress.sample(now);
      if (report) report();
      last_report = now;
    }
    seams.sleep(milliseconds(50));
  }
  for (auto& worker : workers) worker.join();
  progress.sample(seams.now());
  if (report) report();
  part_fd.reset();
  journal_fd.reset();

  if (d.no_ranges.load()) {
    progress.done.store(done_before);
    remove_quietly(part);
    remove_quietly(ranges);
    log(url + ": the site answers no ranges: one stream");
    return Parallel::OneStream;
  }
  if (d.first_error) return *d.first_error;
  if (seams.interrupted()) return interrupted_failure();
  if (file_length(part) == size && crypto::file_range_sha256(part, 0, size) == sha256) {
    if (auto moved = rename_into_place(part, target); !moved) return moved.failure();
    remove_quietly(ranges);
    return Parallel::Finished;
  }
  remove_quietly(part);
  remove_quietly(ranges);
  return mismatch(url);
}

Status fetch_stream(const std::string& url, const fs::path& target, const std::string& sha256,
                    uint64_t size, DownloadProgress& progress, const std::function<void()>& report,
                    const Seams& seams) {
  const fs::path part = with_suffix(target, ".part");
  const fs::path ranges = with_suffix(target, ".part.ranges");
  if (exists_any(ranges)) {
    remove_quietly(part);
    remove_quietly(ranges);
  }
  std::vector<char> buffer(kBufferSize);
  std::string last_error;
  auto last_report = seams.now();
  bool restarted = false;  // once, after a 416 on a resume, without counting a try
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    uint64_t held = 0;
    auto hash = std::make_unique<crypto::Sha256>();
    if (auto length = file_length(part)) {
      held = *length;
      if (size != 0 && held > size) {
        remove_quietly(part);
        held = 0;
      }
    } else if (exists_any(part)) {
      return disk_failure(target, EINVAL);
    }
    if (held > 0) {
      Fd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (in.get() < 0) return Failure::from_io(part.string() + ": " + errno_text(errno));
      uint64_t read_so_far = 0;
      while (read_so_far < held) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), held - read_so_far));
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Failure::from_io(part.string() + ": " + errno_text(errno));
        if (n == 0) break;
        hash->update(buffer.data(), static_cast<size_t>(n));
        read_so_far += static_cast<uint64_t>(n);
      }
      held = read_so_far;
    }
    progress.done.fetch_add(held);

    std::string retry;
    bool verify = size != 0 && held == size;
    if (!verify) {
      std::optional<http::ByteRange> range;
      if (held > 0) range = http::ByteRange{held, std::nullopt};
      auto answer = seams.open(url, range);
      if (!answer && held > 0 && !restarted && answer.error().kind() == http::HttpError::Kind::Refused &&
          answer.error().status() == 416) {
        // Nothing lies past the part: it holds the whole file (a run stopped before the rename)
        // when its digest says so; else the site's file is another one, and the part starts again.
        if ((size == 0 || held == size) && hash->hex() == sha256) {
          progress.sample(seams.now());
          if (report) report();
          return rename_into_place(part, target);
        }
        log(url + ": nothing past the " + std::to_string(held) + " bytes held (416): starting again");
        remove_quietly(part);
        progress.take_back(held);
        restarted = true;
        --attempt;
        continue;
      }
      if (!answer) {
        if (answer.error().kind() != http::HttpError::Kind::Failed) {
          progress.take_back(held);
          return answer.error().into_failure();
        }
        retry = answer.error().text();
      } else {
        auto& response = answer.value();
        Fd out(::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (out.get() < 0) {
          progress.take_back(held);
          return disk_failure(target, errno);
        }
        if (held > 0 && response.status == 200) {
          int rc = 0;
          do {
            rc = ::ftruncate(out.get(), 0);
          } while (rc != 0 && errno == EINTR);
          if (rc != 0) {
            progress.take_back(held);
            return disk_failure(target, errno);
          }
          hash = std::make_unique<crypto::Sha256>();
          progress.take_back(held);
          held = 0;
        }
        SpeedWatch watch(seams.now());
        uint64_t this_response = 0;
        for (;;) {
          if (seams.interrupted()) return interrupted_failure();
          auto n = response.body->read(buffer.data(), buffer.size());
          if (!n) {
            retry = url + ": " + n.error().text();
            break;
          }
          if (n.value() == 0) break;
          if (!write_all(out.get(), buffer.data(), n.value())) {
            int error = errno;
            progress.take_back(held);
            return disk_failure(target, error);
          }
          hash->update(buffer.data(), n.value());
          held += n.value();
          this_response += n.value();
          progress.done.fetch_add(n.value());
          if (size != 0 && held > size) {
            retry = url + ": larger than the catalog says";
            break;
          }
          auto now = seams.now();
          if (auto complaint = watch.check(this_response, now)) {
            if (seams.report_stall) seams.report_stall(url, *complaint);
            retry = url + ": " + *complaint;
            break;
          }
          if (now - last_report >= milliseconds(500)) {
            progress.sample(now);
            if (report) report();
            last_report = now;
          }
        }
        if (retry.empty() && size != 0 && held != size) {
          retry = url + ": the connection ended after " + std::to_string(held) + " of " +
                  std::to_string(size) + " bytes";
        }
        verify = retry.empty();
      }
    }
    if (verify) {
      progress.sample(seams.now());
      if (report) report();
      if (hash->hex() != sha256) {
        remove_quietly(part);
        return mismatch(url);
      }
      return rename_into_place(part, target);
    }
    last_error = retry;
    log(url + ": try " + std::to_string(attempt) + " of " + std::to_string(kTries) +
        " failed: " + retry);
    progress.take_back(held);
    if (attempt < kTries) {
      if (!back_off(seams, back_off_seconds(attempt), seams.interrupted)) {
        return interrupted_failure();
      }
    }
  }
  return Failure{last_error + " (tried " + std::to_string(kTries) +
                 " times; run again to resume)"};
}

}  // namespace

std::string fixed_point(double value, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return buf;
}

int back_off_seconds(int attempt) {
  return std::min(1 << (attempt - 1), 15);
}

bool pwrite_all(int fd, const char* data, size_t size, uint64_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

Seams real_seams() {
  Seams s;
  s.open = [](const std::string& url, const std::optional<http::ByteRange>& range) {
    return http::open_download(url, range, std::nullopt);
  };
  s.now = [] { return Clock::now(); };
  s.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  s.interrupted = [] { return cli::INTERRUPTED.load(std::memory_order_acquire); };
  s.report_stall = [](const std::string& url, const std::string& reason) {
    http::report_main_failure(url, reason);
  };
  return s;
}

void DownloadProgress::take_back(uint64_t n) {
  uint64_t now = done.load();
  while (!done.compare_exchange_weak(now, now > n ? now - n : 0)) {
  }
}

void DownloadProgress::sample(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  samples_.emplace_back(now, done.load());
  while (samples_.size() > 1 && now - samples_.front().first > std::chrono::seconds(10)) {
    samples_.pop_front();
  }
}

double DownloadProgress::rate() {
  std::lock_guard lock(mutex_);
  if (samples_.size() < 2) return 0;
  auto [t0, b0] = samples_.front();
  auto [t1, b1] = samples_.back();
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  if (seconds <= 1.0) return 0;
  return static_cast<double>(b1 > b0 ? b1 - b0 : 0) / seconds;
}

std::optional<std::string> SpeedWatch::check(uint64_t bytes, Clock::time_point now) {
  auto elapsed = now - start_;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (whole < 30) return std::nullopt;
  uint64_t gained = bytes > bytes_ ? bytes - bytes_ : 0;
  if (gained >= kStallBytes) {
    bytes_ = bytes;
    start_ = now;
    return std::nullopt;
  }
  double seconds = std::chrono::duration<double>(elapsed).count();
  return "too slow: " + fixed(static_cast<double>(gained) / seconds / 1000.0, 1) + " KB/s over " +
         std::to_string(whole) + " s, reconnecting";
}

Failure disk_failure(const fs::path& path, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    return Failure{"the disk under " + path.string() + " is full (" + errno_text(error) + ")"};
  }
  return Failure{"cannot write under " + path.string() + ": " + errno_text(error)};
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

Status fetch_file(const std::string& url, const fs::path& target, const std::string& sha256,
                  uint64_t size, DownloadProgress& progress, uint64_t connections,
                  const std::function<void()>& report, uint64_t chunk_size, const Seams& seams) {
  if (connections >= 2 && chunk_size > 0 && chunk_size < size) {
    auto parallel =
        fetch_parallel(url, target, sha256, size, progress, connections, report, chunk_size, seams);
    if (!parallel) return parallel.failure();
    if (parallel.value() == Parallel::Finished) return done();
  }
  return fetch_stream(url, target, sha256, size, progress, report, seams);
}

Status download_file(const std::string& url, const fs::path& target, const std::string& sha256,
                     uint64_t size, DownloadProgress& progress, uint64_t connections,
                     const std::function<void()>& report, const Seams& seams) {
  std::error_code ec;
  auto folder = target.parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return disk_failure(folder, ec.value());
  }
  progress.total.fetch_add(size);
  log(url + ": " + fixed(static_cast<double>(size) / 1e6, 1) + " MB into " + target.string());
  auto started = Clock::now();
  auto outcome = fetch_file(url, target, sha256, size, progress, connections, report, kChunkSize, seams);
  if (outcome) {
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    log(url + ": done in " + std::to_string(std::llround(seconds)) + " s (" +
        fixed(static_cast<double>(size) / 1e6 / std::max(seconds, 0.001), 2) + " MB/s)");
  } else {
    log(url + ": stopped: " + outcome.failure().message);
  }
  return outcome;
}

}  // namespace vorn::ai::download
