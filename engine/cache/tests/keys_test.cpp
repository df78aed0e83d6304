#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/cache/keys.hpp"

namespace vorn::engine {
namespace {

using Ids = std::vector<std::int64_t>;

Ids run(std::size_t n, std::int64_t start = 1000) {
  Ids ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = start + static_cast<std::int64_t>(i * 7 % 997);
  return ids;
}

TEST(CacheKeys, KeyBytesAreLittleEndianPerId) {
  EXPECT_EQ(key_bytes(Ids{1, -1}), std::string("\x01\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 16));
  EXPECT_EQ(key_bytes(Ids{}), "");
}

TEST(CacheKeys, DigestSizeAbove64IsRefused) {
  EXPECT_EQ(cache_digest("abc", 64).size(), 64U);
  EXPECT_THROW(cache_digest("abc", 65), std::invalid_argument);
  // A 16-byte digest is its own function, not the first bytes of a longer one.
  EXPECT_NE(cache_digest("abc", 16), cache_digest("abc", 32).substr(0, 16));
}

TEST(CacheKeys, NamespaceSeparatesDigests) {
  Ids ids = run(10);
  EXPECT_NE(keys_digest(ids, "a"), keys_digest(ids, "b"));
  EXPECT_EQ(keys_digest(ids, "a").size(), 32U);
  // The namespace comes before the ids: moving its bytes into the ids changes nothing.
  EXPECT_EQ(keys_digest(Ids{0x41}, std::string("\x01\0\0\0\0\0\0\0", 8)),
            keys_digest(Ids{1, 0x41}, ""));
}

TEST(CacheKeys, BlockKeysHaveTheirTails) {
  Ids ids = run(515);
  EXPECT_TRUE(block_keys(ids, 0, 256, 3, "ns").empty());
  auto keys = block_keys(ids, 2, 256, 0, "ns");
  ASSERT_EQ(keys.size(), 2U);
  EXPECT_EQ(keys[0].size(), 16U);
  auto with_tail = block_keys(ids, 2, 256, 3, "ns");
  EXPECT_EQ(with_tail[1].size(), 16U + 24U);
  EXPECT_EQ(with_tail[1].substr(0, 16), keys[1]);
  EXPECT_EQ(with_tail[1].substr(16), key_bytes(Ids(ids.begin() + 512, ids.begin() + 515)));
  // Key 1 fixes block 0 through the chain: a change there changes both keys.
  Ids changed = ids;
  changed[5] += 1;
  auto other = block_keys(changed, 2, 256, 0, "ns");
  EXPECT_NE(other[0], keys[0]);
  EXPECT_NE(other[1], keys[1]);
}

TEST(CacheKeys, BlockKeysRefuseToReadPastTheIds) {
  Ids ids = run(300);
  struct Case {
    std::size_t count, stride, tail;
    bool fits;
  };
  for (const Case& c : {Case{1, 256, 44, true}, Case{1, 256, 45, false}, Case{2, 256, 0, false},
                        Case{1, 300, 0, true}, Case{1, 301, 0, false},
                        Case{1, kToEnd, 0, true}, Case{1, 256, kToEnd, true},
                        Case{2, 150, 1, false}, Case{2, 150, 0, true}}) {
    if (c.fits) {
      EXPECT_EQ(block_keys(ids, c.count, c.stride, c.tail, "").size(), c.count);
    } else {
      EXPECT_THROW(block_keys(ids, c.count, c.stride, c.tail, ""), std::invalid_argument)
          << c.count << " " << c.stride << " " << c.tail;
    }
  }
  EXPECT_EQ(key_blocks(0, 0), 0U);
  EXPECT_EQ(key_blocks(3, 3), 0U);
  EXPECT_EQ(key_blocks(259, 3), 1U);
  EXPECT_EQ(key_blocks(258, 3), 0U);
}

TEST(CacheKeys, ChainsMatchTokenComparison) {
  Ids a = run(600);
  EXPECT_TRUE(cache_chain(Ids(run(255))).empty());
  Ids b = a;
  b[300] += 1;
  CacheChain ca = cache_chain(a);
  CacheChain cb = cache_chain(b);
  ASSERT_EQ(ca.size(), 2U);
  EXPECT_EQ(ca[0], cb[0]);
  EXPECT_NE(ca[1], cb[1]);
  EXPECT_EQ(common_fast(a, ca, b, cb), 300U);
  // Short sequences compare token by token from the start.
  Ids s1 = run(100);
  Ids s2 = s1;
  s2[40] = -3;
  EXPECT_EQ(common_fast(s1, {}, s2, {}), 40U);
  // Growing a chain piece by piece gives the chain of the whole.
  CacheChain grown;
  chain_extend(grown, std::span<const std::int64_t>(a).first(300));
  chain_extend(grown, std::span<const std::int64_t>(a).first(10));
  chain_extend(grown, a);
  EXPECT_EQ(grown, ca);
}

Spellings table() {
  Spellings s(20);
  s[0] = "a";
  s[1] = "b";
  s[2] = "ab";
  s[3] = "\n";
  s[4] = " ";
  // 5 is a special token: no spelling.
  s[6] = "hello";
  s[7] = " world";
  s[9] = "c";
  s[12] = "hell";
  s[13] = "o\n";
  s[14] = "";
  return s;
}

TEST(CacheKeys, RespellsOnlyTheSameText) {
  const Spellings s = table();
  struct Case {
    const char* what;
    Ids a, b;
    std::optional<Ids> want;
  };
  const std::vector<Case> cases = {
      {"literal prefix", {0, 1, 9}, {0, 1}, Ids{0, 1, 9}},
      {"one token for two letters", {2, 9}, {0, 1}, Ids{0, 1, 9}},
      {"stored text ends inside a prompt token", {2}, {0}, std::nullopt},
      {"newline before a special token", {6, 5}, {6, 3}, Ids{6, 3, 5}},
      {"rest of a stored token is blank before a special", {6, 5}, {12, 13}, Ids{12, 13, 5}},
      {"whitespace elsewhere counts", {0, 4, 1}, {0, 1}, std::nullopt},
      {"different special tokens", {5}, {19}, std::nullopt},
      {"id outside the table", {0, 99}, {0, 98}, std::nullopt},
      {"prompt runs out first", {0}, {0, 1}, std::nullopt},
      {"same special token after a split", {2, 5, 9}, {0, 1, 5}, Ids{0, 1, 5, 9}},
      {"visible text before a special is not passed over", {6, 5}, {12, 9}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(respell(c.a, c.b, s), c.want) << c.what;
}

TEST(CacheKeys, BareTextDropsBlanksAndMarksUnspelledTokens) {
  const Spellings s = table();
  EXPECT_EQ(bare(Ids{6, 7, 3}, s), "helloworld");
  EXPECT_EQ(bare(Ids{99, 5, 14}, s), std::string("\0" "99" "\0\0" "5" "\0\0" "14" "\0", 11));
  EXPECT_TRUE(bare_prefix(Ids{2}, Ids{0, 1}, s, 0));
  EXPECT_FALSE(bare_prefix(Ids{0}, Ids{0, 1}, s, 0));
  EXPECT_TRUE(bare_prefix(Ids{0}, Ids{0, 1}, s, 2));
  EXPECT_TRUE(bare_prefix(Ids{6, 7}, Ids{6, 4, 3}, s, 1));
  EXPECT_FALSE(bare_prefix(Ids{9}, Ids{99}, s, 0));
}

}  // namespace
}  // namespace vorn::engine
