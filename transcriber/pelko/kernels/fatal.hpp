#pragma once
// Broken invariants of the kernels: the fixed text goes to standard error and the process
// ends. None of them can be met with tables the bundle loaders built.

#include <cstdint>
#include <string>

namespace vorn::kernels {

[[noreturn]] void fatal(const std::string& text);

// "{what}: index {index} beyond {length}"
[[noreturn]] void index_error(const char* what, std::uint64_t index, std::uint64_t length);

}  // namespace vorn::kernels
