#include "engine/grammar/core/matcher.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <tuple>

namespace vorn::grammar {
namespace {

// Lifts the parser's step limit however the work it bounded ends.
struct StepLimit {
  explicit StepLimit(EarleyParser& p) : parser(p) {}
  EarleyParser& parser;
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;
  ~StepLimit() { parser.no_step_limit(); }
};

}  // namespace

GrammarMatcher::GrammarMatcher(const CompiledGrammar& compiled,
                               std::optional<std::vector<std::int32_t>> override_stop_tokens,
                               bool terminate_without_stop_token, std::int32_t max_rollback_tokens)
    : compiled_(compiled),
      parser_(compiled_.flat(), compiled_.max_set_items()),
      stop_ids_(override_stop_tokens ? *override_stop_tokens
                                     : compiled.GetTokenizerInfo().GetStopTokenIds()),
      terminate_without_stop_(terminate_without_stop_token),
      max_rollback_(max_rollback_tokens) {
  parser_.limit_items(compiled_.max_parser_items());
  parser_.charge_sets(EarleyParser::kSetSteps);
}

bool GrammarMatcher::is_stop(std::int32_t id) const {
  return std::find(stop_ids_.begin(), stop_ids_.end(), id) != stop_ids_.end();
}

void GrammarMatcher::Reset() {
  parser_.reset();
  history_.clear();
  terminated_ = false;
}

bool GrammarMatcher::feed(std::string_view bytes, bool one_allowance) {
  auto before = parser_.num_sets();
  const auto cap = compiled_.max_fill_steps();
  const StepLimit lift{parser_};
  if (cap != 0 && one_allowance) parser_.limit_steps(cap, cap);
  for (char c : bytes) {
    bool ok = false;
    try {
      if (cap != 0 && !one_allowance) parser_.limit_steps(cap, cap);
      ok = parser_.push_byte(static_cast<unsigned char>(c));
    } catch (...) {
      parser_.pop_to(before);
      throw;
    }
    if (!ok) {
      parser_.pop_to(before);
      return false;
    }
  }
  Step step{before, false};
  if (terminate_without_stop_ && parser_.can_end() && !parser_.can_continue()) {
    step.terminated = true;
    terminated_ = true;
  }
  history_.push_back(step);
  return true;
}

bool GrammarMatcher::AcceptToken(std::int32_t token_id) {
  if (terminated_) return false;
  const auto& info = compiled_.GetTokenizerInfo();
  if (token_id < 0 || token_id >= info.GetVocabSize()) return false;
  if (is_stop(token_id)) {
    if (!parser_.can_end()) return false;
    history_.push_back({parser_.num_sets(), true});
    terminated_ = true;
    return true;
  }
  if (!info.IsTextToken(token_id)) return false;
  return feed(info.GetDecodedVocab()[static_cast<std::size_t>(token_id)], true);
}

bool GrammarMatcher::AcceptString(const std::string& input) {
  if (terminated_) return false;
  return feed(input, false);
}

void GrammarMatcher::Rollback(std::int32_t num_tokens) {
  if (num_tokens < 0) fail("cannot roll back a negative number of tokens");
  if (max_rollback_ >= 0 && num_tokens > max_rollback_) {
    fail("cannot roll back " + std::to_string(num_tokens) + " tokens: at most " +
         std::to_string(max_rollback_) + " may be rolled back");
  }
  if (static_cast<std::size_t>(num_tokens) > history_.size()) {
    fail("cannot roll back " + std::to_string(num_tokens) + " tokens: only " +
         std::to_string(history_.size()) + " were accepted");
  }
  for (std::int32_t i = 0; i < num_tokens; ++i) {
    parser_.pop_to(history_.back().sets_before);
    history_.pop_back();
  }
  terminated_ = !history_.empty() && history_.back().terminated;
}

void GrammarMatcher::FillNextTokenBitmask(std::uint32_t* words, std::size_t num_words) {
  const auto& info = compiled_.GetTokenizerInfo();
  auto vocab = static_cast<std::size_t>(info.GetVocabSize());
  if (num_words * 32 < vocab) fail("the bitmask has too few words for the vocabulary");
  std::memset(words, 0, num_words * sizeof(std::uint32_t));
  if (terminated_) fail("the matcher has terminated; no token can follow");
  last_parsed_ = 0;
  tails_.reset_counts();
  const auto steps_before = parser_.steps();
  const auto work_before = parser_.work();
  auto build_steps = [&] { return scratch_.parser ? scratch_.parser->steps() : 0; };
  const auto build_before = build_steps();
  const auto cap = compiled_.max_fill_steps();
  // Entries this fill builds count toward its cap too (token_cache.hpp).
  const auto allowance = build_within_ != 0 ? build_within_ : compiled_.fill_build_allowance();
  scratch_.build_until = cap != 0 ? build_before + allowance : 0;
  scratch_.fill_cap = cap;
  scratch_.fill_allowance = allowance;
  scratch_.context_allowance = compiled_.fill_context_allowance();
  scratch_.context_parts = compiled_.fill_context_parts();
  scratch_.context_left = scratch_.context_allowance;
  scratch_.context_bound = build_within_ == 0 && compiled_.fill_context_allowance() != 0;
  // Entries the last fill held past the mask cache's caps may go now (token_cache.hpp).
  scratch_.may_overflow = false;
  scratch_.held.clear();
  {
    const StepLimit lift{parser_};
    if (cap != 0) parser_.limit_steps(cap, cap);
    try {
      if (!fill_cached(words, num_words)) fill_walk(words, num_words);
    } catch (...) {
      last_steps_ = parser_.steps() - steps_before;
      last_work_ = parser_.work() - work_before;
      last_build_steps_ = build_steps() - build_before;
      std::memset(words, 0, num_words * sizeof(std::uint32_t));
      throw;
    }
  }
  last_steps_ = parser_.steps() - steps_before;
  last_work_ = parser_.work() - work_before;
  last_build_steps_ = build_steps() - build_before;
  if (parser_.can_end()) {
    for (auto id : stop_ids_) {
      if (id >= 0 && static_cast<std::size_t>(id) < vocab) words[id >> 5] |= 1u << (id & 31);
    }
  }
  auto used = (vocab + 31) / 32;
  if (std::all_of(words, words + used, [](std::uint32_t w) { return w == 0; })) {
    fail("no token can follow in this state");
  }
}

namespace {

bool automaton_scans(const FlatGrammar& flat, const Elem& el, const Item& item) {
  auto kind =
      flat.automata[static_cast<std::size_t>(el.a)].nodes[static_cast<std::size_t>(item.sub)].kind;
  return kind == AutomatonNode::Kind::Byte || kind == AutomatonNode::Kind::Class;
}

}  // namespace

bool GrammarMatcher::fill_cached(std::uint32_t* words, std::size_t num_words) {
  const auto& flat = compiled_.flat();
  const auto& cache = compiled_.token_cache();
  // Cover the last set by the items that did not arise in it (the rest is their closure),
  // or else by the items that scan. The start set arises whole from the root's
  // alternatives: their first items cover it (by the items that scan, a repetition of a
  // group at the start left every token past the group's end uncertain, and the first
  // fill ran most of the vocabulary through the parser).
  auto k = static_cast<std::int32_t>(parser_.num_sets() - 1);
  const auto& root_alts = flat.rule_alts[static_cast<std::size_t>(flat.root)];
  auto kernel_item = [&](const Item& item) {
    if (k > 0) return item.start < k;
    return item.sub == 0 && item.sub2 == 0 &&
           std::find(root_alts.begin(), root_alts.end(), item.pos) != root_alts.end();
  };
  auto collect = [&](bool kernel) {
    sets_.clear();
    // A look-up per item: an ambiguous grammar's set holds an item per earlier byte.
    parser_.charge(parser_.last_set().size());
    for (const auto& item : parser_.last_set()) {
      const auto& el = flat.seq[static_cast<std::size_t>(item.pos)];
      if (kernel) {
        if (!kernel_item(item) || el.kind == ElemKind::End) continue;
        // The items such an item leads to cover it; in the start set they are no kernel.
        if (cache.covered_by_closure(item)) {
          if (k == 0) return false;
          continue;
        }
      } else if (!(el.kind == ElemKind::Str || el.kind == ElemKind::Class ||
                   el.kind == ElemKind::ClassRepeat ||
                   (el.kind == ElemKind::Dispatch && item.sub >= 0) ||
                   (el.kind == ElemKind::Automaton && automaton_scans(flat, el, item)))) {
        continue;
      }
      const auto* set = cache.get(item, scratch_);
      if (set == nullptr) return false;
      if (kernel && set->num_uncertain > TokenCache::kContextAbove) {
        in_context(item, set);
      } else {
        sets_.push_back(set);
      }
    }
    return true;
  };
  // Past the mask cache's caps a missing entry is built and held for this fill
  // (token_cache.hpp), but only when neither cover has its entries without.
  if (!collect(true) && !collect(false)) {
    scratch_.may_overflow = true;
    const bool covered = collect(true) || collect(false);
    scratch_.may_overflow = false;
    if (!covered) return false;
  }
  std::sort(sets_.begin(), sets_.end());
  sets_.erase(std::unique(sets_.begin(), sets_.end()), sets_.end());
  // The union below reads every entry whole: a set of many live items with entries of
  // their own costs milliseconds before any token is parsed.
  {
    std::uint64_t read = 0;
    for (const auto* set : sets_) {
      read += (set->form == TokenSet::Form::Bitset ? std::min(num_words, set->accepted.size())
                                                   : set->accepted.size()) +
              set->uncertain.size();
    }
    parser_.charge(read / kWordsPerStep + sets_.size());
  }
  // Sets kept as "all text tokens but these": the union leaves out only what all of them
  // leave out.
  const TokenSet* all_but = nullptr;
  for (const auto* set : sets_) {
    if (set->form == TokenSet::Form::AllBut &&
        (all_but == nullptr || set->accepted.size() < all_but->accepted.size())) {
      all_but = set;
    }
  }
  if (all_but != nullptr) {
    const auto& text = cache.text_words();
    for (std::size_t w = 0; w < num_words && w < text.size(); ++w) words[w] |= text[w];
    // The lists are ascending: intersect them by merging, not by a search per id (a few
    // thousand ids each, in several sets, cost most of such a fill).
    left_out_.assign(all_but->accepted.begin(), all_but->accepted.end());
    for (const auto* set : sets_) {
      if (set->form != TokenSet::Form::AllBut || set == all_but || left_out_.empty()) continue;
      merged_.clear();
      std::set_intersection(left_out_.begin(), left_out_.end(), set->accepted.begin(),
                            set->accepted.end(), std::back_inserter(merged_));
      left_out_.swap(merged_);
    }
    for (auto id : left_out_) words[id >> 5] &= ~(1u << (id & 31));
  }
  for (const auto* set : sets_) {
    if (set->form == TokenSet::Form::Bitset) {
      auto n = std::min(num_words, set->accepted.size());
      for (std::size_t w = 0; w < n; ++w) words[w] |= set->accepted[w];
    } else if (set->form == TokenSet::Form::Ids) {
      for (auto id : set->accepted) words[id >> 5] |= 1u << (id & 31);
    }
  }
  // The union of the uncertain runs.
  runs_.clear();
  for (const auto* set : sets_)
    runs_.insert(runs_.end(), set->uncertain.begin(), set->uncertain.end());
  if (runs_.empty()) return true;
  if (sets_.size() > 1) {
    std::sort(runs_.begin(), runs_.end());
    std::size_t n = 0;
    for (const auto& r : runs_) {
      if (n > 0 && r.first <= runs_[n - 1].second) {
        runs_[n - 1].second = std::max(runs_[n - 1].second, r.second);
      } else {
        runs_[n++] = r;
      }
    }
    runs_.resize(n);
  }
  // Uncertain tokens through the parser, in sorted order: each fed from the prefix it
  // shares with the bytes the parser holds; a dead prefix skips the tokens that start
  // with it.
  const auto& info = compiled_.GetTokenizerInfo();
  const auto& sorted = info.SortedIds();
  const auto& dec = info.GetDecodedVocab();
  const auto base = parser_.num_sets();
  tails_.reset(compiled_.flat(), base);
  std::string_view held;
  std::size_t depth = 0;
  // Tokens of the runs another entry allows already are passed over, a step per
  // kSkipsPerStep of them: a run of 150,000 such tokens cost nothing on the step cap.
  std::size_t skipped = 0;
  try {
    for (const auto& [begin, end] : runs_) {
      for (auto i = static_cast<std::size_t>(begin); i < static_cast<std::size_t>(end);) {
        auto id = sorted[i];
        std::string_view tok = dec[static_cast<std::size_t>(id)];
        if ((words[id >> 5] >> (id & 31)) & 1) {
          if (++skipped == kSkipsPerStep) {
            parser_.charge(1);
            skipped = 0;
          }
          ++i;
          continue;
        }
        std::size_t k = 0;
        auto limit = std::min(depth, tok.size());
        while (k < limit && held[k] == tok[k]) ++k;
        if (k < depth) {
          parser_.pop_to(base + k);
          depth = k;
        }
        held = tok;
        ++last_parsed_;
        parser_.charge(kTokenSteps);
        auto dead = push_from(tok, depth, base);
        if (dead == kTaken) {
          words[id >> 5] |= 1u << (id & 31);
          ++i;
          continue;
        }
        i = info.PrefixRunEnd(i, dead + 1);
      }
    }
  } catch (...) {
    parser_.pop_to(base);
    throw;
  }
  parser_.pop_to(base);
  return true;
}

void GrammarMatcher::in_context(const Item& item, const TokenSet* own) {
  chain_.assign(1, item);
  std::size_t paths = kMaxContextPaths;
  cover_above(chain_, own, own, paths);
}

std::size_t GrammarMatcher::cover_from(std::vector<Item>& chain, const TokenSet* own,
                                       const TokenSet* best, std::size_t& paths) {
  const auto& cache = compiled_.token_cache();
  if (cache.passes_through(chain.back()) && chain.size() <= TokenCache::kMaxCallers) {
    return cover_above(chain, own, best, paths);
  }
  const auto* set = cache.get_in_context(chain, own, best, scratch_);
  if (set != nullptr) {
    auto before = best->num_uncertain;
    if (set->num_uncertain < before) best = set;
    if (TokenCache::worth_a_caller_more(set->num_uncertain, before))
      return cover_above(chain, own, best, paths);
  }
  sets_.push_back(best);
  return best->num_uncertain;
}

std::size_t GrammarMatcher::cover_above(std::vector<Item>& chain, const TokenSet* own,
                                        const TokenSet* best, std::size_t& paths) {
  const auto& flat = compiled_.flat();
  const auto& cache = compiled_.token_cache();
  auto done = [&] {
    sets_.push_back(best);
    return best->num_uncertain;
  };
  if (chain.size() > TokenCache::kMaxCallers) return done();
  const auto& inner = chain.back();
  auto rule = flat.pos_rule[static_cast<std::size_t>(inner.pos)];
  // The root's own end stands for the end of the text, which no caller shows.
  if (rule == flat.root && inner.start == 0) return done();
  std::vector<Item> waiting;
  parser_.waiters(inner.start, rule, waiting);
  // Waiters alike as callers (the counts of one repetition far from its bounds) take one
  // path: the same entry and the same callers beyond. A text split many ways before an
  // escape left a repetition waiting at each of twenty counts, past the paths allowed.
  if (waiting.size() > 1) {
    for (auto& w : waiting) w = cache.chain_caller(w, *own);
    auto order = [](const Item& a, const Item& b) {
      return std::tie(a.pos, a.start, a.sub, a.sub2) < std::tie(b.pos, b.start, b.sub, b.sub2);
    };
    std::sort(waiting.begin(), waiting.end(), order);
    waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
  }
  if (waiting.empty() || waiting.size() > paths ||
      !std::all_of(waiting.begin(), waiting.end(),
                   [&](const Item& w) { return cache.may_call_in_chain(w); })) {
    return done();
  }
  if (waiting.size() == 1) {
    chain.push_back(waiting[0]);
    return cover_from(chain, own, best, paths);
  }
  // A fork: the chains through the waiting items replace this one when together they
  // leave fewer tokens uncertain.
  paths -= waiting.size();
  const auto mark = sets_.size();
  std::size_t uncertain = 0;
  for (const auto& w : waiting) {
    auto longer = chain;
    longer.push_back(w);
    uncertain += cover_from(longer, own, best, paths);
  }
  if (uncertain < best->num_uncertain) return uncertain;
  sets_.resize(mark);
  return done();
}

std::size_t GrammarMatcher::push_from(std::string_view tok, std::size_t& depth, std::size_t base) {
  if (tok.empty()) return kTaken;
  if (!shortcuts_) {
    for (; depth < tok.size(); ++depth) {
      if (!parser_.push_byte(static_cast<unsigned char>(tok[depth]))) return depth;
    }
    return kTaken;
  }
  // Sets met on the way that may stand for their stack (tail_memo.hpp), by depth.
  pending_.clear();
  auto verdict = [&]() -> std::size_t {
    for (;;) {
      if (depth > 0 && depth + 1 < tok.size() && tails_.paying(depth)) {
        const auto k = base + depth - 1;
        TailMemo::Key key;
        if (tails_.key_of(parser_.set_items(k), k, tok.substr(depth), key)) {
          auto seen = tails_.find(key, depth);
          if (seen == TailMemo::kTaken) return kTaken;
          if (seen >= 0) return depth + static_cast<std::size_t>(seen);
          pending_.emplace_back(depth, key);
        }
      }
      if (depth + 1 >= tok.size()) break;
      if (!parser_.push_byte(static_cast<unsigned char>(tok[depth]))) return depth;
      ++depth;
    }
    // The last byte is only tried: the set after it would serve only tokens that go on
    // (pushed when one comes), and its closure is most of the cost of a token that ends a
    // value (the next member's predictions).
    return parser_.takes_byte(static_cast<unsigned char>(tok[depth])) ? kTaken : depth;
  }();
  for (const auto& [d, key] : pending_) {
    tails_.remember(
        key, verdict == kTaken ? TailMemo::kTaken : static_cast<std::ptrdiff_t>(verdict - d));
  }
  tails_.settle();
  return verdict;
}

void GrammarMatcher::fill_walk(std::uint32_t* words, std::size_t num_words) {
  const auto& info = compiled_.GetTokenizerInfo();
  const auto& sorted = info.SortedIds();
  const auto& lcp = info.SharedPrefix();
  const auto& dec = info.GetDecodedVocab();
  const auto base = parser_.num_sets();
  tails_.reset(compiled_.flat(), base);
  // Tokens that a live unbounded class repetition, or free text at its start state, takes
  // whole are allowed without a parse.
  known_.assign(num_words, 0);
  bool have_known = compiled_.known_tokens(parser_.last_set(), known_);
  if (have_known) {
    for (std::size_t w = 0; w < num_words; ++w) words[w] |= known_[w];
  }
  std::size_t depth = 0;
  std::size_t skipped = 0;  // as in fill_cached
  try {
    for (std::size_t i = 0; i < sorted.size();) {
      auto id = sorted[i];
      const auto& tok = dec[static_cast<std::size_t>(id)];
      auto shared = static_cast<std::size_t>(lcp[i]);
      if (depth > shared) {
        parser_.pop_to(base + shared);
        depth = shared;
      }
      if (have_known && ((known_[id >> 5] >> (id & 31)) & 1)) {
        // Allowed already; the parser keeps the prefix it holds, which this token shares.
        if (++skipped == kSkipsPerStep) {
          parser_.charge(1);
          skipped = 0;
        }
        ++i;
        continue;
      }
      ++last_parsed_;
      parser_.charge(kTokenSteps);
      auto dead = push_from(tok, depth, base);
      if (dead == kTaken) {
        words[id >> 5] |= 1u << (id & 31);
        ++i;
        continue;
      }
      // tok[0..dead] is dead: skip every token that starts with it.
      i = info.PrefixRunEnd(i, dead + 1);
    }
  } catch (...) {
    parser_.pop_to(base);
    throw;
  }
  parser_.pop_to(base);
}

bool GrammarMatcher::FillNextTokenBitmask(DLTensor* t, std::int32_t index) {
  if (t == nullptr || t->data == nullptr) fail("the bitmask tensor is missing");
  if (t->device.device_type != kDLCPU) fail("the bitmask tensor must be in host memory");
  if (t->dtype.code != kDLInt || t->dtype.bits != 32 || t->dtype.lanes != 1) {
    fail("the bitmask tensor must hold int32 elements");
  }
  if (t->ndim != 1 && t->ndim != 2) fail("the bitmask tensor must have one or two dimensions");
  std::int64_t rows = t->ndim == 2 ? t->shape[0] : 1;
  std::int64_t cols = t->shape[t->ndim - 1];
  if (index < 0 || index >= rows) fail("bitmask row " + std::to_string(index) + " is out of range");
  if (t->strides != nullptr) {
    if (t->strides[t->ndim - 1] != 1 || (t->ndim == 2 && t->strides[0] != cols)) {
      fail("the bitmask tensor must be contiguous");
    }
  }
  if (cols < 0) fail("the bitmask tensor has a negative shape");
  auto* base = reinterpret_cast<std::uint32_t*>(static_cast<char*>(t->data) + t->byte_offset);
  FillNextTokenBitmask(base + static_cast<std::size_t>(index) * static_cast<std::size_t>(cols),
                       static_cast<std::size_t>(cols));
  return true;
}

}  // namespace vorn::grammar
