// Byte encodings, digests of file ranges and signature checks against published vectors.
#include "manager/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vorn::ai {
namespace {

std::string unhex(std::string_view text) { return crypto::from_hex(text).value(); }

TEST(Base64url, Rfc4648VectorsWithoutPaddingAndBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(crypto::base64url(bytes), text);
    EXPECT_EQ(crypto::from_base64url(text), std::optional<std::string>(bytes)) << text;
  }
}

TEST(Base64url, RefusesEveryTextNoEncodingGives) {
  for (const char* text : {"Zm9vY", "Zg==", "Zm8=", "Zm9v+", "Zm9/", "Zh", "Zm9", "Z m9", "Zg\n"}) {
    EXPECT_FALSE(crypto::from_base64url(text).has_value()) << text;
  }
}

TEST(Hex, BothCasesOddLengthAndForeignPairs) {
  EXPECT_EQ(crypto::from_hex("ffFF00"), std::optional<std::string>(std::string("\xff\xff\x00", 3)));
  EXPECT_EQ(crypto::from_hex(""), std::optional<std::string>(""));
  for (const char* text : {"f", "fg", "+1", " 1", "0x", "\xc3\xa9"}) {
    EXPECT_FALSE(crypto::from_hex(text).has_value()) << text;
  }
}

TEST(Signature, Rfc8032FirstVectorAndWrongLengths) {
  const std::string key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b");
  EXPECT_TRUE(crypto::verify_signature(key, "", sig));
  EXPECT_FALSE(crypto::verify_signature(key, "x", sig));
  EXPECT_FALSE(crypto::verify_signature(key.substr(0, 31), "", sig));
  EXPECT_FALSE(crypto::verify_signature(key + std::string(1, '\0'), "", sig));
  EXPECT_FALSE(crypto::verify_signature(key, "", sig.substr(0, 63)));
  EXPECT_FALSE(crypto::verify_signature(key, "", sig + std::string(1, '\0')));
}

TEST(Digest, FileRangesAgainstKnownDigests) {
  const auto path = std::filesystem::temp_directory_path() / ("crypto_test_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string((1u << 20) + 1, 'a');
  }
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(crypto::file_range_sha256(path, 0, 0), empty);
  EXPECT_EQ(crypto::file_range_sha256(path, 5u << 20, 10), empty);
  EXPECT_EQ(crypto::file_range_sha256(path, 0, 1u << 20),
            "9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360");
  EXPECT_EQ(crypto::file_range_sha256(path, 0, (1u << 20) + 1),
            "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a");
  // A range past the end gives the digest of the bytes that are there.
  EXPECT_EQ(crypto::file_range_sha256(path, 0, 1u << 30),
            "4a3f0c0c213adea174f9a3d4c13177315b588bdb2e9c1012d3d0bf0453ca0f6a");
  crypto::Sha256 hash;
  hash.update("abc", 3);
  EXPECT_EQ(crypto::hex_digest(std::move(hash)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
  EXPECT_EQ(crypto::random32().size(), 32u);
}

}  // namespace
}  // namespace vorn::ai
