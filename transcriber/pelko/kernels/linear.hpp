#pragma once
// A linear layer of the pelko recogniser: a weight table and an optional bias.

#include <optional>
#include <string>
#include <variant>

#include "transcriber/pelko/kernels/matmul.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"
#include "transcriber/pelko/team/shared.hpp"
#include "transcriber/pelko/team/team.hpp"

namespace vorn::kernels::linear {

class Linear {
 public:
  // The layer, or the refusal text when the bias length differs from the rows.
  static std::variant<Linear, std::string> make(tensor::Table weight,
                                                std::optional<tensor::Vector> bias);

  const tensor::Table& weight() const { return weight_; }
  const std::optional<tensor::Vector>& bias() const { return bias_; }

  // Every output of every row of x (whole rows of the layer's inputs) into out, row after
  // row: the product plus the bias (plus 0.0 without one). On the calling thread alone.
  void apply(std::span<const float> x, matmul::QuantizedRows& scratch, std::span<float> out,
             const arch::Backend& backend = arch::active()) const;

 private:
  Linear(tensor::Table w, std::optional<tensor::Vector> b)
      : weight_(std::move(w)), bias_(std::move(b)) {}
  tensor::Table weight_;
  std::optional<tensor::Vector> bias_;
};

struct Columns {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// The output columns of member `member` of a team of `members` for a layer of `outputs`:
// the tiles of 16 from floor(T * member / members) up to floor(T * (member + 1) / members),
// T = floor(outputs / 16). The last member also takes the columns past the last whole tile.
Columns team_columns(std::uint64_t outputs, std::uint64_t member, std::uint64_t members);

// The team projections: every member calls one with the same layer, x, rows and out, and
// its own ctx and scratch; each prepares all `rows` rows of x and writes its own columns
// (team_columns) of out, element r * outputs + c. No barrier inside: the caller places one
// before (x written) and after (out read).
// out = v + b
void project(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
             std::uint64_t rows, const team::SharedBuf& out, matmul::QuantizedRows& scratch);
// out = SiLU(v + b)
void project_silu(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
                  std::uint64_t rows, const team::SharedBuf& out, matmul::QuantizedRows& scratch);
// out = v + b for an input the member prepared itself (rows of the layer's inputs).
void project_prepared(const team::Ctx& ctx, const Linear& layer, const matmul::Input& in,
                      const team::SharedBuf& out);
// out = (v + b) + out; x must be another buffer than out.
void project_residual(const team::Ctx& ctx, const Linear& layer, const team::SharedBuf& x,
                      std::uint64_t rows, const team::SharedBuf& out,
                      matmul::QuantizedRows& scratch);

}  // namespace vorn::kernels::linear
