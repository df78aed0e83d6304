// Where the catalog's names land: one plain name under its parent, or a refusal.

#include "manager/install.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace install = vorn::ai::install;

TEST(InstallPaths, EngineFoldersAreOnePlainNameUnderEngines) {
  struct Case {
    const char* file;
    const char* folder;  // nullptr: refused
    const char* shown;   // the quoted name in the refusal
  };
  const Case cases[] = {
      {"https://site/engines/vorn-engine-1.2-cuda12.tar.gz", "/h/engines/vorn-engine-1.2-cuda12", nullptr},
      {"x/...tar.gz", nullptr, "\"..\""},
      {".tgz", nullptr, "\"\""},
      {"x/..tgz", nullptr, "\".\""},
  };
  for (const auto& c : cases) {
    auto got = install::engine_folder("/h", c.file);
    if (c.folder != nullptr) {
      ASSERT_TRUE(got) << c.file << ": " << got.failure().message;
      EXPECT_EQ(got->string(), c.folder);
    } else {
      ASSERT_FALSE(got) << c.file << " gave " << got->string();
      EXPECT_EQ(got.failure().message,
                std::string("the catalog names a folder ") + c.shown + " that is not a plain name: refused");
      EXPECT_EQ(got.failure().code, 1);
    }
  }
}

TEST(InstallPaths, ModelBackendAndPartNamesAreRefusedWhenNotPlain) {
  const std::string bad_names[] = {"a/b", "..", ".", "", "/abs", std::string("a\0b", 3)};
  for (const auto& bad : bad_names) {
    EXPECT_FALSE(install::catalog_folder("/m", bad)) << bad;
  }
  EXPECT_EQ(install::catalog_folder("/m", "qwen3-8b").value().string(), "/m/qwen3-8b");
}

}  // namespace
