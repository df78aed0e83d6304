// Element-wise, norm, rotary, gather, attention and transpose kernels of the Metal backend.
// Every float is single precision; sizes, strides and offsets count floats. The host gives
// each kernel its bindings and grid; a kernel touches nothing outside the extent they name.
// Kernels that can hand their rows to the next matrix product also write them, when their
// `side` flag is 1, into the transposed block `xt`: element (row r, column c) at c * 8 + r.

#include <metal_stdlib>
using namespace metal;

#ifndef VORN_ASYNC_COPY
#error VORN_ASYNC_COPY is not set
#endif

struct CopyBlock {
  int dst_stride;
  int src_stride;
  int rows;
  int width;
};

struct StoreBlock {
  int src_stride;
  int rows;
  int width;
  int unused;
};

struct GatherBlock {
  int out_stride;
  int cols;
  int count;
  int bits;
  int code_row;
  int scale_row;
  int group;
  int dense;
  int scale_type;
  int scale_bytes;
  int lo;
  float factor;
};

struct RopeBlock {
  int tokens;
  int heads;
  int head_stride;
  int pairs;
};

struct GatedStrides {
  int out_stride;
  int gate_stride;
  int up_stride;
  int width;
};

struct GatedRows {
  int rows;
  int act;
};

struct NormFactor {
  float apply;
  float factor;
};

struct AttentionShape {
  int heads;
  int kv_heads;
  int head_dim;
  int window;
  int capacity;
  float scale;
};

struct SplitBlock {
  int step;
  int parts;
};

// 1-D: rows × width threads.
kernel void ex_copy(device float* dst [[buffer(0)]], const device float* src [[buffer(1)]],
                    constant CopyBlock& p [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  const uint width = uint(p.width);
  if (width == 0 || gid >= uint(p.rows) * width) return;
  const uint r = gid / width;
  const uint c = gid - r * width;
  dst[r * uint(p.dst_stride) + c] = src[r * uint(p.src_stride) + c];
}

// 1-D: rows × width threads; source row r goes to cache row rows_at[r].
kernel void ex_store(device float* cache [[buffer(0)]], const device float* src [[buffer(1)]],
                     constant int* rows_at [[buffer(2)]], constant StoreBlock& p [[buffer(3)]],
                     uint gid [[thread_position_in_grid]]) {
  const uint width = uint(p.width);
  if (width == 0 || gid >= uint(p.rows) * width) return;
  const uint r = gid / width;
  const uint c = gid - r * width;
  cache[uint(rows_at[r]) * width + c] = src[r * uint(p.src_stride) + c];
}

static float bf16_value(uint bits) {
  return as_type<float>(bits << 16);
}

static float scale_at(const device uchar* scales, uint at, int type) {
  if (type == 2) {
    const uint b = uint(scales[at]) | (uint(scales[at + 1]) << 8) | (uint(scales[at + 2]) << 16) |
                   (uint(scales[at + 3]) << 24);
    return as_type<float>(b);
  }
  const ushort h = ushort(uint(scales[at]) | (uint(scales[at + 1]) << 8));
  return type == 0 ? bf16_value(uint(h)) : float(as_type<half>(h));
}

// 1-D: count × cols threads; row ids[i] (a float, truncated) of the table, times factor.
kernel void ex_gather_rows(device float* out [[buffer(0)]], const device uchar* codes [[buffer(1)]],
                           const device uchar* scales [[buffer(2)]],
                           const device float* ids [[buffer(3)]],
                           constant GatherBlock& p [[buffer(4)]],
                           uint gid [[thread_position_in_grid]]) {
  const uint cols = uint(p.cols);
  if (cols == 0 || gid >= uint(p.count) * cols) return;
  const uint i = gid / cols;
  const uint c = gid - i * cols;
  const uint r = uint(int(trunc(ids[i])));
  float value;
  if (p.dense == 4) {
    const uint at = (r * cols + c) * 4;
    value = as_type<float>(uint(codes[at]) | (uint(codes[at + 1]) << 8) |
                           (uint(codes[at + 2]) << 16) | (uint(codes[at + 3]) << 24));
  } else if (p.dense != 0) {
    const uint at = (r * cols + c) * 2;
    const uint h = uint(codes[at]) | (uint(codes[at + 1]) << 8);
    value = p.dense == 2 ? bf16_value(h) : float(as_type<half>(ushort(h)));
  } else {
    const uint bit = c * uint(p.bits);
    const uint row = r * uint(p.code_row);
    const uint first = bit >> 3;
    uint word = uint(codes[row + first]);
    if ((bit & 7) + uint(p.bits) > 8) word |= uint(codes[row + first + 1]) << 8;
    const uint code = (word >> (bit & 7)) & ((1u << uint(p.bits)) - 1);
    const float s =
        scale_at(scales, r * uint(p.scale_row) + (c / uint(p.group)) * uint(p.scale_bytes),
                 p.scale_type);
    value = float(p.lo + int(code)) * s;
  }
  out[i * uint(p.out_stride) + c] = value * p.factor;
}

// One threadgroup: the index of the largest value; ties keep the lowest index, NaN never wins,
// and a NaN first element is kept.
kernel void ex_argmax(device float* out [[buffer(0)]], const device float* in [[buffer(1)]],
                      constant int& count [[buffer(2)]], uint tid [[thread_index_in_threadgroup]],
                      uint threads [[threads_per_threadgroup]]) {
  threadgroup float best_value[1024];
  threadgroup int best_index[1024];
  float v = -INFINITY;
  int at = -1;
  for (uint i = tid; i < uint(count); i += threads) {
    const float x = in[i];
    if (at < 0 ? !isnan(x) : x > v) {
      v = x;
      at = int(i);
    }
  }
  best_value[tid] = v;
  best_index[tid] = at;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  uint span = 1;
  while (span < threads) span *= 2;
  for (uint half_span = span / 2; half_span > 0; half_span /= 2) {
    if (tid < half_span && tid + half_span < threads) {
      const int other = best_index[tid + half_span];
      const float ov = best_value[tid + half_span];
      const int mine = best_index[tid];
      if (other >= 0 && (mine < 0 || ov > best_value[tid] ||
                         (ov == best_value[tid] && other < mine))) {
        best_value[tid] = ov;
        best_index[tid] = other;
      }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  if (tid == 0) {
    const bool first_nan = count > 0 && isnan(in[0]);
    out[0] = float(first_nan || best_index[0] < 0 ? 0 : best_index[0]);
  }
}

// The sum of squares of one row by the threadgroup: each thread sums its strided columns, then
// a halving tree over the next power of two (threads past the end add nothing).
static float row_squares(const device float* x, uint width, uint tid, uint threads,
                         threadgroup float* partial) {
  float sum = 0.0f;
  for (uint c = tid; c < width; c += threads) sum = fma(x[c], x[c], sum);
  partial[tid] = sum;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  uint span = 1;
  while (span < threads) span *= 2;
  for (uint half_span = span / 2; half_span > 0; half_span /= 2) {
    if (tid < half_span && tid + half_span < threads) {
      partial[tid] = partial[tid] + partial[tid + half_span];
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  return partial[0];
}

// rows threadgroups; row r = threadgroup r.
kernel void ex_rmsnorm(const device float* in [[buffer(0)]], device float* out [[buffer(1)]],
                       const device float* weight [[buffer(2)]], constant int& width [[buffer(3)]],
                       constant float& eps [[buffer(4)]], constant int& weighted [[buffer(5)]],
                       device float* xt [[buffer(6)]], constant int& side [[buffer(7)]],
                       uint row [[threadgroup_position_in_grid]],
                       uint tid [[thread_index_in_threadgroup]],
                       uint threads [[threads_per_threadgroup]]) {
  threadgroup float partial[256];
  const uint w = uint(width);
  const device float* x = in + row * w;
  const float m = row_squares(x, w, tid, threads, partial) / float(width);
  const float f = 1.0f / sqrt(eps + m);
  // Every thread reads only its own columns, and the sum above was complete for all threads
  // before any of them writes, so the output may be the input itself.
  for (uint c = tid; c < w; c += threads) {
    const float o = weighted != 0 ? (x[c] * f) * weight[c] : x[c] * f;
    out[row * w + c] = o;
    if (side != 0) xt[c * 8 + row] = o;
  }
}

// rows threadgroups: residual += rmsnorm(x) · weight, then residual ·= factor when asked.
kernel void ex_norm_add(device float* residual [[buffer(0)]], const device float* x [[buffer(1)]],
                        const device float* weight [[buffer(2)]],
                        constant int& width [[buffer(3)]], constant float& eps [[buffer(4)]],
                        constant NormFactor& scale [[buffer(5)]], device float* xt [[buffer(6)]],
                        constant int& side [[buffer(7)]],
                        uint row [[threadgroup_position_in_grid]],
                        uint tid [[thread_index_in_threadgroup]],
                        uint threads [[threads_per_threadgroup]]) {
  threadgroup float partial[256];
  const uint w = uint(width);
  const device float* xr = x + row * w;
  const float m = row_squares(xr, w, tid, threads, partial) / float(width);
  const float f = 1.0f / sqrt(eps + m);
  for (uint c = tid; c < w; c += threads) {
    float r = (xr[c] * f) * weight[c] + residual[row * w + c];
    if (scale.apply != 0.0f) r = scale.factor * r;
    residual[row * w + c] = r;
    if (side != 0) xt[c * 8 + row] = r;
  }
}

// 1-D: tokens × heads × pairs threads, each turning one pair of one head in place.
kernel void ex_rope(device float* x [[buffer(0)]], constant int* positions [[buffer(1)]],
                    constant float* inv [[buffer(2)]], constant RopeBlock& p [[buffer(3)]],
                    constant int& half_dim [[buffer(4)]], uint gid [[thread_position_in_grid]]) {
  const uint pairs = uint(p.pairs);
  const uint heads = uint(p.heads);
  if (pairs == 0 || gid >= uint(p.tokens) * heads * pairs) return;
  const uint j = gid % pairs;
  const uint h = (gid / pairs) % heads;
  const uint t = gid / (pairs * heads);
  const float a = float(positions[t]) * inv[j];
  const float s = precise::sin(a);
  const float c = precise::cos(a);
  device float* head = x + (t * heads + h) * uint(p.head_stride);
  const float x1 = head[j];
  const float x2 = head[uint(half_dim) + j];
  head[j] = fma(x1, c, x2 * -s);
  head[uint(half_dim) + j] = fma(x2, c, s * x1);
}

// 1-D: rows × width threads.
kernel void ex_gated(device float* out [[buffer(0)]], const device float* gate [[buffer(1)]],
                     const device float* up [[buffer(2)]], constant GatedStrides& p [[buffer(3)]],
                     constant GatedRows& q [[buffer(4)]], device float* xt [[buffer(5)]],
                     constant int& side [[buffer(6)]], uint gid [[thread_position_in_grid]]) {
  const uint width = uint(p.width);
  if (width == 0 || gid >= uint(q.rows) * width) return;
  const uint r = gid / width;
  const uint c = gid - r * width;
  const float g = gate[r * uint(p.gate_stride) + c];
  const float u = up[r * uint(p.up_stride) + c];
  float o;
  if (q.act == 0) {
    o = u * (g / (1.0f + precise::exp(-g)));
  } else {
    const float t = precise::tanh(fma(g * (g * 0.044715f), g, g) * 0.7978846f);
    o = u * ((0.5f * g) * (t + 1.0f));
  }
  out[r * uint(p.out_stride) + c] = o;
  if (side != 0) xt[c * 8 + r] = o;
}

kernel void ex_add(device float* dst [[buffer(0)]], const device float* src [[buffer(1)]],
                   constant int& count [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  if (gid < uint(count)) dst[gid] = src[gid] + dst[gid];
}

kernel void ex_scale(device float* x [[buffer(0)]], constant float& factor [[buffer(1)]],
                     constant int& count [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  if (gid < uint(count)) x[gid] = factor * x[gid];
}

kernel void ex_softcap(device float* x [[buffer(0)]], constant float& cap [[buffer(1)]],
                       constant int& count [[buffer(2)]], uint gid [[thread_position_in_grid]]) {
  if (gid < uint(count)) x[gid] = cap * precise::tanh(x[gid] / cap);
}

// 1-D: 8 × k threads; up to 8 input rows into the transposed block.
kernel void ex_transpose8(const device float* in [[buffer(0)]], device float* xt [[buffer(1)]],
                          constant int& k [[buffer(2)]], constant int& in_stride [[buffer(3)]],
                          constant int& rows [[buffer(4)]], uint gid [[thread_position_in_grid]]) {
  if (gid >= uint(k) * 8) return;
  const uint c = gid / 8;
  const uint r = gid - c * 8;
  if (r < uint(rows)) xt[gid] = in[r * uint(in_stride) + c];
}

// The first key position a token attends to, and how many keys it sees (0 before position 0).
static int first_key(int position, int window) {
  return window > 0 ? int(max(long(position) - long(window) + 1, 0L)) : 0;
}

static int key_count(int position, int first) {
  return int(max(long(position) - long(first) + 1, 0L));
}

// heads × count threadgroups of 256 threads: one query head of one token over its whole span,
// 256 keys at a time with a running maximum.
kernel void ex_attention(device float* out [[buffer(0)]], const device float* q [[buffer(1)]],
                         const device float* k [[buffer(2)]], const device float* v [[buffer(3)]],
                         constant int* positions [[buffer(4)]],
                         constant AttentionShape& s [[buffer(5)]], device float* xt [[buffer(6)]],
                         constant int& side [[buffer(7)]],
                         uint2 group [[threadgroup_position_in_grid]],
                         uint tid [[thread_index_in_threadgroup]]) {
  threadgroup float scores[256];
  threadgroup float shared_max;
  threadgroup float shared_sum;
  const uint h = group.x;
  const uint t = group.y;
  const uint dim = uint(s.head_dim);
  const uint token_width = uint(s.heads) * dim;
  const uint row_width = uint(s.kv_heads) * dim;
  const uint g = h / uint(s.heads / s.kv_heads);
  const int p = positions[t];
  const int first = first_key(p, s.window);
  const int rows = key_count(p, first);
  const device float* qh = q + t * token_width + h * dim;
  float acc[2] = {0.0f, 0.0f};
  float m = -INFINITY;
  float l = 0.0f;
  for (int base = 0; base < rows; base += 256) {
    const int i = base + int(tid);
    float score = -INFINITY;
    if (i < rows) {
      const device float* kr = k + uint((first + i) % s.capacity) * row_width + g * dim;
      float dot = 0.0f;
      for (uint d = 0; d < dim; ++d) dot = fma(qh[d], kr[d], dot);
      score = s.scale * dot;
    }
    scores[tid] = score;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid == 0) {
      float top = m;
      for (uint j = 0; j < 256; ++j) top = max(top, scores[j]);
      shared_max = top;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    const float top = shared_max;
    const float keep = exp(m - top);
    scores[tid] = i < rows ? exp(score - top) : 0.0f;
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (tid == 0) {
      float sum = 0.0f;
      for (uint j = 0; j < 256; ++j) sum += scores[j];
      shared_sum = sum;
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    l = l * keep + shared_sum;
    const int block = min(256, rows - base);
    for (uint n = 0; n < 2; ++n) {
      const uint d = tid + 256 * n;
      if (d >= dim) continue;
      float a = acc[n] * keep;
      for (int j = 0; j < block; ++j) {
        const device float* vr = v + uint((first + base + j) % s.capacity) * row_width + g * dim;
        a = fma(scores[j], vr[d], a);
      }
      acc[n] = a;
    }
    m = top;
    threadgroup_barrier(mem_flags::mem_threadgroup);
  }
  for (uint n = 0; n < 2; ++n) {
    const uint d = tid + 256 * n;
    if (d >= dim) continue;
    const float o = rows > 0 ? acc[n] / l : 0.0f;
    out[t * token_width + h * dim + d] = o;
    if (side != 0) xt[(h * dim + d) * 8 + t] = o;
  }
}

// kv_heads × count × parts threadgroups of 32 × (heads / kv_heads) threads: simdgroup j takes
// query head kv_head × group + j, and partition z takes every parts-th key of the span. It
// writes its partial output, its running maximum and its sum to the scratch, at
// ((head × count + token) × parts + partition) × (head_dim + 2).
kernel void ex_attention_part(device float* scratch [[buffer(0)]],
                              const device float* q [[buffer(1)]],
                              const device float* k [[buffer(2)]],
                              const device float* v [[buffer(3)]],
                              constant int* positions [[buffer(4)]],
                              constant AttentionShape& s [[buffer(5)]],
                              constant SplitBlock& split [[buffer(6)]],
                              uint3 group [[threadgroup_position_in_grid]],
                              uint3 groups [[threadgroups_per_grid]],
                              uint lane [[thread_index_in_simdgroup]],
                              uint simd [[simdgroup_index_in_threadgroup]]) {
  const uint dim = uint(s.head_dim);
  const uint per_kv = uint(s.heads / s.kv_heads);
  const uint h = group.x * per_kv + simd;
  const uint t = group.y;
  const uint count = groups.y;
  const uint part = group.z;
  const uint parts = uint(split.parts);
  const uint token_width = uint(s.heads) * dim;
  const uint row_width = uint(s.kv_heads) * dim;
  const int p = positions[t];
  const int first = first_key(p, s.window);
  const int rows = key_count(p, first);
  const device float* qh = q + t * token_width + h * dim;
  const uint per_lane = dim / 32;
  float acc[16];
  for (uint n = 0; n < 16; ++n) acc[n] = 0.0f;
  float m = -INFINITY;
  float l = 0.0f;
  for (int i = int(part); i < rows; i += int(parts)) {
    const uint at = uint((first + i) % s.capacity) * row_width + group.x * dim;
    float dot = 0.0f;
    for (uint n = 0; n < per_lane; ++n) dot = fma(qh[lane + 32 * n], k[at + lane + 32 * n], dot);
    const float score = s.scale * simd_sum(dot);
    const float top = max(m, score);
    const float keep = exp(m - top);
    const float w = exp(score - top);
    l = l * keep + w;
    for (uint n = 0; n < per_lane; ++n) acc[n] = fma(w, v[at + lane + 32 * n], acc[n] * keep);
    m = top;
  }
  device float* dst = scratch + ((h * count + t) * parts + part) * (dim + 2);
  for (uint n = 0; n < per_lane; ++n) dst[lane + 32 * n] = acc[n];
  if (lane == 0) {
    dst[dim] = m;
    dst[dim + 1] = l;
  }
}

// heads × count × (head_dim / 64) threadgroups of 64 threads: each thread merges one output
// element over the partitions.
kernel void ex_attention_merge(device float* out [[buffer(0)]],
                               const device float* scratch [[buffer(1)]],
                               constant int* positions [[buffer(2)]],
                               constant AttentionShape& s [[buffer(3)]],
                               constant SplitBlock& split [[buffer(4)]],
                               device float* xt [[buffer(5)]], constant int& side [[buffer(6)]],
                               uint3 group [[threadgroup_position_in_grid]],
                               uint3 groups [[threadgroups_per_grid]],
                               uint tid [[thread_index_in_threadgroup]]) {
  const uint dim = uint(s.head_dim);
  const uint h = group.x;
  const uint t = group.y;
  const uint count = groups.y;
  const uint d = group.z * 64 + tid;
  const uint parts = uint(split.parts);
  const device float* src = scratch + (h * count + t) * parts * (dim + 2);
  float top = -INFINITY;
  for (uint j = 0; j < parts; ++j) top = max(top, src[j * (dim + 2) + dim]);
  float num = 0.0f;
  float den = 0.0f;
  if (top != -INFINITY) {
    for (uint j = 0; j < parts; ++j) {
      const device float* part = src + j * (dim + 2);
      const float w = exp(part[dim] - top);
      num = fma(w, part[d], num);
      den = fma(w, part[dim + 1], den);
    }
  }
  const float o = den > 0.0f ? num / den : 0.0f;
  out[t * uint(s.heads) * dim + h * dim + d] = o;
  if (side != 0) xt[(h * dim + d) * 8 + t] = o;
  (void)positions;
}
