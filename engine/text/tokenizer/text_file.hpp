#pragma once
// Whole-file reads for the model's text files.

#include <filesystem>
#include <string>

namespace vorn::text::tokenizer {

// The bytes of a regular file. Throws std::runtime_error with the system's error text
// ("No such file or directory (os error 2)"), which does not name the file.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace vorn::text::tokenizer
