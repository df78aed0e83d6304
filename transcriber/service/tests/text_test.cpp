#include <gtest/gtest.h>

#include <cmath>

#include "transcriber/service/asr.hpp"
#include "transcriber/service/platform/wav.hpp"
#include "transcriber/service/transcript.hpp"

namespace vorn::transcriber {
namespace {

TEST(Join, LowersCapitalisedFunctionWordsOnlyInsideASentence) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"I went to the", "Store and", "I went to the Store and"},
      {"I went", "And then", "I went and then"},
      {"Done.", "And then", "Done. And then"},
      {"Wait\u2026", "The end", "Wait\u2026 The end"},
      {"Wait,", "The end", "Wait, the end"},
      {"ok", "It's fine", "ok it's fine"},
      {"ok", "It\u2019s fine", "ok It\u2019s fine"},
      {"so", "I think", "so I think"},
      {"да", "Это так", "да это так"},
      {"yes", "OK.", "yes ok."},
      {"so", "2 cats", "so 2 cats"},
      {"so", "\"The\" end", "so \"The\" end"},
      {"и", "Ещё раз", "и ещё раз"},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(transcript::join({a}, {b}), want) << a << " + " << b;
  }
  EXPECT_EQ(transcript::join({"  ", "The cat"}, {"", " And dog "}), "The cat and dog");
  EXPECT_EQ(transcript::join({}, {}), "");
}

TEST(Finish, FallsBackToTheTextAndClampsEnds) {
  auto one = asr::finish({{}, "  hello  "}, 16000);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, "hello");
  EXPECT_DOUBLE_EQ(one[0].end, 1.0);
  EXPECT_TRUE(asr::finish({{}, "   "}, 16000).empty());
  auto clamped = asr::finish({{{"a", 29.0, 31.2}, {"b", 1, std::nan("")}}, ""}, 480000);
  EXPECT_DOUBLE_EQ(clamped[0].end, 30.0);
  EXPECT_DOUBLE_EQ(clamped[1].end, 30.0);
}

std::vector<std::uint8_t> wav(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                              std::uint16_t bits, std::vector<std::uint8_t> data,
                              std::uint32_t fmt_len = 16, std::uint32_t data_len = 0xFFFFFFFF) {
  std::vector<std::uint8_t> b;
  auto u16 = [&](std::uint16_t v) {
    b.push_back(v & 0xFF);
    b.push_back(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
  };
  auto tag4 = [&](const char* t) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
  };
  tag4("RIFF");
  u32(0);
  tag4("WAVE");
  tag4("fmt ");
  u32(fmt_len);
  u16(tag);
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(static_cast<std::uint16_t>(channels * bits / 8));
  u16(bits);
  for (std::uint32_t i = 16; i < fmt_len; ++i) b.push_back(0);
  tag4("data");
  u32(data_len == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : data_len);
  for (auto v : data) b.push_back(v);
  return b;
}

TEST(WavReader, ReadsPcmAndRefusesWithItsTexts) {
  const auto ok = wav(1, 1, 16000, 16, {0x00, 0x80, 0xFF, 0x7F});
  const auto s = platform::WavReader(ok).samples_i16();
  EXPECT_EQ(s, (std::vector<std::int16_t>{-32768, 32767}));
  const auto b8 = wav(1, 1, 16000, 8, {255, 0});
  EXPECT_EQ(platform::WavReader(b8).samples_i16(), (std::vector<std::int16_t>{127, -128}));
  auto text = [](const std::vector<std::uint8_t>& b, bool read) -> std::string {
    try {
      platform::WavReader r(b);
      if (read) r.samples_i16();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  std::vector<std::uint8_t> not_riff = ok;
  not_riff[0] = 'X';
  EXPECT_EQ(text(not_riff, false), "Ill-formed WAVE file: no RIFF tag found");
  std::vector<std::uint8_t> not_wave = ok;
  not_wave[8] = 'X';
  EXPECT_EQ(text(not_wave, false), "Ill-formed WAVE file: no WAVE tag found");
  EXPECT_EQ(text(wav(1, 0, 16000, 16, {}), false),
            "Ill-formed WAVE file: file contains zero channels");
  EXPECT_EQ(text(wav(1, 1, 16000, 0, {}), false), "Ill-formed WAVE file: bits per sample is 0");
  EXPECT_EQ(text(wav(1, 1, 16000, 12, {}), false),
            "Ill-formed WAVE file: bits per sample is not a multiple of 8");
  EXPECT_EQ(text(wav(1, 1, 16000, 16, {1, 2, 3}), false),
            "Ill-formed WAVE file: data chunk length is not a multiple of sample size");
  EXPECT_EQ(text(wav(3, 1, 16000, 32, {0, 0, 0, 0}), true),
            "The sample format differs from the destination format.");
  EXPECT_EQ(text(wav(1, 1, 16000, 24, {0, 0, 0}), true),
            "The sample has more bits than the destination type.");
  EXPECT_EQ(text(wav(1, 1, 16000, 16, {0, 0}, 16, 8), true), "Failed to read enough bytes.");
  EXPECT_EQ(text(wav(1, 1, 16000, 16, {}, 12), false),
            "Ill-formed WAVE file: invalid fmt chunk size");
}

}  // namespace
}  // namespace vorn::transcriber
