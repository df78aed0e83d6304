#include "engine/runtime/backend.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace vorn::runtime {

Matrix Backend::prepare_rows(const StoredMatrix& stored) {
  return prepare(stored);
}

void Backend::linears(std::span<const Product> products, View in, std::int64_t in_stride,
                      std::int32_t count) {
  for (const Product& p : products) {
    if (p.w.cols != products.front().w.cols) {
      throw std::invalid_argument(name() + ": products over one input need one input width");
    }
  }
  for (const Product& p : products) linear(p.out, p.out_stride, p.w, in, in_stride, count);
}

void Backend::gather_at(View out, std::int64_t out_stride, Matrix table, View ids,
                        std::int32_t count, float factor) {
  std::vector<float> values(count > 0 ? static_cast<std::size_t>(count) : 0);
  read(ids, values.data(), count > 0 ? count : 0);
  std::vector<std::int32_t> rows(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    rows[i] = static_cast<std::int32_t>(std::trunc(values[i]));
  }
  gather(out, out_stride, table, rows.data(), count, 0, table.cols, factor);
}

void Backend::argmax(View out, View in, std::int64_t count) {
  std::vector<float> values(count > 0 ? static_cast<std::size_t>(count) : 0);
  read(in, values.data(), count > 0 ? count : 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] > values[best]) best = i;
  }
  const float index = static_cast<float>(best);
  write(out, &index, 1);
}

void Backend::norm_add(View residual, View x, View weight, std::int32_t rows, std::int32_t width,
                       float eps, float factor) {
  rmsnorm(x, x, weight, rows, width, eps);
  const std::int64_t count = static_cast<std::int64_t>(rows) * width;
  add(residual, x, count);
  if (factor != 1.0F) scale(residual, count, factor);
}

void Backend::linear_add(View residual, View out, std::int64_t out_stride, Matrix w, View in,
                         std::int64_t in_stride, std::int32_t count) {
  linear(out, out_stride, w, in, in_stride, count);
  for (std::int32_t t = 0; t < count; ++t) {
    add(View{residual.buffer, residual.offset + t * out_stride},
        View{out.buffer, out.offset + t * out_stride}, w.rows);
  }
}

void Backend::attention_inputs(const HeadInputs& in, std::int32_t count) {
  if (in.rope == nullptr) throw std::invalid_argument(name() + ": attention inputs need a rotary");
  const std::int64_t rows = count;
  if (in.q_norm) rmsnorm(in.q, in.q, in.q_norm, in.heads * rows, in.head_dim, in.eps);
  rope(in.q, count, in.heads, in.head_dim, in.positions, *in.rope);
  if (!in.keys) return;
  const std::int64_t width = static_cast<std::int64_t>(in.kv_heads) * in.head_dim;
  if (in.k_norm) rmsnorm(in.k, in.k, in.k_norm, in.kv_heads * rows, in.head_dim, in.eps);
  if (in.value_norm) rmsnorm(in.v, in.v, std::nullopt, in.kv_heads * rows, in.head_dim, in.eps);
  rope(in.k, count, in.kv_heads, in.head_dim, in.positions, *in.rope);
  store(in.key_cache, in.k, width, count, width, in.rows_at);
  store(in.value_cache, in.v, width, count, width, in.rows_at);
}

void Backend::inputs_attention(const HeadInputs& in, View out, View k, View v,
                               const AttentionShape& shape, std::int32_t count) {
  attention_inputs(in, count);
  attention(out, in.q, k, v, shape, in.positions, count);
}

void Backend::norm_linears(std::span<const Product> products, View normed, View in, View weight,
                           std::int32_t width, float eps, std::int32_t count) {
  rmsnorm(normed, in, weight, count, width, eps);
  linears(products, normed, width, count);
}

void Backend::norm_linears_attention(std::span<const Product> products, View normed, View in,
                                     View weight, std::int32_t width, float eps,
                                     const HeadInputs& heads, View out, View k, View v,
                                     const AttentionShape& shape, std::int32_t count) {
  norm_linears(products, normed, in, weight, width, eps, count);
  end_chain();
  inputs_attention(heads, out, k, v, shape, count);
}

void Backend::gated_linear(const Gated& act, std::optional<View> residual, View out,
                           std::int64_t out_stride, Matrix w, std::int32_t count) {
  gated(act.out, act.out_stride, act.gate, act.gate_stride, act.up, act.up_stride, count,
        act.width, act.act);
  if (residual) {
    linear_add(*residual, out, out_stride, w, act.out, act.out_stride, count);
  } else {
    linear(out, out_stride, w, act.out, act.out_stride, count);
  }
}

void Backend::norm_gated_linear(std::span<const Product> gate_up, View normed, View in, View weight,
                                std::int32_t width, float eps, const Gated& act,
                                std::optional<View> residual, View out, std::int64_t out_stride,
                                Matrix w, std::int32_t count) {
  norm_linears(gate_up, normed, in, weight, width, eps, count);
  gated_linear(act, residual, out, out_stride, w, count);
}

const float* Backend::host(View, std::int64_t) {
  return nullptr;
}

}  // namespace vorn::runtime
