#include "transcriber/service/live.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "common/jsonl/text.hpp"
#include "transcriber/service/asr.hpp"

namespace vorn::transcriber::live {
namespace {

constexpr double kLongestWindow = 30.0;
constexpr double kShortest = 0.3;
constexpr double kEarliestForcedCut = 1.0;
constexpr double kLongestSegment = 12.0;

bool ends_sentence_for_cut(std::string_view text) {
  const std::string_view t = jsonl::trim_unicode(text);
  // trim_unicode trims both ends; only the end matters for the last character.
  if (t.empty()) return false;
  const char c = t.back();
  return c == '.' || c == '?' || c == '!';
}

bool ends_run(std::string_view text) {
  std::string_view t = jsonl::trim_unicode(text);
  if (t.empty()) return false;
  const char c = t.back();
  if (c == '.' || c == '?' || c == '!') return true;
  for (std::string_view mark : {"\u2026", "\u3002", "\uFF1F", "\uFF01"}) {
    if (t.ends_with(mark)) return true;
  }
  return false;
}

// IEEE-754 total order key: NaNs sort by sign and bits, positive NaN above all numbers.
std::int64_t total_key(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<Word> shifted(const std::vector<Word>& words, double by) {
  std::vector<Word> out = words;
  for (auto& w : out) {
    w.start += by;
    w.end += by;
  }
  return out;
}

void append(std::vector<Segment>& to, std::vector<Segment> from) {
  for (auto& s : from) to.push_back(std::move(s));
}

}  // namespace

std::vector<Word> RecognizerRef::operator()(std::span<const float> samples) {
  return r_.recognize(samples);
}

float rms(std::span<const float> samples) {
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::uint64_t to_samples(double seconds) {
  const double v = std::round(seconds * static_cast<double>(kRate));
  if (!(v > 0)) return 0;
  return static_cast<std::uint64_t>(v);
}

double Window::position() const {
  return static_cast<double>(offset + samples.size()) / static_cast<double>(kRate);
}

std::optional<std::pair<std::size_t, double>> find_cut(const std::vector<Word>& words, double limit,
                                                       double margin) {
  const std::size_t k = words.size();
  if (k < 2) return std::nullopt;
  auto eligible = [&](std::size_t i) { return words[i].start <= limit - margin; };
  std::optional<std::size_t> chosen;
  for (std::size_t i = k - 1; i >= 1; --i) {
    if (eligible(i) && ends_sentence_for_cut(words[i - 1].text)) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    std::int64_t best = 0;
    for (std::size_t i = 1; i < k; ++i) {
      if (!eligible(i)) continue;
      const std::int64_t key = total_key(words[i].start - words[i - 1].end);
      if (!chosen || key >= best) {
        chosen = i;
        best = key;
      }
    }
  }
  if (!chosen) return std::nullopt;
  const double e = words[*chosen - 1].end;
  const double s = words[*chosen].start;
  return std::make_pair(*chosen, (e + std::max(s, e)) / 2.0);
}

void split(std::span<const Word> run, std::vector<Segment>& out) {
  while (run.size() >= 2 && run.back().end - run.front().start > kLongestSegment) {
    const std::size_t count = run.size();
    const double middle = static_cast<double>(count) / 2.0;
    auto pause = [&](std::size_t j) { return total_key(run[j].start - run[j - 1].end); };
    std::size_t c = 1;
    for (std::size_t j = 2; j < count; ++j) {
      const auto pj = pause(j);
      const auto pc = pause(c);
      if (pj > pc || (pj == pc && std::abs(static_cast<double>(j) - middle) <=
                                      std::abs(static_cast<double>(c) - middle))) {
        c = j;
      }
    }
    split(run.first(c), out);
    run = run.subspan(c);
  }
  if (run.empty()) return;
  Segment s;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i) s.text += ' ';
    s.text += run[i].text;
  }
  s.start = run.front().start;
  s.end = run.back().end;
  s.words.assign(run.begin(), run.end());
  out.push_back(std::move(s));
}

std::vector<Segment> segments(const std::vector<Word>& words) {
  std::vector<Segment> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (ends_run(words[i].text) || i + 1 == words.size()) {
      split(std::span<const Word>(words).subspan(from, i + 1 - from), out);
      from = i + 1;
    }
  }
  return out;
}

std::vector<Segment> Window::commit(const std::vector<Word>& committed, double cut) {
  const std::uint64_t n = std::min<std::uint64_t>(to_samples(cut), samples.size());
  const std::uint64_t old = offset;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  offset += n;
  if (committed.empty()) return {};
  return segments(shifted(committed, static_cast<double>(old) / kRate));
}

Outcome Window::step(Recognise& recognise, bool final) {
  std::vector<Segment> committed;
  // Forced cuts: the recogniser takes at most 30 s.
  while (static_cast<double>(samples.size()) / kRate > kLongestWindow) {
    auto got = recognise(std::span<const float>(samples).first(kWindowSamples));
    const auto cut = find_cut(got, kLongestWindow, gap);
    const double at = cut && cut->second >= kEarliestForcedCut ? cut->second : kLongestWindow - gap;
    std::vector<Word> keep;
    for (auto& w : got) {
      if (w.start < at) keep.push_back(std::move(w));
    }
    append(committed, commit(keep, at));
  }
  const double d = static_cast<double>(samples.size()) / kRate;
  const std::uint64_t offset_before = offset;
  const double base = static_cast<double>(offset) / kRate;

  std::vector<Word> now;
  if (open && !final && !words.empty() && tail != 0 && samples.size() > tail &&
      rms(std::span<const float>(samples).subspan(tail)) < kSilence) {
    now = words;  // the new audio is silent: the last words stand
  } else if (d >= kShortest) {
    now = recognise(samples);
  }

  if (!final) {
    if (!now.empty()) {
      const double last = now.back().end;
      const double trailing = d - last;
      if (trailing >= gap) {
        append(committed, commit(now, last + std::min(trailing / 2.0, gap)));
        now.clear();
      } else if (d >= cut_after) {
        if (const auto cut = find_cut(now, d, gap)) {
          std::vector<Word> first(now.begin(),
                                  now.begin() + static_cast<std::ptrdiff_t>(cut->first));
          now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(cut->first));
          append(committed, commit(first, cut->second));
        }
      }
    } else if (d >= cut_after) {
      const std::uint64_t drop = std::min<std::uint64_t>(to_samples(d - gap), samples.size());
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));
      offset += drop;
    }
  }

  Outcome out;
  out.provisional = segments(shifted(now, base));
  words = shifted(now, -static_cast<double>(offset - offset_before) / kRate);
  open = !words.empty();
  tail = samples.size();
  out.committed = std::move(committed);
  out.heard = position();
  return out;
}

Outcome Window::flush(Recognise& recognise) {
  Outcome out;
  if (open && !words.empty() && samples.size() >= tail &&
      (samples.size() == tail || rms(std::span<const float>(samples).subspan(tail)) < kSilence)) {
    out.committed = segments(shifted(words, static_cast<double>(offset) / kRate));
  } else {
    Outcome s = step(recognise, true);
    out.committed = std::move(s.committed);
    append(out.committed, std::move(s.provisional));
  }
  out.heard = position();
  offset += samples.size();
  samples.clear();
  words.clear();
  open = false;
  tail = 0;
  return out;
}

}  // namespace vorn::transcriber::live
