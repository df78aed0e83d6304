#include "common/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::crypto {
namespace {

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
  const auto bytes = unhex(text);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::vector<std::uint8_t> repeat(std::uint8_t byte, std::size_t n) { return std::vector<std::uint8_t>(n, byte); }
std::vector<std::uint8_t> count_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}
std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Sha256 pieces;
  for (char c : two_blocks) pieces.update(std::string_view(&c, 1));
  EXPECT_EQ(hex(pieces.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// RFC 4231 test cases 1-4, 6 and 7 (5 is a truncated tag).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    std::vector<std::uint8_t> key, data;
    const char* mac;
  };
  const std::vector<Case> cases = {
      {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {count_from(1, 25), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(hex(hmac_sha256(cases[i].key, cases[i].data)), cases[i].mac) << i;
  }
}

// RFC 5869 test cases 1-3.
TEST(Hkdf, Rfc5869) {
  struct Case {
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  const std::vector<Case> cases = {
      {repeat(0x0b, 22), count_from(0x00, 13), count_from(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {count_from(0x00, 80), count_from(0x60, 80), count_from(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e59"
       "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(hex(hkdf_extract(c.salt, c.ikm)), c.prk) << i;
    std::vector<std::uint8_t> okm(c.length);
    hkdf(c.salt, c.ikm, c.info, okm);
    EXPECT_EQ(hex(okm), c.okm) << i;
  }
  std::vector<std::uint8_t> longest(kHkdfMaxLength);
  EXPECT_NO_THROW(hkdf({}, repeat(1, 32), {}, longest));
  std::vector<std::uint8_t> too_long(kHkdfMaxLength + 1);
  EXPECT_THROW(hkdf({}, repeat(1, 32), {}, too_long), std::invalid_argument);
}

// RFC 8032 section 7.1, tests 1-3.
struct SignCase {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
const SignCase kSignCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032SignAndVerify) {
  for (const SignCase& c : kSignCases) {
    const Ed25519Key key(fixed<32>(c.seed));
    EXPECT_EQ(hex(key.public_key()), c.public_key);
    EXPECT_EQ(hex(key.seed()), c.seed);
    const auto message = unhex(c.message);
    const auto signature = key.sign(message);
    EXPECT_EQ(hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(key.public_key(), message, signature));
    const Ed25519Key copy = key;
    EXPECT_EQ(hex(copy.sign(message)), c.signature);
  }
}

TEST(Ed25519, StrictVerifyRefusals) {
  const SignCase& c = kSignCases[2];
  const auto message = unhex(c.message);
  const auto signature = unhex(c.signature);
  const auto key = unhex(c.public_key);
  ASSERT_TRUE(ed25519_verify(key, message, signature));

  for (std::size_t bit = 0; bit < 512; bit += 5) {
    auto flipped = signature;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(key, message, flipped)) << bit;
  }
  auto other = message;
  other[1] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(key, other, signature));

  // Wrong lengths, even when the first 32 or 64 bytes would verify.
  auto long_key = key;
  long_key.push_back(0);
  EXPECT_FALSE(ed25519_verify(long_key, message, signature));
  EXPECT_FALSE(ed25519_verify(Bytes(key.data(), 31), message, signature));
  auto long_signature = signature;
  long_signature.push_back(0);
  EXPECT_FALSE(ed25519_verify(key, message, long_signature));
  EXPECT_FALSE(ed25519_verify(key, message, Bytes(signature.data(), 63)));

  // S + L satisfies the equation too; only a canonical S is accepted.
  auto malleable = signature;
  const auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key, message, malleable));

  // Identity key and R with S = 0: the cofactorless equation holds for any message.
  const auto identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  auto trivial = identity;
  trivial.resize(64, 0);
  EXPECT_FALSE(ed25519_verify(identity, bytes_of("abc"), trivial));
}

// RFC 7748 section 5.2 (two single products and one iteration) and section 6.1.
TEST(X25519, Rfc7748) {
  EXPECT_EQ(hex(*x25519(fixed<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                        fixed<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(hex(*x25519(fixed<32>("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                        fixed<32>("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  X25519Key nine{};
  nine[0] = 9;
  EXPECT_EQ(hex(*x25519(nine, nine)), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");

  const auto alice = fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = fixed<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_base(alice);
  const auto bob_public = x25519_base(bob);
  EXPECT_EQ(hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex(*x25519(alice, bob_public)), shared);
  EXPECT_EQ(hex(*x25519(bob, alice_public)), shared);
}

TEST(X25519, RefusesSmallOrderPoints) {
  const auto scalar = fixed<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // Points of order 1, 2, 4 and 8, and their non-canonical twins: every product is zero.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* point : points) EXPECT_FALSE(x25519(scalar, fixed<32>(point)).has_value()) << point;
}

// RFC 8439 section 2.8.2.
TEST(Aead, Rfc8439SealAndOpen) {
  const auto key = fixed<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = fixed<12>("070000004041424344454647");
  const auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto plain = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.");
  std::vector<std::uint8_t> sealed(plain.size());
  const AeadTag tag = aead_seal(key, nonce, aad, plain, sealed);
  EXPECT_EQ(hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
            "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
            "8b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");

  std::vector<std::uint8_t> opened(sealed.size());
  ASSERT_TRUE(aead_open(key, nonce, aad, sealed, tag, opened));
  EXPECT_EQ(opened, plain);

  // Any change to the ciphertext, tag, associated data or nonce is refused, and nothing
  // of the plaintext is left behind.
  auto bad_sealed = sealed;
  bad_sealed[7] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, aad, bad_sealed, tag, opened));
  EXPECT_EQ(opened, std::vector<std::uint8_t>(opened.size(), 0));
  auto bad_tag = tag;
  bad_tag[15] ^= 0x80;
  EXPECT_FALSE(aead_open(key, nonce, aad, sealed, bad_tag, opened));
  auto bad_aad = aad;
  bad_aad[0] ^= 1;
  EXPECT_FALSE(aead_open(key, nonce, bad_aad, sealed, tag, opened));
  auto bad_nonce = nonce;
  bad_nonce[0] ^= 1;
  EXPECT_FALSE(aead_open(key, bad_nonce, aad, sealed, tag, opened));

  // An empty message still carries a tag over the associated data.
  const AeadTag empty_tag = aead_seal(key, nonce, aad, {}, {});
  EXPECT_TRUE(aead_open(key, nonce, aad, {}, empty_tag, {}));
  EXPECT_FALSE(aead_open(key, nonce, {}, {}, empty_tag, {}));
}

TEST(Equal, ComparesContentAndLength) {
  EXPECT_TRUE(equal(bytes_of("abc"), bytes_of("abc")));
  EXPECT_FALSE(equal(bytes_of("abc"), bytes_of("abd")));
  EXPECT_FALSE(equal(bytes_of("abc"), bytes_of("abcd")));
  EXPECT_TRUE(equal({}, {}));
}

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_EQ(random_fill(a), 0);
  ASSERT_EQ(random_fill(b), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(random_fill({}), 0);
}

}  // namespace
}  // namespace vorn::crypto
