#include "transcriber/pelko/kernels/linear.hpp"

#include "transcriber/pelko/kernels/fatal.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace vorn::kernels::linear {

std::variant<Linear, std::string> Linear::make(tensor::Table weight,
                                               std::optional<tensor::Vector> bias) {
  const std::uint64_t rows = weight.matrix().rows;
  if (bias && bias->values.size() != rows) {
    return "bias of " + std::to_string(bias->values.size()) + " for " + std::to_string(rows) +
           " outputs";
  }
  return Linear(std::move(weight), std::move(bias));
}

void Linear::apply(std::span<const float> x, matmul::QuantizedRows& scratch, std::span<float> out,
                   const arch::Backend& backend) const {
  const tensor::Matrix w = weight_.matrix();
  const std::uint64_t n = w.rows;
  const matmul::Input in = scratch.input(w, x);
  const std::uint64_t rows = in.rows(w.cols);
  const std::vector<float>* bias = bias_ ? &bias_->values : nullptr;
  matmul::product(
      w, in, rows, 0, n,
      [&](std::uint64_t r, std::uint64_t c, float v) {
        float b = 0.0f;
        if (bias) {
          if (c >= bias->size()) index_error("the bias", c, bias->size());
          b = (*bias)[c];
        }
        const std::uint64_t at = r * n + c;
        if (at >= out.size()) index_error("the output", at, out.size());
        out[at] = v + b;
      },
      backend);
}

Columns team_columns(std::uint64_t outputs, std::uint64_t member, std::uint64_t members) {
  if (members == 0) fatal("attempt to divide by zero: a team of no members");
  const std::uint64_t tiles = outputs / 16;
  Columns c{16 * (tiles * member / members), 16 * (tiles * (member + 1) / members)};
  if (member + 1 == members) c.end = outputs;
  return c;
}

namespace {

template <class Write>
void project_input(const team::Ctx& ctx, const Linear& layer, const matmul::Input& in,
                   Write&& write) {
  const tensor::Matrix w = layer.weight().matrix();
  const std::uint64_t n = w.rows;
  const std::uint64_t k = w.cols;
  const Columns cols = team_columns(n, ctx.rank, ctx.size);
  const std::vector<float>* bias = layer.bias() ? &layer.bias()->values : nullptr;
  matmul::product(w, in, in.rows(k), cols.first, cols.end,
                  [&](std::uint64_t r, std::uint64_t c, float v) {
                    float b = 0.0f;
                    if (bias) {
                      if (c >= bias->size()) index_error("the bias", c, bias->size());
                      b = (*bias)[c];
                    }
                    write(r * n + c, v + b);
                  });
}

template <class Write>
void project_with(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
                  std::uint64_t rows, matmul::QuantizedRows& scratch, Write&& write) {
  const tensor::Matrix w = layer.weight().matrix();
  const std::uint64_t k = w.cols;
  if (x.size() < rows * k) index_error("the input rows", rows * k, x.size());
  const matmul::Input in = scratch.input(w, std::span<const float>(x.data(), rows * k));
  project_input(ctx, layer, in, write);
}

}  // namespace

void project(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
             std::uint64_t rows, const team::SharedBuf& out, matmul::QuantizedRows& scratch) {
  project_with(ctx, layer, x, rows, scratch, [&](std::uint64_t i, float v) { out.set(i, v); });
}

void project_prepared(const team::Ctx& ctx, const Linear& layer, const matmul::Input& in,
                      const team::SharedBuf& out) {
  project_input(ctx, layer, in, [&](std::uint64_t i, float v) { out.set(i, v); });
}

void project_silu(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
                  std::uint64_t rows, const team::SharedBuf& out, matmul::QuantizedRows& scratch) {
  project_with(ctx, layer, x, rows, scratch,
               [&](std::uint64_t i, float v) { out.set(i, ops::silu(v)); });
}

void project_residual(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
                      std::uint64_t rows, const team::SharedBuf& out,
                      matmul::QuantizedRows& scratch) {
  project_with(ctx, layer, x, rows, scratch, [&](std::uint64_t i, float v) { out.add(i, v); });
}

}  // namespace vorn::kernels::linear
