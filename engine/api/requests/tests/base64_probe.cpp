// Reads one hexadecimal text a line and writes the bytes that media::base64 decodes from it
// in hexadecimal ("-" for none), or "error" when it refuses the text.
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "engine/api/requests/media.hpp"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    try {
      const auto bytes = vorn::engine::media::base64(unhex(line));
      if (bytes.empty()) out += "-";
      for (const auto b : bytes) {
        constexpr const char* kDigits = "0123456789abcdef";
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
      }
    } catch (const std::invalid_argument&) {
      out += "error";
    }
    out += "\n";
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
