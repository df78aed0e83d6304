#include "engine/quant/weight_header.hpp"
#include "engine/quant/errors.hpp"

#include <string>
#include <string_view>

#include "engine/quant/json_text.hpp"

namespace vorn {

namespace {

// Weight-header readers throw std::runtime_error.
[[noreturn]] void fail(const std::string& message) { quant::fail<std::runtime_error>(message); }

// Bytes per element of the dtypes whose byte count is checked; 0 for any other dtype.
std::uint64_t dtype_width(std::string_view dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "BF16" || dtype == "F16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL" || dtype.starts_with("F8_")) return 1;
  return 0;
}

// An offset may be any unsigned JSON number here: one past 2^63 is still an integer, and
// the range check that follows reports it as out of bounds.
std::uint64_t offset_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return weight_header_integer<std::uint64_t>(value);
}

bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

void check_packed_block(const nlohmann::json& header, std::uint64_t payload) {
  const auto bytes = weight_header_integer<std::uint64_t>(header.at("bytes"));
  const auto scale_bytes = weight_header_integer<std::uint64_t>(header.at("scale_bytes"));
  if (bytes > payload) fail("Packed tensor range is out of bounds");
  if (scale_bytes > bytes) fail("Packed tensor range is out of bounds");
}

void check_tensor(const std::string& name, const nlohmann::json& entry, std::uint64_t payload) {
  const auto& offsets = entry.at("data_offsets");
  if (!offsets.is_array() || offsets.size() != 2) fail("Invalid tensor offsets: " + name);
  const std::uint64_t begin = offset_value(offsets[0]);
  const std::uint64_t end = offset_value(offsets[1]);
  if (begin > end || end > payload) fail("Tensor range is out of bounds: " + name);

  const auto& shape = entry.at("shape");
  if (!shape.is_array()) fail("Invalid tensor shape: " + name);
  std::uint64_t count = 1;
  for (const auto& dim : shape) {
    if (!multiply(count, weight_header_integer<std::uint64_t>(dim), count)) {
      fail("Invalid tensor shape: " + name);
    }
  }

  const auto dtype = entry.at("dtype").get<std::string>();
  const std::uint64_t width = dtype_width(dtype);
  if (width == 0) return;
  std::uint64_t expected = 0;
  if (!multiply(count, width, expected) || expected != end - begin) {
    fail("Tensor shape and byte count differ: " + name);
  }
}

}  // namespace

nlohmann::json weight_header(const MappedFile& file, std::uint64_t& header_size) {
  // The length is little-endian and may sit anywhere in memory: assemble it byte by byte.
  const std::uint8_t* prefix = file.data(0, 8);
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
  header_size = length;
  if (length > file.size() - 8) fail("Weight header range is out of bounds");

  const auto* text = reinterpret_cast<const char*>(file.data(8, length));
  auto header = quant::parse_untrusted_json<std::runtime_error>(
      std::string_view(text, static_cast<size_t>(length)), "Weight header");
  const std::uint64_t payload = file.size() - length - 8;

  if (header.is_object() && header.contains("format")) {
    check_packed_block(header, payload);
    return header;
  }
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    check_tensor(name, entry, payload);
  }
  return header;
}

}  // namespace vorn
