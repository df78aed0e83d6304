#include "transcriber/asr/parakeet.hpp"

#include <cmath>
#include <stdexcept>

namespace vorn::asr {

struct Parakeet::Layer {
  View ff1_g, ff1_b, att_g, att_b, conv_g, conv_b, ff2_g, ff2_b, out_g, out_b;
  Weight ff1_up, ff1_down, ff2_up, ff2_down, qkv, position, att_out, pw1, pw2;
  View bias_u, bias_v, depthwise, depthwise_bias;
};

namespace {

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

View Parakeet::values(const std::string& name, std::int64_t count) {
  const Tensor& t = bundle_.at(name);
  // The kernels read exactly `count` floats from these buffers; a tensor of another size
  // would make them read past it or leave values unset.
  if (count >= 0 && t.count() != count) {
    throw std::runtime_error("asr: " + name + " has " + std::to_string(t.count()) +
                             " values, the model reads " + std::to_string(count));
  }
  const std::vector<float> v = t.values();
  const Buffer b = backend_.alloc(static_cast<std::int64_t>(v.size()));
  backend_.write(runtime::at(b), v.data(), static_cast<std::int64_t>(v.size()));
  return runtime::at(b);
}

Weight Parakeet::prepared(const std::string& stem, bool with_bias, std::int64_t rows,
                          std::int64_t cols, bool at_least_rows) {
  const std::string name = stem == "decoder.embedding" ? stem : stem + ".weight";
  const Tensor& w = bundle_.at(name);
  const Tensor* bias = with_bias ? &bundle_.at(stem + ".bias") : nullptr;
  const bool rows_ok = at_least_rows ? w.rows() >= rows : w.rows() == rows;
  if (w.shape.size() != 2 || !rows_ok || w.cols() != cols) {
    throw std::runtime_error("asr: " + name + " is " + shape_text(w.shape) + ", the model reads " +
                             shape_text({rows, cols}));
  }
  return backend_.prepare(w, bias);
}

Weight Parakeet::prepared_unchecked(const std::string& stem) {
  const Tensor& w = bundle_.at(stem + ".weight");
  const Tensor& bias = bundle_.at(stem + ".bias");
  return backend_.prepare(w, &bias);
}

Parakeet::Parakeet(const Bundle& bundle, Backend& backend, double seconds, Geometry g)
    : bundle_(bundle), backend_(backend), g_(g) {
  const std::int64_t w = g.width, c = g.sub_channels;
  if (g.heads * g.head_width != g.width || g.kernel % 2 == 0) {
    throw std::invalid_argument("asr: inconsistent model geometry");
  }
  {
    const std::vector<float> window = bundle_.at("features.window").values();
    const std::vector<float> filters = bundle_.at("features.mel").values();
    mel_ = std::make_unique<MelFrontend>(window, filters);
  }
  max_mel_ = static_cast<std::int64_t>(std::trunc(seconds * 16000.0)) / MelFrontend::kHop;
  max_enc_ = static_cast<int>(((max_mel_ - 1) >> 3) + 1);

  const std::string sub = "encoder.subsampling.";
  conv_w_ = values(sub + "conv.weight", 9 * c);
  conv_b_ = values(sub + "conv.bias", c);
  dw1_w_ = values(sub + "depthwise1.weight", 9 * c);
  dw1_b_ = values(sub + "depthwise1.bias", c);
  pw1_ = prepared(sub + "pointwise1", true, c, c);
  dw2_w_ = values(sub + "depthwise2.weight", 9 * c);
  dw2_b_ = values(sub + "depthwise2.bias", c);
  pw2_ = prepared(sub + "pointwise2", true, c, c);
  sub_out_ = prepared(sub + "out", true, w, 16 * c);

  layers_.resize(static_cast<std::size_t>(g.layers));
  for (int l = 0; l < g.layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    Layer& layer = layers_[static_cast<std::size_t>(l)];
    layer.ff1_g = values(p + "ff1.norm.weight", w);
    layer.ff1_b = values(p + "ff1.norm.bias", w);
    layer.att_g = values(p + "attention.norm.weight", w);
    layer.att_b = values(p + "attention.norm.bias", w);
    layer.conv_g = values(p + "conv.norm.weight", w);
    layer.conv_b = values(p + "conv.norm.bias", w);
    layer.ff2_g = values(p + "ff2.norm.weight", w);
    layer.ff2_b = values(p + "ff2.norm.bias", w);
    layer.out_g = values(p + "norm.weight", w);
    layer.out_b = values(p + "norm.bias", w);
    layer.ff1_up = prepared(p + "ff1.up", false, g.ff, w);
    layer.ff1_down = prepared(p + "ff1.down", false, w, g.ff);
    layer.ff2_up = prepared(p + "ff2.up", false, g.ff, w);
    layer.ff2_down = prepared(p + "ff2.down", false, w, g.ff);
    layer.qkv = prepared(p + "attention.qkv", false, 3 * w, w);
    layer.position = prepared(p + "attention.position", false, w, w);
    layer.att_out = prepared(p + "attention.out", false, w, w);
    layer.pw1 = prepared(p + "conv.pointwise1", false, 2 * w, w);
    layer.pw2 = prepared(p + "conv.pointwise2", false, w, w);
    layer.bias_u = values(p + "attention.bias_u", w);
    layer.bias_v = values(p + "attention.bias_v", w);
    layer.depthwise = values(p + "conv.depthwise", std::int64_t{g.kernel} * w);
    layer.depthwise_bias = values(p + "conv.depthwise_bias", w);
  }
  speech_[0] = prepared_unchecked("speech.projection");
  speech_[1] = prepared_unchecked("speech.context");
  speech_[2] = prepared_unchecked("speech.out");
  const std::int64_t j = g.joint, pr = g.predictor;
  joint_enc_ = prepared("joint.encoder", true, j, w);
  joint_head_ = prepared("joint.head", true, g.tokens + 1 + g.durations, j);
  embedding_ = prepared("decoder.embedding", false, g.tokens + 1, pr, true);
  lstm_[0] = prepared("decoder.layers.0", true, 4 * pr, 2 * pr);
  lstm_[1] = prepared("decoder.layers.1", true, 4 * pr, 2 * pr);
  projector_ = prepared("decoder.projector", true, j, pr);

  input_ = backend_.alloc(2 * pr);
  gates_ = backend_.alloc(4 * pr);
  hidden_ = backend_.alloc(2 * pr);
  cell_ = backend_.alloc(2 * pr);
  prediction_ = backend_.alloc(j);
  joint_hidden_ = backend_.alloc(j);
  logits_ = backend_.alloc(g.tokens + 1 + g.durations);
}

Parakeet::~Parakeet() = default;

void Parakeet::linear(View out, std::int64_t out_stride, Weight w, View in, std::int64_t in_stride,
                      std::int64_t rows, Epilogue e) {
  backend_.linear(out, out_stride, w, in, in_stride, static_cast<int>(rows), e, 1);
}

void Parakeet::fit(std::int64_t a) {
  if (a <= capacity_) return;
  std::int64_t cap = (a + 511) / 512 * 512;
  if (cap > max_mel_) cap = max_mel_;
  if (capacity_ != 0) {
    for (Buffer b : {features_, stage1_, stage2_, stage3_, stage4_, stream_, normed_, qkv_, wide_,
                     mixed_, joint_}) {
      backend_.release(b);
    }
  }
  const std::int64_t c = g_.sub_channels, w = g_.width, groups = ((cap - 1) >> 3) + 1;
  features_ = backend_.alloc(cap * 128);
  stage1_ = backend_.alloc((cap / 2 + 1) * 64 * c);
  stage2_ = backend_.alloc((cap / 4 + 1) * 32 * c);
  stage3_ = backend_.alloc((cap / 4 + 1) * 32 * c);
  stage4_ = backend_.alloc((cap / 8 + 1) * 16 * c);
  stream_ = backend_.alloc((cap / 8 + 1) * w);
  normed_ = backend_.alloc(groups * w);
  qkv_ = backend_.alloc(groups * 3 * w);
  wide_ = backend_.alloc(groups * std::max<std::int64_t>(g_.ff, 2 * w));
  mixed_ = backend_.alloc(groups * w);
  joint_ = backend_.alloc(groups * g_.joint);
  capacity_ = cap;
}

int Parakeet::run_subsampler(const std::vector<float>& features) {
  const std::int64_t f = static_cast<std::int64_t>(features.size()) / 128;
  if (static_cast<std::int64_t>(features.size()) % 128 != 0 || f < 2 || f > max_mel_) {
    throw std::invalid_argument("asr: " + std::to_string(f) + " mel frames, 2 to " +
                                std::to_string(max_mel_));
  }
  fit(f);
  const int c = g_.sub_channels;
  const int frames = static_cast<int>(f);
  backend_.write(runtime::at(features_), features.data(), f * 128);
  backend_.conv2d(runtime::at(stage1_), runtime::at(features_), frames, 128, 1, conv_w_, conv_b_, c,
                  frames / 2 + 1, (frames - 1) / 2 + 1, true);
  const int r2 = frames / 4 + 1;
  backend_.conv2d(runtime::at(stage2_), runtime::at(stage1_), frames / 2 + 1, 64, c, dw1_w_, dw1_b_, c,
                  r2, (frames - 1) / 4 + 1, false);
  linear(runtime::at(stage3_), c, pw1_, runtime::at(stage2_), c, std::int64_t{r2} * 32,
         Epilogue::relu);
  const int r3 = frames / 8 + 1, t = (frames - 1) / 8 + 1;
  backend_.conv2d(runtime::at(stage2_), runtime::at(stage3_), r2, 32, c, dw2_w_, dw2_b_, c, r3, t,
                  false);
  linear(runtime::at(stage4_), c, pw2_, runtime::at(stage2_), c, std::int64_t{r3} * 16,
         Epilogue::relu);
  linear(runtime::at(stream_), g_.width, sub_out_, runtime::at(stage4_), 16 * c, r3,
         Epilogue::none);
  return t;
}

void Parakeet::cache_positions(int frames) {
  if (frames <= positions_) return;
  int p = (frames + 63) / 64 * 64;
  if (p > max_enc_) p = max_enc_;
  const std::int64_t n = 2 * std::int64_t{p} - 1, w = g_.width;
  std::vector<float> table(static_cast<std::size_t>(n * w));
  const float inv_width = 1.0f / static_cast<float>(w);
  for (std::int64_t i = 0; i < n; ++i) {
    const float rel = static_cast<float>(p - 1) - static_cast<float>(i);
    for (std::int64_t j = 0; j < w / 2; ++j) {
      const float x = static_cast<float>(2 * j) * inv_width;
      const float inv = 1.0f / powf(10000.0f, x);
      const float angle = inv * rel;
      table[static_cast<std::size_t>(i * w + 2 * j)] = sinf(angle);
      table[static_cast<std::size_t>(i * w + 2 * j + 1)] = cosf(angle);
    }
  }
  if (positions_ != 0) backend_.release(pos_table_);
  pos_table_ = backend_.alloc(std::int64_t{g_.layers} * n * w);
  const Buffer tmp = backend_.alloc(n * w);
  backend_.write(runtime::at(tmp), table.data(), n * w);
  for (int l = 0; l < g_.layers; ++l) {
    linear(runtime::at(pos_table_, l * n * w), w, layers_[static_cast<std::size_t>(l)].position,
           runtime::at(tmp), w, n, Epilogue::none);
  }
  backend_.release(tmp);
  positions_ = p;
}

void Parakeet::run_encoder(int t) {
  cache_positions(t);
  const std::int64_t w = g_.width, ff = g_.ff;
  const float eps = 1e-5f;
  const View x = runtime::at(stream_), normed = runtime::at(normed_), wide = runtime::at(wide_),
             qkv = runtime::at(qkv_), mixed = runtime::at(mixed_);
  const std::int64_t rows = 2 * std::int64_t{positions_} - 1;
  for (int l = 0; l < g_.layers; ++l) {
    const Layer& layer = layers_[static_cast<std::size_t>(l)];
    backend_.layer_norm(normed, x, layer.ff1_g, layer.ff1_b, t, g_.width, eps);
    linear(wide, ff, layer.ff1_up, normed, w, t, Epilogue::silu);
    linear(x, w, layer.ff1_down, wide, ff, t, Epilogue::add);

    backend_.layer_norm(normed, x, layer.att_g, layer.att_b, t, g_.width, eps);
    linear(qkv, 3 * w, layer.qkv, normed, w, t, Epilogue::none);
    const View pos = runtime::at(pos_table_, (l * rows + (positions_ - t)) * w);
    backend_.rel_attention(mixed, qkv, pos, layer.bias_u, layer.bias_v, t, g_.heads, g_.head_width);
    linear(x, w, layer.att_out, mixed, w, t, Epilogue::add);

    backend_.layer_norm(normed, x, layer.conv_g, layer.conv_b, t, g_.width, eps);
    linear(wide, 2 * w, layer.pw1, normed, w, t, Epilogue::none);
    backend_.glu_depthwise(mixed, wide, layer.depthwise, layer.depthwise_bias, t, g_.width, g_.kernel);
    linear(x, w, layer.pw2, mixed, w, t, Epilogue::add);

    backend_.layer_norm(normed, x, layer.ff2_g, layer.ff2_b, t, g_.width, eps);
    linear(wide, ff, layer.ff2_up, normed, w, t, Epilogue::silu);
    linear(x, w, layer.ff2_down, wide, ff, t, Epilogue::add);

    backend_.layer_norm(x, x, layer.out_g, layer.out_b, t, g_.width, eps);
  }
  linear(runtime::at(joint_), g_.joint, joint_enc_, x, w, t, Epilogue::none);
}

void Parakeet::predict(int token) {
  const std::int64_t p = g_.predictor;
  backend_.row(runtime::at(input_), embedding_, token);
  backend_.copy(runtime::at(input_, p), runtime::at(hidden_), p);
  linear(runtime::at(gates_), 4 * p, lstm_[0], runtime::at(input_), 2 * p, 1, Epilogue::none);
  backend_.lstm(runtime::at(hidden_), runtime::at(cell_), runtime::at(gates_), g_.predictor);
  backend_.copy(runtime::at(input_), runtime::at(hidden_), p);
  backend_.copy(runtime::at(input_, p), runtime::at(hidden_, p), p);
  linear(runtime::at(gates_), 4 * p, lstm_[1], runtime::at(input_), 2 * p, 1, Epilogue::none);
  backend_.lstm(runtime::at(hidden_, p), runtime::at(cell_, p), runtime::at(gates_), g_.predictor);
  linear(runtime::at(prediction_), g_.joint, projector_, runtime::at(hidden_, p), p, 1,
         Epilogue::none);
}

std::vector<Step> Parakeet::run_decoder(int t_count) {
  const std::int64_t p = g_.predictor, j = g_.joint;
  const std::vector<float> zeros(static_cast<std::size_t>(2 * p), 0.0f);
  backend_.write(runtime::at(hidden_), zeros.data(), 2 * p);
  backend_.write(runtime::at(cell_), zeros.data(), 2 * p);
  const int blank = g_.tokens;
  predict(blank);
  std::vector<Step> steps;
  if (t_count <= 0) return steps;
  const int n_logits = g_.tokens + 1 + g_.durations;
  std::vector<float> logits(static_cast<std::size_t>(n_logits));
  std::int64_t t = 0, i = 0;
  for (;;) {
    backend_.add_relu(runtime::at(joint_hidden_), runtime::at(joint_, t * j),
                      runtime::at(prediction_), j);
    linear(runtime::at(logits_), n_logits, joint_head_, runtime::at(joint_hidden_), j, 1,
           Epilogue::none);
    backend_.read(runtime::at(logits_), logits.data(), n_logits);
    int token = 0;
    for (int k = 1; k <= blank; ++k) {
      if (logits[static_cast<std::size_t>(k)] > logits[static_cast<std::size_t>(token)]) token = k;
    }
    int d = 0;
    for (int k = 1; k < g_.durations; ++k) {
      if (logits[static_cast<std::size_t>(blank + 1 + k)] >
          logits[static_cast<std::size_t>(blank + 1 + d)]) {
        d = k;
      }
    }
    if (d == 0 && token == blank) d = 1;
    steps.push_back(Step{static_cast<std::uint32_t>(token), static_cast<std::uint32_t>(d)});
    if (token != blank) predict(token);
    t += d;
    if (t >= t_count) break;
    if (++i >= 10 * std::int64_t{t_count}) break;
  }
  return steps;
}

std::vector<Step> Parakeet::recognize(const float* samples, std::int64_t count) {
  const std::vector<float> features = mel_->compute(samples, count);
  const int t = run_subsampler(features);
  run_encoder(t);
  return run_decoder(t);
}

std::vector<float> Parakeet::features(const float* samples, std::int64_t count) const {
  return mel_->compute(samples, count);
}

std::vector<float> Parakeet::read_buffer(const std::string& which, std::int64_t count) {
  std::vector<float> out(static_cast<std::size_t>(count));
  const Buffer b = which == "joint" ? joint_ : which == "prediction" ? prediction_ : stream_;
  backend_.read(runtime::at(b), out.data(), count);
  return out;
}

}  // namespace vorn::asr
