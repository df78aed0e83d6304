#pragma once
// A small Qwen3 model folder written from C++ (config.json and one F32 safetensors file), for
// tests that must run without Python. Weights are deterministic pseudo-random values.

#include <unistd.h>
#include <cstdint>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::test {

struct FixtureShape {
  int hidden = 16;
  int heads = 2;
  int kv_heads = 1;
  int head_dim = 8;
  int intermediate = 24;
  int vocab = 40;
  int layers = 2;
  std::int64_t positions = 4096;
};

// A larger shape than the default: 256 wide, 4 heads sharing 2 key/value heads of 64, 512 in
// the MLP, 300 tokens.
inline FixtureShape larger_shape(int layers = 2) {
  FixtureShape shape;
  shape.hidden = 256;
  shape.heads = 4;
  shape.kv_heads = 2;
  shape.head_dim = 64;
  shape.intermediate = 512;
  shape.vocab = 300;
  shape.layers = layers;
  return shape;
}

// Tensors as name -> shape; `values` decides every element (name, index). With `bf16`, every
// tensor is stored as bfloat16: the float's upper half, rounded to nearest even.
inline void write_safetensors(const std::filesystem::path& path,
                              const std::map<std::string, std::vector<std::int64_t>>& tensors,
                              const std::function<float(const std::string&, std::int64_t)>& values,
                              bool bf16 = false) {
  nlohmann::json header = nlohmann::json::object();
  std::vector<char> data;
  const auto put = [&](float v) {
    if (!bf16) {
      const auto* bytes = reinterpret_cast<const char*>(&v);
      data.insert(data.end(), bytes, bytes + 4);
      return;
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    const auto half = static_cast<std::uint16_t>((bits + 0x7FFFU + ((bits >> 16) & 1U)) >> 16);
    const auto* bytes = reinterpret_cast<const char*>(&half);
    data.insert(data.end(), bytes, bytes + 2);
  };
  for (const auto& [name, shape] : tensors) {
    std::int64_t count = 1;
    for (const auto d : shape) count *= d;
    const auto begin = static_cast<std::uint64_t>(data.size());
    for (std::int64_t i = 0; i < count; ++i) put(values(name, i));
    header[name] = {{"dtype", bf16 ? "BF16" : "F32"},
                    {"shape", shape},
                    {"data_offsets", {begin, static_cast<std::uint64_t>(data.size())}}};
  }
  const std::string text = header.dump();
  const std::uint64_t n = text.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline float noise(const std::string& name, std::int64_t i) {
  std::uint64_t h =
      std::hash<std::string>{}(name) ^ (static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ULL);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 32;
  return static_cast<float>(static_cast<double>(h % 20001) / 10000.0 - 1.0);
}

inline std::map<std::string, std::vector<std::int64_t>> qwen3_tensors(const FixtureShape& s) {
  std::map<std::string, std::vector<std::int64_t>> t;
  t["model.embed_tokens.weight"] = {s.vocab, s.hidden};
  t["model.norm.weight"] = {s.hidden};
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    t[p + "input_layernorm.weight"] = {s.hidden};
    t[p + "post_attention_layernorm.weight"] = {s.hidden};
    t[p + "self_attn.q_proj.weight"] = {s.heads * s.head_dim, s.hidden};
    t[p + "self_attn.k_proj.weight"] = {s.kv_heads * s.head_dim, s.hidden};
    t[p + "self_attn.v_proj.weight"] = {s.kv_heads * s.head_dim, s.hidden};
    t[p + "self_attn.o_proj.weight"] = {s.hidden, s.heads * s.head_dim};
    t[p + "self_attn.q_norm.weight"] = {s.head_dim};
    t[p + "self_attn.k_norm.weight"] = {s.head_dim};
    t[p + "mlp.gate_proj.weight"] = {s.intermediate, s.hidden};
    t[p + "mlp.up_proj.weight"] = {s.intermediate, s.hidden};
    t[p + "mlp.down_proj.weight"] = {s.hidden, s.intermediate};
  }
  return t;
}

inline nlohmann::json qwen3_config(const FixtureShape& s) {
  return {{"model_type", "qwen3"},
          {"architectures", {"Qwen3ForCausalLM"}},
          {"hidden_size", s.hidden},
          {"intermediate_size", s.intermediate},
          {"num_hidden_layers", s.layers},
          {"num_attention_heads", s.heads},
          {"num_key_value_heads", s.kv_heads},
          {"head_dim", s.head_dim},
          {"vocab_size", s.vocab},
          {"max_position_embeddings", s.positions},
          {"rms_norm_eps", 1e-6},
          {"rope_theta", 10000.0},
          {"hidden_act", "silu"},
          {"tie_word_embeddings", true},
          {"eos_token_id", 1}};
}

// Writes the folder; `edit` may change the tensor table before it is written.
inline std::filesystem::path qwen3_fixture(
    const std::filesystem::path& folder, const FixtureShape& shape = {},
    const std::function<void(std::map<std::string, std::vector<std::int64_t>>&)>& edit = {},
    bool bf16 = false) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto tensors = qwen3_tensors(shape);
  if (edit) edit(tensors);
  std::ofstream(folder / "config.json") << qwen3_config(shape).dump(2);
  write_safetensors(
      folder / "model.safetensors", tensors,
      [](const std::string& name, std::int64_t i) {
        const bool is_norm = name.find("norm") != std::string::npos;
        return is_norm ? 1.0F + 0.1F * noise(name, i) : 0.5F * noise(name, i);
      },
      bf16);
  return folder;
}

inline std::filesystem::path scratch_folder(const std::string& name) {
  const auto base =
      std::filesystem::temp_directory_path() / ("vorn-dense-" + std::to_string(::getpid()));
  return base / name;
}

}  // namespace vorn::test
