// Attention on the Metal backend: one pass per head and token, or split into partitions
// and merged, by the span of keys.

#include "engine/backends/metal/metal_backend.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/backends/metal/backend_state.hpp"

namespace vorn::backends::metal {

void MetalBackend::attention(View out, View q, View k, View v, const runtime::AttentionShape& shape,
                             const std::int32_t* positions, std::int32_t count) {
  Impl& s = *impl;
  if (shape.head_dim % 32 != 0 || shape.head_dim > 512 || shape.head_dim < 32) {
    throw std::invalid_argument("metal: attention needs head_dim a multiple of 32, at most 512");
  }
  if (shape.heads < 1 || shape.kv_heads < 1 || shape.heads % shape.kv_heads != 0) {
    throw std::invalid_argument("metal: heads must be a multiple of kv heads");
  }
  for (std::int32_t i = 0; i < count; ++i) {
    const std::int64_t p = positions[i];
    const std::int64_t checked = shape.window > 0 ? std::min<std::int64_t>(p, shape.window - 1) : p;
    if (checked >= shape.capacity) {
      throw std::out_of_range("metal: attention span exceeds the cache");
    }
  }
  if (shape.capacity > std::numeric_limits<std::int32_t>::max()) {
    throw std::out_of_range("metal: attention span exceeds the cache");
  }
  const std::int64_t token_width = std::int64_t{shape.heads} * shape.head_dim;
  const std::int64_t row_width = std::int64_t{shape.kv_heads} * shape.head_dim;
  s.check(out, std::int64_t{std::max(count, 0)} * token_width);
  s.check(q, std::int64_t{std::max(count, 0)} * token_width);
  s.check(k, shape.capacity * row_width);
  s.check(v, shape.capacity * row_width);
  if (count < 1) return;
  struct {
    std::int32_t heads, kv_heads, head_dim, window, capacity;
    float scale;
  } block{shape.heads, shape.kv_heads, shape.head_dim, shape.window,
          static_cast<std::int32_t>(shape.capacity), shape.scale};
  const bool skip = s.only == "gemm" || s.only == "noattn";
  const std::int32_t ratio = shape.heads / shape.kv_heads;
  const bool split = count <= 8 && ratio <= 32 && shape.head_dim % 64 == 0;
  if (!split) {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_attention");
    s.current_encoder->set_pipeline(p);
    s.out(out, 0);
    s.set(q, 1);
    s.set(k, 2);
    s.set(v, 3);
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 4);
    s.bytes(&block, sizeof block, 5);
    s.side_xt(out, token_width, token_width, count, true, 6);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.heads), static_cast<std::uint32_t>(count), 1},
                    {256, 1, 1}, skip);
    return;
  }
  const std::uint64_t need = static_cast<std::uint64_t>(shape.heads) *
                             static_cast<std::uint64_t>(count) * 32 *
                             static_cast<std::uint64_t>(shape.head_dim + 2) * 4;
  if (!s.attention_scratch || s.attention_scratch->length() < need) {
    if (s.attention_scratch) s.keep_alive.push_back(s.attention_scratch);
    s.attention_scratch = s.context.buffer(std::max<std::uint64_t>(need, 1 << 20));
  }
  const std::int32_t split_block[2] = {4, 32};
  s.encoder();
  {
    const gpu::Pipeline& p = s.kernel("ex_attention_part");
    s.current_encoder->set_pipeline(p);
    s.current_encoder->set_buffer(s.attention_scratch, 0, 0);
    s.pending_writes.push_back(s.attention_scratch.get());
    s.set(q, 1);
    s.set(k, 2);
    s.set(v, 3);
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 4);
    s.bytes(&block, sizeof block, 5);
    s.bytes(split_block, sizeof split_block, 6);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.kv_heads), static_cast<std::uint32_t>(count), 32},
                    {static_cast<std::uint32_t>(32 * ratio), 1, 1}, skip);
  }
  s.encoder();
  {
    const gpu::Pipeline& p = s.kernel("ex_attention_merge");
    s.current_encoder->set_pipeline(p);
    s.out(out, 0);
    s.current_encoder->set_buffer(s.attention_scratch, 0, 1);
    s.pending_reads.push_back(s.attention_scratch.get());
    s.bytes(positions, static_cast<std::uint64_t>(count) * 4, 2);
    s.bytes(&block, sizeof block, 3);
    s.bytes(split_block, sizeof split_block, 4);
    s.side_xt(out, token_width, token_width, count, true, 5);
    s.dispatch_grid({static_cast<std::uint32_t>(shape.heads), static_cast<std::uint32_t>(count),
                     static_cast<std::uint32_t>(shape.head_dim / 64)},
                    {64, 1, 1}, skip);
  }
}

}  // namespace vorn::backends::metal
