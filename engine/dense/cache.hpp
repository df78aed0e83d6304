#pragma once
// The dense worker's cache backend: it keeps no prefix cache, so it reports no sizes or
// capabilities and refuses to store or restore cache content.

#include "engine/dense/slots.hpp"
#include "engine/step/cache_backend.hpp"

namespace vorn::engine::dense {

class Cache : public CacheBackend {
 public:
  // The slots must outlive the cache.
  explicit Cache(Slots& slots) : slots_(slots) {}

  std::uint64_t row_bytes() const override { return 0; }
  std::uint64_t state_bytes() const override { return 0; }
  std::uint64_t row_extra() const override { return 0; }
  std::int64_t length(std::int32_t slot) const override { return slots_.length(slot); }
  HostBuffer allocate(std::uint64_t bytes) override;
  void reset(std::int32_t slot) override { slots_.reset(slot); }
  void release_pages(std::int32_t) override {}
  void save_rows(std::int32_t, std::uint64_t, std::uint64_t, HostBuffer) override;
  void save_state(std::int32_t, HostBuffer, std::optional<std::uint64_t>) override;
  void load_rows(std::int32_t, std::uint64_t, std::uint64_t, HostBuffer) override;
  void load_state(std::int32_t, HostBuffer, std::uint64_t) override;
  void drain() override {}
  bool room(std::int32_t, std::uint64_t) override { return true; }
  bool can_copy_state() const override { return false; }
  bool can_copy_state(std::int32_t, std::uint64_t) const override { return false; }
  bool can_park() const override { return false; }
  bool can_park(std::int32_t) const override { return false; }
  std::vector<std::int64_t> marked(std::int32_t) const override { return {}; }

 private:
  Slots& slots_;
};

}  // namespace vorn::engine::dense
