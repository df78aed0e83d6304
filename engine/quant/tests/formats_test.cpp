#include "engine/quant/formats.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/quant/row_codec.hpp"
#include "engine/quant/sections.hpp"

namespace vorn::quant {
namespace {

template <class F>
std::string error_of(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "";
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(FormatRegistryTest, CarriesTheDocumentByteForByte) {
  const std::string_view text = formats_json();
  EXPECT_EQ(text.size(), 3128u);
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a of the published document
  for (unsigned char byte : text) hash = (hash ^ byte) * 0x100000001b3ull;
  EXPECT_EQ(hash, 0x6f8b86510fc2ae47ull);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
}

TEST(FormatRegistryTest, LooksUpFormatsAndCodes) {
  EXPECT_EQ(registry_version(), 1);
  EXPECT_EQ(group_size(), 128);
  const auto& names = registry().formats;
  ASSERT_EQ(names.size(), 23u);
  EXPECT_EQ(names.front().name, "BF16");
  EXPECT_EQ(names.back().name, "MXFP4");

  const Format& i4 = format("I4");
  EXPECT_EQ(i4.family, "integer");
  EXPECT_EQ(i4.bits, 4);
  EXPECT_EQ(i4.lo, -8);
  EXPECT_EQ(i4.hi, 7);
  EXPECT_EQ(i4.scale_dtypes, (std::vector<std::string>{"bf16", "fp16"}));
  EXPECT_EQ(format("I2").scale_dtypes, (std::vector<std::string>{"fp16", "bf16"}));
  EXPECT_EQ(&format("I4"), &i4);
  EXPECT_EQ(format("L5").levels, 32);
  EXPECT_EQ(format("FP8-B32").block, (std::array<std::int32_t, 2>{32, 32}));
  EXPECT_EQ(format("MXFP4").block, (std::array<std::int32_t, 2>{1, 32}));
  EXPECT_EQ(format("I8").block, (std::array<std::int32_t, 2>{0, 0}));
  EXPECT_TRUE(format("BF16").scale_dtypes.empty());
  EXPECT_EQ(format("VRTQ-3").code, "hyb-l16v2q9");
  EXPECT_EQ(error_of([] { format("i4"); }), "unknown weight format i4");
  EXPECT_EQ(error_of([] { format(""); }), "unknown weight format ");

  const Code& hyb = code("hyb-l16v2q9");
  EXPECT_EQ(std::tie(hyb.l, hyb.v, hyb.q), std::make_tuple(16, 2, 9));
  EXPECT_EQ(hyb.sign, "s0");
  EXPECT_EQ(hyb.rule, "table");
  const Code& mad = code("cmp-l16v1-1mad");
  EXPECT_EQ(std::tie(mad.l, mad.v, mad.q), std::make_tuple(16, 1, 0));
  EXPECT_EQ(mad.sign, "");
  EXPECT_EQ(mad.rule, "1mad");
  EXPECT_EQ(registry().codes.front().name, "cmp-l16v1-1mad");  // ascending by name
  EXPECT_EQ(error_of([] { code("x"); }), "unknown trellis code x");
}

TEST(FormatRegistryTest, BuildChecksTrellisCodes) {
  const auto doc = [](const std::string& codes, const std::string& code_name) {
    return R"({"registry_version":1,"group":128,"codes":{)" + codes +
           R"(},"formats":[{"name":"T","family":"trellis","bits":2,"code":")" + code_name +
           R"(","canonical":"trellis-v1","scale_dtypes":[]}]})";
  };
  const std::string out_of_range = "formats.json: trellis code c is out of range";
  const struct {
    std::string codes;
    std::string error;
  } cases[] = {
      {R"("c":{"L":16,"V":2,"Q":9,"sign":"h1"})", ""},
      {R"("c":{"L":24,"V":1,"Q":24,"sign":"s0"})", ""},
      {R"("c":{"L":25,"V":1,"Q":9,"sign":"s0"})", out_of_range},
      {R"("c":{"L":16,"V":3,"Q":9,"sign":"s0"})", out_of_range},
      {R"("c":{"L":16,"V":2,"Q":0,"sign":"s0"})", out_of_range},
      {R"("c":{"L":8,"V":2,"Q":9,"sign":"s0"})", out_of_range},
      {R"("c":{"L":16,"V":2,"Q":9,"sign":"s1"})", out_of_range},
      {R"("c":{"L":16,"V":1,"rule":"1mad"})", ""},
      {R"("c":{"L":16,"V":2,"rule":"1mad"})", out_of_range},
      {R"("c":{"L":15,"V":1,"rule":"1mad"})", out_of_range},
      {R"("c":{"L":16,"V":1,"rule":"2mad"})", out_of_range},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_registry(doc(c.codes, "c")); }), c.error) << c.codes;
  }
  EXPECT_EQ(error_of([&] { parse_registry(doc(R"("c":{"L":16,"V":1,"rule":"1mad"})", "d")); }),
            "formats.json: T names unknown trellis code 'd'");
  EXPECT_EQ(error_of([&] { parse_registry(doc("", "c")); }),
            "formats.json: T names unknown trellis code 'c'");
  EXPECT_THROW(parse_registry(R"({"group":128,"formats":[]})"), nlohmann::json::out_of_range);
}

TEST(ScaleTest, DecodesEveryEncoding) {
  const struct {
    const char* dtype;
    std::vector<std::uint8_t> bytes;
    std::uint32_t bits;
  } cases[] = {
      {"fp16", {0x00, 0x3C}, 0x3F800000},  // 1.0
      {"fp16", {0x00, 0xC0}, 0xC0000000},  // -2.0
      {"fp16", {0x01, 0x00}, 0x33800000},  // smallest subnormal, 2^-24
      {"fp16", {0xFF, 0x03}, 0x387FC000},  // largest subnormal
      {"fp16", {0x00, 0x80}, 0x80000000},  // -0
      {"fp16", {0xFF, 0x7B}, 0x477FE000},  // 65504
      {"fp16", {0x00, 0x7C}, 0x7F800000},  // infinity
      {"fp16", {0x01, 0x7C}, 0x7F802000},  // signalling NaN keeps its payload
      {"fp16", {0x00, 0xFE}, 0xFFC00000},  // negative quiet NaN
      {"bf16", {0x80, 0x3F}, 0x3F800000},
      {"bf16", {0x01, 0xFF}, 0xFF010000},
      {"fp32", {0x00, 0x00, 0x80, 0x3F}, 0x3F800000},
      {"fp32", {0x01, 0x00, 0x80, 0x7F}, 0x7F800001},
      {"ue8m0", {127}, 0x3F800000},
      {"ue8m0", {128}, 0x40000000},
      {"ue8m0", {1}, 0x00800000},
      {"ue8m0", {0}, 0x00400000},
      {"ue8m0", {255}, 0x7FC00000},
  };
  // Scales in a mapping sit at any address: decode each one from an odd offset as well.
  std::vector<std::uint8_t> buffer(8);
  for (const auto& c : cases) {
    std::memcpy(buffer.data() + 1, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(bits_of(scale_value(buffer.data() + 1, c.dtype)), c.bits) << c.dtype;
    EXPECT_EQ(scale_bytes(c.dtype), static_cast<int>(c.bytes.size()));
  }
  EXPECT_EQ(error_of([] { scale_bytes("FP16"); }), "unknown scale dtype FP16");
  EXPECT_EQ(error_of([&] { scale_value(buffer.data(), "e8m0"); }), "unknown scale dtype e8m0");
}

TEST(RowLsbTest, SizesAndUnpacks) {
  EXPECT_EQ(row_lsb_bytes(3, 5), 2);
  EXPECT_EQ(row_lsb_bytes(1, 0), 0);
  EXPECT_EQ(row_lsb_bytes(7, 9), 8);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(row_lsb_bytes(8, kMax), kMax);  // columns * bits would overflow
  EXPECT_EQ(row_lsb_bytes(1, kMax), kMax / 8 + 1);
  EXPECT_EQ(error_of([] { row_lsb_bytes(9, 5); }), "row-lsb codes take 1 to 8 bits, not 9");
  EXPECT_EQ(error_of([] { row_lsb_bytes(0, -5); }), "row-lsb codes take 1 to 8 bits, not 0");
  EXPECT_EQ(error_of([] { row_lsb_bytes(4, -1); }), "negative row-lsb columns");

  const std::vector<std::uint8_t> packed{0xD1, 0x58};
  std::vector<std::uint8_t> codes(5);
  unpack_row_lsb(packed.data(), 3, 5, codes.data());
  EXPECT_EQ(codes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // Exactly sized heap rows: a read past ceil(count * bits / 8) shows under ASan.
  for (int bits = 1; bits <= 8; ++bits) {
    for (std::int64_t count : {1, 7, 8, 9, 13, 16, 23}) {
      std::vector<std::uint8_t> row(static_cast<size_t>(row_lsb_bytes(bits, count)), 0xFF);
      std::vector<std::uint8_t> out(static_cast<size_t>(count));
      unpack_row_lsb(row.data(), bits, count, out.data());
      for (auto code : out) ASSERT_EQ(code, (1 << bits) - 1) << bits << " " << count;
    }
  }
}

TEST(DequantRowTest, DecodesIntegerAndCodebookRows) {
  const std::uint8_t one_bf16[] = {0x80, 0x3F, 0x00, 0x40};  // 1.0, 2.0
  {
    const std::uint8_t codes[] = {0b10};  // code 0, code 1
    float out[2];
    dequant_row(format("I1"), codes, one_bf16 + 2, "bf16", nullptr, 2, out);
    EXPECT_EQ(out[0], -2.0f);
    EXPECT_EQ(out[1], 0.0f);
  }
  {
    // I4, 200 columns: codes all 9 (value 1); the second group has its own scale.
    std::vector<std::uint8_t> codes(100, 0x99);
    std::vector<float> out(200);
    dequant_row(format("I4"), codes.data(), one_bf16, "bf16", nullptr, 200, out.data());
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[127], 1.0f);
    EXPECT_EQ(out[128], 2.0f);
    EXPECT_EQ(out[199], 2.0f);
  }
  {
    std::vector<std::uint8_t> codes(64);
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 0x11);
    std::vector<float> table(16);
    for (int i = 0; i < 16; ++i) table[static_cast<size_t>(i)] = 0.5f * static_cast<float>(i);
    std::vector<float> out(128);
    dequant_row(format("L4"), codes.data(), one_bf16 + 2, "bf16", table.data(), 128, out.data());
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 0.5f * 2);   // code 1
    EXPECT_EQ(out[31], 7.5f * 2);  // code 15
  }
}

TEST(DequantRowTest, RefusesBeforeWriting) {
  const std::uint8_t bytes[64] = {};
  const float table[16] = {};
  const struct {
    const char* format;
    const char* dtype;
    const float* table;
    std::int64_t columns;
    std::string error;
  } cases[] = {
      {"I4", "fp8", nullptr, 128, "unknown scale dtype fp8"},
      {"I4", "fp16", nullptr, -1, "negative row-lsb columns"},
      {"L4", "fp16", table, 100, "tail groups require integer weights"},
      {"L4", "fp16", nullptr, 128, "L4 needs its codebook table"},
      {"T4", "fp16", nullptr, 128, "no canonical decoder for T4 (trellis)"},
      {"T4", "fp16", nullptr, 100, "tail groups require integer weights"},
      {"MXFP4", "ue8m0", nullptr, 128, "no canonical decoder for MXFP4 (fp4)"},
      {"FP8-B128", "fp32", nullptr, 128, "no canonical decoder for FP8-B128 (fp8)"},
      {"BF16", "bf16", nullptr, 128, "no canonical decoder for BF16 (float)"},
  };
  for (const auto& c : cases) {
    std::vector<float> out(128, 42.0f);
    EXPECT_EQ(error_of([&] {
                dequant_row(format(c.format), bytes, bytes, c.dtype, c.table, c.columns,
                            out.data());
              }),
              c.error)
        << c.format;
    for (float v : out) ASSERT_EQ(v, 42.0f) << c.format;
  }
}

TEST(DequantRowTest, ReadsMisalignedRows) {
  // Codes and fp32 scales at odd addresses, as they may lie inside a mapped shard.
  std::vector<std::uint8_t> buffer(256, 0);
  std::uint8_t* scales = buffer.data() + 3;
  const float two = 2.0f;
  std::memcpy(scales, &two, 4);
  std::uint8_t* codes = buffer.data() + 17;
  for (int i = 0; i < 128; ++i) codes[i] = static_cast<std::uint8_t>(i);
  std::vector<float> out(128);
  dequant_row(format("I8"), codes, scales, "fp32", nullptr, 128, out.data());
  for (int i = 0; i < 128; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 2.0f * (i - 128));
}

TEST(SectionSizesTest, FollowsTheFamilyRules) {
  using Sizes = SectionSizes;
  const struct {
    const char* format;
    std::vector<std::int64_t> shape;
    const char* dtype;
    Sizes sizes;
    std::string error;
  } cases[] = {
      {"I4", {4096, 11008}, "fp16", {{"codes", 22544384}, {"scales", 704512}}, ""},
      {"I3", {2, 200}, "bf16", {{"codes", 150}, {"scales", 8}}, ""},
      {"L4", {4096, 4096}, "fp16", {{"codes", 8388608}, {"scales", 262144}, {"table", 64}}, ""},
      {"L3", {1, 200}, "fp16", {}, "L3 [1, 200]: columns are not a multiple of 128"},
      {"VRTQ-2",
       {4096, 4096},
       "bf16",
       {{"codes", 4194304}, {"scales", 262144}, {"table", 4096}},
       ""},
      {"T4", {16, 128}, "bf16", {{"codes", 1024}, {"scales", 32}}, ""},
      {"VRTQ-2",
       {100, 4096},
       "bf16",
       {},
       "VRTQ-2 [100, 4096]: rows must be a multiple of 16, columns of 128"},
      {"T5", {16, 100}, "bf16", {}, "T5 [16, 100]: rows must be a multiple of 16, columns of 128"},
      {"FP8-B128", {300, 200}, "fp32", {{"codes", 60000}, {"scales", 24}}, ""},
      {"MXFP8", {3, 33}, "ue8m0", {{"codes", 99}, {"scales", 6}}, ""},
      {"MXFP4", {2, 64}, "ue8m0", {{"codes", 64}, {"scales", 4}}, ""},
      {"BF16", {2, 2}, "bf16", {}, "BF16 (float) has no canonical sections"},
      {"I4", {4096}, "fp16", {}, "I4 tensors are matrices, got [4096]"},
      {"I4", {0, 128}, "fp16", {}, "I4 tensors are matrices, got [0, 128]"},
      {"I4", {}, "fp16", {}, "I4 tensors are matrices, got []"},
      {"I4", {2, 2, 2}, "fp16", {}, "I4 tensors are matrices, got [2, 2, 2]"},
      {"I4", {2, 128}, "fp64", {}, "unknown scale dtype fp64"},
      {"Q4", {2, 128}, "fp16", {}, "unknown weight format Q4"},
      // Sizes that do not fit 64 bits are refused rather than wrapped.
      {"I8",
       {4294967296, 4294967296},
       "fp16",
       {},
       "I8 [4294967296, 4294967296]: section sizes overflow"},
      {"FP8-B128",
       {4294967296, 4294967297},
       "fp32",
       {},
       "FP8-B128 [4294967296, 4294967297]: section sizes overflow"},
      {"VRTQ-4",
       {1152921504606846976, 128},
       "bf16",
       {},
       "VRTQ-4 [1152921504606846976, 128]: section sizes overflow"},
      {"I1",
       {9223372036854775807, 9223372036854775807},
       "bf16",
       {},
       "I1 [9223372036854775807, 9223372036854775807]: section sizes overflow"},
  };
  for (const auto& c : cases) {
    Sizes sizes;
    EXPECT_EQ(error_of([&] { sizes = section_sizes(c.format, c.shape, c.dtype); }), c.error)
        << c.format << " " << shape_text(c.shape);
    EXPECT_EQ(sizes, c.sizes) << c.format << " " << shape_text(c.shape);
  }
}

}  // namespace
}  // namespace vorn::quant
