#include <gtest/gtest.h>

#include <string>

#include "engine/api/core/errors.hpp"
#include "engine/api/server/tenancy.hpp"
#include "engine/cache/hex.hpp"

namespace vorn::engine::api {
namespace {

// Expected namespaces from Python's hashlib.blake2b(digest_size=16) over the same material:
// the 29-byte label, then fields name NUL decimal-length NUL value.
TEST(CacheTenant, NamespacesMatchAnIndependentDigest) {
  const auto key = cache_tenant("key", "k1", "", "");
  EXPECT_EQ(key.label, "key");
  EXPECT_EQ(disk::hex(key.cache_namespace), "257b610c988c8e2ea69d3b6c1d0e0b9f");
  const auto both = cache_tenant("salt", "k1", "p", "s");
  EXPECT_EQ(both.label, "key+salt");
  EXPECT_EQ(disk::hex(both.cache_namespace), "6035892888a96f545e8268fd7fb5784c");
  const auto salt = cache_tenant("shared", "k1", "", "s");
  EXPECT_EQ(salt.label, "salt");
  EXPECT_EQ(disk::hex(salt.cache_namespace), "217085c4681e505e8fa8580362e8df63");
  // Keys sharing the cache still get sessions of their own.
  const auto shared = request_tenant("shared", 2, "k1", "", "");
  EXPECT_TRUE(shared.cache_namespace.empty());
  EXPECT_EQ(scoped(shared, "session", "abc"), "6982ada6d0837af732c7d78de21a88a7");
  EXPECT_EQ(scoped(shared, "session", ""), "");
  EXPECT_EQ(scoped(cache_tenant("shared", "", "", ""), "session", "abc"), "abc");
}

TEST(CacheTenant, OutcomesByMode) {
  struct Case {
    const char* mode;
    const char* key;
    const char* salt;
    const char* label;
    bool has_namespace;
  };
  const Case cases[] = {
      {"salt", "k", "", "private", true}, {"salt", "", "s", "salt", true},
      {"key", "k", "", "key", true},      {"key", "", "", "shared", false},
      {"key", "", "s", "salt", true},     {"shared", "k", "", "shared", false},
  };
  for (const auto& c : cases) {
    const auto t = cache_tenant(c.mode, c.key, "", c.salt);
    EXPECT_EQ(t.label, c.label) << c.mode << c.key << c.salt;
    EXPECT_EQ(!t.cache_namespace.empty(), c.has_namespace) << c.mode << c.key << c.salt;
  }
  EXPECT_NE(cache_tenant("salt", "", "", "").cache_namespace,
            cache_tenant("salt", "", "", "").cache_namespace);
  EXPECT_NE(cache_tenant("key", "", "s", "").cache_namespace,
            cache_tenant("key", "", "s", "s").cache_namespace);
}

TEST(CacheTenant, SaltChecks) {
  EXPECT_EQ(cache_salt(nullptr, "cache_salt"), "");
  EXPECT_EQ(cache_salt(std::string(128, 'a'), "cache_salt").size(), 128U);
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(cache_salt(wide, "cache_salt"), wide);
  for (const Json& bad : {Json(std::string(129, 'a')), Json(""), Json(5), Json(std::string("a\0b", 3))}) {
    try {
      cache_salt(bad, "cache_salt");
      FAIL() << bad.dump();
    } catch (const Error& e) {
      EXPECT_EQ(e.param, "cache_salt");
      EXPECT_EQ(std::string(e.what()), "cache_salt must be a text of 1 to 128 characters without NUL");
    }
  }
}

TEST(CacheTenant, TagAddsMembersOnlyWithANamespace) {
  Json request{{"type", "generate"}};
  tag(request, cache_tenant("shared", "", "", ""));
  EXPECT_FALSE(request.contains("cacheNamespace"));
  tag(request, cache_tenant("key", "k1", "", ""));
  EXPECT_EQ(request.at("cacheNamespace"), "257b610c988c8e2ea69d3b6c1d0e0b9f");
  EXPECT_EQ(request.at("cacheTenant"), "key");
}

}  // namespace
}  // namespace vorn::engine::api
