#include "transcriber/pelko/parakeet/session.hpp"

#include <charconv>
#include <cmath>

#include "transcriber/pelko/kernels/fatal.hpp"
#include "transcriber/pelko/kernels/ops.hpp"

namespace vorn::parakeet::session {

using bundle::Error;
namespace sub = blocks::conformer::subsampling;

std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

std::uint64_t encoder_frames(const model::Geometry& g) {
  return sub::Frames::of(g.subsampling(), kMostFeatureFrames).valid;
}

// 1 / (1 + e^y), y = -x clamped to [-87, 88].
float sigmoid(float x) {
  float y = -x;
  if (y < -87.0f) y = -87.0f;
  if (y > 88.0f) y = 88.0f;
  return 1.0f / (1.0f + kernels::ops::clamped_exp(y));
}

struct Rows {
  std::uint64_t first;
  std::uint64_t end;
};

// The member's weight rows of R in chunks of 16: ceil(R / 16) chunks split by rank.
Rows chunk_rows(const team::Ctx& ctx, std::uint64_t rows) {
  const team::Ctx::Range r = ctx.split((rows + 15) / 16);
  return {std::min(rows, 16 * r.start), std::min(rows, 16 * r.end)};
}

// value(i, n) + bias[n] of the member's rows [first, end) for the rows of x, to sink(i, n, v).
template <class Sink>
void product(const kernels::linear::Linear& layer, std::span<const float> x,
             kernels::matmul::QuantizedRows& prepared, Rows rows, Sink&& sink) {
  const kernels::tensor::Matrix w = layer.weight().matrix();
  const kernels::matmul::Input in = prepared.input(w, x);
  const std::vector<float>* bias = layer.bias() ? &layer.bias()->values : nullptr;
  kernels::matmul::product(w, in, in.rows(w.cols), rows.first, rows.end,
                           [&](std::uint64_t i, std::uint64_t n, float v) {
                             float b = 0.0f;
                             if (bias) {
                               if (n >= bias->size()) kernels::index_error("the bias", n, bias->size());
                               b = (*bias)[n];
                             }
                             sink(i, n, v + b);
                           });
}

// The first index of the greatest value of v[lo, hi); ties and NaNs keep the earlier one.
std::uint64_t arg_max(const float* v, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t best = lo;
  for (std::uint64_t i = lo + 1; i < hi; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

}  // namespace

Engine::Engine(std::shared_ptr<const model::Model> model, team::Pool& pool)
    : model_(std::move(model)),
      subsampling_buffers_(model_->geometry.subsampling(), kSubsamplerFrames, kChunk,
                           pool.threads()),
      encoder_buffers_(model_->geometry.encoder(), encoder_frames(model_->geometry),
                       pool.threads()),
      scratch_(pool.threads()),
      encoder_projection_(encoder_frames(model_->geometry) * model_->geometry.predictor),
      hidden_(2 * model_->geometry.predictor),
      cell_(2 * model_->geometry.predictor),
      prediction_(model_->geometry.predictor),
      logits_{team::SharedBuf(model_->geometry.joint_outputs()),
              team::SharedBuf(model_->geometry.joint_outputs())},
      team_(pool) {}

bundle::Result<Recognition> Engine::recognize(std::span<const float> samples) {
  if (samples.size() > kSegmentLimit) {
    return Error{Error::Kind::Request,
                 shortest(static_cast<double>(samples.size()) / kSampleRate) +
                     " s is more than a segment's " +
                     shortest(static_cast<double>(kSegmentLimit) / kSampleRate) + " s"};
  }
  auto frames = model_->frontend.compute(samples, features_);
  if (!frames) return frames.error();
  if (dumps_.sink) dumps_.sink("features", features_);
  auto z = encode(features_);
  if (!z) return z.error();
  Recognition r;
  r.steps = decode(*z);
  std::vector<std::uint32_t> ids;
  ids.reserve(r.steps.size());
  for (const auto& s : r.steps) ids.push_back(s.token);
  r.text = model_->vocabulary.decode(ids);
  r.words = model_->vocabulary.words(r.steps);
  return r;
}

bundle::Result<std::uint64_t> Engine::encode(std::span<const float> features) {
  const model::Geometry& g = model_->geometry;
  const std::uint64_t n = features.size();
  const std::uint64_t mel = sub::Config{}.mel_bins;
  if (n % mel != 0 || n / mel < 2 || n / mel > kMostFeatureFrames) {
    return Error{Error::Kind::Request, std::to_string(n) + " feature values: whole rows of " +
                                           std::to_string(mel) + ", 2 to " +
                                           std::to_string(kMostFeatureFrames) + " of them"};
  }
  const sub::Frames fr = sub::Frames::of(g.subsampling(), n / mel);
  const std::uint64_t z = fr.valid;
  const std::uint64_t w = g.width;
  const std::uint64_t p = g.predictor;
  team_.run([&](const team::Ctx& ctx) {
    model_->subsampling.forward(ctx, subsampling_buffers_, features);
    if (member_probe_) member_probe_(ctx.rank);
    const team::Ctx::Range mine = ctx.split(z);
    encoder_buffers_.x.write(mine.start * w, {subsampling_buffers_.output.data() + mine.start * w,
                                              (mine.end - mine.start) * w});
    ctx.barrier();
    model_->encoder.forward(ctx, encoder_buffers_, z);
    Scratch& sc = scratch_.get(ctx.rank);
    product(model_->joint_encoder, {encoder_buffers_.x.data(), z * w}, sc.prepared,
            chunk_rows(ctx, p), [&](std::uint64_t i, std::uint64_t r, float v) {
              encoder_projection_.set(i * p + r, v);
            });
    ctx.barrier();
  });
  if (dumps_.sink) {
    dumps_.sink("subsampled", {subsampling_buffers_.output.data(), fr.total * w});
    const std::uint64_t capacity = encoder_buffers_.frames;
    dumps_.sink("encodings",
                {encoder_buffers_.encodings.data() + (capacity - z) * w, (2 * z - 1) * w});
    dumps_.sink("encoder", {encoder_buffers_.x.data(), z * w});
    dumps_.sink("joint_encoder", {encoder_projection_.data(), z * p});
  }
  return z;
}

void Engine::predict(const team::Ctx& ctx, Scratch& sc, std::uint64_t token) {
  const model::Geometry& g = model_->geometry;
  const std::uint64_t p = g.predictor;
  const kernels::tensor::Matrix embedding = model_->embedding.matrix();
  for (std::uint64_t j = 0; j < 2; ++j) {
    sc.input.resize(2 * p);
    if (j == 0) {
      embedding.dequantize_row(token, {sc.input.data(), p});
    } else {
      std::copy_n(hidden_.data(), p, sc.input.begin());
    }
    std::copy_n(hidden_.data() + j * p, p, sc.input.begin() + static_cast<std::ptrdiff_t>(p));
    ctx.barrier();
    const team::Ctx::Range chunks = ctx.split(g.gate_rows() / 16);
    const Rows rows{16 * chunks.start, 16 * chunks.end};
    sc.gates.assign(rows.end - rows.first, 0.0f);
    product(model_->layers[j], sc.input, sc.prepared, rows,
            [&](std::uint64_t, std::uint64_t n, float v) {
              const std::uint64_t at = n - rows.first;
              if (at >= sc.gates.size()) kernels::index_error("the gates", at, sc.gates.size());
              sc.gates[at] = v;
            });
    for (std::uint64_t u = rows.first / 4; u < rows.end / 4; ++u) {
      const float* gate = sc.gates.data() + (4 * u - rows.first);
      const float i = sigmoid(gate[0]);
      const float f = sigmoid(gate[1]);
      const float c = std::tanh(gate[2]);
      const float o = sigmoid(gate[3]);
      const float kept = f * cell_.get(j * p + u);
      const float added = i * c;
      const float cell = kept + added;
      cell_.set(j * p + u, cell);
      hidden_.set(j * p + u, o * std::tanh(cell));
    }
    ctx.barrier();
  }
  sc.input.assign(hidden_.data() + p, hidden_.data() + 2 * p);
  product(model_->projector, sc.input, sc.prepared, chunk_rows(ctx, p),
          [&](std::uint64_t, std::uint64_t n, float v) { prediction_.set(n, v); });
  ctx.barrier();
}

void Engine::member(const team::Ctx& ctx, std::uint64_t z) {
  const model::Geometry& g = model_->geometry;
  const std::uint64_t p = g.predictor;
  const std::uint64_t outputs = g.joint_outputs();
  const std::uint64_t blank = g.blank();
  Scratch& sc = scratch_.get(ctx.rank);
  sc.steps.clear();
  predict(ctx, sc, blank);
  if (z == 0) return;
  const float* projection = encoder_projection_.run(0, z * p);
  std::uint64_t t = 0;
  std::uint64_t k = 0;
  const Rows head = chunk_rows(ctx, outputs);
  do {
    sc.input.resize(p);
    for (std::uint64_t j = 0; j < p; ++j) {
      const float v = projection[t * p + j] + prediction_.get(j);
      sc.input[j] = v > 0.0f ? v : 0.0f;  // NaN gives 0
    }
    const team::SharedBuf& logits = logits_[k % 2];
    product(model_->joint_head, sc.input, sc.prepared, head,
            [&](std::uint64_t, std::uint64_t n, float v) { logits.set(n, v); });
    ctx.barrier();
    const float* l = logits.run(0, outputs);
    if (ctx.rank == 0 && dumps_.sink) dumps_.sink("logits", {l, outputs});
    const std::uint64_t token = arg_max(l, 0, blank + 1);
    const std::uint64_t index = arg_max(l, blank + 1, outputs) - (blank + 1);
    const std::uint64_t duration = token == blank && index == 0 ? 1 : index;
    sc.steps.push_back({static_cast<std::uint32_t>(token), static_cast<std::uint32_t>(duration)});
    if (token != blank) predict(ctx, sc, token);
    t += duration;
    ++k;
  } while (t < z && k < 10 * z);
}

std::vector<decoder::Step> Engine::decode(std::uint64_t z) {
  const std::uint64_t n = hidden_.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    hidden_.set(i, 0.0f);
    cell_.set(i, 0.0f);
  }
  team_.run([&](const team::Ctx& ctx) { member(ctx, z); });
  return std::move(scratch_.get(0).steps);
}

}  // namespace vorn::parakeet::session
