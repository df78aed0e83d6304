#include "engine/grammar/core/fill_probe.hpp"

#include <algorithm>
#include <bit>
#include <random>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/compiler.hpp"
#include "engine/grammar/core/fill_cost.hpp"
#include "engine/grammar/core/matcher.hpp"
#include "engine/grammar/core/token_cache.hpp"

namespace vorn::grammar {
namespace {

// The rule with the most items in the set: the one whose splits fill it. A part the
// compiler made is shown with the grammar's own rule that holds it.
std::string fullest_rule(const FlatGrammar& g, std::span<const Item> set) {
  std::vector<std::size_t> count(g.rule_alts.size(), 0);
  for (const auto& it : set) ++count[static_cast<std::size_t>(g.pos_rule[static_cast<std::size_t>(it.pos)])];
  auto most = std::max_element(count.begin(), count.end()) - count.begin();
  return rule_shown(g, static_cast<std::int32_t>(most));
}

class Probe {
 public:
  Probe(const CompiledGrammar& compiled, std::uint64_t max_steps)
      : g_(compiled.flat()),
        m_(compiled),
        info_(compiled.GetTokenizerInfo()),
        cap_(compiled.max_fill_steps()),
        build_cap_(compiled.fill_build_allowance()),
        max_steps_(max_steps),
        words_(static_cast<std::size_t>(compiled.GetTokenizerInfo().GetVocabSize() + 31) / 32) {}

  void run() {
    if (!fill(0)) return;
    for (int w = 0; w < kProbeWalks && !spent(); ++w) {
      m_.Reset();
      text_.clear();
      std::mt19937 rng(static_cast<std::uint32_t>(w + 1));
      // Walk 0 is random; walk p repeats its first p bytes while the grammar takes them
      // (a list of one item over and over is where ambiguity costs most).
      const auto period = static_cast<std::size_t>(w);
      auto mark = m_.WorkTaken();
      std::size_t from = 0;
      while (text_.size() < kWalkBytes && !spent()) {
        bool went = step(rng, period);
        auto walked = text_.size();
        // The first bytes too, where sets a quarter as wide fill: a run of optional parts
        // that stay rules is widest right after its first character, where a fill builds an
        // entry per live part, each a walk of the vocabulary through the later parts.
        const bool first = walked <= kFirstBytes;
        bool checkpoint = first || walked == 16 || walked == 64 || walked == 256 || walked == kWalkBytes;
        if (!went || checkpoint) {
          // Fills only where the sets grew wide or the bytes grew costly: flat grammars keep
          // both small, and their fills would only build mask cache entries.
          auto per_byte = (m_.WorkTaken() - mark) / std::max<std::size_t>(1, walked - from);
          const auto wide = first ? kWideSet / 4 : kWideSet;
          if ((m_.ParserSetSize() >= wide || per_byte >= kCostlyByte) && !fill(walked)) break;
          mark = m_.WorkTaken();
          from = walked;
        }
        if (!went) break;
      }
    }
  }

 private:
  static constexpr std::uint64_t kCostlyByte = 256;
  static constexpr std::size_t kLongestTokens = 4;
  static constexpr std::size_t kFirstBytes = 4;

  // Only a count of work: a probe cut short by time would keep, on a busy machine, a
  // grammar that an idle one refuses.
  bool spent() const { return m_.WorkTaken() >= max_steps_; }

  // One byte the grammar allows (the one a period back first, else one at random); false
  // when none.
  bool step(std::mt19937& rng, std::size_t period) {
    CompileBudget::check_current();
    auto allowed = next_bytes(g_, m_.parser().last_set());
    std::vector<unsigned char> order;
    for (std::size_t b = 0; b < 256; ++b) {
      if (allowed.test(b)) order.push_back(static_cast<unsigned char>(b));
    }
    std::shuffle(order.begin(), order.end(), rng);
    if (period > 0 && text_.size() >= period) {
      auto again = static_cast<unsigned char>(text_[text_.size() - period]);
      auto at = std::find(order.begin(), order.end(), again);
      if (at != order.end()) std::rotate(order.begin(), at, at + 1);
    }
    for (auto b : order) {
      auto before = m_.WorkTaken();
      try {
        if (m_.AcceptString(std::string(1, static_cast<char>(b)))) {
          text_.push_back(static_cast<char>(b));
          return true;
        }
      } catch (const FatalError&) {
        if (m_.WorkTaken() - before <= cap_) throw;
        refuse("byte " + std::to_string(text_.size()));
      }
    }
    return false;
  }

  // A fill after `walked` bytes, then the longest tokens it allows; false when no token
  // can follow (the walk ends there).
  bool fill(std::size_t walked) {
    try {
      m_.FillNextTokenBitmask(words_.data(), words_.size());
    } catch (const FatalError&) {
      // A fill stopped in the entries it built would stop so in a request too.
      if (m_.BuildStepsOfLastFill() >= build_cap_) refuse_builds(walked);
      if (m_.WorkOfLastFill() <= cap_) return false;
      refuse("a fill after " + std::to_string(walked) + " bytes");
    }
    accept_longest(walked);
    return true;
  }

  // A token is accepted under one allowance for all its bytes, which the walks (a byte at a
  // time) never meet: the longest tokens the mask allows are accepted and rolled back, so
  // that no token a mask allows reaches the cap where the walks did not.
  void accept_longest(std::size_t walked) {
    const auto& info = info_;
    const auto& dec = info.GetDecodedVocab();
    longest_.clear();
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (auto bits = words_[w]; bits != 0; bits &= bits - 1) {
        auto id = static_cast<std::int32_t>(w * 32 + static_cast<std::size_t>(std::countr_zero(bits)));
        if (id < info.GetVocabSize() && info.IsTextToken(id)) longest_.push_back(id);
      }
    }
    auto n = std::min(kLongestTokens, longest_.size());
    // Longest first, then by id: the same tokens on every run.
    std::partial_sort(longest_.begin(), longest_.begin() + static_cast<std::ptrdiff_t>(n), longest_.end(),
                      [&](std::int32_t a, std::int32_t b) {
                        auto la = dec[static_cast<std::size_t>(a)].size(), lb = dec[static_cast<std::size_t>(b)].size();
                        return la != lb ? la > lb : a < b;
                      });
    for (std::size_t i = 0; i < n; ++i) {
      auto before = m_.WorkTaken();
      try {
        if (m_.AcceptToken(longest_[i])) m_.Rollback(1);
      } catch (const FatalError&) {
        if (m_.WorkTaken() - before <= cap_) throw;
        refuse("a token of " + std::to_string(dec[static_cast<std::size_t>(longest_[i])].size()) + " bytes after " +
               std::to_string(walked) + " bytes");
      }
    }
  }

  [[noreturn]] void refuse(const std::string& where) const {
    fail("parser step cap of " + std::to_string(cap_) + " reached by " + where +
         " of a text the grammar generates, with rule " + fullest_rule(g_, m_.parser().last_set()) +
         " holding most of the parser's items: a rule that splits its texts in more ways the longer they "
         "are makes every fill and token cost more; write it as a repetition");
  }

  [[noreturn]] void refuse_builds(std::size_t walked) const {
    fail("parser step cap of " + std::to_string(cap_) + " reached by a fill after " +
         std::to_string(walked) +
         " bytes of a text the grammar generates, building mask cache entries (" +
         std::to_string(build_cap_) + " steps), with rule " +
         fullest_rule(g_, m_.parser().last_set()) +
         " holding most of the parser's items: each token of the vocabulary is parsed through all "
         "of them; "
         "simplify the grammar: fewer optional or repeated parts in a row that take the same "
         "characters");
  }

  const FlatGrammar& g_;
  GrammarMatcher m_;
  const TokenizerInfo& info_;
  std::uint64_t cap_;
  std::uint64_t build_cap_;
  std::uint64_t max_steps_;
  std::vector<std::uint32_t> words_;
  std::string text_;  // the walk so far
  std::vector<std::int32_t> longest_;
};

}  // namespace

void probe_fills(const CompiledGrammar& compiled, std::uint64_t max_steps) {
  if (compiled.max_fill_steps() == 0 || max_steps == 0) return;
  Probe(compiled, max_steps).run();
}

}  // namespace vorn::grammar
