#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "transcriber/asr/tensor.hpp"

namespace {

using vorn::asr::Bundle;
using vorn::asr::Dtype;
using vorn::asr::dtype_of;

std::string add_error(Bundle& b, const std::string& name, Dtype d, std::vector<std::int64_t> shape,
                      const std::vector<std::uint8_t>& part, std::uint64_t offset) {
  try {
    b.add(name, d, std::move(shape), part.data(), part.size(), offset);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

void put_float(std::vector<std::uint8_t>& bytes, std::size_t at, float v) {
  std::memcpy(bytes.data() + at, &v, 4);
}

TEST(Dtype, OnlyTheThreeWords) {
  EXPECT_EQ(dtype_of("f32"), Dtype::F32);
  EXPECT_EQ(dtype_of("q7b32"), Dtype::Q7b32);
  EXPECT_EQ(dtype_of("t2b128"), Dtype::T2b128);
  for (const char* word : {"q4b32", "F32", ""}) {
    try {
      dtype_of(word);
      ADD_FAILURE() << word;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("asr: the unknown tensor format ") + word);
    }
  }
}

TEST(Bundle, AddChecksLayoutAndBounds) {
  const std::vector<std::uint8_t> part(1000, 64);
  struct Case {
    Dtype dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset;
    const char* error;  // after "asr: x "
  } cases[] = {
      {Dtype::Q7b32, {640, 100}, 0, "is not whole groups of rows"},
      {Dtype::Q7b32, {640}, 0, "is not whole groups of rows"},
      {Dtype::T2b128, {2, 64}, 0, "is not whole groups of rows"},
      {Dtype::T2b128, {2, 128}, 1000 - 72, nullptr},
      {Dtype::T2b128, {2, 128}, 1000 - 71, "runs past its part"},
      {Dtype::T2b128, {2, 128}, 5000, "runs past its part"},
      {Dtype::F32, {3, 7, 2}, 0, nullptr},
      {Dtype::F32, {}, 996, nullptr},
      {Dtype::F32, {251}, 0, "runs past its part"},
      {Dtype::F32, {-1, 4}, 0, "has a bad shape"},
      {Dtype::F32, {1ll << 40, 1ll << 40}, 0, "has a bad shape"},
      {Dtype::Q7b32, {-32, 32}, 0, "has a bad shape"},
      {Dtype::Q7b32, {32, -32}, 0, "is not whole groups of rows"},
  };
  for (const auto& c : cases) {
    Bundle b;
    const auto err = add_error(b, "x", c.dtype, c.shape, part, c.offset);
    EXPECT_EQ(err, c.error ? std::string("asr: x ") + c.error : "") << c.shape.size();
  }
  Bundle b;
  EXPECT_EQ(add_error(b, "x", Dtype::F32, {2}, part, 0), "");
  EXPECT_EQ(add_error(b, "x", Dtype::F32, {3}, part, 8), "asr: x twice in the bundle");
  EXPECT_EQ(b.at("x").shape, std::vector<std::int64_t>{2});
  try {
    b.at("y");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "asr: the bundle has no tensor y");
  }
}

TEST(Bundle, RefusesQ7CodesAbove127) {
  std::vector<std::uint8_t> part(36, 64);
  Bundle ok;
  EXPECT_EQ(add_error(ok, "w", Dtype::Q7b32, {1, 32}, part, 0), "");
  part[31] = 128;
  Bundle bad;
  EXPECT_EQ(add_error(bad, "w", Dtype::Q7b32, {1, 32}, part, 0), "asr: w has a code above 127");
  // The scale bytes that follow the codes may hold any value.
  part[31] = 127;
  part[35] = 0xFF;
  Bundle scales;
  EXPECT_EQ(add_error(scales, "w", Dtype::Q7b32, {1, 32}, part, 0), "");
}

TEST(Tensor, DecodesQ7AndT2Blocks) {
  std::vector<std::uint8_t> q(2 * 32 + 8);
  for (int i = 0; i < 64; ++i) q[i] = 64;
  q[0] = 0;
  q[1] = 127;
  q[33] = 65;
  put_float(q, 64, 0.5f);
  put_float(q, 68, -2.0f);
  Bundle b;
  b.add("q", Dtype::Q7b32, {2, 32}, q.data(), q.size(), 0);
  const auto& t = b.at("q");
  EXPECT_EQ(t.scales(), (std::vector<float>{0.5f, -2.0f}));
  const auto v = t.values();
  EXPECT_EQ(v[0], -32.0f);
  EXPECT_EQ(v[1], 31.5f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[33], -2.0f);

  // t2b128: one row of 128 values; byte 0 = 0b11100100 holds values 0, 8, 16 and 24.
  std::vector<std::uint8_t> t2(32 + 4, 0x55);  // code 1 (zero) everywhere else
  t2[0] = 0b11100100;
  put_float(t2, 32, 3.0f);
  b.add("t", Dtype::T2b128, {1, 128}, t2.data(), t2.size(), 0);
  const auto tv = b.at("t").values();
  EXPECT_EQ(tv[0], -3.0f);
  EXPECT_EQ(tv[8], 0.0f);
  EXPECT_EQ(tv[16], 3.0f);
  EXPECT_EQ(tv[24], 6.0f);
  EXPECT_EQ(tv[1], 0.0f);
  EXPECT_EQ(tv[127], 0.0f);
  std::uint8_t codes[32];
  vorn::asr::unpack_block(Dtype::T2b128, t2.data(), codes);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[8], 1);
  EXPECT_EQ(codes[16], 2);
  EXPECT_EQ(codes[24], 3);
}

TEST(Tensor, F32ValuesAndScales) {
  std::vector<std::uint8_t> f(128 * 257 * 4);
  for (std::size_t i = 0; i < 128 * 257; ++i) put_float(f, 4 * i, static_cast<float>(i) * 0.25f);
  Bundle b;
  b.add("m", Dtype::F32, {128, 257}, f.data(), f.size(), 0);
  const auto v = b.at("m").values();
  ASSERT_EQ(v.size(), 32896u);
  EXPECT_EQ(0, std::memcmp(v.data(), f.data(), f.size()));
  try {
    b.at("m").scales();
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "m: f32 has no scales");
  }
}

}  // namespace
