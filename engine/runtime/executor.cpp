#include "engine/runtime/executor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

namespace vorn::runtime {
namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument("portable executor: " + message);
}

[[noreturn]] void refuse_layer(std::int32_t i, const std::string& message) {
  refuse("layer " + std::to_string(i) + ": " + message);
}

std::string shape_text(std::int64_t rows, std::int64_t cols) {
  return "[" + std::to_string(rows) + ", " + std::to_string(cols) + "]";
}

const spec::Gqa& gqa(const spec::Layer& layer) {
  return std::get<spec::Gqa>(layer.mixer);
}
const spec::DenseMlp& mlp(const spec::Layer& layer) {
  return std::get<spec::DenseMlp>(layer.mlp);
}

// The layout checks every layer must pass before anything is read from the weight set.
void check_layer(const spec::ModelSpec& spec, std::int32_t i) {
  const spec::Layer& layer = spec.layers[static_cast<std::size_t>(i)];
  if (!std::holds_alternative<spec::Gqa>(layer.mixer)) {
    refuse_layer(i, "only grouped-query attention mixers are supported");
  }
  if (!std::holds_alternative<spec::DenseMlp>(layer.mlp)) {
    refuse_layer(i, "only dense MLP layers are supported");
  }
  if (layer.engram || layer.hashed_ple) refuse_layer(i, "engram and hashed PLE are not supported");
  const spec::Gqa& a = gqa(layer);
  if (a.output_gate || a.sink || (a.value_dim != 0 && a.value_dim != a.head_dim) ||
      a.value_scale != 1.0F) {
    refuse_layer(i, "output gates, sinks and other value widths are not supported");
  }
  if (a.kv_heads == 0 ? a.heads != 0 : a.heads % a.kv_heads != 0) {
    refuse_layer(i, "q heads must be a multiple of kv heads");
  }
  const auto& r = a.rope;
  if (r.interleave || r.yarn || r.sections[0] != 0 || r.sections[1] != 0 || r.sections[2] != 0) {
    refuse_layer(i, "only plain half-split RoPE is supported");
  }
  if (a.kv_source >= i) refuse_layer(i, "K/V must come from an earlier layer");
  // Widths the adapters already keep positive; a description built by other means must not
  // size buffers from negative numbers.
  if (a.heads < 1 || a.kv_heads < 1 || a.head_dim < 1 || mlp(layer).intermediate_size < 1) {
    refuse_layer(i, "heads, head width and MLP width must be positive");
  }
  if (a.kv_source >= 0) {
    const spec::Gqa& source = gqa(spec.layers[static_cast<std::size_t>(a.kv_source)]);
    if (source.kv_heads != a.kv_heads || source.head_dim != a.head_dim) {
      refuse_layer(
          i, "K/V source layer " + std::to_string(a.kv_source) + " has another key/value shape");
    }
  }
}

}  // namespace

Executor::Executor(spec::ModelSpec spec, const WeightSet& weights, Backend& backend,
                   ExecutorOptions options)
    : spec_(std::move(spec)), weights_(weights), backend_(backend), options_(options) {
  if (spec_.hyper_connections || spec_.vision || spec_.dspark || spec_.gated_residuals) {
    refuse("hyper-connections, vision, DSpark and gated residuals are not supported");
  }
  for (std::size_t i = 0; i < spec_.layers.size(); ++i)
    check_layer(spec_, static_cast<std::int32_t>(i));
  if (options_.chunk < 1 || options_.context < 1 || options_.top_rows < 1) {
    refuse("chunk, context and top_rows must be positive");
  }
  // Backends take positions as signed 32-bit numbers; a longer context would wrap them.
  if (options_.context - 1 > std::numeric_limits<std::int32_t>::max()) {
    refuse("context of " + std::to_string(options_.context) +
           " positions exceeds the 32-bit position range");
  }
  if (spec_.hidden_size < 1 || spec_.vocab_size < 1) {
    refuse("hidden size and vocabulary must be positive");
  }
  const std::int64_t hidden = spec_.hidden_size;
  // Tied heads name the embedding tensor and share its prepared matrix.
  embed_ = matrix(spec_.tensor("embed", -1));
  if (embed_.cols != hidden || embed_.rows < 1) {
    refuse(spec_.tensor("embed", -1) + ": shape " + shape_text(embed_.rows, embed_.cols) +
           " does not match the model's [vocabulary, " + std::to_string(hidden) + "]");
  }
  head_ = shaped("head", -1, spec_.vocab_size, hidden);
  final_norm_ = norm("final_norm", -1, hidden);

  if (spec_.per_layer_input) {
    const auto& pli = *spec_.per_layer_input;
    pli_embed_ = matrix(spec_.tensor("pli.embed", -1));
    pli_proj_ = matrix(spec_.tensor("pli.proj", -1));
    pli_norm_ = norm("pli.norm", -1, pli.dim);
    pli_width_ = static_cast<std::int64_t>(spec_.layers.size()) * pli.dim;
    if (pli_embed_.cols != pli_width_ || pli_proj_.rows != pli_width_) {
      refuse("per-layer input tables do not match layers × dim");
    }
    if (pli_proj_.cols != hidden || pli.dim < 1) {
      refuse(spec_.tensor("pli.proj", -1) + ": shape " +
             shape_text(pli_proj_.rows, pli_proj_.cols) + " does not match the model's " +
             shape_text(pli_width_, hidden));
    }
  }

  for (std::size_t j = 0; j < spec_.layers.size(); ++j) build_layer(static_cast<std::int32_t>(j));

  const std::int64_t chunk = options_.chunk;
  scratch_.x = backend_.alloc(hidden * chunk);
  scratch_.normed = backend_.alloc(hidden * chunk);
  scratch_.out = backend_.alloc(hidden * chunk);
  scratch_.q = backend_.alloc(max_q_ * chunk);
  scratch_.attn = backend_.alloc(max_q_ * chunk);
  scratch_.k = backend_.alloc(max_kv_ * chunk);
  scratch_.v = backend_.alloc(max_kv_ * chunk);
  scratch_.gate = backend_.alloc(max_intermediate_ * chunk);
  scratch_.up = backend_.alloc(max_intermediate_ * chunk);
  if (spec_.per_layer_input) {
    pli_inputs_ = backend_.alloc(pli_width_ * chunk);
    pli_projected_ = backend_.alloc(pli_width_ * chunk);
    pli_work_ = backend_.alloc(static_cast<std::int64_t>(spec_.per_layer_input->dim) * chunk);
  }
  logits_ = backend_.alloc(static_cast<std::int64_t>(spec_.vocab_size) *
                           std::min(options_.chunk, options_.top_rows));
  positions_.reserve(static_cast<std::size_t>(chunk));
  slots_.reserve(static_cast<std::size_t>(chunk));
}

void Executor::build_layer(std::int32_t j) {
  const spec::Layer& layer = spec_.layers[static_cast<std::size_t>(j)];
  const spec::Gqa& a = gqa(layer);
  const std::int64_t hidden = spec_.hidden_size;
  const std::int64_t w_q = static_cast<std::int64_t>(a.heads) * a.head_dim;
  const std::int64_t w_kv = static_cast<std::int64_t>(a.kv_heads) * a.head_dim;
  const std::int64_t inter = mlp(layer).intermediate_size;
  LayerWeights w;
  if (!spec_.pre_norm) {
    // Decide the layout before any tensor is looked up, so that a family with neither layout
    // hears why it is refused rather than which tensor name it lacks.
    const auto& roles = spec_.names.layer_roles;
    bool sandwich = true;
    for (const char* role : {"norm.post_attention", "norm.pre_mlp", "norm.post_mlp"}) {
      if (roles.count(role) == 0 || !weights_.has(spec_.tensor(role, j))) sandwich = false;
    }
    if (!sandwich) {
      refuse("layer " + std::to_string(j) +
             ": only sandwich-norm (Gemma 4) and pre-norm (Qwen3) layers are supported");
    }
  }
  w.input_norm = norm("norm.input", j, hidden);
  if (spec_.pre_norm) {
    w.pre_mlp_norm = norm("norm.post", j, hidden);
    w.pre_norm = true;
  } else {
    w.post_attention_norm = norm("norm.post_attention", j, hidden);
    w.pre_mlp_norm = norm("norm.pre_mlp", j, hidden);
    w.post_mlp_norm = norm("norm.post_mlp", j, hidden);
  }
  w.q = shaped("gqa.q", j, w_q, hidden);
  w.o = shaped("gqa.o", j, hidden, w_q);
  if (a.qk_norm) w.q_norm = norm("gqa.q_norm", j, a.head_dim);
  if (a.kv_source < 0) {
    w.k = shaped("gqa.k", j, w_kv, hidden);
    w.v = shaped("gqa.v", j, w_kv, hidden);
    if (a.qk_norm) w.k_norm = norm("gqa.k_norm", j, a.head_dim);
    std::int64_t rows = options_.context;
    if (a.sliding_window >= 1) {
      rows = std::min<std::int64_t>(options_.context,
                                    static_cast<std::int64_t>(a.sliding_window) + options_.chunk);
    }
    KvCache cache;
    cache.key_buffer = backend_.alloc(rows * w_kv);
    cache.value_buffer = backend_.alloc(rows * w_kv);
    cache.rows = rows;
    caches_.push_back(cache);
    w.cache = static_cast<std::int32_t>(caches_.size() - 1);
  } else {
    w.cache = layer_weights_[static_cast<std::size_t>(a.kv_source)].cache;
    // A layer that looks further back than its source keeps rows for would fail mid-pass.
    const std::int64_t rows = caches_[static_cast<std::size_t>(w.cache)].rows;
    const std::int64_t needed =
        a.sliding_window >= 1
            ? std::min<std::int64_t>(options_.context, a.sliding_window + options_.chunk)
            : options_.context;
    if (rows < needed) {
      refuse_layer(j, "K/V source layer " + std::to_string(a.kv_source) +
                          " keeps fewer rows than this layer reads");
    }
  }
  w.gate = shaped("mlp.gate", j, inter, hidden);
  w.up = shaped("mlp.up", j, inter, hidden);
  w.down = shaped("mlp.down", j, hidden, inter);
  if (spec_.per_layer_input) {
    const std::int64_t dim = spec_.per_layer_input->dim;
    w.pli_gate = shaped("pli.gate", j, dim, hidden);
    w.pli_out = shaped("pli.out", j, hidden, dim);
    w.post_pli_norm = norm("norm.post_pli", j, hidden);
  }
  if (layer.layer_scalar) {
    const auto values = weights_.values(spec_.tensor("layer.scalar", j));
    if (values.size() != 1) refuse_layer(j, "layer scalar must hold one value");
    w.scalar = values[0];
  }
  max_q_ = std::max(max_q_, w_q);
  max_kv_ = std::max(max_kv_, w_kv);
  max_intermediate_ = std::max(max_intermediate_, inter);
  layer_weights_.push_back(w);
}

Matrix Executor::matrix(const std::string& name) {
  const auto found = matrices_.find(name);
  if (found != matrices_.end()) return found->second;
  const StoredMatrix stored = weights_.matrix(name);
  const Matrix prepared = backend_.prepare(stored);
  weight_bytes_ +=
      stored.code_bytes + stored.scale_bytes + 4 * static_cast<std::int64_t>(stored.table.size());
  matrices_.emplace(name, prepared);
  return prepared;
}

Buffer Executor::vector(const std::string& name, bool is_norm) {
  std::vector<float> values = weights_.values(name);
  if (is_norm && spec_.norm_weight == spec::NormWeight::plus_one) {
    for (float& v : values) v += 1.0F;
  }
  const auto count = static_cast<std::int64_t>(values.size());
  const Buffer buffer = backend_.alloc(count);
  backend_.write(View{buffer, 0}, values.data(), count);
  weight_bytes_ += 4 * count;
  return buffer;
}

Matrix Executor::shaped(const std::string& role, std::int32_t layer, std::int64_t rows,
                        std::int64_t cols) {
  const std::string name = spec_.tensor(role, layer);
  const Matrix m = matrix(name);
  if (m.rows != rows || m.cols != cols) {
    refuse(name + ": shape " + shape_text(m.rows, m.cols) + " does not match the model's " +
           shape_text(rows, cols));
  }
  return m;
}

Buffer Executor::norm(const std::string& role, std::int32_t layer, std::int64_t width) {
  const std::string name = spec_.tensor(role, layer);
  // Checked before anything reaches the backend, so a refused vector leaves no buffer behind.
  const auto shape = weights_.shape(name);
  std::int64_t count = 1;
  if (shape) {
    for (const auto d : *shape) count *= d;
  }
  if (!shape || count != width) {
    if (!shape) return vector(name, true);  // the weight set words the missing tensor
    refuse(name + ": " + std::to_string(count) + " values, the model needs " +
           std::to_string(width));
  }
  return vector(name, true);
}

void Executor::check_ids(std::span<const std::int32_t> ids) const {
  for (const std::int32_t id : ids) {
    if (id < 0 || id >= embed_.rows) {
      refuse("token id " + std::to_string(id) + " out of the vocabulary");
    }
  }
  if (spec_.per_layer_input) {
    for (const std::int32_t id : ids) {
      if (id >= pli_embed_.rows) refuse("token id out of the per-layer input table");
    }
  }
}

std::vector<float> Executor::forward(std::span<const std::int32_t> ids, bool every_row) {
  std::vector<float> result;
  pass(ids, every_row, &result);
  return result;
}

std::span<const float> Executor::forward_last(std::span<const std::int32_t> ids) {
  pass(ids, false, nullptr);
  return last_;
}

void Executor::pass(std::span<const std::int32_t> ids, bool every_row, std::vector<float>* into) {
  if (ids.empty()) refuse("forward needs at least one token");
  const auto total = static_cast<std::int64_t>(ids.size());
  if (position_ + total > options_.context) {
    refuse("context of " + std::to_string(options_.context) + " positions is full");
  }
  // Every id is checked before the first chunk, so a bad id never leaves the sequence with
  // some of its chunks run.
  check_ids(ids);
  // The backend's pass lasts as long as this one, failures included.
  struct Scope {
    Backend& backend;
    explicit Scope(Backend& b) : backend(b) { backend.begin_pass(); }
    ~Scope() { backend.end_pass(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope(backend_);
  const std::int64_t vocab = spec_.vocab_size;
  const std::int64_t hidden = spec_.hidden_size;
  if (into != nullptr) {
    into->clear();
    into->reserve(static_cast<std::size_t>(vocab * (every_row ? total : 1)));
  }
  for (std::int64_t d = 0; d < total; d += options_.chunk) {
    const auto m = static_cast<std::int32_t>(std::min<std::int64_t>(options_.chunk, total - d));
    chunk(ids.data() + d, m);
    position_ += m;
    const bool last = d + m == total;
    if (!every_row && !last) continue;
    const std::int32_t first = every_row ? 0 : m - 1;
    const std::int32_t rows = m - first;
    // Several logits rows share the normed buffer, one row each; a single row's normed row feeds
    // the head alone, so the norm may ride along with the head's product.
    if (rows > 1) {
      backend_.rmsnorm(View{scratch_.normed, 0}, View{scratch_.x, first * hidden},
                       View{final_norm_, 0}, rows, spec_.hidden_size, spec_.norm_eps);
    }
    for (std::int32_t r = first; r < m; ++r) {
      if (rows == 1) {
        const Product head{View{logits_, 0}, vocab, head_};
        backend_.norm_linears({&head, 1}, View{scratch_.normed, 0}, View{scratch_.x, r * hidden},
                              View{final_norm_, 0}, spec_.hidden_size, spec_.norm_eps, 1);
      } else {
        backend_.linear(View{logits_, 0}, vocab, head_,
                        View{scratch_.normed, (r - first) * hidden}, hidden, 1);
      }
      if (spec_.final_logit_softcap > 0) {
        backend_.softcap(View{logits_, 0}, vocab, spec_.final_logit_softcap);
      }
      last_ = logits_row();
      if (into != nullptr) into->insert(into->end(), last_.begin(), last_.end());
    }
  }
}

// The logits buffer where the caller can read it: in place when the backend keeps it in this
// process's memory, else read into a vector kept for the next step.
std::span<const float> Executor::logits_row() {
  const auto vocab = static_cast<std::size_t>(spec_.vocab_size);
  if (const float* in_place = backend_.host(View{logits_, 0}, spec_.vocab_size)) {
    return {in_place, vocab};
  }
  read_back_.resize(vocab);
  backend_.read(View{logits_, 0}, read_back_.data(), spec_.vocab_size);
  return {read_back_.data(), vocab};
}

void Executor::chunk(const std::int32_t* ids, std::int32_t n) {
  check_ids(std::span<const std::int32_t>(ids, static_cast<std::size_t>(n)));
  const std::int64_t hidden = spec_.hidden_size;
  // set_position may have moved the sequence anywhere; a position past the 32-bit range must
  // never reach the backends as a wrapped (negative) number.
  if (position_ < 0 || position_ + n - 1 > std::numeric_limits<std::int32_t>::max()) {
    refuse("position " + std::to_string(position_) + " lies outside the 32-bit position range");
  }
  positions_.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) positions_[i] = static_cast<std::int32_t>(position_ + i);
  backend_.gather(View{scratch_.x, 0}, hidden, embed_, ids, n, 0, hidden, spec_.embed_scale);
  if (spec_.per_layer_input) {
    const auto& pli = *spec_.per_layer_input;
    const std::int64_t count = pli_width_ * n;
    backend_.linear(View{pli_projected_, 0}, pli_width_, pli_proj_, View{scratch_.x, 0}, hidden, n);
    backend_.scale(View{pli_projected_, 0}, count, pli.projection_scale);
    backend_.rmsnorm(View{pli_projected_, 0}, View{pli_projected_, 0}, View{pli_norm_, 0},
                     static_cast<std::int64_t>(spec_.layers.size()) * n, pli.dim, spec_.norm_eps);
    backend_.gather(View{pli_inputs_, 0}, pli_width_, pli_embed_, ids, n, 0, pli_width_,
                    pli.embed_scale);
    backend_.add(View{pli_inputs_, 0}, View{pli_projected_, 0}, count);
    backend_.scale(View{pli_inputs_, 0}, count, pli.combine_scale);
  }
  // The layers' products between one attention and the next may go to the backend's threads as
  // one chain (see attention_and_mlp).
  backend_.begin_chain();
  for (std::size_t j = 0; j < spec_.layers.size(); ++j) layer(static_cast<std::int32_t>(j), n);
  backend_.end_chain();
}

void Executor::layer(std::int32_t j, std::int32_t n) {
  const spec::Layer& spec_layer = spec_.layers[static_cast<std::size_t>(j)];
  const LayerWeights& w = layer_weights_[static_cast<std::size_t>(j)];
  const std::int64_t hidden = spec_.hidden_size;
  attention_and_mlp(backend_, spec_layer, w, caches_[static_cast<std::size_t>(w.cache)], scratch_,
                    positions_, n, spec_.hidden_size, spec_.norm_eps, slots_);
  if (spec_.per_layer_input) {
    const std::int64_t dim = spec_.per_layer_input->dim;
    backend_.linear(View{pli_work_, 0}, dim, w.pli_gate, View{scratch_.x, 0}, hidden, n);
    const Gated act{View{pli_work_, 0},        dim, View{pli_work_, 0}, dim,
                    View{pli_inputs_, j * dim}, pli_width_, static_cast<std::int32_t>(dim),
                    mlp(spec_layer).activation};
    backend_.gated_linear(act, std::nullopt, View{scratch_.out, 0}, hidden, w.pli_out, n);
    backend_.norm_add(View{scratch_.x, 0}, View{scratch_.out, 0}, View{w.post_pli_norm, 0}, n,
                      spec_.hidden_size, spec_.norm_eps, spec_layer.layer_scalar ? w.scalar : 1.0F);
  } else if (spec_layer.layer_scalar) {
    backend_.scale(View{scratch_.x, 0}, hidden * n, w.scalar);
  }
}

void attention_and_mlp(Backend& backend, const spec::Layer& layer, const LayerWeights& w,
                       const KvCache& cache, const Scratch& s,
                       const std::vector<std::int32_t>& positions, std::int32_t n,
                       std::int32_t hidden, float eps, std::vector<std::int32_t>& slots) {
  const spec::Gqa& a = gqa(layer);
  const spec::DenseMlp& f = mlp(layer);
  const std::int64_t w_q = static_cast<std::int64_t>(a.heads) * a.head_dim;
  const std::int64_t w_kv = static_cast<std::int64_t>(a.kv_heads) * a.head_dim;
  const std::int64_t inter = f.intermediate_size;
  const std::int64_t h = hidden;
  const Product qkv[] = {
      {View{s.q, 0}, w_q, w.q}, {View{s.k, 0}, w_kv, w.k}, {View{s.v, 0}, w_kv, w.v}};
  // The per-head steps (norms, rotary, the new keys and values stored) go with the attention
  // that reads them, as one operation.
  HeadInputs heads;
  heads.q = View{s.q, 0};
  heads.heads = a.heads;
  heads.head_dim = a.head_dim;
  heads.eps = eps;
  heads.positions = positions.data();
  heads.rope = &a.rope;
  if (a.qk_norm) heads.q_norm = View{w.q_norm, 0};
  if (a.kv_source < 0) {
    slots.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
      slots[i] = static_cast<std::int32_t>(positions[i] % cache.rows);
    }
    heads.keys = true;
    heads.k = View{s.k, 0};
    heads.v = View{s.v, 0};
    heads.kv_heads = a.kv_heads;
    if (a.qk_norm) heads.k_norm = View{w.k_norm, 0};
    heads.value_norm = a.value_norm;
    heads.key_cache = View{cache.key_buffer, 0};
    heads.value_cache = View{cache.value_buffer, 0};
    heads.rows_at = slots.data();
  }
  AttentionShape shape;
  shape.heads = a.heads;
  shape.kv_heads = a.kv_heads;
  shape.head_dim = a.head_dim;
  shape.window = a.sliding_window;
  shape.capacity = cache.rows;
  shape.scale = a.scale > 0 ? a.scale : 1.0F / std::sqrt(static_cast<float>(a.head_dim));
  // Queries, keys and values read the same normed rows, and nothing else does: the norm and one
  // pass over the three matrices, then the attention that reads them, in one operation. The
  // products since the last attention (the previous layer's last ones and these) end their chain
  // before it; the next one starts after it.
  backend.norm_linears_attention(std::span(qkv, a.kv_source < 0 ? 3 : 1), View{s.normed, 0},
                                 View{s.x, 0}, View{w.input_norm, 0}, hidden, eps, heads,
                                 View{s.attn, 0}, View{cache.key_buffer, 0},
                                 View{cache.value_buffer, 0}, shape, n);
  backend.begin_chain();
  // Pre-norm layout: the residual sum rides along with the product that feeds it.
  if (w.pre_norm) {
    backend.linear_add(View{s.x, 0}, View{s.out, 0}, h, w.o, View{s.attn, 0}, w_q, n);
  } else {
    backend.linear(View{s.out, 0}, h, w.o, View{s.attn, 0}, w_q, n);
    backend.norm_add(View{s.x, 0}, View{s.out, 0}, View{w.post_attention_norm, 0}, n, hidden, eps,
                     1.0F);
  }
  // The norm, gate and up in one pass, then the activation into `down` alone: one operation, so
  // that a backend may make the activation as the gate and up rows come out.
  const Product gate_up[] = {{View{s.gate, 0}, inter, w.gate}, {View{s.up, 0}, inter, w.up}};
  const Gated act{View{s.gate, 0}, inter, View{s.gate, 0}, inter, View{s.up, 0}, inter,
                  static_cast<std::int32_t>(inter), f.activation};
  if (w.pre_norm) {
    backend.norm_gated_linear(gate_up, View{s.normed, 0}, View{s.x, 0}, View{w.pre_mlp_norm, 0},
                              hidden, eps, act, View{s.x, 0}, View{s.out, 0}, h, w.down, n);
  } else {
    backend.norm_gated_linear(gate_up, View{s.normed, 0}, View{s.x, 0}, View{w.pre_mlp_norm, 0},
                              hidden, eps, act, std::nullopt, View{s.out, 0}, h, w.down, n);
    backend.norm_add(View{s.x, 0}, View{s.out, 0}, View{w.post_mlp_norm, 0}, n, hidden, eps, 1.0F);
  }
}

}  // namespace vorn::runtime
