#include "engine/cache/tests/fake_cache.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vorn::engine::testing {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<std::uint8_t> stream(std::uint64_t seed, std::uint64_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::uint64_t state = seed;
  for (std::uint64_t i = 0; i < bytes; i += 8) {
    std::uint64_t word = splitmix(state);
    std::memcpy(out.data() + i, &word, std::min<std::uint64_t>(8, bytes - i));
  }
  return out;
}

std::uint64_t running_hash(const std::vector<std::int64_t>& ids, std::uint64_t upto) {
  std::uint64_t h = 0x5eed;
  for (std::uint64_t p = 0; p < upto; ++p) {
    std::uint64_t state = h ^ static_cast<std::uint64_t>(ids[p]);
    h = splitmix(state);
  }
  return h;
}

constexpr std::uint8_t kPoison = 0xee;

}  // namespace

FakeCache::FakeCache(FakeGeometry geometry) : geometry_(geometry), slots_(geometry.slots) {}

std::vector<std::uint8_t> FakeCache::expected_row(const std::vector<std::int64_t>& ids,
                                                  std::uint64_t p) const {
  return stream(running_hash(ids, p + 1), geometry_.row_bytes);
}

std::vector<std::uint8_t> FakeCache::expected_state(const std::vector<std::int64_t>& ids,
                                                    std::uint64_t length) const {
  return stream(running_hash(ids, length) ^ 0x57a7e, geometry_.state_bytes);
}

void FakeCache::compute(std::int32_t slot, const std::vector<std::int64_t>& ids) {
  Slot& s = slots_.at(slot);
  pass();
  s.rows.resize(std::max<std::size_t>(s.rows.size(), ids.size()));
  for (std::uint64_t p = s.committed; p < ids.size(); ++p) s.rows[p] = expected_row(ids, p);
  s.state = expected_state(ids, ids.size());
  s.committed = ids.size();
}

bool FakeCache::check(std::int32_t slot, const std::vector<std::int64_t>& ids) const {
  const Slot& s = slots_.at(slot);
  if (s.committed == 0) return true;  // an empty slot has no state yet
  if (s.committed > ids.size() || s.rows.size() < s.committed) return false;
  for (std::uint64_t p = 0; p < s.committed; ++p)
    if (s.rows[p] != expected_row(ids, p)) return false;
  return s.state == expected_state(ids, s.committed);
}

void FakeCache::pass() {
  for (Copy& copy : pending_) std::copy(copy.bytes.begin(), copy.bytes.end(), copy.target.get());
  pending_.clear();
}

void FakeCache::fail_allocation(int nth) {
  std::lock_guard lock(alloc_mutex_);
  fail_at_ = nth;
}

std::uint64_t FakeCache::allocations() const {
  std::lock_guard lock(alloc_mutex_);
  return allocations_;
}

std::int64_t FakeCache::length(std::int32_t slot) const {
  return static_cast<std::int64_t>(slots_.at(slot).committed);
}

HostBuffer FakeCache::allocate(std::uint64_t bytes) {
  {
    std::lock_guard lock(alloc_mutex_);
    if (fail_at_ > 0 && --fail_at_ == 0) throw std::runtime_error("fake allocation refused");
    allocations_ += 1;
  }
  // One zeroed block of `bytes`, registered until its last owner lets go of it.
  auto* memory = new unsigned char[std::max<std::uint64_t>(bytes, 1)]();
  {
    std::lock_guard lock(live_->mutex);
    live_->live[memory] = bytes;
  }
  return HostBuffer(memory, [live = live_](unsigned char* p) {
    {
      std::lock_guard lock(live->mutex);
      live->live.erase(p);
    }
    delete[] p;
  });
}

std::uint64_t FakeCache::room_in(const HostBuffer& buffer) const {
  const unsigned char* p = buffer.get();
  if (p == nullptr) return 0;
  std::lock_guard lock(live_->mutex);
  auto it = live_->live.upper_bound(p);
  if (it == live_->live.begin()) return 0;
  --it;
  const std::uint64_t offset =
      reinterpret_cast<std::uintptr_t>(p) - reinterpret_cast<std::uintptr_t>(it->first);
  return offset < it->second ? it->second - offset : 0;
}

void FakeCache::reset(std::int32_t slot) {
  Slot& s = slots_.at(slot);
  for (auto& row : s.rows) std::fill(row.begin(), row.end(), kPoison);
  std::fill(s.state.begin(), s.state.end(), kPoison);
  s.committed = 0;
  s.next_block = 0;
  s.generation += 1;
}

void FakeCache::save_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                          HostBuffer buffer) {
  if (before_save_rows) before_save_rows();
  const Slot& s = slots_.at(slot);
  if (first + count > s.rows.size() || room_in(buffer) < count * geometry_.row_bytes)
    throw std::out_of_range("fake save_rows outside the slot or the buffer");
  Copy copy{{}, std::move(buffer)};
  for (std::uint64_t r = first; r < first + count; ++r)
    copy.bytes.insert(copy.bytes.end(), s.rows[r].begin(), s.rows[r].end());
  pending_.push_back(std::move(copy));
}

void FakeCache::save_state(std::int32_t slot, HostBuffer buffer, std::optional<std::uint64_t>) {
  const Slot& s = slots_.at(slot);
  if (room_in(buffer) < s.state.size()) throw std::out_of_range("fake save_state: a short buffer");
  pending_.push_back(Copy{s.state, std::move(buffer)});
}

void FakeCache::load_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                          HostBuffer buffer) {
  pass();  // the device runs its queue in order: earlier saves finish before this load
  Slot& s = slots_.at(slot);
  if (s.rows.size() < first + count) s.rows.resize(first + count);
  for (std::uint64_t r = 0; r < count; ++r) {
    const unsigned char* begin = buffer.get() + r * geometry_.row_bytes;
    s.rows[first + r].assign(begin, begin + static_cast<std::ptrdiff_t>(geometry_.row_bytes));
  }
  s.next_block = std::max(s.next_block, (first + count) / 256);
}

void FakeCache::load_state(std::int32_t slot, HostBuffer buffer, std::uint64_t at) {
  pass();
  slots_.at(slot).committed = at;
  if (buffer && geometry_.state_bytes > 0) {
    if (room_in(buffer) < geometry_.state_bytes)
      throw std::out_of_range("fake load_state: a short state buffer");
    slots_.at(slot).state.assign(buffer.get(), buffer.get() + geometry_.state_bytes);
  }
}

void FakeCache::load_snapshot(std::int32_t slot, const std::vector<CacheRows>& rows,
                              HostBuffer state, std::uint64_t length,
                              const std::vector<std::int32_t>& pages) {
  pass();
  Slot& s = slots_.at(slot);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] < 0) continue;
    if (pages_ == nullptr) throw std::logic_error("fake load_snapshot: a page without a page table");
    s.next_block = i;
    map_page(slot, pages_->rows_.at(pages[i]));
  }
  for (const CacheRows& run : rows) {
    if (!run.buffer || room_in(run.buffer) < run.count * geometry_.row_bytes)
      throw std::out_of_range("fake load_snapshot: a run longer than its buffer");
    load_rows(slot, run.first, run.count, run.buffer);
  }
  s.next_block = std::max<std::uint64_t>(s.next_block, pages.size());
  load_state(slot, std::move(state), length);
}

bool FakeCache::room(std::int32_t slot, std::uint64_t rows) {
  if (rows == 0) {
    auto it = readable_.find(slot);
    return it == readable_.end() || it->second;
  }
  return true;
}

void FakeCache::park_state(std::int32_t position, std::int32_t slot) {
  parked_[position] = slots_.at(slot).state;
}

void FakeCache::unpark_state(std::int32_t slot, std::int32_t position) {
  slots_.at(slot).state = parked_.at(position);
}

void FakeCache::save_parked(std::int32_t position, HostBuffer buffer, std::uint64_t) {
  if (fail_save_parked_) throw std::runtime_error("fake parked save refused");
  const auto& state = parked_.at(position);
  if (room_in(buffer) < state.size()) throw std::out_of_range("fake save_parked: a short buffer");
  std::copy(state.begin(), state.end(), buffer.get());
}

std::vector<std::int32_t> FakePages::pages(std::int32_t slot) const {
  std::vector<std::int32_t> out;
  for (std::int64_t i = 0; i < backend_.length(slot) / 256; ++i)  // one page per whole block
    out.push_back(slot * 1000000 + static_cast<std::int32_t>(backend_.generation(slot) % 1000) * 1000 +
                  static_cast<std::int32_t>(i));
  return out;
}

void FakeCache::map_page(std::int32_t slot, const std::vector<std::uint8_t>& rows) {
  Slot& s = slots_.at(slot);
  const std::uint64_t first = s.next_block * 256;
  if (s.rows.size() < first + 256) s.rows.resize(first + 256);
  for (std::uint64_t r = 0; r < 256; ++r) {
    auto begin = rows.begin() + static_cast<std::ptrdiff_t>(r * geometry_.row_bytes);
    s.rows[first + r].assign(begin, begin + static_cast<std::ptrdiff_t>(geometry_.row_bytes));
  }
  s.next_block += 1;
}

void FakePages::share_pages(std::int32_t slot, const std::vector<std::int32_t>& pages) {
  for (std::int32_t page : pages) backend_.map_page(slot, rows_.at(page));
}

void FakePages::retain(const std::vector<std::int32_t>& pages) {
  for (std::int32_t page : pages) {
    if (refs[page]++ != 0) continue;
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t r = 0; r < 256; ++r) {
      const auto& row = backend_.row(page / 1000000, static_cast<std::uint64_t>(page % 1000) * 256 + r);
      bytes.insert(bytes.end(), row.begin(), row.end());
    }
    rows_[page] = std::move(bytes);
  }
}

void FakePages::release(const std::vector<std::int32_t>& pages) {
  for (std::int32_t page : pages) {
    auto it = refs.find(page);
    if (it == refs.end()) throw std::logic_error("fake pages: release of a page not kept");
    if (--it->second == 0) {
      refs.erase(it);
      rows_.erase(page);
    }
  }
}

std::vector<std::int32_t> FakePages::in_use(const std::vector<std::int32_t>& pages) const {
  std::vector<std::int32_t> out;
  for (std::int32_t page : pages) {
    auto it = busy.find(page);
    out.push_back(it == busy.end() ? 0 : it->second);
  }
  return out;
}

void FakePages::copy_out(std::int32_t page, HostBuffer buffer) {
  const auto& bytes = rows_.at(page);
  if (backend_.room_in(buffer) < bytes.size()) throw std::out_of_range("fake copy_out: a short buffer");
  std::copy(bytes.begin(), bytes.end(), buffer.get());
}

std::int32_t FakePages::reclaim(std::int32_t count, const CacheSnapshot*) {
  return std::min(count, reclaimable);
}

}  // namespace vorn::engine::testing
