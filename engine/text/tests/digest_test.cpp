#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/text/digest/digest.hpp"
#include "engine/text/vorn_text.h"

namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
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
  return hex;
}

const std::uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

std::string sha256_hex(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(vorn_sha256(bytes_of(text), text.size(), out.data()), 1);
  return to_hex(out.data(), out.size());
}

std::string blake_hex(std::string_view text, std::size_t length) {
  std::array<std::uint8_t, 64> out{};
  EXPECT_EQ(vorn_cache_digest(bytes_of(text), text.size(), out.data(), length), 1);
  return to_hex(out.data(), length);
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/vorn-digest-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// FIPS 180-4 examples and the long-message vector.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, NullPointers) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(vorn_sha256(nullptr, 0, out.data()), 1);
  EXPECT_EQ(to_hex(out.data(), 32), sha256_hex(""));
  EXPECT_EQ(vorn_sha256(nullptr, 1, out.data()), 0);
  EXPECT_EQ(vorn_sha256(bytes_of("abc"), 3, nullptr), 0);
}

TEST(FileSha256, MatchesWholeBufferHash) {
  TempDir dir;
  std::mt19937 rng(5);
  // Sizes around the 1 MiB chunk, where a streaming fault would show.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, vorn::text::digest::kFileChunk - 1,
                           vorn::text::digest::kFileChunk, vorn::text::digest::kFileChunk + 1,
                           3 * vorn::text::digest::kFileChunk + 12345}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const auto path = dir.path() / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    std::array<std::uint8_t, 32> out{};
    ASSERT_EQ(vorn_file_sha256(path.c_str(), out.data()), 1) << size;
    EXPECT_EQ(to_hex(out.data(), 32), sha256_hex(data)) << size;
  }
}

TEST(FileSha256, Failures) {
  TempDir dir;
  std::array<std::uint8_t, 32> out{};
  EXPECT_EQ(vorn_file_sha256(dir.path().c_str(), out.data()), 0);
  // Neither a FIFO (which would block) nor an endless device is a file with contents.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vorn_file_sha256(fifo.c_str(), out.data()), 0);
  EXPECT_EQ(vorn_file_sha256("/dev/zero", out.data()), 0);
  const auto link = dir.path() / "zero-link";
  std::filesystem::create_symlink("/dev/zero", link);
  EXPECT_EQ(vorn_file_sha256(link.c_str(), out.data()), 0);
  EXPECT_EQ(vorn_file_sha256((dir.path() / "missing").c_str(), out.data()), 0);
  EXPECT_EQ(vorn_file_sha256(nullptr, out.data()), 0);
  const auto path = dir.path() / "f";
  std::ofstream(path) << "abc";
  EXPECT_EQ(vorn_file_sha256(path.c_str(), nullptr), 0);
  // A path that is not UTF-8 is refused even when such a file exists.
  const std::string bad = (dir.path() / "bad\xff").string();
  std::ofstream(bad) << "abc";
  EXPECT_EQ(vorn_file_sha256(bad.c_str(), out.data()), 0);
  EXPECT_EQ(vorn_file_sha256(path.c_str(), out.data()), 1);
  EXPECT_EQ(to_hex(out.data(), 32), sha256_hex("abc"));
}

// RFC 7693 Appendix A and reference digests of other lengths.
TEST(CacheDigest, KnownVectors) {
  EXPECT_EQ(blake_hex("abc", 64),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_EQ(blake_hex("", 64),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(blake_hex("abc", 32),
            "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319");
  EXPECT_EQ(blake_hex("abc", 16), "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(blake_hex("abc", 1), "6b");
  // The length is a parameter of the hash, not a cut of the long digest.
  EXPECT_NE(blake_hex("abc", 64).substr(0, 32), blake_hex("abc", 16));
}

TEST(CacheDigest, LengthLimitsAndNullPointers) {
  std::array<std::uint8_t, 65> out{};
  out.fill(0xAA);
  EXPECT_EQ(vorn_cache_digest(bytes_of("abc"), 3, out.data(), 65), 0);
  EXPECT_EQ(vorn_cache_digest(bytes_of("abc"), 3, out.data(), 0), 1);
  EXPECT_EQ(out[0], 0xAA);  // nothing written
  EXPECT_EQ(vorn_cache_digest(nullptr, 0, out.data(), 64), 1);
  EXPECT_EQ(to_hex(out.data(), 64), blake_hex("", 64));
  EXPECT_EQ(vorn_cache_digest(nullptr, 1, out.data(), 64), 0);
  EXPECT_EQ(vorn_cache_digest(bytes_of("abc"), 3, nullptr, 16), 0);
}

struct SignatureCase {
  const char* public_key;
  const char* message;
  const char* signature;
};

// The keys of RFC 8032 section 7.1, tests 1 to 3; signatures over the domain prefix and the
// message made by the plain-Python RFC 8032 reference in ed25519_ref.py.
const SignatureCase kSigned[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "b541800f278cf027c76d5e2752cfcae99c02017a54d76a73cebe368e73ddd0a3"
     "f8718af758095dbc6cc157829003bbd6de33062de6c3d40559b0cef4b5652204"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "a08ea40ebe0dde96f63bd2e160c6e78f2c0233ef03b07ef076af199dea266feb"
     "706c5a36a65ee13b7ef18c1991488d5402c8b26b11fada3187e87ce85dd90e0f"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "ecfd80e6f0bb8d1cc6d33dd455f79cd7903e7330d72530c9d473b89801be4301"
     "1c7e1b9f5a5b15277507fa260759b3697cad203a284466306972f3e321f16700"},
};

int verify(const std::vector<std::uint8_t>& message, const std::vector<std::uint8_t>& signature,
           const std::vector<std::uint8_t>& key) {
  return vorn_verify_signature(message.empty() ? nullptr : message.data(), message.size(),
                               signature.data(), key.data());
}

TEST(VerifySignature, AcceptsDomainSignatures) {
  for (const SignatureCase& c : kSigned) {
    EXPECT_EQ(verify(from_hex(c.message), from_hex(c.signature), from_hex(c.public_key)), 1)
        << c.public_key;
  }
}

TEST(VerifySignature, RefusesTamperingAndPlainSignatures) {
  // RFC 8032 test 1 exactly: signed without the domain prefix.
  const auto key = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto plain = from_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
      "f9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_EQ(verify({}, plain, key), 0);

  const SignatureCase& c = kSigned[2];
  const auto message = from_hex(c.message);
  const auto signature = from_hex(c.signature);
  const auto public_key = from_hex(c.public_key);
  for (std::size_t bit = 0; bit < 512; bit += 7) {
    auto flipped = signature;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(verify(message, flipped, public_key), 0) << bit;
  }
  auto other_message = message;
  other_message[0] ^= 1;
  EXPECT_EQ(verify(other_message, signature, public_key), 0);
  EXPECT_EQ(verify(message, signature, std::vector<std::uint8_t>(32, 0)), 0);
  EXPECT_EQ(vorn_verify_signature(message.data(), message.size(), nullptr, public_key.data()), 0);
  EXPECT_EQ(vorn_verify_signature(message.data(), message.size(), signature.data(), nullptr), 0);
  EXPECT_EQ(vorn_verify_signature(nullptr, 1, signature.data(), public_key.data()), 0);
}

TEST(VerifySignature, RefusesNonCanonicalScalar) {
  // S + L still satisfies the equation; the strict form must refuse it.
  const SignatureCase& c = kSigned[1];
  auto signature = from_hex(c.signature);
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(verify(from_hex(c.message), signature, from_hex(c.public_key)), 0);
}

TEST(VerifySignature, RefusesSmallOrderKeyWithTrivialSignature) {
  // With A and R the identity and S = 0 the cofactorless equation holds for any message;
  // only the small-order checks stop it.
  const auto identity =
      from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  std::vector<std::uint8_t> signature = identity;
  signature.resize(64, 0);
  EXPECT_EQ(verify(from_hex("616263"), signature, identity), 0);
}

TEST(Digests, RunOnManyThreads) {
  const std::string expected = sha256_hex("abc");
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::array<std::uint8_t, 64> out{};
        bool ok = vorn_sha256(bytes_of("abc"), 3, out.data()) == 1 &&
                  to_hex(out.data(), 32) == expected &&
                  vorn_cache_digest(bytes_of("abc"), 3, out.data(), 1) == 1 && out[0] == 0x6b;
        const SignatureCase& c = kSigned[0];
        ok = ok && verify({}, from_hex(c.signature), from_hex(c.public_key)) == 1;
        good[t] += ok ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : good) EXPECT_EQ(count, 200);
}

}  // namespace
