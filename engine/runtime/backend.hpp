#pragma once
// The compute-backend interface. Every step of a model pass is one of these operations on
// backend-owned float buffers, so the same pass runs on every backend. Sizes, strides and
// offsets count floats; a view carries no length, each operation's counts give its extent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/runtime/weight_set.hpp"
#include "engine/spec/activation.hpp"
#include "engine/spec/rope.hpp"

namespace vorn::runtime {

struct Buffer {
  std::int32_t id = -1;
};

struct View {
  Buffer buffer;
  std::int64_t offset = 0;
};

struct Matrix {
  std::int32_t id = -1;
  std::int64_t rows = 0;  // output features
  std::int64_t cols = 0;  // input features
};

// One of several matrix products over the same input rows (see Backend::linears).
struct Product {
  View out;
  std::int64_t out_stride = 0;
  Matrix w;
};

struct AttentionShape {
  std::int32_t heads = 0;
  std::int32_t kv_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t window = 0;    // 0 or less: every earlier row
  std::int64_t capacity = 0;  // rows of the ring caches
  float scale = 1.0F;
};

// The per-head steps between the query, key and value products and attention, for `count`
// tokens laid out heads × head_dim floats per token: queries (and keys) normed by their weight
// when one is given, then turned by the rotary; values normed without a weight when asked; keys
// and values then stored into the caches at `rows_at`. Layers that read another layer's cache
// have no keys or values.
struct HeadInputs {
  View q;
  std::int32_t heads = 0;
  std::optional<View> q_norm;
  bool keys = false;
  View k, v;
  std::int32_t kv_heads = 0;
  std::optional<View> k_norm;
  bool value_norm = false;
  View key_cache, value_cache;
  const std::int32_t* rows_at = nullptr;
  std::int32_t head_dim = 0;
  float eps = 0;
  const std::int32_t* positions = nullptr;
  const spec::Rope* rope = nullptr;
};

// A gated activation over `rows` rows of `width` floats: out = up × act(gate), element by element.
// The output may be the gate itself.
struct Gated {
  View out;
  std::int64_t out_stride = 0;
  View gate;
  std::int64_t gate_stride = 0;
  View up;
  std::int64_t up_stride = 0;
  std::int32_t width = 0;
  spec::Activation act = spec::Activation::silu;
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string name() const = 0;
  virtual Buffer alloc(std::int64_t count) = 0;
  virtual void write(View dst, const float* src, std::int64_t count) = 0;
  virtual void read(View src, float* dst, std::int64_t count) = 0;
  virtual Matrix prepare(const StoredMatrix& stored) = 0;
  // For matrices only read by rows; a backend may keep them in a row-friendly form.
  virtual Matrix prepare_rows(const StoredMatrix& stored);
  virtual void linear(View out, std::int64_t out_stride, Matrix w, View in, std::int64_t in_stride,
                      std::int32_t count) = 0;
  // Several products of matrices with the same input width against the same input rows, each
  // exactly as `linear` gives it; a backend may read all the matrices in one pass. No product's
  // output may overlap the input.
  virtual void linears(std::span<const Product> products, View in, std::int64_t in_stride,
                       std::int32_t count);
  virtual void gather(View out, std::int64_t out_stride, Matrix table, const std::int32_t* ids,
                      std::int32_t count, std::int64_t first, std::int64_t width, float factor) = 0;
  // Row numbers come as floats in a buffer, truncated toward zero.
  virtual void gather_at(View out, std::int64_t out_stride, Matrix table, View ids,
                         std::int32_t count, float factor);
  virtual void argmax(View out, View in, std::int64_t count);
  virtual void rmsnorm(View out, View in, std::optional<View> weight, std::int64_t rows,
                       std::int32_t width, float eps) = 0;
  virtual void rope(View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
                    const std::int32_t* positions, const spec::Rope& rope) = 0;
  virtual void gated(View out, std::int64_t out_stride, View gate, std::int64_t gate_stride,
                     View up, std::int64_t up_stride, std::int32_t rows, std::int32_t width,
                     spec::Activation act) = 0;
  // residual += rmsnorm(x) · weight, then residual ·= factor when factor ≠ 1. x is scratch.
  virtual void norm_add(View residual, View x, View weight, std::int32_t rows, std::int32_t width,
                        float eps, float factor);
  // `linear`, then residual[t × out_stride + r] += out[t × out_stride + r] for every output (the
  // residual and the output share the layout); a backend may add each output row as it is made.
  virtual void linear_add(View residual, View out, std::int64_t out_stride, Matrix w, View in,
                          std::int64_t in_stride, std::int32_t count);
  virtual void add(View dst, View src, std::int64_t count) = 0;
  virtual void scale(View x, std::int64_t count, float factor) = 0;
  virtual void softcap(View x, std::int64_t count, float cap) = 0;
  virtual void copy(View dst, std::int64_t dst_stride, View src, std::int64_t src_stride,
                    std::int32_t rows, std::int64_t width) = 0;
  virtual void store(View cache, View src, std::int64_t src_stride, std::int32_t rows,
                     std::int64_t width, const std::int32_t* rows_at) = 0;
  virtual void attention(View out, View q, View k, View v, const AttentionShape& shape,
                         const std::int32_t* positions, std::int32_t count) = 0;
  // Every step of `HeadInputs` in one call, each exactly as its own operation (`rmsnorm`,
  // `rope`, `store`) gives it; a backend may do a head's steps in one pass.
  virtual void attention_inputs(const HeadInputs& in, std::int32_t count);
  // `attention_inputs(in, count)`, then `attention(out, in.q, k, v, shape, in.positions, count)`
  // over the caches `k` and `v` (a layer that reads another's cache has no keys of its own),
  // each exactly as its own operation gives it. A backend may make the heads inside the
  // attention's own pass; what `in.q`, `in.k` and `in.v` hold afterwards is unspecified.
  virtual void inputs_attention(const HeadInputs& in, View out, View k, View v,
                                const AttentionShape& shape, std::int32_t count);
  // `rmsnorm(normed, in, weight, count, width, eps)`, then `linears(products, normed, width,
  // count)`, each exactly as its own operation gives it. For normed rows that feed only these
  // products: a backend may norm them inside the products' own pass, and what `normed` holds
  // afterwards is unspecified.
  virtual void norm_linears(std::span<const Product> products, View normed, View in, View weight,
                            std::int32_t width, float eps, std::int32_t count);
  // `norm_linears(products, normed, in, weight, width, eps, count)` over the products that make
  // the queries, keys and values `heads` reads, `end_chain()`, then `inputs_attention(heads, out,
  // k, v, shape, count)`, each exactly as its own operation gives it: one operation, so that a
  // backend may attend to a key/value head as soon as its rows are made, in the products' own
  // pass. What `normed` and the products' outputs hold afterwards is unspecified.
  virtual void norm_linears_attention(std::span<const Product> products, View normed, View in,
                                      View weight, std::int32_t width, float eps,
                                      const HeadInputs& heads, View out, View k, View v,
                                      const AttentionShape& shape, std::int32_t count);
  // `gated(...)` over `count` rows, then the product of `w` by its output: `linear_add` into the
  // residual when one is given, else `linear`; each exactly as its own operation gives it. For an
  // activation that feeds only this product: a backend may make it inside the product's own pass,
  // and what the activation's output holds afterwards is unspecified.
  virtual void gated_linear(const Gated& act, std::optional<View> residual, View out,
                            std::int64_t out_stride, Matrix w, std::int32_t count);
  // `norm_linears(gate_up, normed, in, weight, width, eps, count)` over the two products that
  // make the activation's gate and up rows, then `gated_linear(act, residual, out, out_stride, w,
  // count)`, each exactly as its own operation gives it. For an activation that feeds only `w`:
  // a backend may make it block by block inside the first pass, as the rows of the gate and up
  // come out. What `normed` holds afterwards is unspecified.
  virtual void norm_gated_linear(std::span<const Product> gate_up, View normed, View in,
                                 View weight, std::int32_t width, float eps, const Gated& act,
                                 std::optional<View> residual, View out, std::int64_t out_stride,
                                 Matrix w, std::int32_t count);
  // The view's first `count` floats in this process's memory, for reading until the next
  // operation; nullptr from a backend whose buffers live elsewhere (then `read` them).
  virtual const float* host(View view, std::int64_t count);
  // A pass over the model starts and ends on the calling thread, with that thread's operations
  // in between: a backend with threads of its own may keep the caller beside them meanwhile.
  // Every begin_pass is followed by one end_pass on the same thread; nothing by default.
  virtual void begin_pass() {}
  virtual void end_pass() {}
  // The operations from `begin_chain` to `end_chain` may be kept and run together, at
  // `end_chain` or at the first operation the backend does not keep (reading a buffer included),
  // so that its threads go from one to the next without coming back to the caller. Each gives
  // exactly what it gives on its own. Between the two the caller neither reads nor writes buffers
  // by other means than operations. A pass that fails part-way may drop what was kept. Nothing by
  // default.
  virtual void begin_chain() {}
  virtual void end_chain() {}
};

inline View at(Buffer buffer, std::int64_t offset = 0) {
  return View{buffer, offset};
}

}  // namespace vorn::runtime
