// White-space trimming over UTF-8 text, used wherever generated or earlier text is trimmed.
#pragma once

#include <string>
#include <string_view>

namespace vorn::engine::unicode {

// True for the code points counted as white space: U+0009..U+000D, U+001C..U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the set
// Python's str.isspace() uses).
bool is_space(char32_t code_point);

// The same text without its trailing white space (same start). Only the trailing code points
// it examines are read. Throws std::invalid_argument "invalid UTF-8 text" for a run of more
// than three continuation bytes after a lead byte, or more than four in a row.
std::string_view rstrip(std::string_view text);

// A copy without leading and trailing white space; throws like rstrip.
std::string strip(std::string_view text);

}  // namespace vorn::engine::unicode
