#include "common/jsonl/base64.hpp"

#include <gtest/gtest.h>

namespace vorn::jsonl {
namespace {

std::string decoded(std::string_view text, Padding p) {
  auto r = base64_decode(text, p);
  if (auto* e = std::get_if<Base64Error>(&r)) return "error: " + e->text;
  return std::get<std::string>(r);
}

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> v[] = {{"", ""},
                                                             {"f", "Zg=="},
                                                             {"fo", "Zm8="},
                                                             {"foo", "Zm9v"},
                                                             {"foob", "Zm9vYg=="},
                                                             {"fooba", "Zm9vYmE="},
                                                             {"foobar", "Zm9vYmFy"}};
  for (auto [plain, enc] : v) {
    EXPECT_EQ(base64_encode(plain), enc);
    EXPECT_EQ(decoded(enc, Padding::Required), plain);
  }
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
}

TEST(Base64, StrictDecodingErrors) {
  struct Case {
    std::string_view in;
    Padding p;
    std::string_view want;
  } cases[] = {
      {"QQ", Padding::None, "A"},
      {"QQ==", Padding::Required, "A"},
      {"QQ", Padding::Required, "error: Invalid padding"},
      {"QQ==", Padding::None, "error: Invalid padding"},
      {"QQ=", Padding::Required, "error: Invalid padding"},
      {"QQ=", Padding::None, "error: Invalid padding"},
      {"Q", Padding::None, "error: Invalid input length: 1"},
      {"QUJDQ", Padding::None, "error: Invalid input length: 5"},
      {"QR", Padding::None, "error: Invalid last symbol 82, offset 1."},
      {"QUJ*", Padding::None, "error: Invalid symbol 42, offset 3."},
      {"QQ==QQ==", Padding::Required, "error: Invalid symbol 61, offset 2."},
      {"Q===", Padding::Required, "error: Invalid symbol 61, offset 1."},
      {"QQ=A", Padding::Required, "error: Invalid symbol 61, offset 2."},
      {"QUJD\n", Padding::None, "error: Invalid symbol 10, offset 4."},
      {"", Padding::Required, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.in, c.p), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::jsonl
