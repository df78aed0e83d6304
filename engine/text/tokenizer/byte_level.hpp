#pragma once
// The GPT-2 byte alphabet: every byte stands as one printable character, so byte-level
// vocabularies hold only valid text.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::text::tokenizer::byte_level {

// The character that stands for `byte`, as UTF-8 (one or two bytes).
std::string_view char_of(std::uint8_t byte);
// Each byte of `text` replaced by its character.
std::string encode(std::string_view text);
void encode_into(std::string_view text, std::string& out);
// The byte a character stands for, or -1 when it is not in the alphabet.
int byte_of(char32_t c);

}  // namespace vorn::text::tokenizer::byte_level
