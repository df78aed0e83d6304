#pragma once
// Runs a model's forward pass over a compute backend: token ids in, logits out. One sequence
// at a time; the executor keeps that sequence's key/value caches and its position. Every step
// is a backend operation, so the same pass runs on every backend.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "engine/runtime/backend.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

namespace vorn::runtime {

struct ExecutorOptions {
  std::int64_t context = 0;   // positions the sequence may reach; sizes the caches
  std::int32_t chunk = 0;     // most tokens per step of the pass; sizes the work buffers
  std::int32_t top_rows = 0;  // rows of logits the logits buffer holds
};

struct LayerWeights {
  Matrix q, k, v, o;
  Matrix gate, up, down;
  Matrix pli_gate, pli_out;
  Buffer input_norm, post_attention_norm, pre_mlp_norm, post_mlp_norm, q_norm, k_norm,
      post_pli_norm;
  float scalar = 1.0F;
  std::int32_t cache = -1;
  bool pre_norm = false;
};

// A ring: position p lives in row p mod rows.
struct KvCache {
  Buffer key_buffer;
  Buffer value_buffer;
  std::int64_t rows = 0;
};

// Work buffers shared by all layers, `chunk` rows each.
struct Scratch {
  Buffer x, normed, out, q, attn, k, v, gate, up;
};

class Executor {
 public:
  // Checks the model's layout, prepares every weight on the backend and makes the caches and
  // work buffers. Refusals are std::invalid_argument "portable executor: ...". The weight set
  // and the backend must outlive the executor.
  Executor(spec::ModelSpec spec, const WeightSet& weights, Backend& backend,
           ExecutorOptions options);
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the ids as the next positions of the sequence and returns vocab_size logits of the
  // last id, or of every id with `every_row`. Every id is checked before anything runs; when a
  // backend operation fails part-way, `position` counts the chunks that completed.
  std::vector<float> forward(std::span<const std::int32_t> ids, bool every_row);
  // As forward(ids, false), without a copy: the last id's logits where the backend holds them,
  // valid until the executor's next call.
  std::span<const float> forward_last(std::span<const std::int32_t> ids);

  Matrix matrix(const std::string& name);
  Buffer vector(const std::string& name, bool norm);

  void chunk(const std::int32_t* ids, std::int32_t n);
  void layer(std::int32_t j, std::int32_t n);

  std::int64_t position() const { return position_; }
  void set_position(std::int64_t position) { position_ = position; }
  std::int64_t weight_bytes() const { return weight_bytes_; }
  const spec::ModelSpec& model() const { return spec_; }
  const ExecutorOptions& options() const { return options_; }
  const std::vector<KvCache>& caches() const { return caches_; }
  const std::vector<LayerWeights>& layer_weights() const { return layer_weights_; }

 private:
  void check_ids(std::span<const std::int32_t> ids) const;
  // The steps of forward: logits rows are appended to `into`, or only the last kept in `last_`.
  void pass(std::span<const std::int32_t> ids, bool every_row, std::vector<float>* into);
  std::span<const float> logits_row();
  Matrix shaped(const std::string& role, std::int32_t layer, std::int64_t rows, std::int64_t cols);
  Buffer norm(const std::string& role, std::int32_t layer, std::int64_t width);
  void build_layer(std::int32_t j);

  spec::ModelSpec spec_;
  const WeightSet& weights_;
  Backend& backend_;
  ExecutorOptions options_;
  std::map<std::string, Matrix> matrices_;
  std::int64_t weight_bytes_ = 0;
  std::int64_t position_ = 0;
  Matrix embed_, head_;
  Matrix pli_embed_, pli_proj_;
  Buffer final_norm_, pli_norm_;
  std::vector<LayerWeights> layer_weights_;
  std::vector<KvCache> caches_;
  std::int64_t max_q_ = 0, max_kv_ = 0, max_intermediate_ = 0;
  std::int64_t pli_width_ = 0;
  Scratch scratch_;
  Buffer pli_inputs_, pli_projected_, pli_work_;
  Buffer logits_;
  std::vector<std::int32_t> positions_;
  std::vector<std::int32_t> slots_;
  std::vector<float> read_back_;  // logits of a backend that keeps them out of reach
  std::span<const float> last_;
};

// The attention and MLP branches of one layer, with their residual additions.
void attention_and_mlp(Backend& backend, const spec::Layer& layer, const LayerWeights& weights,
                       const KvCache& cache, const Scratch& scratch,
                       const std::vector<std::int32_t>& positions, std::int32_t n,
                       std::int32_t hidden, float eps, std::vector<std::int32_t>& slots);

}  // namespace vorn::runtime
