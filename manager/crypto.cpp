#include "manager/crypto.hpp"

#include "common/files/fd.hpp"
#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorn::ai::crypto {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> from_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  const int error =
      vorn::crypto::random_fill({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (error != 0) {
    return Failure::from_io("the system's random source gives nothing: " +
                            vorn::files::os_error_text(error));
  }
  return out;
}

void Sha256::update(const void* data, size_t size) {
  hash_.update({static_cast<const std::uint8_t*>(data), size});
}

std::string Sha256::hex() { return vorn::crypto::hex(hash_.finish()); }

std::string hex_digest(Sha256&& hash) { return hash.hex(); }

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

bool verify_signature(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  return vorn::crypto::ed25519_verify(vorn::crypto::bytes_of(public_key), vorn::crypto::bytes_of(message),
                                      vorn::crypto::bytes_of(signature));
}

std::string random32() {
  std::string out(32, '\0');
  const int error = vorn::crypto::random_fill({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  if (error != 0) {
    const std::string text = "the system's random source: " + vorn::files::os_error_text(error) + "\n";
    (void)!::write(2, text.data(), text.size());
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::optional<std::string> file_range_sha256(const std::string& path, uint64_t offset,
                                             uint64_t length) {
  vorn::files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return fd_range_sha256(fd.get(), offset, length);
}

std::optional<std::string> fd_range_sha256(int fd, uint64_t offset, uint64_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256 h;
  std::vector<char> buffer(1 << 20);
  uint64_t at = offset;
  uint64_t left = length;
  while (left > 0) {
    size_t want = left < buffer.size() ? static_cast<size_t>(left) : buffer.size();
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.update(buffer.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return h.hex();
}

}  // namespace vorn::ai::crypto
