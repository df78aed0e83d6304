#include "transcriber/pelko/blocks/conformer.hpp"

#include <algorithm>
#include <cmath>

#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::blocks::conformer {

using kernels::fatal;
namespace linear = kernels::linear;

Buffers::Buffers(const Config& c, std::uint64_t capacity, std::uint64_t members)
    : encoding_rows(members),
      scratch(members),
      x(capacity * c.width),
      normed(capacity * c.width),
      qkv(capacity * 3 * c.width),
      positions(capacity == 0 ? 0 : (2 * capacity - 1) * c.width),
      hidden(capacity * std::max(2 * c.width, c.feed_forward)),
      context(capacity * c.width),
      frames(capacity) {
  const std::uint64_t w = c.width;
  if (capacity == 0) return;
  std::vector<float> inv(w / 2);
  for (std::uint64_t i = 0; i < w / 2; ++i) {
    const float e = static_cast<float>(2 * i) / static_cast<float>(w);
    inv[i] = 1.0f / std::pow(10000.0f, e);
  }
  encodings.assign((2 * capacity - 1) * w, 0.0f);
  for (std::uint64_t j = 0; j + 1 < 2 * capacity; ++j) {
    const float pos = static_cast<float>(capacity - 1) - static_cast<float>(j);
    float* row = encodings.data() + j * w;
    for (std::uint64_t i = 0; i < w / 2; ++i) {
      const float a = pos * inv[i];
      row[2 * i] = std::sin(a);
      row[2 * i + 1] = std::cos(a);
    }
  }
}

void norm_rows(const team::Ctx& ctx, Buffers& b, std::uint64_t t, const norm::LayerNorm& n,
               float epsilon, const team::SharedBuf& dest) {
  const std::uint64_t w = n.weight.values.size();
  const team::Ctx::Range mine = ctx.split(t);
  const std::uint64_t count = mine.end - mine.start;
  Scratch& sc = b.scratch.get(ctx.rank);
  sc.normalized.resize(count * w);
  const float* x = b.x.run(mine.start * w, count * w);
  for (std::uint64_t r = 0; r < count; ++r) {
    n.apply({x + r * w, w}, epsilon, {sc.normalized.data() + r * w, w});
  }
  dest.write(mine.start * w, {sc.normalized.data(), count * w});
}

void FeedForward::forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t,
                          float epsilon) const {
  Scratch& sc = b.scratch.get(ctx.rank);
  norm_rows(ctx, b, t, norm, epsilon, b.normed);
  ctx.barrier();
  linear::project_silu(ctx, up, b.normed, t, b.hidden, sc.rows);
  ctx.barrier();
  linear::project_residual(ctx, down, b.hidden, t, b.x, sc.rows);
  ctx.barrier();
}

void Encoder::forward(const team::Ctx& ctx, Buffers& b, std::uint64_t t) const {
  if (t < 1 || t > b.frames) fatal("the buffers hold the frames");
  if (layers.empty()) return;
  const std::uint64_t w = config.width;
  const std::uint64_t capacity = b.frames;
  const float eps = config.epsilon;
  // Relative positions t - 1 down to -(t - 1), prepared once for every layer.
  const std::span<const float> enc(b.encodings.data() + (capacity - t) * w, (2 * t - 1) * w);
  const kernels::matmul::Input positions_in = b.encoding_rows.get(ctx.rank).input(
      layers.front().attention.position.weight().matrix(), enc);
  Scratch& sc = b.scratch.get(ctx.rank);
  for (const Layer& layer : layers) {
    layer.ff1.forward(ctx, b, t, eps);

    const Attention& at = layer.attention;
    norm_rows(ctx, b, t, at.norm, eps, b.normed);
    ctx.barrier();
    linear::project(ctx, at.qkv, b.normed, t, b.qkv, sc.rows);
    linear::project_prepared(ctx, at.position, positions_in, b.positions);
    ctx.barrier();
    at.forward(ctx, b, t, config.heads);
    ctx.barrier();
    linear::project_residual(ctx, at.out, b.context, t, b.x, sc.rows);
    ctx.barrier();

    const Convolution& cv = layer.conv;
    norm_rows(ctx, b, t, cv.norm, eps, b.normed);
    ctx.barrier();
    linear::project(ctx, cv.pointwise1, b.normed, t, b.hidden, sc.rows);
    ctx.barrier();
    cv.forward(ctx, b, t, config.kernel);
    ctx.barrier();
    linear::project_residual(ctx, cv.pointwise2, b.context, t, b.x, sc.rows);
    ctx.barrier();

    layer.ff2.forward(ctx, b, t, eps);
    norm_rows(ctx, b, t, layer.norm, eps, b.x);
    ctx.barrier();
  }
}

}  // namespace vorn::blocks::conformer

namespace vorn::bundle::load {

namespace conformer = blocks::conformer;
using kernels::linear::Linear;
using kernels::tensor::Vector;

namespace {

template <class T, class Arg>
bool take(store::Store& s, const std::string& name, const Arg& arg, std::optional<T>& into,
          std::optional<Error>& error) {
  if (error) return false;
  auto r = Load<T>::load(s, name, arg);
  if (!r) {
    error = r.error();
    return false;
  }
  into.emplace(std::move(*r));
  return true;
}

Result<conformer::FeedForward> feed_forward(store::Store& s, const std::string& p,
                                            const conformer::Config& c) {
  std::optional<Error> e;
  std::optional<blocks::norm::LayerNorm> norm;
  std::optional<Linear> up;
  std::optional<Linear> down;
  take(s, p + ".norm", c.width, norm, e);
  take(s, p + ".up", std::array<std::uint64_t, 2>{c.feed_forward, c.width}, up, e);
  take(s, p + ".down", std::array<std::uint64_t, 2>{c.width, c.feed_forward}, down, e);
  if (e) return *e;
  return conformer::FeedForward{std::move(*norm), std::move(*up), std::move(*down)};
}

Result<conformer::Attention> attention(store::Store& s, const std::string& p,
                                       const conformer::Config& c) {
  const std::uint64_t w = c.width;
  std::optional<Error> e;
  std::optional<blocks::norm::LayerNorm> norm;
  std::optional<Linear> qkv;
  std::optional<Linear> position;
  std::optional<Vector> bias_u;
  std::optional<Vector> bias_v;
  std::optional<Linear> out;
  take(s, p + ".norm", w, norm, e);
  take(s, p + ".qkv", std::array<std::uint64_t, 2>{3 * w, w}, qkv, e);
  take(s, p + ".position", std::array<std::uint64_t, 2>{w, w}, position, e);
  take(s, p + ".bias_u", w, bias_u, e);
  take(s, p + ".bias_v", w, bias_v, e);
  take(s, p + ".out", std::array<std::uint64_t, 2>{w, w}, out, e);
  if (e) return *e;
  return conformer::Attention{std::move(*norm),   std::move(*qkv),    std::move(*position),
                              std::move(*bias_u), std::move(*bias_v), std::move(*out)};
}

Result<conformer::Convolution> convolution(store::Store& s, const std::string& p,
                                           const conformer::Config& c) {
  const std::uint64_t w = c.width;
  std::optional<Error> e;
  std::optional<blocks::norm::LayerNorm> norm;
  std::optional<Linear> pw1;
  std::optional<Vector> dw;
  std::optional<Vector> dwb;
  std::optional<Linear> pw2;
  take(s, p + ".norm", w, norm, e);
  take(s, p + ".pointwise1", std::array<std::uint64_t, 2>{2 * w, w}, pw1, e);
  take(s, p + ".depthwise", c.kernel * w, dw, e);
  take(s, p + ".depthwise_bias", w, dwb, e);
  take(s, p + ".pointwise2", std::array<std::uint64_t, 2>{w, w}, pw2, e);
  if (e) return *e;
  return conformer::Convolution{std::move(*norm), std::move(*pw1), std::move(*dw),
                                std::move(*dwb), std::move(*pw2)};
}

Result<conformer::Layer> layer(store::Store& s, const std::string& p, const conformer::Config& c) {
  auto ff1 = feed_forward(s, p + ".ff1", c);
  if (!ff1) return ff1.error();
  auto at = attention(s, p + ".attention", c);
  if (!at) return at.error();
  auto cv = convolution(s, p + ".conv", c);
  if (!cv) return cv.error();
  auto ff2 = feed_forward(s, p + ".ff2", c);
  if (!ff2) return ff2.error();
  auto norm = Load<blocks::norm::LayerNorm>::load(s, p + ".norm", c.width);
  if (!norm) return norm.error();
  return conformer::Layer{std::move(*ff1), std::move(*at), std::move(*cv), std::move(*ff2),
                          std::move(*norm)};
}

// Same kind for every relative-position projection: one preparation of the encodings serves
// all layers.
bool same_kind(const kernels::tensor::Table& a, const kernels::tensor::Table& b) {
  const auto ma = a.matrix();
  const auto mb = b.matrix();
  return ma.quantized == mb.quantized && (!ma.quantized || ma.format == mb.format);
}

}  // namespace

Result<conformer::Encoder> Load<conformer::Encoder>::load(store::Store& s, const std::string& prefix,
                                                          const conformer::Config& c) {
  if ((c.heads == 0 && c.width != 0) || (c.heads != 0 && c.width % c.heads != 0)) {
    return Error::format(prefix + ": a width of " + std::to_string(c.width) + " in " +
                         std::to_string(c.heads) + " heads");
  }
  std::vector<conformer::Layer> layers;
  layers.reserve(c.layers);
  for (std::uint64_t i = 0; i < c.layers; ++i) {
    auto l = layer(s, prefix + ".layers." + std::to_string(i), c);
    if (!l) return l.error();
    layers.push_back(std::move(*l));
  }
  for (const auto& l : layers) {
    if (!same_kind(l.attention.position.weight(), layers.front().attention.position.weight())) {
      return Error::format(prefix + ": relative-position projections of different formats");
    }
  }
  return conformer::Encoder{std::move(layers), c};
}

}  // namespace vorn::bundle::load
