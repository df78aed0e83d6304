#include "engine/release/trusted_keys.hpp"

namespace vorn::engine::release {

// The test build of the engine trusts one throwaway key, whose private half the release tests
// derive from a fixed seed. This file is compiled only into vorn-engine-testkey.
const TrustedKeys& trusted_keys() {
  static const TrustedKeys kKeys{
      {"test-2026", "e30baad9c30454bbf9e930a756c392dcd6f7df8b46c70d45d34a81d48b73f391"}};
  return kKeys;
}

}  // namespace vorn::engine::release
