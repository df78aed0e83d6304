// What each kernel writes without reading it first, and what it reads where its output may share
// a buffer with an input: the poison mode of the emulated device fills the rest of an output with
// NaN before a dispatch runs, so that a missing barrier or a kernel that leaves part of its
// output unwritten shows. The parameter blocks mirror the kernel sources' structures.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/backends/metal/platform/device.hpp"

namespace vorn::metal::platform {
namespace {

struct CopyBlock {
  std::int32_t dst_stride, src_stride, rows, width;
};
struct StoreBlock {
  std::int32_t src_stride, rows, width, unused;
};
struct GatherBlock {
  std::int32_t out_stride, cols, count, bits, code_row, scale_row, group, dense, scale_type,
      scale_bytes, lo;
  float factor;
};
struct RopeBlock {
  std::int32_t tokens, heads, head_stride, pairs;
};
struct GatedStrides {
  std::int32_t out_stride, gate_stride, up_stride, width;
};
struct GatedRows {
  std::int32_t rows, act;
};
struct NormFactor {
  float apply, factor;
};
struct AttentionShape {
  std::int32_t heads, kv_heads, head_dim, window, capacity;
  float scale;
};
struct SplitBlock {
  std::int32_t step, parts;
};

template <class T>
T block(const Call& call, std::int32_t index) {
  const Mem<std::uint8_t> bytes = call.buffer<std::uint8_t>(index);
  if (bytes.size() < sizeof(T)) throw OutOfBounds{"parameter block too short"};
  T value;
  std::memcpy(&value, &bytes[0], sizeof(T));
  return value;
}

// The transposed side output covers all 8 rows of the block, stale ones included.
void side_range(const Call& call, std::int32_t index, std::int64_t cols, std::vector<Range>& out) {
  if (call.value<std::int32_t>(index + 1) != 0) out.push_back({index, 0, 8 * cols, 0, 1});
}

void copy_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<CopyBlock>(call, 2);
  out.push_back({0, 0, p.width, p.dst_stride, p.rows});
}

void store_writes(const Call& call, std::vector<Range>& out) {
  const auto rows_at = call.buffer<std::int32_t>(2);
  const auto p = block<StoreBlock>(call, 3);
  for (std::int32_t r = 0; r < p.rows; ++r)
    out.push_back({0, std::int64_t{rows_at[r]} * p.width, p.width, 0, 1});
}

void gather_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatherBlock>(call, 4);
  out.push_back({0, 0, p.cols, p.out_stride, p.count});
}

void argmax_writes(const Call& /*call*/, std::vector<Range>& out) {
  out.push_back({0, 0, 1, 0, 1});
}

void rmsnorm_writes(const Call& call, std::vector<Range>& out) {
  const std::int32_t w = call.value<std::int32_t>(3);
  out.push_back({1, 0, std::int64_t{w} * call.groups()[0], 0, 1});
  side_range(call, 6, w, out);
}

void norm_add_writes(const Call& call, std::vector<Range>& out) {
  side_range(call, 6, call.value<std::int32_t>(3), out);
}

void gated_writes(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatedStrides>(call, 3);
  const auto q = block<GatedRows>(call, 4);
  out.push_back({0, 0, p.width, p.out_stride, q.rows});
  side_range(call, 5, p.width, out);
}

void transpose_writes(const Call& call, std::vector<Range>& out) {
  out.push_back({1, 0, 8 * std::int64_t{call.value<std::int32_t>(2)}, 0, 1});
}

void attention_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 5);
  const std::int64_t width = std::int64_t{s.heads} * s.head_dim;
  out.push_back({0, 0, width * call.groups()[1], 0, 1});
  side_range(call, 6, width, out);
}

void part_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 5);
  const auto split = block<SplitBlock>(call, 6);
  out.push_back(
      {0, 0, std::int64_t{s.heads} * call.groups()[1] * split.parts * (s.head_dim + 2), 0, 1});
}

void merge_writes(const Call& call, std::vector<Range>& out) {
  const auto s = block<AttentionShape>(call, 3);
  const std::int64_t width = std::int64_t{s.heads} * s.head_dim;
  out.push_back({0, 0, width * call.groups()[1], 0, 1});
  side_range(call, 5, width, out);
}

void copy_reads(const Call& call, std::vector<Range>& out) {
  const auto p = block<CopyBlock>(call, 2);
  out.push_back({1, 0, p.width, p.src_stride, p.rows});
}

void rmsnorm_reads(const Call& call, std::vector<Range>& out) {
  const std::int32_t w = call.value<std::int32_t>(3);
  out.push_back({0, 0, std::int64_t{w} * call.groups()[0], 0, 1});
  out.push_back({2, 0, w, 0, 1});
}

void gated_reads(const Call& call, std::vector<Range>& out) {
  const auto p = block<GatedStrides>(call, 3);
  const auto q = block<GatedRows>(call, 4);
  out.push_back({1, 0, p.width, p.gate_stride, q.rows});
  out.push_back({2, 0, p.width, p.up_stride, q.rows});
}

void gemm_writes(const Call& call, std::vector<Range>& out) {
  const std::int32_t n = call.value<std::int32_t>(4);
  const std::int32_t rows = call.value<std::int32_t>(6);
  out.push_back({3, 0, n, n, rows});
}

}  // namespace

const std::map<std::string, Footprint>& footprints() {
  static const std::map<std::string, Footprint> kTable = {
      {"ex_copy", copy_writes},
      {"ex_store", store_writes},
      {"ex_gather_rows", gather_writes},
      {"ex_argmax", argmax_writes},
      {"ex_rmsnorm", rmsnorm_writes},
      {"ex_norm_add", norm_add_writes},
      {"ex_gated", gated_writes},
      {"ex_transpose8", transpose_writes},
      {"ex_attention", attention_writes},
      {"ex_attention_part", part_writes},
      {"ex_attention_merge", merge_writes},
      {"gemm_rows_tiles", gemm_writes},
  };
  return kTable;
}

const std::map<std::string, Footprint>& read_footprints() {
  static const std::map<std::string, Footprint> kTable = {
      {"ex_copy", copy_reads},
      {"ex_rmsnorm", rmsnorm_reads},
      {"ex_gated", gated_reads},
  };
  return kTable;
}

}  // namespace vorn::metal::platform
