#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vorn::spec {

// YaRN frequency scaling of a rotary embedding.
struct Yarn {
  double factor = 0;
  double beta_fast = 0;
  double beta_slow = 0;
  std::int64_t original_max_position_embeddings = 0;
};

// Rotary position embedding of one attention layer.
struct Rope {
  double theta = 0;
  // Rotated width of a head; even, and may be smaller than the head.
  std::int32_t dim = 0;
  // Rotate adjacent pairs instead of pairing the two halves of the rotated width.
  bool interleave = false;
  // Multimodal sections counted in rotary pairs; all zero means a plain rotary embedding.
  std::array<std::int32_t, 3> sections{};
  bool sections_interleaved = false;
  std::optional<Yarn> yarn;
  // Width over which the frequencies are spread (pair i turns with theta^(-2i / frequency_dim));
  // 0 means `dim`.
  std::int32_t frequency_dim = 0;
};

}  // namespace vorn::spec
