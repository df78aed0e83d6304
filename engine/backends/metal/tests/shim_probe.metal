// Small kernels that show how the shim runs a threadgroup: SIMD-group functions, threadgroup
// memory behind a barrier, threads that return early, barriers that cannot all be reached and
// an 8 x 8 SIMD-group matrix product.

#include <metal_stdlib>
using namespace metal;

// Four values per thread: the SIMD group's sum, lane ^ 5's value, the group's largest value and
// the sum over the lanes before this one.
kernel void simd_probe(device float* out [[buffer(0)]], const device float* in [[buffer(1)]],
                       uint tid [[thread_index_in_threadgroup]]) {
  const float v = in[tid];
  out[tid * 4 + 0] = simd_sum(v);
  out[tid * 4 + 1] = simd_shuffle_xor(v, 5);
  out[tid * 4 + 2] = simd_max(v);
  out[tid * 4 + 3] = simd_prefix_exclusive_sum(v);
}

// The threadgroup's values in reverse order, through threadgroup memory.
kernel void reverse_group(device float* out [[buffer(0)]], const device float* in [[buffer(1)]],
                          uint tid [[thread_index_in_threadgroup]],
                          uint n [[threads_per_threadgroup]],
                          uint group [[threadgroup_position_in_grid]]) {
  threadgroup float values[256];
  values[tid] = in[group * n + tid];
  threadgroup_barrier(mem_flags::mem_threadgroup);
  out[group * n + tid] = values[n - 1 - tid];
}

// Odd threads return before the barrier; the even ones still pass it.
kernel void early_exit(device float* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {
  threadgroup float shared_value;
  if (tid % 2 == 1) return;
  if (tid == 0) shared_value = 42.0f;
  threadgroup_barrier(mem_flags::mem_threadgroup);
  out[tid] = shared_value;
}

// The first 16 threads wait at the threadgroup barrier, the rest of their SIMD group at a
// SIMD-group sum: neither can complete.
kernel void split_barrier(device float* out [[buffer(0)]], uint tid [[thread_index_in_threadgroup]]) {
  if (tid < 16) {
    threadgroup_barrier(mem_flags::mem_threadgroup);
  } else {
    out[tid] = simd_sum(1.0f);
  }
}

// out = a x b + c, each an 8 x 8 row-major matrix.
kernel void matrix_product(device float* out [[buffer(0)]], const device float* a [[buffer(1)]],
                           const device float* b [[buffer(2)]], const device float* c [[buffer(3)]]) {
  simdgroup_float8x8 ma, mb, mc, md;
  simdgroup_load(ma, a, 8);
  simdgroup_load(mb, b, 8);
  simdgroup_load(mc, c, 8);
  simdgroup_multiply_accumulate(md, ma, mb, mc);
  simdgroup_store(md, out, 8);
}
