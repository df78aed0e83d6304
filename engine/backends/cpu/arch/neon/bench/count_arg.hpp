#pragma once
// Whole-number options of the NEON benchmarks: a value that is no whole number, or lies below the
// least the option takes, is refused with a message that names the option.

#include <stdexcept>
#include <string>

namespace vorn::bench {

// A whole positive number from a command-line value, or the refusal naming its option.
inline int count_arg(const std::string& text, const char* option, int least) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || value < least) {
    throw std::invalid_argument(std::string(option) + " takes a whole number of at least " +
                                std::to_string(least) + ", not '" + text + "'");
  }
  return value;
}

}  // namespace vorn::bench
