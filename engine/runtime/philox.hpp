#pragma once

#include <array>
#include <cstdint>

namespace vorn::math {

// Philox-4x32-10, the counter-based generator published with the Random123 library: replaces
// `block` (the counter) with the generator's output for that counter and the key (key0, key1).
void philox(std::array<std::uint32_t, 4>& block, std::uint32_t key0, std::uint32_t key1);

}  // namespace vorn::math
