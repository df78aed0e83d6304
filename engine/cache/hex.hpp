// Hexadecimal text of cache keys and namespaces, as the disk tier, routing controls and the
// worker write them.
#pragma once

#include <string>
#include <string_view>

namespace vorn::engine::disk {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex(std::string_view bytes);

// The bytes of pairs of hexadecimal digits (either case); the empty text gives no bytes.
// Throws std::invalid_argument "invalid disk key" for an odd length or a non-digit.
std::string unhex(std::string_view text);

}  // namespace vorn::engine::disk
