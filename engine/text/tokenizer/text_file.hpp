#pragma once
// Whole-file reads for the model's text files. A file is opened without blocking and must be
// a regular file of bounded size: a FIFO, a device or a folder is refused at once, before
// anything is read, and so is a file beyond the size limit.

#include <cstddef>
#include <filesystem>
#include <string>

namespace vorn::text::tokenizer {

// Larger than any real tokenizer.json or configuration file.
inline constexpr std::size_t kMaxModelFileBytes = std::size_t{256} << 20;

// The bytes of a regular file. Throws std::runtime_error with the system's error text
// ("No such file or directory (os error 2)", "File too large (os error 27)" beyond
// `max_bytes`), or "not a regular file"; none of them names the file.
std::string read_text_file(const std::filesystem::path& path,
                           std::size_t max_bytes = kMaxModelFileBytes);

}  // namespace vorn::text::tokenizer
