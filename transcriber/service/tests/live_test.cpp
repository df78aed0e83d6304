#include <gtest/gtest.h>

#include <cmath>

#include "transcriber/service/live.hpp"

namespace vorn::transcriber::live {
namespace {

// Gives a fixed list of words (times from the first sample handed over) and counts calls.
class Scripted final : public Recognise {
 public:
  std::vector<Word> words;
  int calls = 0;
  std::size_t last_count = 0;
  std::vector<Word> operator()(std::span<const float> samples) override {
    ++calls;
    last_count = samples.size();
    std::vector<Word> out;
    const double len = samples.size() / 16000.0;
    for (const auto& w : words) {
      if (w.start < len) out.push_back(w);
    }
    return out;
  }
};

std::vector<float> loud(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * 16000)), 0.1f);
}

TEST(FindCut, PrefersTheLastEligibleSentenceEnd) {
  const std::vector<Word> w = {
      {"Hello.", 0.0, 0.6}, {"How", 1.4, 1.6}, {"are", 1.7, 1.8}, {"you", 1.9, 2.1}};
  const auto cut = find_cut(w, 3.0, 1.0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, 1u);
  EXPECT_DOUBLE_EQ(cut->second, 1.0);
}

TEST(FindCut, TakesTheLaterOfEqualWidestPausesAndNothingWhenNoneIsEligible) {
  const std::vector<Word> w = {
      {"a", 0.0, 0.5}, {"b", 0.75, 1.0}, {"c", 1.75, 2.0}, {"d", 2.75, 3.0}};
  const auto cut = find_cut(w, 10.0, 1.5);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, 3u);
  EXPECT_DOUBLE_EQ(cut->second, 2.375);
  EXPECT_FALSE(find_cut(w, 1.0, 1.0));  // every next word starts after L - M = 0
  EXPECT_FALSE(find_cut({{"a", 0, 1}}, 30, 1.5));
  // The ellipsis is no sentence end here: the widest pause wins.
  const std::vector<Word> e = {{"so\u2026", 0.0, 0.5}, {"b", 0.6, 1.0}, {"c", 2.0, 2.2}};
  EXPECT_EQ(find_cut(e, 10.0, 1.0)->first, 2u);
  // Overlapping words cut at the end of the first.
  const std::vector<Word> o = {{"a.", 0.0, 1.0}, {"b", 0.8, 1.2}};
  EXPECT_DOUBLE_EQ(find_cut(o, 10.0, 1.0)->second, 1.0);
}

TEST(Segments, EndRunsAtSentenceMarksAndJoinTexts) {
  const std::vector<Word> w = {{"one", 0, 0.5}, {"two.", 0.6, 1.0}, {"three", 1.2, 1.5}};
  const auto s = segments(w);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].text, "one two.");
  EXPECT_DOUBLE_EQ(s[0].start, 0.0);
  EXPECT_DOUBLE_EQ(s[0].end, 1.0);
  EXPECT_EQ(s[1].text, "three");
  EXPECT_EQ(segments({{"да\u2026", 0, 1}, {"ещё", 1, 2}}).size(), 2u);
  EXPECT_TRUE(segments({}).empty());
}

TEST(Split, CutsLongSentencesAtTheWidestPauseNearestTheMiddle) {
  // Twelve words over 20 s: 0.2 s before word 3 (index 2), 0.9 s before words 6 and 9.
  std::vector<Word> w;
  double t = 0;
  for (int i = 1; i <= 12; ++i) {
    if (i == 3) t += 0.2;
    if (i == 6 || i == 9) t += 0.9;
    w.push_back({"w" + std::to_string(i), t, t + (20.0 - 2.0) / 12});
    t = w.back().end;
  }
  std::vector<Segment> out;
  split(w, out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].words.size(), 5u);  // split before word 6 first
  EXPECT_EQ(out[0].words.back().text, "w5");
  for (const auto& s : out) EXPECT_LE(s.end - s.start, 12.0);
}

TEST(Window, CommitsEverythingAfterAPauseOfGap) {
  Window win(6.0, 1.5);
  win.samples = loud(4.0);
  Scripted r;
  r.words = {{"hi", 0.5, 1.0}, {"there", 1.2, 2.2}};
  const auto o = win.step(r, false);
  ASSERT_EQ(o.committed.size(), 1u);
  EXPECT_TRUE(o.provisional.empty());
  EXPECT_EQ(win.offset, 49600u);  // cut at 2.2 + min(0.9, 1.5) = 3.1 s
  EXPECT_FALSE(win.open);
  EXPECT_DOUBLE_EQ(o.heard, 4.0);
}

TEST(Window, DictationCutsAtTheSentenceEndAndMovesTheRestBack) {
  Window win(3.0, 1.0);
  win.samples = loud(3.0);
  Scripted r;
  r.words = {{"Hello.", 0.0, 0.6}, {"How", 1.4, 1.6}, {"are", 1.7, 1.8}, {"you", 1.9, 2.1}};
  const auto o = win.step(r, false);
  ASSERT_EQ(o.committed.size(), 1u);
  EXPECT_EQ(o.committed[0].text, "Hello.");
  ASSERT_EQ(o.provisional.size(), 1u);
  EXPECT_EQ(o.provisional[0].text, "How are you");
  EXPECT_DOUBLE_EQ(o.provisional[0].start, 1.4);  // source time
  EXPECT_EQ(win.offset, 16000u);
  ASSERT_EQ(win.words.size(), 3u);
  EXPECT_NEAR(win.words[0].start, 0.4, 1e-12);  // window time
  // The same words in a 6.5 s recording window are all committed at 3.6 s.
  Window rec(6.0, 1.5);
  rec.samples = loud(6.5);
  const auto o2 = rec.step(r, false);
  EXPECT_EQ(o2.committed.size(), 2u);
  EXPECT_EQ(rec.offset, 57600u);
}

TEST(Window, SilentNewAudioReusesWordsAndFlushCommitsThemWithoutRecognising) {
  Window win(6.0, 1.5);
  win.samples = loud(2.0);
  Scripted r;
  r.words = {{"a", 0.2, 1.5}};
  win.step(r, false);
  EXPECT_TRUE(win.open);
  EXPECT_EQ(r.calls, 1);
  win.samples.insert(win.samples.end(), 8000, 0.0f);
  const auto o = win.step(r, false);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(o.provisional.size(), 1u);
  const auto f = win.flush(r);
  EXPECT_EQ(r.calls, 1);
  ASSERT_EQ(f.committed.size(), 1u);
  EXPECT_TRUE(f.provisional.empty());
  EXPECT_EQ(win.offset, 40000u);
  EXPECT_TRUE(win.samples.empty());
}

TEST(Window, WordlessAudioKeepsItsLastGapAndShortWindowsAreNotRecognised) {
  Window win(6.0, 1.5);
  win.samples = loud(6.0);
  Scripted r;
  win.step(r, false);
  EXPECT_EQ(win.offset, 72000u);
  EXPECT_EQ(win.samples.size(), 24000u);
  Window tiny(6.0, 1.5);
  tiny.samples = loud(0.2);
  Scripted r2;
  const auto f = tiny.flush(r2);
  EXPECT_EQ(r2.calls, 0);
  EXPECT_TRUE(f.committed.empty());
  EXPECT_EQ(tiny.offset, 3200u);
}

TEST(Window, ForcedCutsKeepEveryCallWithinThirtySeconds) {
  Window win(6.0, 1.5);
  win.samples = loud(31.0);
  Scripted r;
  r.words = {{"a", 0.1, 0.5}, {"b", 0.7, 0.9}};  // boundary at 0.6 s: before 1.0 s, refused
  const auto o = win.step(r, false);
  EXPECT_LE(r.last_count, kWindowSamples);
  // The forced cut at 28.5 s, then the 2.5 s left are recognised again and, ending in a
  // 1.6 s pause, committed at 0.9 + 0.8 s.
  ASSERT_EQ(o.committed.size(), 2u);
  EXPECT_EQ(o.committed[0].text, "a b");
  EXPECT_NEAR(o.committed[1].start, 28.6, 1e-9);
  EXPECT_EQ(win.offset, 456000u + 27200u);
}

}  // namespace
}  // namespace vorn::transcriber::live
