#include "engine/quant/weight_header.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "engine/quant/mapped_file.hpp"
#include "engine/quant/tests/temp_folder.hpp"

namespace vorn {
namespace {

using quant::testing::TempFolder;

std::string le64(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A weight file: the header's length, the header, then `payload` data bytes.
std::string weight_file(const std::string& header, size_t payload) {
  std::string data(payload, '\0');
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<char>(i & 0xFF);
  return le64(header.size()) + header + data;
}

template <class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(MappedFileTest, OpensAndChecksRanges) {
  TempFolder folder;
  const auto path = folder.write("w.bin", "abcdefghij");
  const MappedFile file(path);
  ASSERT_EQ(file.size(), 10u);
  EXPECT_EQ(std::memcmp(file.data(0, 10), "abcdefghij", 10), 0);
  EXPECT_EQ(file.data(10, 0), file.data(0, 0) + 10);
  EXPECT_EQ(*file.data(9, 1), 'j');

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::uint64_t, std::uint64_t> bad[] = {
      {10, 1}, {1, 10}, {11, 0}, {kMax, 0}, {0, kMax}, {5, kMax - 2}, {kMax, kMax}};
  for (const auto& [offset, length] : bad) {
    EXPECT_EQ(error_of([&] { (void)file.data(offset, length); }),
              "Mapped file range is out of bounds")
        << offset << " " << length;
  }
}

TEST(MappedFileTest, RefusesWhatCannotBeMapped) {
  TempFolder folder;
  const auto empty = folder.write("empty.bin", "");
  EXPECT_EQ(error_of([&] { MappedFile file(empty); }), "Invalid mapped file size");
  EXPECT_EQ(error_of([&] { MappedFile file(folder.path()); }), "Invalid mapped file size");
  const auto missing = folder.path() / "missing.bin";
  EXPECT_EQ(error_of([&] { MappedFile file(missing); }), "Cannot open " + missing.string());
}

TEST(WeightHeaderIntegerTest, AcceptsOnlyNonnegativeRepresentableIntegers) {
  using nlohmann::json;
  EXPECT_EQ(weight_header_integer<std::int64_t>(json(0)), 0);
  EXPECT_EQ(weight_header_integer<std::int64_t>(json(std::uint64_t{9223372036854775807ull})),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(weight_header_integer<std::int64_t>(json::parse("9223372036854775807")),
            std::numeric_limits<std::int64_t>::max());
  for (const char* text : {"-1", "9223372036854775808", "18446744073709551615", "1.5", "2.0",
                           "\"1\"", "null", "true", "[1]"}) {
    EXPECT_EQ(error_of([&] { (void)weight_header_integer<std::int64_t>(json::parse(text)); }),
              "Weight header requires a nonnegative representable integer")
        << text;
  }
}

struct HeaderCase {
  const char* what;
  std::string header;
  size_t payload;
  std::string error;  // empty: accepted
};

TEST(WeightHeaderTest, ValidatesEntriesAgainstTheDataArea) {
  const std::string int_error = "Weight header requires a nonnegative representable integer";
  const HeaderCase cases[] = {
      {"empty table", "{}", 0, ""},
      {"metadata string", R"({"__metadata__":"x"})", 0, ""},
      {"metadata number", R"({"__metadata__":5})", 0, ""},
      {"scalar F32", R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4, ""},
      {"scalar F32 short", R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,3]}})", 4,
       "Tensor shape and byte count differ: t"},
      {"zero dimension", R"({"t":{"dtype":"F32","shape":[3,0],"data_offsets":[2,2]}})", 4, ""},
      {"zero dimension with bytes", R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[0,4]}})", 4,
       "Tensor shape and byte count differ: t"},
      {"F8 15 bytes", R"({"t":{"dtype":"F8_E4M3","shape":[3,5],"data_offsets":[0,15]}})", 15, ""},
      {"F8 14 bytes", R"({"t":{"dtype":"F8_E5M2","shape":[3,5],"data_offsets":[0,14]}})", 15,
       "Tensor shape and byte count differ: t"},
      {"BF16", R"({"t":{"dtype":"BF16","shape":[2,3],"data_offsets":[0,12]}})", 12, ""},
      {"I64 wrong", R"({"t":{"dtype":"I64","shape":[2],"data_offsets":[0,12]}})", 16,
       "Tensor shape and byte count differ: t"},
      {"I4 unchecked", R"({"t":{"dtype":"I4","shape":[1000],"data_offsets":[0,3]}})", 3, ""},
      {"range at end", R"({"t":{"dtype":"I4","shape":[],"data_offsets":[10,10]}})", 10, ""},
      {"range past end", R"({"t":{"dtype":"I4","shape":[],"data_offsets":[11,11]}})", 10,
       "Tensor range is out of bounds: t"},
      {"begin after end", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[3,2]}})", 10,
       "Tensor range is out of bounds: t"},
      {"huge unsigned end",
       R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551615]}})", 10,
       "Tensor range is out of bounds: t"},
      {"negative offset", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[-1,0]}})", 10, int_error},
      {"float offset", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0.0,1]}})", 10, int_error},
      {"offsets not array", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":5}})", 10,
       "Invalid tensor offsets: t"},
      {"three offsets", R"({"t":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 10,
       "Invalid tensor offsets: t"},
      {"shape not array", R"({"t":{"dtype":"U8","shape":4,"data_offsets":[0,4]}})", 10,
       "Invalid tensor shape: t"},
      {"float dimension", R"({"t":{"dtype":"U8","shape":[2.0],"data_offsets":[0,2]}})", 10, int_error},
      {"dimension 2^63",
       R"({"t":{"dtype":"U8","shape":[9223372036854775808],"data_offsets":[0,2]}})", 10, int_error},
      {"shape product overflows",
       R"({"t":{"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 10,
       "Invalid tensor shape: t"},
      {"byte count overflows",
       R"({"t":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", 10,
       "Tensor shape and byte count differ: t"},
      {"first bad name decides",
       R"({"b":{"dtype":"U8","shape":[1],"data_offsets":[0,2]},"a":{"dtype":"U8","shape":[1],"data_offsets":[0,3]}})",
       10, "Tensor shape and byte count differ: a"},
      {"packed at the limit", R"({"format":"I4","bytes":10,"scale_bytes":10})", 10, ""},
      {"packed bytes past end", R"({"format":"I4","bytes":11,"scale_bytes":0})", 10,
       "Packed tensor range is out of bounds"},
      {"packed scales past bytes", R"({"format":"I4","bytes":4,"scale_bytes":5})", 10,
       "Packed tensor range is out of bounds"},
      {"packed negative", R"({"format":"I4","bytes":-1,"scale_bytes":0})", 10, int_error},
      {"packed skips entries", R"({"format":"x","bytes":0,"scale_bytes":0,"t":5})", 10, ""},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    const auto path = folder.write("w.safetensors", weight_file(c.header, c.payload));
    const MappedFile file(path);
    std::uint64_t size = 0;
    std::optional<nlohmann::json> header;
    const auto error = error_of([&] { header = weight_header(file, size); });
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(size, c.header.size()) << c.what;
    if (c.error.empty() && header) {
      EXPECT_EQ(*header, nlohmann::json::parse(c.header)) << c.what;
    }
  }
}

TEST(WeightHeaderTest, ChecksTheHeaderLengthBeforeParsing) {
  TempFolder folder;
  // 1 to 7 bytes map, but hold no length.
  for (int n = 1; n < 8; ++n) {
    const MappedFile file(folder.write("short.bin", std::string(static_cast<size_t>(n), 'x')));
    std::uint64_t size = 99;
    EXPECT_EQ(error_of([&] { weight_header(file, size); }), "Mapped file range is out of bounds");
  }
  // N = size - 8 is an empty data area; N = size - 7 reaches past the file.
  const std::string header = "{}";
  {
    const MappedFile file(folder.write("exact.bin", le64(2) + header));
    std::uint64_t size = 0;
    EXPECT_EQ(weight_header(file, size), nlohmann::json::object());
    EXPECT_EQ(size, 2u);
  }
  for (std::uint64_t length : {std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    const MappedFile file(folder.write("long.bin", le64(length) + header));
    std::uint64_t size = 0;
    EXPECT_EQ(error_of([&] { weight_header(file, size); }), "Weight header range is out of bounds");
    EXPECT_EQ(size, length);  // set before the check
  }
}

TEST(WeightHeaderTest, SyntaxErrorsAndDeepNestingAreRefused) {
  TempFolder folder;
  {
    const MappedFile file(folder.write("bad.bin", weight_file("{\"t\":", 0)));
    std::uint64_t size = 0;
    EXPECT_THROW(weight_header(file, size), nlohmann::json::parse_error);
  }
  const auto nested = [](int depth) {
    return R"({"__metadata__":)" + std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']') + "}";
  };
  {
    const MappedFile file(folder.write("ok.bin", weight_file(nested(510), 0)));
    std::uint64_t size = 0;
    EXPECT_NO_THROW(weight_header(file, size));
  }
  {
    const MappedFile file(folder.write("deep.bin", weight_file(nested(100000), 0)));
    std::uint64_t size = 0;
    EXPECT_EQ(error_of([&] { weight_header(file, size); }),
              "Weight header nests deeper than 512 levels");
  }
}

TEST(WeightHeaderTest, TensorBytesFollowTheHeader) {
  TempFolder folder;
  const std::string header = R"({"t":{"dtype":"U8","shape":[3],"data_offsets":[4,7]}})";
  const MappedFile file(folder.write("w.bin", weight_file(header, 8)));
  std::uint64_t size = 0;
  const auto parsed = weight_header(file, size);
  const auto begin = parsed["t"]["data_offsets"][0].get<std::uint64_t>();
  const std::uint8_t* bytes = file.data(8 + size + begin, 3);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(bytes[2], 6);
}

}  // namespace
}  // namespace vorn
