// The one way the weight-format readers refuse their input.
#pragma once

#include <stdexcept>
#include <string>

namespace vorn::quant {

// Throws E (std::invalid_argument unless a reader documents another type) with the message.
template <class E = std::invalid_argument>
[[noreturn]] void fail(const std::string& message) {
  throw E(message);
}

}  // namespace vorn::quant
