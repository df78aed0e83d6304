#pragma once
// Text rules the manager applies to everything a person types or a file holds: UTF-8
// checks, Unicode white space, the quoted form of typed values in messages, and the
// strict number forms of options and settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::text {

bool valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD, so a message can always show what was given.
std::string lossy_utf8(std::string_view s);

// Unicode White_Space, both ends. Input that is not UTF-8 is trimmed of ASCII space only.
std::string trim(std::string_view s);
bool has_white_space(std::string_view s);

// A typed value as messages show it: in double quotes, a backslash before '"' and '\\',
// control characters as \n, \t, \r or \u{hex}; other characters unchanged.
std::string quoted(std::string_view s);

// Text from outside (the site, a peer, a downloaded program) as a terminal or a log may show
// it: C0 controls, DEL, C1 controls and the bidirectional controls (U+200E, U+200F, U+061C,
// U+202A to U+202E, U+2066 to U+2069) become U+FFFD, a tab a space, invalid UTF-8 U+FFFD.
// Records keep the bytes they were given; this is applied where text leaves the program.
std::string printable(std::string_view s);
// The same for text of several lines: line feeds stay. Everything the console writes passes
// through it (cli::print_flush).
std::string printable_lines(std::string_view s);

// Width in code points (what a terminal column count needs for the texts shown here), and the
// text padded with spaces to `width` of them on the left or the right; longer text unchanged.
size_t code_points(std::string_view s);
std::string pad_left(const std::string& s, size_t width);
std::string pad_right(const std::string& s, size_t width);

bool ascii_iequal(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

// Optional leading "+", then decimal digits only, no larger than `max`.
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max = UINT64_MAX);
// A count: unsigned 32-bit in that form.
std::optional<uint32_t> parse_count(std::string_view s);
// Optional leading "+" or "-", then decimal digits only, within the signed 64-bit range.
std::optional<int64_t> parse_signed(std::string_view s);

// "a", "a or b", "a, b or c".
std::string or_join(const std::vector<std::string>& items);

std::string join(const std::vector<std::string>& items, std::string_view sep);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env(const char* name);
// env() that is not empty once trimmed, trimmed.
std::optional<std::string> env_not_blank(const char* name);

}  // namespace vorn::ai::text
