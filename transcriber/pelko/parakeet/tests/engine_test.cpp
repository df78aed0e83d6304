#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "transcriber/pelko/parakeet/session.hpp"
#include "transcriber/pelko/parakeet/tests/tiny_model.hpp"
#include "transcriber/pelko/team/pool.hpp"

namespace {

using namespace vorn;
using parakeet::session::Engine;
using parakeet::session::Recognition;

void expect_same(const Recognition& a, const Recognition& b) {
  EXPECT_EQ(a.steps, b.steps);
  EXPECT_EQ(a.text, b.text);
  ASSERT_EQ(a.words.size(), b.words.size());
  for (std::size_t i = 0; i < a.words.size(); ++i) {
    EXPECT_EQ(a.words[i].text, b.words[i].text);
    EXPECT_EQ(a.words[i].start, b.words[i].start);
    EXPECT_EQ(a.words[i].end, b.words[i].end);
  }
}

Recognition recognize(Engine& e, const std::vector<float>& samples) {
  auto r = e.recognize(samples);
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// Two engines over one model and one pool, recognising on two threads at once: each gets
// what a lone engine gets, and neither waits forever for members the other holds.
TEST(Engine, TwoEnginesShareOneModelAndOnePool) {
  const auto model = parakeet::testing::tiny_model();
  const auto a = parakeet::testing::tiny_segment(4800, 1);
  const auto b = parakeet::testing::tiny_segment(6400, 2);
  team::Pool lone(1);
  Engine single(model, lone);
  const Recognition want_a = recognize(single, a);
  const Recognition want_b = recognize(single, b);
  ASSERT_FALSE(want_a.steps.empty());

  team::Pool pool(3);
  Engine first(model, pool);
  Engine second(model, pool);
  std::atomic<int> mismatches{0};
  auto worker = [&](Engine& e, const std::vector<float>& s, const Recognition& want) {
    for (int i = 0; i < 50; ++i) {
      auto r = e.recognize(s);
      if (!r || r->steps != want.steps || r->text != want.text) ++mismatches;
    }
  };
  std::thread t1(worker, std::ref(first), std::cref(a), std::cref(want_a));
  std::thread t2(worker, std::ref(second), std::cref(b), std::cref(want_b));
  t1.join();
  t2.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// One member fails while the others wait at a barrier: the recognition fails with that
// member's error, and the engine recognises the next segment as before.
TEST(Engine, AFailingMemberEndsOneRecognitionOnly) {
  const auto model = parakeet::testing::tiny_model();
  const auto s = parakeet::testing::tiny_segment(4800, 3);
  team::Pool pool(3);
  Engine e(model, pool);
  const Recognition want = recognize(e, s);
  std::atomic<bool> fail{true};
  e.set_member_probe([&](std::uint64_t rank) {
    if (rank == 1 && fail.load()) throw std::runtime_error("injected");
  });
  try {
    (void)e.recognize(s);
    ADD_FAILURE() << "the recognition did not fail";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "injected");
  }
  fail = false;
  expect_same(recognize(e, s), want);
}

TEST(Engine, RefusesSegmentsOutsideItsLimits) {
  const auto model = parakeet::testing::tiny_model();
  team::Pool pool(2);
  Engine e(model, pool);
  struct Case {
    std::size_t samples;
    const char* text;
  };
  for (const Case c : {Case{0, "request: 0 samples is too short: at least 320"},
                       Case{319, "request: 319 samples is too short: at least 320"},
                       Case{480001, "request: 30.0000625 s is more than a segment's 30 s"}}) {
    const auto r = e.recognize(std::vector<float>(c.samples, 0.01f));
    ASSERT_FALSE(r) << c.samples;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // 320 samples: 2 feature frames, 1 encoder frame, at most 10 steps.
  auto r = e.recognize(parakeet::testing::tiny_segment(320, 4));
  ASSERT_TRUE(r);
  EXPECT_GE(r->steps.size(), 1u);
  EXPECT_LE(r->steps.size(), 10u);
  // Feature counts the encoder stage refuses.
  for (const std::size_t n : {std::size_t{128}, std::size_t{129}, std::size_t{3001 * 128}}) {
    const auto z = e.encode(std::vector<float>(n, 0.0f));
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().text(), "request: " + std::to_string(n) +
                                    " feature values: whole rows of 128, 2 to 3000 of them");
  }
}

}  // namespace
