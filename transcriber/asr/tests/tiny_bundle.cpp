#include "transcriber/asr/tests/tiny_bundle.hpp"

#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>

namespace vorn::asr::testing {

Geometry tiny_geometry() {
  Geometry g;
  g.width = 64;
  g.layers = 2;
  g.ff = 128;
  g.heads = 2;
  g.head_width = 32;
  g.kernel = 9;
  g.sub_channels = 16;
  g.joint = 32;
  g.predictor = 32;
  g.tokens = 30;
  g.durations = 5;
  return g;
}

namespace {

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

Shapes tiny_shapes(std::set<std::string>& prepared) {
  const Geometry g = tiny_geometry();
  const std::int64_t w = g.width, c = g.sub_channels, j = g.joint, p = g.predictor;
  Shapes s;
  auto weight = [&](const std::string& name, std::int64_t rows, std::int64_t cols) {
    s[name] = {rows, cols};
    prepared.insert(name);
  };
  s["features.window"] = {512};
  s["features.mel"] = {128, 257};
  const std::string sub = "encoder.subsampling.";
  s[sub + "conv.weight"] = {9, c};
  s[sub + "conv.bias"] = {c};
  for (int i : {1, 2}) {
    s[sub + "depthwise" + std::to_string(i) + ".weight"] = {9, c};
    s[sub + "depthwise" + std::to_string(i) + ".bias"] = {c};
    weight(sub + "pointwise" + std::to_string(i) + ".weight", c, c);
    s[sub + "pointwise" + std::to_string(i) + ".bias"] = {c};
  }
  weight(sub + "out.weight", w, 16 * c);
  s[sub + "out.bias"] = {w};
  for (int l = 0; l < g.layers; ++l) {
    const std::string pre = "encoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"ff1.norm", "attention.norm", "conv.norm", "ff2.norm", "norm"}) {
      s[pre + n + ".weight"] = {w};
      s[pre + n + ".bias"] = {w};
    }
    weight(pre + "ff1.up.weight", g.ff, w);
    weight(pre + "ff1.down.weight", w, g.ff);
    weight(pre + "ff2.up.weight", g.ff, w);
    weight(pre + "ff2.down.weight", w, g.ff);
    weight(pre + "attention.qkv.weight", 3 * w, w);
    weight(pre + "attention.position.weight", w, w);
    weight(pre + "attention.out.weight", w, w);
    weight(pre + "conv.pointwise1.weight", 2 * w, w);
    weight(pre + "conv.pointwise2.weight", w, w);
    s[pre + "attention.bias_u"] = {w};
    s[pre + "attention.bias_v"] = {w};
    s[pre + "conv.depthwise"] = {g.kernel, w};
    s[pre + "conv.depthwise_bias"] = {w};
  }
  for (const char* n : {"speech.projection", "speech.context", "speech.out"}) {
    weight(std::string(n) + ".weight", w, w);
    s[std::string(n) + ".bias"] = {w};
  }
  weight("joint.encoder.weight", j, w);
  s["joint.encoder.bias"] = {j};
  weight("joint.head.weight", g.tokens + 1 + g.durations, j);
  s["joint.head.bias"] = {g.tokens + 1 + g.durations};
  weight("decoder.embedding", g.tokens + 1, p);
  for (int i : {0, 1}) {
    weight("decoder.layers." + std::to_string(i) + ".weight", 4 * p, 2 * p);
    s["decoder.layers." + std::to_string(i) + ".bias"] = {4 * p};
  }
  weight("decoder.projector.weight", j, p);
  s["decoder.projector.bias"] = {j};
  return s;
}

}  // namespace

TinyBundle make_tiny_bundle(const std::string& quantize, std::uint32_t seed,
                            const std::function<void(Shapes&)>& edit) {
  std::set<std::string> prepared;
  Shapes shapes = tiny_shapes(prepared);
  if (edit) edit(shapes);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  TinyBundle b;
  for (const auto& [name, shape] : shapes) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    std::string dtype = "f32";
    const std::int64_t cols = shape.empty() ? 0 : shape.back();
    if (prepared.count(name) && shape.size() == 2) {
      if (quantize == "t2b128" && cols % 128 == 0)
        dtype = "t2b128";
      else if (quantize != "f32" && cols % 32 == 0)
        dtype = "q7b32";
    }
    while (b.part.size() % 8) b.part.push_back(0);
    const std::uint64_t offset = b.part.size();
    b.entries[name] = {dtype, shape, offset};
    if (name == "features.window") {
      for (int k = 0; k < 512; ++k) {
        const float v = 0.5f - 0.5f * std::cos(6.2831853f * static_cast<float>(k) / 512.0f);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
        b.part.insert(b.part.end(), bytes, bytes + 4);
      }
      continue;
    }
    const bool norm_gain = name.find("norm.weight") != std::string::npos;
    const float scale = prepared.count(name)     ? 1.0f / std::sqrt(static_cast<float>(cols))
                        : name == "features.mel" ? 0.05f
                                                 : 0.2f;
    if (dtype == "f32") {
      for (std::int64_t i = 0; i < n; ++i) {
        float v = normal(rng) * scale + (norm_gain ? 1.0f : 0.0f);
        if (name == "features.mel") v = std::fabs(v);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
        b.part.insert(b.part.end(), bytes, bytes + 4);
      }
      continue;
    }
    const std::int64_t group = dtype == "q7b32" ? 32 : 128;
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(n));
    std::uniform_int_distribution<int> code(0, dtype == "q7b32" ? 127 : 3);
    for (auto& c : codes) c = static_cast<std::uint8_t>(code(rng));
    if (dtype == "q7b32") {
      b.part.insert(b.part.end(), codes.begin(), codes.end());
    } else {
      for (std::int64_t blk = 0; blk < n / 32; ++blk) {
        std::uint8_t packed[8] = {};
        for (int k = 0; k < 32; ++k) packed[k % 8] |= codes[blk * 32 + k] << (2 * (k / 8));
        b.part.insert(b.part.end(), packed, packed + 8);
      }
    }
    for (std::int64_t g = 0; g < n / group; ++g) {
      const float s =
          scale * (dtype == "q7b32" ? 1.0f / 32.0f : 1.0f) * (0.5f + std::fabs(normal(rng)));
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&s);
      b.part.insert(b.part.end(), bytes, bytes + 4);
    }
  }
  return b;
}

TinyBundle::Records TinyBundle::records() const {
  Records r;
  r.part = {part.data(), part.size()};
  for (const auto& [name, e] : entries) {
    r.tensors.push_back({name.c_str(), e.dtype.c_str(), e.shape.data(),
                         static_cast<std::uint32_t>(e.shape.size()), 0, e.offset});
  }
  return r;
}

void set_values(TinyBundle& b, const std::string& name, const std::vector<float>& values) {
  const auto& e = b.entries.at(name);
  std::int64_t n = 1;
  for (auto d : e.shape) n *= d;
  if (e.dtype != "f32" || static_cast<std::int64_t>(values.size()) != n) {
    throw std::invalid_argument("set_values: " + name + " is not an f32 tensor of that size");
  }
  std::memcpy(b.part.data() + e.offset, values.data(), values.size() * sizeof(float));
}

std::unique_ptr<vorn_asr_handle> open_tiny(const TinyBundle& b, const char* backend, int threads) {
  const auto r = b.records();
  return open_recognizer(&r.part, 1, r.tensors.data(), static_cast<std::uint32_t>(r.tensors.size()),
                         backend, threads, tiny_geometry());
}

}  // namespace vorn::asr::testing
