// The Metal backend's gathers, argmax, norms, rotary, gated activation, element-wise,
// copy and cache store operations: each becomes one dispatch of its kernel.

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
#include "engine/quant/formats.hpp"
#include "engine/quant/row_codec.hpp"

namespace vorn::backends::metal {

void MetalBackend::gather(View out, std::int64_t out_stride, Matrix table, const std::int32_t* ids,
                          std::int32_t count, std::int64_t first, std::int64_t width,
                          float factor) {
  const runtime::StoredMatrix& m = impl->mats.at(static_cast<std::size_t>(table.id)).stored;
  if (first < 0 || width < 0 || first > m.cols || width > m.cols - first) {
    throw std::out_of_range("metal: gather columns outside the matrix");
  }
  impl->check(out, reach(count, out_stride, width));
  if (count <= 0 || width <= 0) return;
  std::vector<float> rows(static_cast<std::size_t>(count) * static_cast<std::size_t>(width));
  std::vector<float> row(static_cast<std::size_t>(m.cols));
  for (std::int32_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= m.rows) throw std::out_of_range(m.name + ": row out of range");
    runtime::decode_row(m, ids[i], row.data());
    for (std::int64_t c = 0; c < width; ++c) {
      rows[static_cast<std::size_t>(i * width + c)] = row[static_cast<std::size_t>(first + c)] * factor;
    }
  }
  impl->write_rows(out, out_stride, rows.data(), count, width);
}

void MetalBackend::gather_at(View out, std::int64_t out_stride, Matrix table, View ids,
                             std::int32_t count, float factor) {
  Impl& s = *impl;
  const Impl::Mat& mat = s.mats.at(static_cast<std::size_t>(table.id));
  const runtime::StoredMatrix& m = mat.stored;
  const bool dense = m.format == "BF16" || m.format == "F16" || m.format == "F32";
  bool gpu_path = count > 0 && mat.row_codes != nullptr;
  const vorn::quant::Format* format = nullptr;
  if (gpu_path && !dense) {
    try {
      format = &vorn::quant::format(m.format);
    } catch (const std::invalid_argument&) {
      format = nullptr;
    }
    gpu_path = format != nullptr && format->family == "integer" &&
               (m.scale_dtype == "bf16" || m.scale_dtype == "fp16" || m.scale_dtype == "fp32") &&
               mat.row_scales != nullptr;
  }
  if (!gpu_path || m.rows < 1) {
    Backend::gather_at(out, out_stride, table, ids, count, factor);
    return;
  }
  s.check(out, reach(count, out_stride, m.cols));
  s.check(ids, count);
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_gather_rows");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.current_encoder->set_buffer(mat.row_codes, 0, 1);
  s.current_encoder->set_buffer(mat.row_scales ? mat.row_scales : mat.row_codes, 0, 2);
  s.set(ids, 3);
  struct {
    std::int32_t words[11];
    float factor;
  } block{};
  block.words[0] = static_cast<std::int32_t>(out_stride);
  block.words[1] = static_cast<std::int32_t>(m.cols);
  block.words[2] = count;
  block.words[3] = dense ? 0 : format->bits;
  block.words[4] = static_cast<std::int32_t>(m.code_bytes / m.rows);
  block.words[5] = dense ? 0 : static_cast<std::int32_t>(m.scale_bytes / m.rows);
  block.words[6] = vorn::quant::group_size();
  block.words[7] = m.format == "BF16" ? 2 : m.format == "F16" ? 3 : m.format == "F32" ? 4 : 0;
  block.words[8] = m.scale_dtype == "fp16" ? 1 : m.scale_dtype == "fp32" ? 2 : 0;
  block.words[9] = dense ? 0 : vorn::quant::scale_bytes(m.scale_dtype);
  block.words[10] = dense ? 0 : format->lo;
  block.factor = factor;
  s.bytes(&block, sizeof block, 4);
  s.dispatch(p, std::int64_t{count} * m.cols);
}

void MetalBackend::argmax(View out, View in, std::int64_t count) {
  Impl& s = *impl;
  if (count < 1 || count > (std::int64_t{1} << 24)) {
    Backend::argmax(out, in, count);
    return;
  }
  s.check(out, 1);
  s.check(in, count);
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_argmax");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.set(in, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  const std::uint32_t t = std::min<std::uint32_t>(p->max_total_threads, 1024) / 32 * 32;
  s.dispatch_grid({1, 1, 1}, {t, 1, 1}, s.only == "gemm");
}

namespace {
std::uint32_t norm_threads(std::int32_t width) {
  const std::int64_t t = (std::int64_t{width} + 31) / 32 * 32;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 32, 256));
}
}  // namespace

void MetalBackend::rmsnorm(View out, View in, std::optional<View> weight, std::int64_t rows,
                           std::int32_t width, float eps) {
  Impl& s = *impl;
  const std::int64_t extent = width > 0 ? reach(rows, width, width) : 0;
  s.check(out, extent);
  s.check(in, extent);
  if (weight) s.check(*weight, std::max(width, 0));
  if (rows < 1 || width < 1) return;
  if (rows > std::numeric_limits<std::uint32_t>::max()) throw std::out_of_range("metal: rmsnorm rows");
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_rmsnorm");
  s.current_encoder->set_pipeline(p);
  s.set(in, 0);
  s.out(out, 1);
  s.set(weight ? *weight : in, 2);
  s.value(width, 3);
  s.value(eps, 4);
  s.value(std::int32_t{weight ? 1 : 0}, 5);
  const bool allowed = out.buffer.id != in.buffer.id || out.offset != in.offset;
  s.side_xt(out, width, width, rows, allowed, 6);
  s.dispatch_grid({static_cast<std::uint32_t>(rows), 1, 1}, {norm_threads(width), 1, 1},
                  s.only == "gemm");
}

void MetalBackend::norm_add(View residual, View x, View weight, std::int32_t rows,
                            std::int32_t width, float eps, float factor) {
  Impl& s = *impl;
  const std::int64_t extent = width > 0 ? reach(rows, width, width) : 0;
  s.check(residual, extent);
  s.check(x, extent);
  s.check(weight, std::max(width, 0));
  if (rows < 1 || width < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_norm_add");
  s.current_encoder->set_pipeline(p);
  s.out(residual, 0);
  s.set(x, 1);
  s.set(weight, 2);
  s.value(width, 3);
  s.value(eps, 4);
  const float apply[2] = {factor != 1.0F ? 1.0F : 0.0F, factor};
  s.bytes(apply, sizeof apply, 5);
  s.side_xt(residual, width, width, rows, true, 6);
  s.dispatch_grid({static_cast<std::uint32_t>(rows), 1, 1}, {norm_threads(width), 1, 1},
                  s.only == "gemm");
}

void MetalBackend::rope(View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
                        const std::int32_t* positions, const spec::Rope& rope) {
  Impl& s = *impl;
  const std::int32_t dim = rope.dim;
  const std::int32_t freq = rope.frequency_dim != 0 ? rope.frequency_dim : dim;
  const std::int32_t half = freq / 2;
  const std::int32_t pairs = dim / 2;
  if (freq > head_stride || pairs > half) {
    throw std::invalid_argument("metal: rope wider than the head");
  }
  s.check(x, reach(std::int64_t{tokens} * std::max(heads, 0), head_stride, head_stride));
  if (tokens < 1 || dim < 2 || heads < 1) return;
  std::vector<float> inv(static_cast<std::size_t>(pairs));
  const auto theta = static_cast<float>(rope.theta);
  for (std::int32_t j = 0; j < pairs; ++j) {
    inv[static_cast<std::size_t>(j)] =
        1.0F / std::pow(theta, static_cast<float>(2 * j) / static_cast<float>(freq));
  }
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_rope");
  s.current_encoder->set_pipeline(p);
  s.out(x, 0);
  s.bytes(positions, static_cast<std::uint64_t>(tokens) * 4, 1);
  s.bytes(inv.data(), inv.size() * 4, 2);
  const std::int32_t block[4] = {tokens, heads, head_stride, pairs};
  s.bytes(block, sizeof block, 3);
  s.value(half, 4);
  s.dispatch(p, std::int64_t{tokens} * heads * pairs);
}

void MetalBackend::gated(View out, std::int64_t out_stride, View gate, std::int64_t gate_stride,
                         View up, std::int64_t up_stride, std::int32_t rows, std::int32_t width,
                         spec::Activation act) {
  Impl& s = *impl;
  s.check(out, reach(rows, out_stride, width));
  s.check(gate, reach(rows, gate_stride, width));
  s.check(up, reach(rows, up_stride, width));
  if (rows < 1 || width < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_gated");
  s.current_encoder->set_pipeline(p);
  s.out(out, 0);
  s.set(gate, 1);
  s.set(up, 2);
  const std::int32_t strides[4] = {static_cast<std::int32_t>(out_stride),
                                   static_cast<std::int32_t>(gate_stride),
                                   static_cast<std::int32_t>(up_stride), width};
  s.bytes(strides, sizeof strides, 3);
  const std::int32_t rows_act[2] = {rows, act == spec::Activation::silu ? 0 : 1};
  s.bytes(rows_act, sizeof rows_act, 4);
  s.side_xt(out, out_stride, width, rows, true, 5);
  s.dispatch(p, std::int64_t{rows} * width);
}

void MetalBackend::add(View dst, View src, std::int64_t count) {
  Impl& s = *impl;
  s.check(dst, std::max<std::int64_t>(count, 0));
  s.check(src, std::max<std::int64_t>(count, 0));
  if (count < 1) return;
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_add");
  s.current_encoder->set_pipeline(p);
  s.out(dst, 0);
  s.set(src, 1);
  s.value(static_cast<std::int32_t>(count), 2);
  s.dispatch(p, count);
}

void MetalBackend::scale(View x, std::int64_t count, float factor) { impl->in_place("ex_scale", x, count, factor); }

void MetalBackend::softcap(View x, std::int64_t count, float cap) { impl->in_place("ex_softcap", x, count, cap); }

void MetalBackend::copy(View dst, std::int64_t dst_stride, View src, std::int64_t src_stride,
                        std::int32_t rows, std::int64_t width) {
  Impl& s = *impl;
  const std::int64_t dst_reach = reach(rows, dst_stride, width);
  const std::int64_t src_reach = reach(rows, src_stride, width);
  s.check(dst, dst_reach);
  s.check(src, src_reach);
  if (rows < 1 || width < 1) return;
  auto encode = [&](View to, std::int64_t to_stride, const gpu::Buffer& from_buffer,
                    std::int64_t from_offset, std::int64_t from_stride, bool from_is_view) {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_copy");
    s.current_encoder->set_pipeline(p);
    s.out(to, 0);
    if (from_is_view) {
      s.set(View{src.buffer, from_offset}, 1);
    } else {
      s.current_encoder->set_buffer(from_buffer, static_cast<std::uint64_t>(from_offset) * 4, 1);
      s.pending_reads.push_back(from_buffer.get());
    }
    const std::int32_t block[4] = {static_cast<std::int32_t>(to_stride),
                                   static_cast<std::int32_t>(from_stride), rows,
                                   static_cast<std::int32_t>(width)};
    s.bytes(block, sizeof block, 2);
    s.dispatch(p, std::int64_t{rows} * width);
  };
  const bool overlap = dst.buffer.id == src.buffer.id && dst.offset < src.offset + src_reach &&
                       src.offset < dst.offset + dst_reach;
  if (!overlap) {
    encode(dst, dst_stride, nullptr, src.offset, src_stride, true);
    return;
  }
  // Threads of one dispatch run in no defined order: overlapping rows go through a copy.
  gpu::Buffer temp = s.context.buffer(static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width) * 4);
  s.keep_alive.push_back(temp);
  {
    s.encoder();
    const gpu::Pipeline& p = s.kernel("ex_copy");
    s.current_encoder->set_pipeline(p);
    s.current_encoder->set_buffer(temp, 0, 0);
    s.pending_writes.push_back(temp.get());
    s.set(src, 1);
    const std::int32_t block[4] = {static_cast<std::int32_t>(width),
                                   static_cast<std::int32_t>(src_stride), rows,
                                   static_cast<std::int32_t>(width)};
    s.bytes(block, sizeof block, 2);
    s.dispatch(p, std::int64_t{rows} * width);
  }
  encode(dst, dst_stride, temp, 0, width, false);
}

void MetalBackend::store(View cache, View src, std::int64_t src_stride, std::int32_t rows,
                         std::int64_t width, const std::int32_t* rows_at) {
  Impl& s = *impl;
  s.check(src, reach(rows, src_stride, width));
  s.check(cache, 0);
  if (rows < 1 || width < 1) return;
  std::int64_t top = 0;
  for (std::int32_t i = 0; i < rows; ++i) {
    if (rows_at[i] < 0) throw std::out_of_range("metal: cache row is negative");
    top = std::max<std::int64_t>(top, rows_at[i]);
  }
  s.check(cache, reach(top + 1, width, width));
  s.encoder();
  const gpu::Pipeline& p = s.kernel("ex_store");
  s.current_encoder->set_pipeline(p);
  s.out(cache, 0);
  s.set(src, 1);
  s.bytes(rows_at, static_cast<std::uint64_t>(rows) * 4, 2);
  const std::int32_t block[4] = {static_cast<std::int32_t>(src_stride), rows,
                                 static_cast<std::int32_t>(width), 0};
  s.bytes(block, sizeof block, 3);
  s.dispatch(p, std::int64_t{rows} * width);
}

}  // namespace vorn::backends::metal
