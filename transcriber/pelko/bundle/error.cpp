#include "transcriber/pelko/bundle/error.hpp"

namespace vorn::bundle {

std::string Error::text() const {
  switch (kind) {
    case Kind::Format:
      return "format: " + message;
    case Kind::Integrity:
      return "integrity: " + message;
    case Kind::Request:
      return "request: " + message;
  }
  return message;
}

}  // namespace vorn::bundle
