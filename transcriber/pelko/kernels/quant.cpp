#include "transcriber/pelko/kernels/quant.hpp"

namespace vorn::kernels::quant {

const char* format_name(QuantFormat f) {
  switch (f) {
    case QuantFormat::Q7b32:
      return "Q7b32";
    case QuantFormat::Q4b32:
      return "Q4b32";
    case QuantFormat::T2b128:
      return "T2b128";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, QuantFormat f) {
  return os << format_name(f);
}

}  // namespace vorn::kernels::quant
