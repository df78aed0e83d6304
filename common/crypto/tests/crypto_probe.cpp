// Reads one request per line from standard input and writes one answer line, so that a test
// in another language can compare each primitive with its own library:
//   sign SEED MESSAGE            -> PUBLIC SIGNATURE
//   verify PUBLIC MESSAGE SIG    -> 1 or 0
//   x25519 SCALAR POINT          -> SHARED, or "none"
//   x25519base SCALAR            -> PUBLIC
//   seal KEY NONCE AAD PLAIN     -> CIPHERTEXT TAG
//   open KEY NONCE AAD CIPHER TAG -> PLAIN, or "none"
//   hmac KEY MESSAGE             -> MAC
//   hkdf SALT IKM INFO LENGTH    -> OKM
//   sha256 MESSAGE               -> DIGEST
// Every byte string is hexadecimal; "-" stands for the empty string.
#include "common/crypto/crypto.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn::crypto::hex;

std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  if (text == "-") return out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
  const auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  if (bytes.size() != N) throw std::invalid_argument("wrong length");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string answer(const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  std::vector<std::string> a;
  for (std::string word; in >> word;) a.push_back(word);
  namespace c = vorn::crypto;
  if (op == "sign") {
    const c::Ed25519Key key(fixed<32>(a.at(0)));
    return hex(key.public_key()) + " " + hex(key.sign(unhex(a.at(1))));
  }
  if (op == "verify") return c::ed25519_verify(unhex(a.at(0)), unhex(a.at(1)), unhex(a.at(2))) ? "1" : "0";
  if (op == "x25519") {
    const auto shared = c::x25519(fixed<32>(a.at(0)), fixed<32>(a.at(1)));
    return shared ? hex(*shared) : "none";
  }
  if (op == "x25519base") return hex(c::x25519_base(fixed<32>(a.at(0))));
  if (op == "seal") {
    const auto plain = unhex(a.at(3));
    std::vector<std::uint8_t> sealed(plain.size());
    const auto tag = c::aead_seal(fixed<32>(a.at(0)), fixed<12>(a.at(1)), unhex(a.at(2)), plain, sealed);
    return (sealed.empty() ? std::string("-") : hex(sealed)) + " " + hex(tag);
  }
  if (op == "open") {
    const auto sealed = unhex(a.at(3));
    std::vector<std::uint8_t> plain(sealed.size());
    if (!c::aead_open(fixed<32>(a.at(0)), fixed<12>(a.at(1)), unhex(a.at(2)), sealed, fixed<16>(a.at(4)), plain)) {
      return "none";
    }
    return plain.empty() ? "-" : hex(plain);
  }
  if (op == "hmac") return hex(c::hmac_sha256(unhex(a.at(0)), unhex(a.at(1))));
  if (op == "hkdf") {
    std::vector<std::uint8_t> out(std::stoul(a.at(3)));
    c::hkdf(unhex(a.at(0)), unhex(a.at(1)), unhex(a.at(2)), out);
    return hex(out);
  }
  if (op == "sha256") return hex(c::sha256(unhex(a.at(0))));
  return "unknown";
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::cout << answer(line) << '\n' << std::flush;
  }
  return std::cout ? 0 : 1;
}
