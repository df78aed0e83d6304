// Python's str operations over UTF-8 text, for filters and string methods.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::text::templates::python {

std::vector<std::uint32_t> decode(std::string_view text);
std::string encode(const std::vector<std::uint32_t>& code_points);

bool is_space(std::uint32_t cp);  // str.isspace() of one character
std::string lower(std::string_view text);
std::string upper(std::string_view text);
std::string title(std::string_view text);
std::string capitalize(std::string_view text);

// strip / lstrip / rstrip: whitespace, or the characters of chars when given.
std::string strip(std::string_view text, const std::optional<std::string>& chars, bool left,
                  bool right);

// str.split(sep, maxsplit); no separator splits on runs of whitespace.
std::vector<std::string> split(std::string_view text, const std::optional<std::string>& separator,
                               long long max_split);
// str.rsplit(sep, maxsplit): as split, from the right.
std::vector<std::string> rsplit(std::string_view text, const std::optional<std::string>& separator,
                                long long max_split);
std::vector<std::string> splitlines(std::string_view text, bool keep_ends);
std::string replace(std::string_view text, std::string_view old, std::string_view replacement,
                    long long count);

// Character class tests of the whole string (false for the empty string, except isascii).
bool is_alpha(std::string_view text);
bool is_alnum(std::string_view text);
bool is_digit(std::string_view text);
bool is_numeric(std::string_view text);
bool is_space_text(std::string_view text);
bool is_lower(std::string_view text);
bool is_upper(std::string_view text);
bool is_ascii(std::string_view text);

}  // namespace vorn::text::templates::python
