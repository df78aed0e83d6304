// The prefix cache's disk tier: one claimed cache folder of snapshot and block files, kept
// within a byte budget and an age limit, written by a writer thread of its own, and searched
// for the longest stored prefix of a prompt.
//
// Failures: construction fails when the folder cannot be claimed or made; bad files found at
// start-up are dropped (a line on standard error), and files that cannot be removed are
// counted in "disk_errors" and left; a failed write is reported through `completed`; reads and
// lookups throw the file layer's and the format's errors to their caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/cache/disk_files.hpp"
#include "engine/step/cache_backend.hpp"

namespace vorn::engine::disk {

// NOLINTBEGIN(readability-identifier-naming)
struct Snapshot {
  std::string name;
  std::string space;
  std::uint64_t length = 0;
  std::uint64_t tail_rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t header_bytes = 0;
  std::uint64_t pins = 0;
  std::uint64_t sequence = 0;
  std::vector<std::string> chain;
  std::vector<std::int64_t> tail;
  std::filesystem::path path;
  std::vector<std::uint64_t> offsets;
  double used = 0;
};

struct Write {
  std::uint64_t id = 0;
  std::uint64_t tail_rows = 0;
  std::vector<std::int64_t> tokens;
  std::string space;
  std::vector<std::string> chain;
  std::vector<std::size_t> missing;
  std::vector<HostBuffer> blocks;
  HostBuffer tail_data;
  HostBuffer state_data;
};
// NOLINTEND(readability-identifier-naming)

class Tier {
 public:
  // `idle`: how long the writer thread waits without a write before it runs `expire` on its
  // own (300 seconds; tests shorten it).
  Tier(Settings settings, Geometry geometry,
       std::chrono::milliseconds idle = std::chrono::seconds(300));
  ~Tier();
  Tier(const Tier&) = delete;
  Tier& operator=(const Tier&) = delete;

  std::optional<std::vector<std::size_t>> reserve(const std::string& name,
                                                  const std::vector<std::string>& chain);
  void cancel(const std::string& name, const std::vector<std::string>& chain,
              const std::vector<std::size_t>& indices);
  void put(Write write);
  std::vector<std::pair<std::uint64_t, bool>> completed();
  bool acquire(const std::shared_ptr<Snapshot>& snapshot);
  void release(const std::shared_ptr<Snapshot>& snapshot, bool used);
  void discard(const std::shared_ptr<Snapshot>& snapshot, const std::string& reason);
  std::vector<std::int64_t> keys(const std::shared_ptr<Snapshot>& snapshot);
  std::vector<std::int64_t> load_keys(const Snapshot& snapshot) const;
  void check(const Snapshot& snapshot, const nlohmann::ordered_json& header) const;
  // Reads a block's rows into `destination`, which holds at least block × row_bytes bytes.
  void read_block(const std::string& key, const HostBuffer& destination);
  std::shared_ptr<Snapshot> longest(TokenIds ids, std::string_view space, std::uint64_t lower,
                                    std::uint64_t upper, const std::vector<std::string>& chain);
  std::vector<std::shared_ptr<Snapshot>> related(const std::vector<std::string>& chain,
                                                 std::string_view space, std::uint64_t lower,
                                                 std::size_t limit);
  std::map<std::string, std::uint64_t> statistics();
  const std::filesystem::path& folder() const { return claim_.folder(); }
  const Geometry& geometry() const { return geometry_; }
  const std::shared_ptr<Rate>& rate() const { return rate_; }
  // Bytes of all files known; for tests and reports.
  std::uint64_t total();

 private:
  std::string block_head(const std::string& key) const;
  std::uint64_t block_file(const std::string& key) const;
  std::filesystem::path block_path(const std::string& key) const;
  void load();
  std::shared_ptr<Snapshot> index(const std::filesystem::path& path,
                                  const std::map<std::string, std::uint64_t>& recorded) const;
  // Enters a snapshot under its name, in place of an older one of that name (whose blocks it
  // lets go), and counts its bytes; the caller holds the lock or is loading.
  void adopt(const std::shared_ptr<Snapshot>& snapshot);
  void expire();
  void fit(std::uint64_t extra);
  void cleanup();
  void unref(const std::string& key);
  bool remove(const std::shared_ptr<Snapshot>& snapshot, const std::string& reason);
  // Removes a file while loading; a failure is counted and logged, and the entry is left.
  bool remove_at_load(const std::filesystem::path& path);
  bool store(const Write& write);
  void run();

  Settings settings_;
  Geometry geometry_;
  Claim claim_;
  std::shared_ptr<Rate> rate_;
  std::unique_ptr<Readers> readers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Snapshot>> snapshots_;
  std::map<std::string, std::uint64_t> refs_;
  std::map<std::string, std::uint64_t> present_;
  std::map<std::string, std::uint64_t> counters_;
  std::set<std::string> pending_names_;
  std::set<std::string> pending_blocks_;
  std::map<std::string, std::vector<std::int64_t>> key_cache_;
  std::deque<std::string> key_order_;
  std::deque<Write> queue_;
  std::vector<std::pair<std::uint64_t, bool>> results_;
  std::uint64_t total_ = 0;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idle_;
  std::thread writer_;
};

}  // namespace vorn::engine::disk
