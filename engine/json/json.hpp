// The engine's one JSON reader and writer. Integers beyond 64 bits survive a round trip
// exactly: the reader carries them as tagged binary values holding their digits, and the
// writer puts those digits back. Everything else behaves as the JSON library does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::engine {

using Json = nlohmann::ordered_json;

// Subtype of a binary value that holds an integer literal: a zero byte, then "VORNINT".
inline constexpr std::uint64_t kBigIntegerSubtype = 0x00564F524E494E54ULL;

// Deepest nesting of arrays and objects the reader accepts and the writer writes. Untrusted
// text must not be able to drive the recursive parts of the JSON library past the stack.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Reads one JSON value (strict: no comments, nothing but whitespace after it).
// Throws the JSON library's parse_error (or out_of_range 406 for a number whose double
// overflows) when no integer was out of 64-bit range, else std::invalid_argument with the
// same message.
Json parse_json(std::string_view text);
Json parse_json(std::istream& in);

// Compact one-line text of a value. Throws std::invalid_argument for a binary value that is
// not a big integer or for nesting deeper than json_max_depth, and the JSON library's
// type_error 316 for a string that is not UTF-8.
std::string dump_json(const Json& value);

// Compact JSON text with one blank after every colon and comma between members (the ones
// inside strings stay as they are).
std::string space_json_text(std::string_view compact);

// The truth test request fields are read with: null false, a boolean its value, a number
// true when not zero, an array or object true when not empty; strings (the empty one too),
// big integers and anything else true.
bool truthy(const Json& value);

// True for a binary value carrying an integer literal.
bool is_big_integer(const Json& value);
// The digits (with a leading "-" when negative) of a big integer; empty for any other value.
std::string_view big_integer_text(const Json& value);
// A big integer value from its literal text; throws std::invalid_argument unless the text is
// an optional "-" followed by digits without a leading zero.
Json make_big_integer(std::string_view literal);

}  // namespace vorn::engine
