// Runs the whole conformance table on the NEON backend (three ranks, the kernels chosen at
// start) and writes every case's result to standard output, for neon_cross_bits.py, which
// compares the x86 build's bytes with the aarch64 build's.
//
// Output per case: its name, a newline, the float count as a little-endian 64-bit number, then
// the floats' bytes. Exits 1 when a case fails.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/tests/backend_cases.hpp"

int main() {
  try {
    for (const vorn::test::BackendCase& c : vorn::test::backend_cases()) {
      vorn::backends::cpu::NeonBackend backend(3);
      const std::vector<float> got = c.run(backend);
      const auto count = static_cast<std::uint64_t>(got.size());
      std::fprintf(stdout, "%s\n", c.name.c_str());
      std::fwrite(&count, sizeof count, 1, stdout);
      std::fwrite(got.data(), sizeof(float), got.size(), stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "neon_bits_driver: cannot write the results\n");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "neon_bits_driver: %s\n", e.what());
    return 1;
  }
}
