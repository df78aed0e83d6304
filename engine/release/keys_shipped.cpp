#include "engine/release/trusted_keys.hpp"

namespace vorn::engine::release {

// No key is trusted yet: a release.json that is present is refused at its signature check.
const TrustedKeys& trusted_keys() {
  static const TrustedKeys kKeys;
  return kKeys;
}

}  // namespace vorn::engine::release
