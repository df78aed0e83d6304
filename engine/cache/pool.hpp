// Host buffers for cached blocks and states. A `CachePool` hands out buffers of one size,
// carved from chunks that the backend allocates, and takes them back for reuse (last in,
// first out). `CacheAhead` is a thread that allocates chunks before they are needed, within
// the store's budget and a reserve of free memory.
//
// Failures: a backend allocation that throws inside `take` propagates to the caller and
// leaves the pool's figures as they were; one that throws on the allocation-ahead thread, or
// an available-memory callback that throws there, stops allocation ahead for good (a line on
// standard error), and the pools then allocate on their callers' threads. A pool of 0-byte buffers never allocates: it hands out empty
// buffers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/step/cache_backend.hpp"

namespace vorn::engine {

class CacheAhead;

struct CachePoolStatus {
  std::uint64_t allocated = 0;
  std::size_t ready = 0;
  std::size_t inline_chunks = 0;
  std::size_t free = 0;
};

class CachePool {
 public:
  // Buffers of `size` bytes (rounded up to whole 4096-byte pages from 4096 on), about
  // `batch` bytes' worth of them per chunk.
  CachePool(CacheBackend& backend, std::uint64_t size, std::uint64_t batch);
  CachePool(const CachePool&) = delete;
  CachePool& operator=(const CachePool&) = delete;

  // A buffer, allocating a chunk on this thread when none is free or ready.
  HostBuffer take();
  // A buffer, or none when it would need an allocation here while allocation ahead works.
  HostBuffer try_take();
  // Puts a buffer back on the free list; an empty pointer is ignored.
  void give(HostBuffer buffer);
  CachePoolStatus status() const;
  // Addresses of the buffers on the free list, for consistency checks.
  std::vector<const unsigned char*> free_buffers() const;
  // Whether a buffer can be had without allocating.
  bool ready() const;

  std::uint64_t buffer_bytes() const { return buffer_bytes_; }
  std::uint64_t per_chunk() const { return per_chunk_; }
  std::uint64_t chunk_bytes() const { return chunk_bytes_; }

 private:
  friend class CacheAhead;
  // One backend allocation of chunk bytes; its buffers share ownership of it.
  using Chunk = HostBuffer;

  Chunk allocate_chunk();
  void split(const Chunk& chunk);
  HostBuffer empty_buffer() const;

  CacheBackend& backend_;
  std::uint64_t buffer_bytes_;
  std::uint64_t per_chunk_;
  std::vector<HostBuffer> free_;
  std::deque<Chunk> ready_;
  mutable std::mutex mutex_;
  std::uint64_t allocated_ = 0;
  std::size_t inline_ = 0;
  CacheAhead* ahead_ = nullptr;
  std::uint64_t chunk_bytes_;
};

struct CacheAheadSettings {
  std::uint64_t ahead_bytes = 0;
  std::uint64_t reserve = 0;
  std::function<std::optional<std::uint64_t>()> available_memory;
};

class CacheAhead {
 public:
  CacheAhead(std::vector<CachePool*> pools, std::uint64_t ahead_bytes, std::uint64_t budget,
             std::uint64_t reserve, std::function<std::optional<std::uint64_t>()> available);
  ~CacheAhead();
  CacheAhead(const CacheAhead&) = delete;
  CacheAhead& operator=(const CacheAhead&) = delete;

  void wake();
  void want(CachePool* pool, std::uint64_t bytes);
  // Waits until the thread is idle or failed, or `ms` milliseconds pass.
  bool settle(double ms);
  bool failed() const;
  std::uint64_t pinned_bytes() const;

 private:
  CachePool* next() const;
  // Logs why and marks the thread failed; called with `mutex_` held.
  void stop_for_good(const char* why);
  void run();

  std::vector<CachePool*> pools_;
  std::uint64_t ahead_bytes_;
  std::uint64_t budget_;
  std::uint64_t reserve_;
  std::function<std::optional<std::uint64_t>()> available_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<CachePool*, std::uint64_t> wants_;
  bool woken_ = true;
  bool busy_ = true;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;
};

}  // namespace vorn::engine
