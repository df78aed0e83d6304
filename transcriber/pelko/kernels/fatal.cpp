#include "transcriber/pelko/kernels/fatal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vorn::kernels {

void fatal(const std::string& text) {
  std::fprintf(stderr, "pelko: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void index_error(const char* what, std::uint64_t index, std::uint64_t length) {
  fatal(std::string(what) + ": index " + std::to_string(index) + " beyond " +
        std::to_string(length));
}

}  // namespace vorn::kernels
