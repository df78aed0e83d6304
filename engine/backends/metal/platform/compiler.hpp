#pragma once
// The emulated device's compiler. It reads Metal source text the way the kernels need it
// read: comments stripped, #if/#ifdef/#ifndef/#elif/#else/#endif and #error honoured on the
// given macros, and every `kernel void NAME(...)` collected with its [[buffer(N)]] parameters,
// its [[threadgroup(N)]] memory, every parameter's attribute in order and the function
// constants its body uses. Each kernel must be one this program was built with (by name).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/backends/metal/platform/device.hpp"

namespace vorn::metal::platform {

// Throws std::runtime_error with a description ("line N: ...") on an #error, a malformed
// directive or parameter, an unknown attribute, or a kernel this program was not built with.
std::vector<Signature> compile(const std::string& source,
                               const std::map<std::string, std::int32_t>& macros);

// The text left after comments are removed and the preprocessor conditions applied; lines
// keep their numbers.
std::string preprocess(const std::string& source,
                       const std::map<std::string, std::int32_t>& macros);

}  // namespace vorn::metal::platform
