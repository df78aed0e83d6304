// The bridge between the memory store and the disk tier: it writes snapshots to disk without
// blocking the scheduler (host buffers are lent to the tier's writer and taken back when the
// write is reaped), answers the slot views' disk lookups, reads disk snapshots ahead on a
// reader thread, and promotes a disk snapshot into a memory snapshot of the store.
//
// Failures: an unknown mode fails construction; a write that meets an invalid-argument error
// while it prepares is skipped (counted) with everything it took given back, other errors
// pass on after the same clean-up; a failed promotion discards the disk snapshot, logs and
// answers none.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache/disk_tier.hpp"

namespace vorn::engine {

class PrefixStore;
struct CacheSnapshot;
class CachePool;

// Fills a fetch: the block map's buffers, the tail rows and the state, and answers the ids.
using DiskReader =
    std::function<std::vector<std::int64_t>(disk::Tier&, const disk::Snapshot&,
                                            std::map<std::string, HostBuffer>&, HostBuffer rows,
                                            HostBuffer state)>;

// NOLINTBEGIN(readability-identifier-naming)
struct CacheDiskSettings {
  disk::Settings disk;
  std::string mode;
  std::uint64_t queue_bytes = 0;
  std::function<double()> clock;
  DiskReader reader;
};
// NOLINTEND(readability-identifier-naming)

namespace disk {
// The reader the bridge's settings take: ids through `load_keys` (their block keys must be the
// snapshot's chain), blocks through `read_block`, tail rows and state from the snapshot file,
// all checked against the file's sum.
std::vector<std::int64_t> read_fetch(Tier& tier, const Snapshot& snapshot,
                                     std::map<std::string, HostBuffer>& blocks, HostBuffer rows,
                                     HostBuffer state);
}  // namespace disk

class PrefixDisk {
 public:
  struct Loan {
    HostBuffer buffer;
    CachePool* pool = nullptr;
    std::uint64_t count = 0;
    bool give_back = false;
  };
  struct Token {
    std::vector<const void*> buffers;
    std::uint64_t bytes = 0;
  };
  struct Fetch {
    std::shared_ptr<disk::Snapshot> snapshot;
    std::uint64_t bytes = 0;
    std::map<std::string, HostBuffer> blocks;
    HostBuffer rows;
    HostBuffer state;
    std::vector<std::int64_t> tokens;
    std::exception_ptr error;
    std::latch pending{1};
    double touched = 0;
  };

  PrefixDisk(PrefixStore& store, const CacheDiskSettings& settings);
  ~PrefixDisk();
  PrefixDisk(const PrefixDisk&) = delete;
  PrefixDisk& operator=(const PrefixDisk&) = delete;

  bool write(const std::shared_ptr<CacheSnapshot>& snapshot);
  void reap();
  std::shared_ptr<Fetch> fetch(const std::shared_ptr<disk::Snapshot>& snapshot, bool force);
  bool prefetch(const std::shared_ptr<disk::Snapshot>& snapshot, bool force);
  void unfetch(const std::shared_ptr<Fetch>& fetch, bool used);
  std::shared_ptr<CacheSnapshot> promote(const std::shared_ptr<disk::Snapshot>& snapshot);
  const std::vector<std::string>& anchors(TokenIds prompt, std::string_view ns);
  std::shared_ptr<disk::Snapshot> lookup(TokenIds prompt, std::string_view ns,
                                         std::uint64_t lower, std::uint64_t upper);
  std::vector<std::shared_ptr<disk::Snapshot>> related(TokenIds prompt, std::string_view ns,
                                                       std::uint64_t lower);
  std::vector<std::int64_t> keys(const std::shared_ptr<disk::Snapshot>& snapshot);

  // NOLINTBEGIN(readability-identifier-naming)
  PrefixStore& store;
  std::unique_ptr<disk::Tier> tier;
  std::map<const void*, Loan> loans;
  std::map<std::uint64_t, Token> writes;
  std::uint64_t lent = 0;
  std::uint64_t next_id = 0;
  std::uint64_t queue_limit = 0;
  std::map<std::string, std::shared_ptr<Fetch>> fetches;
  std::uint64_t fetched = 0;
  bool always = false;
  // NOLINTEND(readability-identifier-naming)

 private:
  void read();
  void undo(const Token& token);

  std::deque<std::shared_ptr<Fetch>> queue_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::function<double()> clock_;
  DiskReader reader_;
  std::vector<std::int64_t> anchor_ids_;
  std::string anchor_ns_;
  std::vector<std::string> anchor_keys_;
  bool anchored_ = false;
  std::thread reader_thread_;
};

}  // namespace vorn::engine
