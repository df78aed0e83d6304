#pragma once
// A worker team: one body run by every thread of a pool at once, each member with its
// rank; members split work by index and meet at barriers without locks. A member waiting
// at a barrier spins for a short while and then sleeps on a futex, so that a team on a
// machine whose cores are taken by others does not spin away the time the members it
// waits for need.

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "transcriber/pelko/team/pool.hpp"

namespace vorn::team {

class Team;

// Raised in the members that wait at a barrier when another member of the run failed.
struct Aborted : std::runtime_error {
  Aborted() : std::runtime_error("a member of the team failed") {}
};

// One member's view of its team during a run.
struct Ctx {
  Team& state;
  std::uint64_t rank;
  std::uint64_t size;

  // Returns when every member has arrived; writes before it are visible after it.
  void barrier() const;

  struct Range {
    std::uint64_t start;
    std::uint64_t end;
  };
  // This member's share of n items: [rank * n / size, (rank + 1) * n / size).
  Range split(std::uint64_t n) const;
};

class Team {
 public:
  explicit Team(Pool& pool) : pool_(pool), total_(pool.threads()) {}

  std::uint64_t total() const { return total_; }
  // Members asleep at a barrier right now (for tests).
  std::uint32_t sleeping() const { return sleepers_.load(std::memory_order_seq_cst); }

  // Runs body on every pool thread at once. Only one team runs on the pool at a time. A
  // member that fails releases the members waiting at barriers; the first failure is raised
  // here once all have left, and the team is ready for the next run.
  void run(const std::function<void(const Ctx&)>& body);

 private:
  friend struct Ctx;
  Pool& pool_;
  const std::uint64_t total_;
  std::atomic<std::uint64_t> arrived_{0};
  // The futex word: completed barriers (and aborts), compared only for equality.
  std::atomic<std::uint32_t> generation_{0};
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> aborted_{false};

  // Raises the generation and wakes whoever sleeps on it.
  void advance();
};

}  // namespace vorn::team
