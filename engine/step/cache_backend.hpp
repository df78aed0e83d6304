#pragma once
// How the prefix cache and the scheduler see a model backend's key/value memory. Capabilities
// a backend lacks keep the refusing or neutral bodies given here.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::engine {

// Host memory for cached rows and states. A buffer does not carry its size: the pool that
// hands it out (or the backend's row and state sizes) tells it. Buffers carved from one larger
// allocation share ownership of it, so that memory goes with the last of them.
using HostBuffer = std::shared_ptr<unsigned char>;

// A run of cached rows of a snapshot to load: rows [first, first + count) from the buffer.
struct CacheRows {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  HostBuffer buffer;
};
// A cache packet moved between replicas: a cached prefix's rows and state, held by whoever
// owns the object and freed with it. Another replica's backend opens it by its handle.
class IpcPacket {
 public:
  virtual ~IpcPacket() = default;
  virtual std::uint64_t bytes() const = 0;
  // Opaque bytes naming the packet to another replica's backend.
  virtual std::string handle() const = 0;
};

class CacheBackend {
 public:
  virtual ~CacheBackend() = default;

  virtual std::uint64_t row_bytes() const = 0;
  virtual std::uint64_t state_bytes() const = 0;
  virtual std::uint64_t row_extra() const = 0;
  virtual std::int64_t length(std::int32_t slot) const = 0;
  // `bytes` of host memory in one allocation.
  virtual HostBuffer allocate(std::uint64_t bytes) = 0;
  virtual void reset(std::int32_t slot) = 0;
  virtual void release_pages(std::int32_t slot) = 0;
  virtual void save_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                         HostBuffer buffer) = 0;
  virtual void save_state(std::int32_t slot, HostBuffer buffer,
                          std::optional<std::uint64_t> at) = 0;
  virtual void load_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                         HostBuffer buffer) = 0;
  virtual void load_state(std::int32_t slot, HostBuffer buffer, std::uint64_t at) = 0;
  virtual bool can_restore_snapshot() const { return false; }
  virtual bool can_copy_state() const { return false; }
  // Whether the state of `slot` at `position` can be copied to another slot.
  virtual bool can_copy_state(std::int32_t, std::uint64_t) const { return can_copy_state(); }
  virtual void copy_state_from(std::int32_t, std::int32_t) {
    throw std::invalid_argument("backend cannot copy cached state");
  }
  virtual void load_snapshot(std::int32_t, const std::vector<CacheRows>&, HostBuffer, std::uint64_t,
                             const std::vector<std::int32_t>&) {
    throw std::invalid_argument("backend cannot restore a snapshot in one call");
  }
  virtual void drain() = 0;
  virtual void settle(const std::vector<std::pair<const std::uint8_t*, std::uint64_t>>&) {
    drain();
  }
  virtual bool room(std::int32_t slot, std::uint64_t rows) = 0;
  virtual bool can_park() const { return false; }
  // Whether the state of `slot` can be parked in another slot.
  virtual bool can_park(std::int32_t) const { return can_park(); }
  virtual void park_state(std::int32_t, std::int32_t) {
    throw std::invalid_argument("backend cannot park a state");
  }
  virtual void unpark_state(std::int32_t, std::int32_t) {
    throw std::invalid_argument("backend cannot park a state");
  }
  virtual void save_parked(std::int32_t, HostBuffer, std::uint64_t) {
    throw std::invalid_argument("backend cannot park a state");
  }
  virtual void release_parked(std::int32_t) {}
  virtual bool room_rows(std::int32_t slot, std::uint64_t rows) { return room(slot, rows); }
  virtual std::pair<std::uint64_t, std::uint64_t> ring_bytes() const { return {0, 0}; }
  virtual std::vector<std::int64_t> marked(std::int32_t slot) const = 0;
  virtual bool can_mark() const { return false; }
  virtual void mark_state(std::int32_t, std::uint64_t, std::int32_t) {
    throw std::invalid_argument("backend cannot mark a state");
  }
  virtual void unmark(std::int32_t) {}
  virtual bool staged_cache() const { return false; }
  virtual bool cache_ipc() const { return false; }
  // A packet of a cached prefix of `tokens` tokens: the rows (blocks on device pages, listed
  // in `pages`, contribute no rows) and the state.
  virtual std::unique_ptr<IpcPacket> export_packet(const std::vector<CacheRows>&, HostBuffer,
                                                   std::uint64_t,
                                                   const std::vector<std::int32_t>&) {
    throw std::invalid_argument("backend has no cache IPC");
  }
  // Another replica's packet, opened by its handle; `bytes` is its announced size.
  virtual std::unique_ptr<IpcPacket> import_packet(const std::string&, std::uint64_t) {
    throw std::invalid_argument("backend has no cache IPC");
  }
  // Fills the slot with the packet's first `tokens` tokens of rows and their state.
  virtual void restore_packet(std::int32_t, const IpcPacket&, std::uint64_t) {
    throw std::invalid_argument("backend has no cache IPC");
  }
};

}  // namespace vorn::engine
