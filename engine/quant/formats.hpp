#pragma once
// The registry of packed weight formats a weight container may hold. The table is a JSON
// document compiled into the engine (formats.json beside this header) and parsed once, on
// first use, into an immutable Registry that lives until the process ends.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::quant {

// One registry entry.
struct Format {
  std::string name;
  std::string family;     // "float", "integer", "codebook", "trellis", "fp8" or "fp4"
  std::string canonical;  // "checkpoint", "row-lsb", "row-u8" or "trellis-v1"
  std::string code;       // trellis family: the trellis code it names; else empty
  std::int32_t bits = 0;
  std::int32_t lo = 0;                      // integer family: value of code 0
  std::int32_t hi = 0;                      // integer family: value of the largest code
  std::int32_t levels = 0;                  // codebook family: entries of the per-tensor table
  std::array<std::int32_t, 2> block{0, 0};  // fp8/fp4: rows and columns sharing one scale
  std::vector<std::string> scale_dtypes;
};

// One trellis code.
struct Code {
  std::string name;
  std::string sign;  // "s0" or "h1" for a table code; empty for a computed one
  std::string rule;  // "table" or "1mad"
  std::int32_t l = 0;
  std::int32_t v = 0;
  std::int32_t q = 0;  // 0 for a computed code
};

// The parsed document. Only `registry()` keeps one for the process; `parse_registry` exists
// so that the build-time checks can be exercised on other documents.
struct Registry {
  std::int32_t registry_version = 0;
  std::int32_t group = 0;
  std::vector<Format> formats;  // document order
  std::vector<Code> codes;      // ascending by name
};

// The compiled-in registry text, byte for byte.
std::string_view formats_json();

// Parses and checks a registry document. Throws std::invalid_argument
// "formats.json: trellis code NAME is out of range" or
// "formats.json: FORMAT names unknown trellis code 'CODE'"; missing keys and wrong types
// fail with the JSON library's errors.
Registry parse_registry(std::string_view text);

// The process-wide registry, built from formats_json() on first call. A build that throws
// keeps nothing, and the next call tries again.
const Registry& registry();

int registry_version();
int group_size();

// Exact, case-sensitive look-ups; the references stay valid until the process ends.
// Throw std::invalid_argument "unknown weight format NAME" / "unknown trellis code NAME".
const Format& format(std::string_view name);
const Code& code(std::string_view name);

}  // namespace vorn::quant
