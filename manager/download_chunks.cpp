#include "manager/download_chunks.hpp"

#include "manager/crypto.hpp"
#include "manager/download_log.hpp"
#include "manager/home.hpp"

#include "common/files/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace vorn::ai::download {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string megabytes(uint64_t bytes) {
  return fixed_point(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// NOLINTBEGIN(readability-identifier-naming)
// One entry being fetched, shared by its one or two connections.
struct ChunkJob {
  DownloadEntry entry;
  Clock::time_point started;
  std::mutex mutex;
  uint64_t counted = 0;  // the highest end written so far, already added to the progress
  uint32_t active = 0;
  bool done = false;
  bool hedged = false;
};

// What the workers of one pass share.
struct ChunkRun {
  const Seams* seams = nullptr;
  std::string base_url;
  fs::path part_folder;
  const PartFolder* folder = nullptr;
  std::set<std::string> check;
  std::set<std::string> shared;
  DownloadProgress* progress = nullptr;
  ChunkMarkers* markers = nullptr;

  std::mutex flight_mutex;
  std::list<std::shared_ptr<ChunkJob>> in_flight;

  std::mutex stats_mutex;
  uint64_t stat_bytes = 0;
  double stat_seconds = 0;

  std::mutex queue_mutex;
  std::deque<const DownloadEntry*> queue;

  std::mutex failure_mutex;
  std::optional<Failure> failure;
  std::atomic<bool> stop{false};

  std::mutex replace_mutex;
  std::set<std::string> replace;

  std::atomic<uint64_t> finished{0};

  void fail(Failure f) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(f);
    }
    stop.store(true);
  }
  // Every connection reads the interrupt itself, so a Ctrl-C ends its waits at once rather
  // than when the waiting thread next looks.
  bool stopping() {
    if (!stop.load() && seams->interrupted && seams->interrupted()) stop.store(true);
    return stop.load();
  }
  const DownloadEntry* next() {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return nullptr;
    const DownloadEntry* e = queue.front();
    queue.pop_front();
    return e;
  }
  bool to_replace(const std::string& path) {
    std::lock_guard lock(replace_mutex);
    return replace.count(path) > 0;
  }
};
// NOLINTEND(readability-identifier-naming)

bool chunk_done(ChunkJob& job) {
  std::lock_guard lock(job.mutex);
  return job.done;
}

// Records a verified chunk: its file's data is synced first, so the marker never stands for
// bytes that are not on disk.
Status mark_chunk_done(ChunkRun& run, const DownloadEntry& entry, int data_fd) {
  return run.markers->mark_done(entry, data_fd);
}

// The digest of the entry's bytes as they are on disk now, or nothing.
std::optional<std::string> on_disk_sha256(ChunkRun& run, const DownloadEntry& e) {
  int open_error = 0;
  files::Fd fd = run.folder->open_file(e.path, O_RDONLY | O_NONBLOCK, open_error);
  if (!fd) return std::nullopt;
  return crypto::fd_range_sha256(fd.get(), e.offset, e.length);
}

enum class TryEnd { Won, OtherWon, Retry, Final };

struct TryOutcome {
  TryEnd end = TryEnd::Retry;
  std::string message;            // Retry
  std::optional<Failure> failure;  // Final, or Won with a marker that could not be written
};

TryOutcome one_try(ChunkRun& run, ChunkJob& job, std::vector<char>& buffer) {
  const Seams& seams = *run.seams;
  const DownloadEntry& e = job.entry;
  const std::string url = run.base_url + "/" + e.path;
  auto answer = seams.open(url, http::ByteRange{e.offset, e.offset + e.length - 1});
  if (!answer) {
    const auto& error = answer.error();
    if (error.kind() == http::HttpError::Kind::Failed) return {TryEnd::Retry, error.text(), {}};
    return {TryEnd::Final, "", error.into_failure()};
  }
  auto& response = answer.value();
  if (response.status == 200 && e.offset > 0) {
    return {TryEnd::Final, "", Failure{url + ": the site does not answer byte ranges"}};
  }
  int open_error = 0;
  files::Fd fd = run.folder->open_file(e.path, O_WRONLY | O_NONBLOCK, open_error);
  if (!fd) return {TryEnd::Final, "", disk_failure(run.part_folder, open_error)};
  const std::string cf = response.cf_ray ? " (cf-ray " + *response.cf_ray + ")" : "";
  {
    std::lock_guard lock(job.mutex);
    ++job.active;
  }

  TryOutcome out;
  bool finished_reading = false;
  crypto::Sha256 hash;
  SpeedWatch watch(seams.now());
  uint64_t pos = 0;
  while (pos < e.length) {
    if (run.stopping()) {
      out = {TryEnd::Retry, "stopped", {}};
      break;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), e.length - pos));
    auto n = response.body->read(buffer.data(), want);
    if (!n) {
      out = {TryEnd::Retry, url + ": " + n.error().text() + cf, {}};
      break;
    }
    if (n.value() == 0) {
      finished_reading = true;
      break;
    }
    bool other_won = false;
    int write_error = 0;
    {
      std::lock_guard lock(job.mutex);
      if (job.done) {
        other_won = true;
      } else if (!pwrite_all(fd.get(), buffer.data(), n.value(), e.offset + pos)) {
        write_error = errno;
      } else if (pos + n.value() > job.counted) {
        run.progress->done.fetch_add(pos + n.value() - job.counted);
        job.counted = pos + n.value();
      }
    }
    if (other_won) {
      out = {TryEnd::OtherWon, "", {}};
      break;
    }
    if (write_error != 0) {
      out = {TryEnd::Final, "", disk_failure(run.part_folder, write_error)};
      break;
    }
    hash.update(buffer.data(), n.value());
    pos += n.value();
    if (auto complaint = watch.check(pos, seams.now())) {
      if (seams.report_stall) seams.report_stall(url, *complaint);
      out = {TryEnd::Retry, url + ": " + *complaint + cf, {}};
      break;
    }
  }
  if (pos == e.length) finished_reading = true;

  if (finished_reading) {
    if (pos < e.length) {
      out = {TryEnd::Retry,
             url + ": the connection ended after " + std::to_string(pos) + " of " +
                 std::to_string(e.length) + " bytes" + cf,
             {}};
    } else if (hash.hex() != e.sha256) {
      out = {TryEnd::Retry, url + ": checksum mismatch at " + std::to_string(e.offset) + cf, {}};
    } else {
      std::lock_guard lock(job.mutex);
      if (job.done) {
        out = {TryEnd::OtherWon, "", {}};
      } else if (!job.hedged) {
        job.done = true;
        out = {TryEnd::Won, "", {}};
      } else if (on_disk_sha256(run, e) == e.sha256) {
        // Two connections may have written the region: the bytes on disk decide.
        job.done = true;
        out = {TryEnd::Won, "", {}};
      } else {
        out = {TryEnd::Retry,
               url + ": the bytes at " + std::to_string(e.offset) +
                   " differ on disk after two connections",
               {}};
      }
    }
  }
  {
    std::lock_guard lock(job.mutex);
    --job.active;
    if (job.active == 0 && !job.done) {
      run.progress->take_back(job.counted);
      job.counted = 0;
    }
  }
  if (out.end == TryEnd::Won) {
    if (auto marked = mark_chunk_done(run, e, fd.get()); !marked) out.failure = marked.failure();
  }
  return out;
}

// One connection's tries at a chunk: nothing, or a failure that ends the download.
std::optional<Failure> fetch_chunk(ChunkRun& run, ChunkJob& job, bool second) {
  const Seams& seams = *run.seams;
  const DownloadEntry& e = job.entry;
  const std::string suffix = second ? " (second connection)" : "";
  std::vector<char> buffer(kBufferSize);
  std::string last_error;
  auto stop_or_done = [&] { return run.stopping() || chunk_done(job); };
  for (int n = 1; n <= kTries; ++n) {
    if (stop_or_done()) return std::nullopt;
    const auto started = seams.now();
    TryOutcome outcome = one_try(run, job, buffer);
    const double seconds = seconds_between(started, seams.now());
    switch (outcome.end) {
      case TryEnd::Won: {
        {
          std::lock_guard lock(run.stats_mutex);
          run.stat_bytes += e.length;
          run.stat_seconds += seconds;
        }
        log(e.path + " at " + std::to_string(e.offset) + ": " + megabytes(e.length) + " in " +
            fixed_point(seconds, 1) + " s (" +
            fixed_point(static_cast<double>(e.length) / 1e6 / std::max(seconds, 0.001), 2) +
            " MB/s)" + suffix);
        return outcome.failure;
      }
      case TryEnd::OtherWon:
        return std::nullopt;
      case TryEnd::Final:
        return outcome.failure;
      case TryEnd::Retry:
        break;
    }
    last_error = outcome.message;
    log(e.path + " at " + std::to_string(e.offset) + ": try " + std::to_string(n) + " of " +
        std::to_string(kTries) + " failed after " + fixed_point(seconds, 1) + " s" + suffix +
        ": " + last_error);
    if (n < kTries) {
      const int steps = back_off_seconds(n) * 1000 / 50;
      for (int i = 0; i < steps && !stop_or_done(); ++i) seams.sleep(milliseconds(50));
    }
  }
  if (second) return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(job.mutex);
      if (job.active == 0) break;
    }
    if (run.stopping()) break;
    seams.sleep(milliseconds(50));
  }
  if (chunk_done(job) || run.stopping()) return std::nullopt;
  return Failure{e.path + ": the chunk at " + std::to_string(e.offset) + " failed " +
                 std::to_string(kTries) + " times (checksum or network): " + last_error +
                 " (details in " + (home::dir() / "logs" / "download.log").string() + ")"};
}

// The chunk in flight that most deserves a second connection, marked as hedged, or nothing.
std::shared_ptr<ChunkJob> pick_hedge(ChunkRun& run, bool& any_in_flight) {
  const Clock::time_point now = run.seams->now();
  std::lock_guard flight(run.flight_mutex);
  any_in_flight = !run.in_flight.empty();
  if (!any_in_flight) return nullptr;
  double usual = 0;
  {
    std::lock_guard stats(run.stats_mutex);
    if (run.stat_seconds > 0) usual = static_cast<double>(run.stat_bytes) / run.stat_seconds;
  }
  if (usual <= 0) {
    for (auto& job : run.in_flight) {
      std::lock_guard lock(job->mutex);
      double elapsed = seconds_between(job->started, now);
      if (elapsed > 0) usual = std::max(usual, static_cast<double>(job->counted) / elapsed);
    }
  }
  if (usual <= 0) return nullptr;
  std::shared_ptr<ChunkJob> chosen;
  double chosen_left = 0;
  uint64_t chosen_counted = 0;
  double chosen_elapsed = 0;
  for (auto& job : run.in_flight) {
    std::lock_guard lock(job->mutex);
    if (job->done || job->hedged) continue;
    double elapsed = seconds_between(job->started, now);
    if (now - job->started < kHedgeAfter) continue;
    double speed = static_cast<double>(job->counted) / elapsed;
    double left = speed > 0 ? static_cast<double>(job->entry.length - job->counted) / speed
                            : std::numeric_limits<double>::infinity();
    if (left > 2.0 * static_cast<double>(job->entry.length) / usual &&
        (!chosen || left > chosen_left)) {
      chosen = job;
      chosen_left = left;
      chosen_counted = job->counted;
      chosen_elapsed = elapsed;
    }
  }
  if (!chosen) return nullptr;
  {
    std::lock_guard lock(chosen->mutex);
    chosen->hedged = true;
  }
  const DownloadEntry& e = chosen->entry;
  log(e.path + " at " + std::to_string(e.offset) + ": " + megabytes(chosen_counted) + " of " +
      megabytes(e.length) + " after " + std::to_string(std::llround(chosen_elapsed)) + " s (" +
      fixed_point(static_cast<double>(chosen_counted) / 1e6 / std::max(chosen_elapsed, 0.001), 2) +
      " MB/s, the part's usual " + fixed_point(usual / 1e6, 2) +
      " MB/s): asking again on a second connection");
  return chosen;
}

// A chunk of a file that already had its size: verified on disk, or (for a shared file) the
// file is put up for replacement, or nothing when it must be fetched.
enum class OnDisk { Verified, Replace, Fetch };

Result<OnDisk> check_on_disk(ChunkRun& run, const DownloadEntry& e) {
  if (run.check.count(e.path) == 0) return OnDisk::Fetch;
  int open_error = 0;
  files::Fd fd = run.folder->open_file(e.path, O_RDONLY | O_NONBLOCK, open_error);
  if (fd && crypto::fd_range_sha256(fd.get(), e.offset, e.length) == e.sha256) {
    run.progress->done.fetch_add(e.length);
    if (auto marked = mark_chunk_done(run, e, fd.get()); !marked) return marked.failure();
    return OnDisk::Verified;
  }
  if (run.shared.count(e.path) > 0) {
    std::lock_guard lock(run.replace_mutex);
    run.replace.insert(e.path);
    return OnDisk::Replace;
  }
  return OnDisk::Fetch;
}

std::optional<Failure> work_on(ChunkRun& run, const DownloadEntry& e) {
  if (run.to_replace(e.path)) return std::nullopt;
  if (e.length == 0) {
    if (crypto::sha256_hex("") != e.sha256) {
      return Failure{e.path + ": an empty chunk with a checksum of data"};
    }
    if (auto marked = mark_chunk_done(run, e, -1); !marked) return marked.failure();
    return std::nullopt;
  }
  auto on_disk = check_on_disk(run, e);
  if (!on_disk) return on_disk.failure();
  if (*on_disk != OnDisk::Fetch) return std::nullopt;
  auto job = std::make_shared<ChunkJob>();
  job->entry = e;
  job->started = run.seams->now();
  {
    std::lock_guard lock(run.flight_mutex);
    run.in_flight.push_back(job);
  }
  auto failure = fetch_chunk(run, *job, false);
  {
    std::lock_guard lock(run.flight_mutex);
    run.in_flight.remove(job);
  }
  return failure;
}

void chunk_worker(ChunkRun& run) {
  while (!run.stopping()) {
    if (const DownloadEntry* e = run.next()) {
      if (auto failure = work_on(run, *e)) {
        run.fail(std::move(*failure));
        break;
      }
      continue;
    }
    bool any_in_flight = false;
    auto hedge = pick_hedge(run, any_in_flight);
    if (hedge) {
      if (auto failure = fetch_chunk(run, *hedge, true)) {
        run.fail(std::move(*failure));
        break;
      }
      continue;
    }
    if (!any_in_flight) break;
    run.seams->sleep(milliseconds(200));
  }
  run.finished.fetch_add(1);
}

Result<std::set<std::string>> run_chunk_workers(ChunkRun& run, uint64_t connections,
                                                const std::function<void()>& report) {
  const Seams& seams = *run.seams;
  const uint64_t count = std::max<uint64_t>(connections, 1);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (uint64_t i = 0; i < count; ++i) workers.emplace_back([&run] { chunk_worker(run); });
  auto last_report = seams.now();
  while (run.finished.load() < count) {
    if (seams.interrupted()) run.stop.store(true);
    auto now = seams.now();
    if (now - last_report >= milliseconds(500)) {
      run.progress->sample(now);
      if (report) report();
      last_report = now;
    }
    seams.sleep(milliseconds(50));
  }
  for (auto& worker : workers) worker.join();
  run.progress->sample(seams.now());
  if (report) report();
  if (run.failure) return *run.failure;
  if (seams.interrupted()) return Failure{"", 130};
  return run.replace;
}

// Whether the name (links not followed) is a symbolic link or a file of several names.
bool linked(const struct stat& st) {
  return S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink >= 2);
}

}  // namespace

Status fetch_chunks(const std::string& base_url, const fs::path& part_folder,
                    const std::vector<DownloadEntry>& entries, DownloadProgress& progress,
                    uint64_t connections, const std::function<void()>& report,
                    const Seams& seams, const fs::path& anchor) {
  auto folder = PartFolder::open(part_folder, anchor, true);
  if (!folder) return folder.failure();
  ChunkMarkers markers(part_folder);
  std::map<std::string, uint64_t> sizes;
  for (const auto& e : entries) sizes[e.path] = e.size;

  std::set<std::string> check;
  std::set<std::string> shared;
  for (const auto& [path, size] : sizes) {
    if (auto file = list_path(part_folder, path); !file) return file.failure();
    const auto st = folder->status(path);
    if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) == size) {
      if (size > 0) {
        check.insert(path);
        if (linked(*st)) shared.insert(path);
      }
      continue;
    }
    // A link, a second name of a file, or a FIFO or device in the file's place: the name goes
    // (what it named stays) and a file of the part's own takes it.
    if (st && (linked(*st) || (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)))) {
      if (auto removed = folder->remove(path); !removed) return removed;
    }
    auto made = folder->make_sized_file(path, size);
    if (!made) return made.failure();
    if (*made) {
      // A new or resized file holds zeros where its markers say data: they go.
      for (const auto& e : entries) {
        if (e.path == path) markers.forget(e);
      }
    }
  }

  ChunkRun first;
  first.seams = &seams;
  first.base_url = base_url;
  first.part_folder = part_folder;
  first.folder = &*folder;
  first.check = check;
  first.shared = shared;
  first.progress = &progress;
  first.markers = &markers;
  uint64_t bytes = 0;
  for (const auto& e : entries) {
    progress.total.fetch_add(e.length);
    if (markers.is_done(e)) {
      progress.done.fetch_add(e.length);
    } else {
      first.queue.push_back(&e);
      bytes += e.length;
    }
  }
  const auto started = seams.now();
  log(base_url + ": " + std::to_string(first.queue.size()) + " chunks of " + megabytes(bytes) +
      " to check or fetch into " + part_folder.string() + ", " +
      std::to_string(std::max<uint64_t>(connections, 1)) + " connections");

  auto replace = run_chunk_workers(first, connections, report);
  if (!replace) {
    log(base_url + ": stopped: " + replace.failure().message);
    return replace.failure();
  }
  if (!replace->empty()) {
    ChunkRun second;
    second.seams = &seams;
    second.base_url = base_url;
    second.part_folder = part_folder;
    second.folder = &*folder;
    second.check = check;
    second.progress = &progress;
    second.markers = &markers;
    for (const auto& path : *replace) {
      second.check.erase(path);
      if (auto removed = folder->remove(path); !removed) return removed;
      auto made = folder->make_sized_file(path, sizes[path]);
      if (!made) return made.failure();
      for (const auto& e : entries) {
        if (e.path != path) continue;
        if (markers.forget(e)) progress.take_back(e.length);
        second.queue.push_back(&e);
      }
    }
    auto again = run_chunk_workers(second, connections, report);
    if (!again) {
      log(base_url + ": stopped: " + again.failure().message);
      return again.failure();
    }
  }
  const double seconds = seconds_between(started, seams.now());
  log(base_url + ": done in " + std::to_string(std::llround(seconds)) + " s (" +
      fixed_point(static_cast<double>(bytes) / 1e6 / std::max(seconds, 0.001), 2) + " MB/s)");
  markers.remove_all();
  return done();
}

}  // namespace vorn::ai::download
