// Line-driven front end to the digest functions for the Python oracle test. Each request line
// gives an operation and hex arguments ("-" for no bytes); each answer line is the hex output
// or "fail".
//   sha HEX | file PATH | blake LENGTH HEX | verify MESSAGE SIGNATURE KEY
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/text/vorn_text.h"

namespace {

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string hex;
  char buffer[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    hex += buffer;
  }
  return hex.empty() ? "-" : hex;
}

const std::uint8_t* data_or_null(const std::vector<std::uint8_t>& bytes) {
  return bytes.empty() ? nullptr : bytes.data();
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  std::array<std::uint8_t, 64> out{};
  if (op == "sha") {
    std::string hex;
    in >> hex;
    const auto data = from_hex(hex);
    if (vorn_sha256(data_or_null(data), data.size(), out.data()) != 1) return "fail";
    return to_hex(out.data(), 32);
  }
  if (op == "file") {
    std::string path;
    std::getline(in >> std::ws, path);
    if (vorn_file_sha256(path.c_str(), out.data()) != 1) return "fail";
    return to_hex(out.data(), 32);
  }
  if (op == "blake") {
    std::size_t length = 0;
    std::string hex;
    in >> length >> hex;
    const auto data = from_hex(hex);
    if (vorn_cache_digest(data_or_null(data), data.size(), out.data(), length) != 1) return "fail";
    return to_hex(out.data(), length);
  }
  if (op == "verify") {
    std::string message, signature, key;
    in >> message >> signature >> key;
    const auto m = from_hex(message);
    const auto s = from_hex(signature);
    const auto k = from_hex(key);
    if (s.size() != 64 || k.size() != 32) return "bad request";
    return vorn_verify_signature(data_or_null(m), m.size(), s.data(), k.data()) == 1 ? "1" : "0";
  }
  return "bad request";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) std::cout << answer(line) << '\n';
  return 0;
}
