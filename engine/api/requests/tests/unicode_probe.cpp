// Reads one hex-encoded UTF-8 text per line and writes "R S" per line: the hex of its rstrip
// and of its strip, or "error" when the text is refused.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "engine/api/requests/unicode.hpp"

namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static const char* const kDigits = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex.empty() ? "-" : hex;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string text = from_hex(line);
    try {
      const auto right = vorn::engine::unicode::rstrip(text);
      const auto both = vorn::engine::unicode::strip(text);
      std::cout << to_hex(right) << ' ' << to_hex(both) << '\n';
    } catch (const std::invalid_argument&) {
      std::cout << "error\n";
    }
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}
