#pragma once
// Random bytes for callers that fail by exception: `random_fill` behind a text of the size asked
// for. Throws std::system_error "cannot draw random bytes" with the random source's errno.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "common/crypto/crypto.hpp"

namespace vorn::crypto {

inline std::string random_text(std::size_t count) {
  std::string out(count, '\0');
  const int error = random_fill({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (error != 0) throw std::system_error(error, std::generic_category(), "cannot draw random bytes");
  return out;
}

}  // namespace vorn::crypto
