#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "transcriber/asr/recognizer.hpp"
#include "transcriber/asr/tests/tiny_bundle.hpp"
#include "transcriber/asr/vorn_asr.h"

namespace {

using namespace vorn::asr;
using namespace vorn::asr::testing;

std::vector<float> tone(std::int64_t n) {
  std::vector<float> s(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    s[static_cast<std::size_t>(i)] = 0.3f * std::sin(0.05f * static_cast<float>(i)) +
                                     0.1f * std::sin(0.31f * static_cast<float>(i));
  }
  return s;
}

std::string open_error(const TinyBundle& b, const char* backend = "portable") {
  try {
    open_tiny(b, backend);
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ErrorBuffer, CutsAtCharacterBoundaryAndEndsRightAfter) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  copy_error("asr: \xC3\xA9t\xC3\xA9", buf, 8);  // "asr: été": é is two bytes
  EXPECT_STREQ(buf, "asr: \xC3\xA9");            // 7 bytes fit, the second é would be cut
  std::memset(buf, 'x', sizeof buf);
  copy_error("asr: \xC3\xA9t", buf, 7);
  EXPECT_STREQ(buf, "asr: ");
  EXPECT_EQ(buf[6], 'x');  // nothing written past the NUL
  std::memset(buf, 'x', sizeof buf);
  copy_error("ab", buf, 8);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(buf[3], 'x');
  copy_error("abc", buf, 1);
  EXPECT_EQ(buf[0], '\0');
  buf[0] = 'x';
  copy_error("abc", buf, 0);
  EXPECT_EQ(buf[0], 'x');
  copy_error("abc", nullptr, 5);
}

TEST(CInterface, OpenFailures) {
  const auto bundle = make_tiny_bundle();
  auto r = bundle.records();
  char err[512];
  // A record whose part index equals the part count fails before its format word is read.
  vorn_asr_tensor bad = r.tensors[0];
  bad.part = 1;
  bad.dtype = "q4b32";
  EXPECT_EQ(vorn_asr_open(&r.part, 1, &bad, 1, nullptr, 1, err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err), std::string("asr: ") + bad.name + " names a missing part");
  bad.part = 0;
  EXPECT_EQ(vorn_asr_open(&r.part, 1, &bad, 1, nullptr, 1, err, sizeof err), nullptr);
  EXPECT_STREQ(err, "asr: the unknown tensor format q4b32");
  std::vector<vorn_asr_tensor> twice = {r.tensors[0], r.tensors[0]};
  EXPECT_EQ(vorn_asr_open(&r.part, 1, twice.data(), 2, nullptr, 1, err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err), std::string("asr: ") + r.tensors[0].name + " twice in the bundle");
  // With the shipped geometry the tiny tensors are refused by their shapes.
  EXPECT_EQ(
      vorn_asr_open(&r.part, 1, r.tensors.data(), static_cast<std::uint32_t>(r.tensors.size()),
                    "portable", 1, err, sizeof err),
      nullptr);
  EXPECT_STREQ(err, "asr: encoder.subsampling.conv.weight has 144 values, the model reads 2304");
  EXPECT_EQ(vorn_asr_open(&r.part, 1, r.tensors.data(),
                          static_cast<std::uint32_t>(r.tensors.size()), "NEON", 1, err, sizeof err),
            nullptr);
  EXPECT_STREQ(err, "asr: this build has no backend NEON");
  // A failure with no buffer still returns null.
  EXPECT_EQ(vorn_asr_open(&r.part, 1, &bad, 1, nullptr, 1, nullptr, 0), nullptr);
  vorn_asr_close(nullptr);
}

TEST(CInterface, BackendsByName) {
  const auto bundle = make_tiny_bundle();
  for (const char* name : {static_cast<const char*>(nullptr), "", "neon"}) {
    auto h = open_tiny(bundle, name, 3);
    EXPECT_STREQ(vorn_asr_backend(h.get()), "cpu-neon");
    EXPECT_EQ(vorn_asr_threads(h.get()), 3);
  }
  auto h = open_tiny(bundle, "portable", 1);
  EXPECT_STREQ(vorn_asr_backend(h.get()), "cpu-portable");
  EXPECT_EQ(vorn_asr_threads(h.get()), 1);
  EXPECT_EQ(open_error(bundle, "NEON"), "asr: this build has no backend NEON");
  EXPECT_GE(vorn_asr_threads(open_tiny(bundle, "portable", 0).get()), 1);
}

TEST(CInterface, ModelChecksEveryTensor) {
  struct Case {
    std::function<void(std::map<std::string, std::vector<std::int64_t>>&)> edit;
    std::string error;
  } cases[] = {
      {[](auto& s) { s.erase("encoder.layers.1.norm.weight"); },
       "asr: the bundle has no tensor encoder.layers.1.norm.weight"},
      {[](auto& s) { s.erase("speech.out.weight"); },
       "asr: the bundle has no tensor speech.out.weight"},
      {[](auto& s) { s["features.window"] = {400}; },
       "asr: the mel window is [512] and the filters [128, 257]"},
      {[](auto& s) {
         s["features.mel"] = {128, 256};
       },
       "asr: the mel window is [512] and the filters [128, 257]"},
      {[](auto& s) { s["joint.head.bias"] = {35}; },
       "asr: joint.head.bias does not match its weight"},
      {[](auto& s) {
         s["encoder.layers.0.ff1.up.weight"] = {128, 32};
       },
       "asr: encoder.layers.0.ff1.up.weight is [128, 32], the model reads [128, 64]"},
      {[](auto& s) { s["encoder.layers.1.attention.bias_u"] = {32}; },
       "asr: encoder.layers.1.attention.bias_u has 32 values, the model reads 64"},
      {[](auto& s) {
         s["decoder.embedding"] = {30, 32};
       },
       "asr: decoder.embedding is [30, 32], the model reads [31, 32]"},
      {[](auto& s) {
         s["decoder.embedding"] = {40, 32};
       },
       ""},  // more rows than tokens is fine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_error(make_tiny_bundle("f32", 1, c.edit)), c.error);
  }
}

// The steps of one recognition follow the decoding rules: tokens 0..30 (30 is blank),
// durations 0..4, a blank always moves on; the frames advance by the durations, the last
// step is the first to reach the encoder's frame count (16 kHz, hop 160, 8x subsampling),
// or the decoder stopped at its cap of ten steps per frame.
void expect_decoding_steps(const std::vector<vorn_asr_step>& steps, std::int64_t samples) {
  const std::uint64_t frames = static_cast<std::uint64_t>((samples / 160 - 1) / 8 + 1);
  ASSERT_FALSE(steps.empty());
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_LE(steps[i].token, 30u) << i;
    EXPECT_LE(steps[i].duration, 4u) << i;
    if (steps[i].token == 30) {
      EXPECT_GE(steps[i].duration, 1u) << "blank step " << i;
    }
    EXPECT_LT(t, frames) << "step " << i << " after the last frame";
    t += steps[i].duration;
  }
  EXPECT_LE(steps.size(), 10 * frames);
  EXPECT_TRUE(t >= frames || steps.size() == 10 * frames) << t << " of " << frames;
}

TEST(CInterface, RecognizeCopiesAtMostCapacity) {
  const auto bundle = make_tiny_bundle("f32", 3);
  auto h = open_tiny(bundle, "portable", 2);
  const auto samples = tone(16000);
  char err[64];
  const std::int64_t n =
      vorn_asr_recognize(h.get(), samples.data(), 16000, nullptr, 0, err, sizeof err);
  ASSERT_GT(n, 2);
  std::vector<vorn_asr_step> all(static_cast<std::size_t>(n));
  EXPECT_EQ(vorn_asr_recognize(h.get(), samples.data(), 16000, all.data(), n, err, sizeof err), n);
  std::vector<vorn_asr_step> few(3, vorn_asr_step{777, 777});
  EXPECT_EQ(vorn_asr_recognize(h.get(), samples.data(), 16000, few.data(), 2, err, sizeof err), n);
  EXPECT_EQ(few[0].token, all[0].token);
  EXPECT_EQ(few[1].duration, all[1].duration);
  EXPECT_EQ(few[2].token, 777u);
  // Recognitions are independent: the same samples give the same steps again.
  std::vector<vorn_asr_step> again(static_cast<std::size_t>(n));
  EXPECT_EQ(vorn_asr_recognize(h.get(), samples.data(), 16000, again.data(), n, err, sizeof err),
            n);
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_EQ(again[i].token, all[i].token);
    EXPECT_EQ(again[i].duration, all[i].duration);
  }
  // Durations never leave the decoder on the last frame forever, and the frames add up.
  expect_decoding_steps(all, 16000);
}

TEST(CInterface, RecognizeLimits) {
  const auto bundle = make_tiny_bundle();
  auto h = open_tiny(bundle, "neon", 2);
  char err[64];
  vorn_asr_step step{};
  const auto quiet = std::vector<float>(480160, 0.0f);
  EXPECT_EQ(vorn_asr_recognize(h.get(), quiet.data(), 319, &step, 1, err, sizeof err), -1);
  EXPECT_STREQ(err, "asr: at least 320 samples");
  EXPECT_EQ(vorn_asr_recognize(h.get(), quiet.data(), 480160, &step, 1, err, sizeof err), -1);
  EXPECT_STREQ(err, "asr: 3001 mel frames, 2 to 3000");
  // The shortest input: 2 mel frames, one encoder frame, at least one step.
  EXPECT_GE(vorn_asr_recognize(h.get(), quiet.data(), 320, &step, 1, err, sizeof err), 1);
  EXPECT_EQ(h->model->position_capacity(), 64);
  // 30 s exactly is accepted; the capacities reach their limits and a shorter input after
  // it allocates nothing more.
  const auto long_input = tone(480000);
  EXPECT_GE(vorn_asr_recognize(h.get(), long_input.data(), 480000, &step, 1, err, sizeof err), 1);
  EXPECT_EQ(h->model->capacity(), 3000);
  EXPECT_EQ(h->model->position_capacity(), 375);
  EXPECT_GE(vorn_asr_recognize(h.get(), long_input.data(), 16000, &step, 1, err, sizeof err), 1);
  EXPECT_EQ(h->model->capacity(), 3000);
}

TEST(CInterface, QuantizedBundlesRecognize) {
  for (const char* q : {"q7b32", "t2b128"}) {
    const auto bundle = make_tiny_bundle(q, 4);
    const auto samples = tone(8000);
    char err[128];
    auto portable = open_tiny(bundle, "portable", 2);
    auto neon = open_tiny(bundle, "neon", 2);
    std::vector<vorn_asr_step> a(100), b(100);
    const auto na =
        vorn_asr_recognize(portable.get(), samples.data(), 8000, a.data(), 100, err, sizeof err);
    const auto nb =
        vorn_asr_recognize(neon.get(), samples.data(), 8000, b.data(), 100, err, sizeof err);
    ASSERT_GT(na, 0) << err;
    ASSERT_GT(nb, 0) << err;
    // The two backends round the quantized products differently, but on these inputs the
    // encoders agree closely (compared in the backend test); here the steps are checked
    // to be well formed.
    a.resize(static_cast<std::size_t>(na));
    b.resize(static_cast<std::size_t>(nb));
    expect_decoding_steps(a, 8000);
    expect_decoding_steps(b, 8000);
  }
}

}  // namespace

namespace {

using namespace vorn::asr;
using namespace vorn::asr::testing;

// A joint head whose weights are zero leaves only its bias: every step then picks the
// same token and duration, which shows the decoding rules on their own.
std::vector<vorn_asr_step> decode_with_head_bias(const std::vector<float>& token_bias,
                                                 const std::vector<float>& duration_bias,
                                                 std::int64_t samples) {
  auto bundle = make_tiny_bundle("f32", 9);
  const Geometry g = tiny_geometry();
  const int logits = g.tokens + 1 + g.durations;
  set_values(bundle, "joint.head.weight",
             std::vector<float>(static_cast<std::size_t>(logits * g.joint), 0.0f));
  std::vector<float> bias = token_bias;
  bias.insert(bias.end(), duration_bias.begin(), duration_bias.end());
  set_values(bundle, "joint.head.bias", bias);
  auto h = open_tiny(bundle, "neon", 2);
  std::vector<float> x(static_cast<std::size_t>(samples));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.2f * static_cast<float>(i));
  char err[128];
  const std::int64_t n =
      vorn_asr_recognize(h.get(), x.data(), samples, nullptr, 0, err, sizeof err);
  EXPECT_GE(n, 0) << err;
  std::vector<vorn_asr_step> steps(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  vorn_asr_recognize(h.get(), x.data(), samples, steps.data(), n, err, sizeof err);
  return steps;
}

TEST(Decoder, GreedyTokenAndDurationRules) {
  const int tokens = tiny_geometry().tokens;  // the blank is token 30
  const std::int64_t samples = 16000;         // 100 mel frames, 13 encoder frames
  const std::uint32_t t = (100 - 1) / 8 + 1;
  std::vector<float> tok(static_cast<std::size_t>(tokens + 1), 0.0f);

  // Blank best, duration 0 best: the blank still advances one frame: T steps {blank, 1}.
  tok[tokens] = 5.0f;
  auto steps = decode_with_head_bias(tok, {3, 1, 0, 0, 0}, samples);
  ASSERT_EQ(steps.size(), t);
  for (const auto& s : steps) EXPECT_TRUE(s.token == 30u && s.duration == 1u);

  // The shortest input (one encoder frame) with a blank first: one step.
  EXPECT_EQ(decode_with_head_bias(tok, {3, 1, 0, 0, 0}, 320).size(), 1u);

  // Two equal best tokens: the lower index wins; with duration 0 the decoder stays on the
  // frame and stops after 10 T steps.
  tok[tokens] = 0.0f;
  tok[7] = tok[12] = 4.0f;
  steps = decode_with_head_bias(tok, {3, 1, 0, 0, 0}, samples);
  ASSERT_EQ(steps.size(), 10u * t);
  for (const auto& s : steps) EXPECT_TRUE(s.token == 7u && s.duration == 0u);

  // Equal best durations: the lower one wins; durations move through the frames.
  steps = decode_with_head_bias(tok, {0, 0, 2, 2, 1}, samples);
  ASSERT_EQ(steps.size(), (t + 1) / 2);
  for (const auto& s : steps) EXPECT_EQ(s.duration, 2u);
}

}  // namespace
