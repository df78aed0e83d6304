#include "engine/dense/cache.hpp"

#include <stdexcept>

namespace vorn::engine::dense {
namespace {

[[noreturn]] void no_prefix_cache() {
  throw std::logic_error("the portable worker keeps no prefix cache");
}

}  // namespace

HostBuffer Cache::allocate(std::uint64_t) {
  no_prefix_cache();
}
void Cache::save_rows(std::int32_t, std::uint64_t, std::uint64_t, HostBuffer) {
  no_prefix_cache();
}
void Cache::save_state(std::int32_t, HostBuffer, std::optional<std::uint64_t>) {
  no_prefix_cache();
}
void Cache::load_rows(std::int32_t, std::uint64_t, std::uint64_t, HostBuffer) {
  no_prefix_cache();
}
void Cache::load_state(std::int32_t, HostBuffer, std::uint64_t) {
  no_prefix_cache();
}

}  // namespace vorn::engine::dense
