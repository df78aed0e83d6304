// Helpers for the release tests: scratch folders, files, and documents signed with throwaway
// keys by libsodium directly (not through the engine's own verification code).
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::test {

namespace fs = std::filesystem;
using vorn::engine::Json;

inline std::string hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// A throwaway Ed25519 key pair derived from a one-byte seed.
struct TestKey {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  explicit TestKey(std::uint8_t seed_byte) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::string public_hex() const { return hex(public_key.data(), public_key.size()); }

  // The envelope for `payload` bytes, signed over the signature domain and the bytes.
  Json sign_bytes(std::string_view payload) const {
    const std::string message = "vorn-signed-v1:" + std::string(payload);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const std::uint8_t*>(message.data()), message.size(),
                         secret_key.data());
    return Json{
        {"payload", hex(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())},
        {"signature", hex(signature.data(), signature.size())}};
  }
  Json envelope(const Json& document) const { return sign_bytes(document.dump()); }
};

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "vorn-release-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = fs::canonical(pattern);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// SHA-256 through libsodium, independent of the text library's digest code.
inline std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     bytes.size());
  return hex(digest.data(), digest.size());
}

inline Json entry(std::string_view path, std::string_view bytes) {
  return Json{{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
}

// Sets or clears an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~EnvVar() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Expects `call` to throw an exception whose message is exactly `message`.
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no exception)";
}

}  // namespace vorn::test
