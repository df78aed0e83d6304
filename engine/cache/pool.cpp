#include "engine/cache/pool.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vorn::engine {
namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kMaxChunk = 1ULL << 30;

std::uint64_t rounded(std::uint64_t size) {
  return size < kPage ? size : (size + kPage - 1) / kPage * kPage;
}

}  // namespace

CachePool::CachePool(CacheBackend& backend, std::uint64_t size, std::uint64_t batch)
    : backend_(backend), buffer_bytes_(rounded(size)) {
  std::uint64_t by_size = kMaxChunk / std::max<std::uint64_t>(buffer_bytes_, 1);
  std::uint64_t by_batch = size == 0 ? 0 : batch / size;
  per_chunk_ = std::max<std::uint64_t>(std::min(by_size, by_batch), 1);
  chunk_bytes_ = buffer_bytes_ * per_chunk_;
}

HostBuffer CachePool::empty_buffer() const {
  // Models without recurrent state still pass a state buffer around; it holds nothing, but
  // it is not null, so that it reads as a buffer taken from the pool.
  static unsigned char nothing = 0;
  return HostBuffer(HostBuffer(), &nothing);
}

CachePool::Chunk CachePool::allocate_chunk() {
  Chunk chunk = backend_.allocate(chunk_bytes_);
  if (chunk == nullptr) throw std::runtime_error("prefix cache: the backend allocated no memory");
  return chunk;
}

void CachePool::split(const Chunk& chunk) {
  // Buffer i starts at byte i × buffer bytes; each shares ownership of the whole chunk.
  for (std::uint64_t i = 0; i < per_chunk_; ++i) free_.emplace_back(chunk, chunk.get() + i * buffer_bytes_);
}

HostBuffer CachePool::take() {
  if (buffer_bytes_ == 0) return empty_buffer();
  std::unique_lock lock(mutex_);
  if (free_.empty()) {
    if (!ready_.empty()) {
      Chunk chunk = std::move(ready_.front());
      ready_.pop_front();
      split(chunk);
    } else {
      inline_ += 1;
      lock.unlock();
      Chunk chunk = allocate_chunk();
      lock.lock();
      split(chunk);
    }
    // Counted only once the chunk exists: a failed allocation must not shrink the room
    // that allocation ahead sees under the budget.
    allocated_ += chunk_bytes_;
    CacheAhead* ahead = ahead_;
    lock.unlock();
    if (ahead != nullptr) ahead->wake();
    lock.lock();
  }
  HostBuffer buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

HostBuffer CachePool::try_take() {
  if (buffer_bytes_ == 0) return empty_buffer();
  std::unique_lock lock(mutex_);
  if (free_.empty() && ready_.empty() && ahead_ != nullptr) {
    CacheAhead* ahead = ahead_;
    lock.unlock();
    if (!ahead->failed()) {
      ahead->wake();
      return nullptr;
    }
  } else {
    lock.unlock();
  }
  return take();
}

void CachePool::give(HostBuffer buffer) {
  if (buffer == nullptr || buffer_bytes_ == 0) return;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(buffer));
}

CachePoolStatus CachePool::status() const {
  std::lock_guard lock(mutex_);
  return {allocated_, ready_.size(), inline_, free_.size()};
}

std::vector<const unsigned char*> CachePool::free_buffers() const {
  std::lock_guard lock(mutex_);
  std::vector<const unsigned char*> out;
  out.reserve(free_.size());
  for (const HostBuffer& buffer : free_) out.push_back(buffer.get());
  return out;
}

bool CachePool::ready() const {
  if (buffer_bytes_ == 0) return true;
  std::lock_guard lock(mutex_);
  return !free_.empty() || !ready_.empty();
}

CacheAhead::CacheAhead(std::vector<CachePool*> pools, std::uint64_t ahead_bytes,
                       std::uint64_t budget, std::uint64_t reserve,
                       std::function<std::optional<std::uint64_t>()> available)
    : pools_(std::move(pools)),
      ahead_bytes_(ahead_bytes),
      budget_(budget),
      reserve_(reserve),
      available_(std::move(available)) {
  for (CachePool* pool : pools_) {
    std::lock_guard lock(pool->mutex_);
    pool->ahead_ = this;
  }
  thread_ = std::thread([this] { run(); });
}

CacheAhead::~CacheAhead() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  for (CachePool* pool : pools_) {
    std::lock_guard lock(pool->mutex_);
    pool->ahead_ = nullptr;
  }
}

void CacheAhead::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  // Settle waits on the same condition: wake everyone so the thread is among them.
  cv_.notify_all();
}

void CacheAhead::want(CachePool* pool, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto it = wants_.find(pool);
  std::uint64_t now = it == wants_.end() ? 0 : it->second;
  if (now == bytes) return;
  wants_[pool] = bytes;
  woken_ = true;
  // Settle waits on the same condition: wake everyone so the thread is among them.
  cv_.notify_all();
}

bool CacheAhead::settle(double ms) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double, std::milli>(ms));
  std::unique_lock lock(mutex_);
  while (!failed_ && (woken_ || busy_)) {
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (failed_) return true;
      if (woken_) return false;
      return !busy_;
    }
  }
  return true;
}

bool CacheAhead::failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::uint64_t CacheAhead::pinned_bytes() const {
  std::uint64_t total = 0;
  for (CachePool* pool : pools_) {
    std::lock_guard lock(pool->mutex_);
    total += pool->allocated_ + pool->ready_.size() * pool->chunk_bytes_;
  }
  return total;
}

CachePool* CacheAhead::next() const {
  CachePool* chosen = nullptr;
  std::uint64_t chosen_ahead = 0;
  std::uint64_t pinned = 0;
  for (CachePool* pool : pools_) {
    std::lock_guard lock(pool->mutex_);
    pinned += pool->allocated_ + pool->ready_.size() * pool->chunk_bytes_;
    // A pool of empty buffers has nothing to allocate; counting it would pick it forever.
    if (pool->chunk_bytes_ == 0) continue;
    std::uint64_t ahead = pool->ready_.size() * pool->chunk_bytes_;
    auto want = wants_.find(pool);
    bool candidate =
        ahead < ahead_bytes_ ||
        (want != wants_.end() && ahead + pool->free_.size() * pool->buffer_bytes_ < want->second);
    if (candidate && (chosen == nullptr || ahead < chosen_ahead)) {
      chosen = pool;
      chosen_ahead = ahead;
    }
  }
  if (chosen == nullptr || chosen->chunk_bytes_ > budget_) return nullptr;
  if (pinned + chosen->chunk_bytes_ > budget_) return nullptr;
  std::optional<std::uint64_t> available = available_ ? available_() : std::nullopt;
  if (!available || *available < chosen->chunk_bytes_ ||
      *available - chosen->chunk_bytes_ < reserve_)
    return nullptr;
  return chosen;
}

void CacheAhead::stop_for_good(const char* why) {
  std::fprintf(stderr, "prefix cache: allocation ahead stopped: %s\n", why);
  failed_ = true;
  busy_ = false;
  cv_.notify_all();
}

void CacheAhead::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    woken_ = false;
    CachePool* pool = nullptr;
    // The memory callback is the caller's code: whatever it throws stops allocation ahead
    // like a failed allocation, never the process.
    try {
      pool = next();
    } catch (const std::exception& e) {
      stop_for_good(e.what());
      return;
    } catch (...) {
      stop_for_good("the memory callback failed");
      return;
    }
    busy_ = pool != nullptr;
    if (pool != nullptr) {
      lock.unlock();
      CachePool::Chunk chunk;
      try {
        chunk = pool->allocate_chunk();
      } catch (const std::exception& e) {
        lock.lock();
        stop_for_good(e.what());
        return;
      }
      lock.lock();
      std::lock_guard pool_lock(pool->mutex_);
      pool->ready_.push_back(std::move(chunk));
      continue;
    }
    cv_.notify_all();
    cv_.wait(lock, [this] { return stop_ || woken_; });
  }
}

}  // namespace vorn::engine
