#pragma once
// A small f32 recogniser built in memory, for tests that need a whole engine: random
// weights, a Hann window, a filter bank of narrow bands and a vocabulary of 20 pieces.

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/blake3/blake3.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"
#include "transcriber/pelko/bundle/store.hpp"
#include "transcriber/pelko/parakeet/model.hpp"

namespace vorn::parakeet::testing {

inline model::Geometry tiny_geometry() {
  model::Geometry g;
  g.width = 32;
  g.layers = 1;
  g.heads = 2;
  g.feed_forward = 64;
  g.kernel = 3;
  g.sub_channels = 16;
  g.predictor = 32;
  g.tokens = 20;
  return g;
}

class TinyBundle {
 public:
  explicit TinyBundle(unsigned seed) : rng_(seed) {}

  void add(const std::string& name, std::vector<std::uint64_t> shape, std::vector<float> v) {
    while (blob_.size() % 64) blob_.push_back(0);
    tensors_[name] = {{"dtype", "f32"}, {"shape", shape}, {"part", 0}, {"offset", blob_.size()}};
    const auto at = blob_.size();
    blob_.resize(at + v.size() * 4);
    std::memcpy(blob_.data() + at, v.data(), v.size() * 4);
  }
  std::vector<float> random(std::size_t n, float mean, float scale) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = mean + scale * d(rng_);
    return v;
  }
  void table(const std::string& name, std::uint64_t rows, std::uint64_t cols, bool bias = true) {
    add(name + ".weight", {rows, cols}, random(rows * cols, 0.0f, 1.0f / std::sqrt(float(cols))));
    if (bias) add(name + ".bias", {rows}, random(rows, 0.0f, 0.1f));
  }
  void vector(const std::string& name, std::uint64_t n, float mean = 0.0f, float scale = 0.1f) {
    add(name, {n}, random(n, mean, scale));
  }

  // The whole bundle in a store whose parts have all ended.
  bundle::store::Store store(const std::string& vocabulary) const {
    const std::vector<std::uint8_t> vocab(vocabulary.begin(), vocabulary.end());
    auto part = [](const std::string& file, const std::vector<std::uint8_t>& b) {
      return nlohmann::json{{"file", file}, {"bytes", b.size()}, {"blake3", blake3::hex_digest(b)}};
    };
    const nlohmann::json j = {
        {"format", 1},
        {"model", {{"repo", "tiny"}, {"revision", "1"}, {"profile", "f32"}}},
        {"parts", {part("model.bin", blob_), part("vocabulary.json", vocab)}},
        {"tensors", tensors_}};
    auto m = bundle::manifest::Manifest::parse(j.dump());
    if (!m) throw std::runtime_error(m.error().text());
    auto s = bundle::store::Store::make(std::move(*m));
    if (!s) throw std::runtime_error(s.error().text());
    for (std::uint64_t p = 0; p < 2; ++p) {
      const auto& bytes = p == 0 ? blob_ : vocab;
      if (auto e = s->write(p, bytes); !e) throw std::runtime_error(e.error().text());
      if (auto e = s->end_part(p); !e) throw std::runtime_error(e.error().text());
    }
    return std::move(*s);
  }

 private:
  std::mt19937 rng_;
  std::vector<std::uint8_t> blob_;
  nlohmann::json tensors_ = nlohmann::json::object();
};

inline std::shared_ptr<const model::Model> tiny_model(unsigned seed = 1) {
  const model::Geometry g = tiny_geometry();
  TinyBundle b(seed);
  const std::uint64_t w = g.width, c = g.sub_channels, p = g.predictor, k = g.kernel;
  std::vector<float> window(512);
  for (int n = 0; n < 512; ++n) window[n] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * n / 512);
  b.add("features.window", {512}, window);
  std::vector<float> mel(128 * 257, 0.0f);
  for (int m = 0; m < 128; ++m) mel[m * 257 + 2 * m] = mel[m * 257 + 2 * m + 1] = 0.5f;
  b.add("features.mel", {128, 257}, mel);
  const std::string s = "encoder.subsampling.";
  for (int i = 1; i <= 2; ++i) {
    b.vector(s + "depthwise" + std::to_string(i) + ".weight", 9 * c, 0.0f, 0.3f);
    b.vector(s + "depthwise" + std::to_string(i) + ".bias", c);
    b.table(s + "pointwise" + std::to_string(i), c, c);
  }
  b.vector(s + "conv.weight", 9 * c, 0.0f, 0.3f);
  b.vector(s + "conv.bias", c);
  b.table(s + "out", w, 16 * c);
  for (std::uint64_t l = 0; l < g.layers; ++l) {
    const std::string pre = "encoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"ff1.norm", "attention.norm", "conv.norm", "ff2.norm", "norm"}) {
      b.vector(pre + n + ".weight", w, 1.0f, 0.1f);
      b.vector(pre + n + ".bias", w);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      b.table(pre + ff + ".up", g.feed_forward, w);
      b.table(pre + ff + ".down", w, g.feed_forward);
    }
    b.table(pre + "attention.qkv", 3 * w, w);
    b.table(pre + "attention.position", w, w);
    b.vector(pre + "attention.bias_u", w);
    b.vector(pre + "attention.bias_v", w);
    b.table(pre + "attention.out", w, w);
    b.table(pre + "conv.pointwise1", 2 * w, w);
    b.vector(pre + "conv.depthwise", k * w, 0.0f, 0.3f);
    b.vector(pre + "conv.depthwise_bias", w);
    b.table(pre + "conv.pointwise2", w, w);
  }
  b.table("speech.projection", 128, w);
  b.table("speech.context", 128, p);
  b.table("speech.out", 1, 128);
  b.add("decoder.embedding", {g.tokens + 1, p}, b.random((g.tokens + 1) * p, 0.0f, 1.0f));
  b.table("decoder.layers.0", 4 * p, 2 * p);
  b.table("decoder.layers.1", 4 * p, 2 * p);
  b.table("decoder.projector", p, p);
  b.add("joint.encoder.weight", {p, w}, b.random(p * w, 0.0f, 3.0f / std::sqrt(float(w))));
  b.table("joint.head", g.joint_outputs(), p);
  nlohmann::json vocab = nlohmann::json::array();
  for (std::uint64_t i = 0; i < g.tokens; ++i) {
    vocab.push_back(i % 3 == 0 ? "\u2581w" + std::to_string(i) : "p" + std::to_string(i));
  }
  auto store = b.store(vocab.dump());
  auto m = model::Model::load(store, g);
  if (!m) throw std::runtime_error(m.error().text());
  return std::move(*m);
}

// A segment with some structure: a gliding tone under noise.
inline std::vector<float> tiny_segment(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    v[i] = 0.3f * std::sin(2.0f * 3.14159265f * (200.0f + 300.0f * t) * t) + d(rng);
  }
  return v;
}

}  // namespace vorn::parakeet::testing
