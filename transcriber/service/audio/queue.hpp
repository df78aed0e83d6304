#pragma once
// The hand-off from a device's callbacks to the capture: packets of mono samples stamped
// with their capture instant, or a failure text, in a bounded queue of 1000 packets, and
// the source's level cell. Sending never waits: a full queue refuses the packet.
// The queue is a lock-free single-producer ring: all callbacks of one stream run on the
// capture facility's one callback thread, and the capture is its one consumer.

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcriber/service/audio/clock.hpp"

namespace vorn::transcriber::audio {

struct Packet {
  std::vector<float> samples;         // mono frames
  Instant at{};                       // capture instant of the first frame
  std::optional<std::string> failed;  // a stream failure instead of samples
};

class PacketQueue {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // False when full or when the receiver is gone; the packet is then dropped.
  bool try_send(Packet p) {
    if (closed_.load(std::memory_order_acquire)) return false;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    if (head - tail >= kCapacity) return false;
    slots_[head % kCapacity] = std::move(p);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  std::optional<Packet> try_receive() {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    if (tail == head) return std::nullopt;
    Packet p = std::move(slots_[tail % kCapacity]);
    tail_.store(tail + 1, std::memory_order_release);
    return p;
  }
  void close() { closed_.store(true, std::memory_order_release); }

 private:
  std::array<Packet, kCapacity> slots_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
};

// The largest block level since the last read: the bit pattern of a non-negative float,
// raised by an atomic maximum and read by a swap with 0.
class Level {
 public:
  void raise(float level) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
    std::uint32_t cur = cell_.load(std::memory_order_relaxed);
    while (bits > cur && !cell_.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
    }
  }
  float take() { return std::bit_cast<float>(cell_.exchange(0, std::memory_order_relaxed)); }
  float peek() const { return std::bit_cast<float>(cell_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint32_t> cell_{0};
};

}  // namespace vorn::transcriber::audio
