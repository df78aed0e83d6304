#include "engine/text/tokenizer/bpe.hpp"

#include <algorithm>
#include <cstdio>

#include "engine/text/tokenizer/loader.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::fail;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::pair<std::string, std::string> merge_parts(const nlohmann::json& m, std::size_t rank) {
  if (m.is_string()) {
    const std::string& line = m.get_ref<const std::string&>();
    const auto space = line.find(' ');
    if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
      fail("bad merge at line " + std::to_string(rank + 1));
    return {line.substr(0, space), line.substr(space + 1)};
  }
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
    return {m[0].get<std::string>(), m[1].get<std::string>()};
  fail("bad merge at line " + std::to_string(rank + 1));
}

}  // namespace

void MergeTable::build(std::size_t expected) {
  std::size_t n = 16;
  while (n < expected * 2) n <<= 1;
  slots_.assign(n, Slot{});
  mask_ = n - 1;
}

void MergeTable::insert(std::uint32_t left, std::uint32_t right, Merge merge) {
  const std::uint64_t key = (std::uint64_t{left} << 32) | right;
  std::size_t i = hash(key) & mask_;
  while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
  slots_[i] = Slot{key, merge};  // a repeated pair keeps its last rank
}

Bpe::Bpe(const nlohmann::json& j, ModelTables& tables) {
  vocab_ = Vocabulary(take_vocab(j, tables, "BPE"));
  const auto dropout = j.find("dropout");
  if (dropout != j.end() && !dropout->is_null() &&
      !(dropout->is_number() && dropout->get<double>() == 0.0))
    fail("BPE dropout is not supported: tokenization must be deterministic");
  if (auto it = j.find("unk_token"); it != j.end() && it->is_string())
    unk_token_ = it->get<std::string>();
  prefix_ = json_field::string_or(j, "continuing_subword_prefix", "");
  suffix_ = json_field::string_or(j, "end_of_word_suffix", "");
  fuse_unk_ = json_field::bool_or(j, "fuse_unk", false);
  byte_fallback_ = json_field::bool_or(j, "byte_fallback", false);
  ignore_merges_ = json_field::bool_or(j, "ignore_merges", false);

  std::vector<std::pair<std::string, std::string>> merges;
  if (tables.has_merges) {
    merges = std::move(tables.merges);
    tables.has_merges = false;
  } else if (const auto it = j.find("merges"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) fail("BPE \"merges\" must be a list");
    merges.reserve(it->size());
    for (std::size_t rank = 0; rank < it->size(); ++rank)
      merges.push_back(merge_parts((*it)[rank], rank));
  }
  merges_.build(merges.size());
  std::string joined;
  for (std::size_t rank = 0; rank < merges.size(); ++rank) {
    const auto& [a, b] = merges[rank];
    const std::uint32_t* ia = vocab_.find(a);
    const std::uint32_t* ib = vocab_.find(b);
    if (!ia)
      fail("merge token \"" + std::string(utf8::cut(a, 100)) + "\" is not in the vocabulary");
    if (!ib)
      fail("merge token \"" + std::string(utf8::cut(b, 100)) + "\" is not in the vocabulary");
    if (b.size() < prefix_.size())
      fail("merge token \"" + std::string(utf8::cut(b, 100)) +
           "\" is shorter than the subword prefix");
    joined.assign(a).append(b, prefix_.size());
    const std::uint32_t* in = vocab_.find(joined);
    if (!in)
      fail("merge token \"" + std::string(utf8::cut(joined, 100)) + "\" is not in the vocabulary");
    merges_.insert(*ia, *ib, {static_cast<std::uint32_t>(rank), *in});
  }

  char_ids_.assign(0x10000, kNone);
  for (const auto& [token, id] : vocab_.entries()) {
    if (token.empty() ||
        utf8::sequence_length(static_cast<unsigned char>(token[0])) != token.size())
      continue;
    std::size_t p = 0;
    const char32_t cp = utf8::next(token, p);
    if (cp < 0x10000) char_ids_[cp] = id;
  }
  if (byte_fallback_) {
    have_byte_ids_ = true;
    for (int b = 0; b < 256; ++b) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", b);
      const std::uint32_t* id = vocab_.find(name);
      if (!id) {
        have_byte_ids_ = false;
        break;
      }
      byte_ids_[b] = *id;
    }
  }
}

std::uint32_t Bpe::char_id(std::string_view ch, char32_t cp, bool first, bool last,
                           bool& found) const {
  const bool decorated = (!first && !prefix_.empty()) || (last && !suffix_.empty());
  if (!decorated && cp < 0x10000) {
    const std::uint32_t id = char_ids_[cp];
    found = id != kNone;
    return id;
  }
  std::string s;
  if (!first) s += prefix_;
  s.append(ch);
  if (last) s += suffix_;
  const std::uint32_t* id = vocab_.find(s);
  found = id != nullptr;
  return found ? *id : kNone;
}

void Bpe::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (word.empty()) return;
  if (ignore_merges_) {
    if (const std::uint32_t* id = vocab_.find(word)) {
      ids.push_back(*id);
      return;
    }
  }
  thread_local std::vector<std::uint32_t> symbols;
  symbols.clear();
  std::uint32_t unk = kNone;  // an unknown run waiting to be written
  std::size_t pos = 0;
  while (pos < word.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8::next(word, pos);
    const bool first = start == 0, last = pos >= word.size();
    bool found = false;
    const std::uint32_t id = char_id(word.substr(start, pos - start), cp, first, last, found);
    if (found) {
      if (unk != kNone) symbols.push_back(unk), unk = kNone;
      symbols.push_back(id);
      continue;
    }
    if (byte_fallback_) {
      // The bytes of the character as the model sees it, affixes included.
      std::string s;
      if (!first) s += prefix_;
      s.append(word.substr(start, pos - start));
      if (last) s += suffix_;
      bool all = have_byte_ids_;
      if (!all) {
        all = true;
        for (const char c : s) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
          if (!vocab_.find(name)) {
            all = false;
            break;
          }
        }
      }
      if (all) {
        for (const char c : s) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
          symbols.push_back(have_byte_ids_ ? byte_ids_[static_cast<unsigned char>(c)]
                                           : *vocab_.find(name));
        }
        continue;
      }
    }
    if (unk_token_) {
      const std::uint32_t* unk_id = vocab_.find(*unk_token_);
      if (!unk_id) fail("unk token \"" + *unk_token_ + "\" is not in the vocabulary");
      if (unk != kNone && fuse_unk_) continue;
      if (unk != kNone) symbols.push_back(unk);
      unk = *unk_id;
    }
  }
  if (unk != kNone) symbols.push_back(unk);
  merge(symbols);
  ids.insert(ids.end(), symbols.begin(), symbols.end());
}

void Bpe::merge(std::vector<std::uint32_t>& symbols) const {
  const std::size_t n = symbols.size();
  if (n < 2) return;
  if (n <= 48) {
    // Short words: repeatedly merge the lowest-ranked adjacent pair, leftmost first,
    // keeping each pair's merge in an array beside the symbols.
    std::uint32_t* s = symbols.data();
    MergeTable::Merge pair[48];
    const auto lookup = [&](std::size_t i) {
      const MergeTable::Merge* m = merges_.find(s[i], s[i + 1]);
      pair[i] = m ? *m : MergeTable::Merge{kNone, 0};
    };
    std::size_t len = n;
    for (std::size_t i = 0; i + 1 < len; ++i) lookup(i);
    while (len > 1) {
      std::size_t best = 0;
      for (std::size_t i = 1; i + 1 < len; ++i)
        if (pair[i].rank < pair[best].rank) best = i;
      if (pair[best].rank == kNone) break;
      s[best] = pair[best].id;
      std::copy(s + best + 2, s + len, s + best + 1);
      std::copy(pair + best + 1, pair + len - 1, pair + best);
      --len;
      if (best + 1 < len) lookup(best);
      if (best > 0) lookup(best - 1);
    }
    symbols.resize(len);
    return;
  }
  // Long words: a linked list of symbols and a heap of candidate merges ordered by rank
  // and then position.
  struct Node {
    std::uint32_t id;
    std::int32_t prev, next;
    bool alive;
  };
  struct Candidate {
    std::uint32_t rank, pos, id;
    bool operator<(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::vector<Node> nodes(n);
  for (std::size_t i = 0; i < n; ++i)
    nodes[i] = {symbols[i], static_cast<std::int32_t>(i) - 1,
                i + 1 < n ? static_cast<std::int32_t>(i + 1) : -1, true};
  std::vector<Candidate> heap;
  heap.reserve(n * 2);
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (const auto* m = merges_.find(symbols[i], symbols[i + 1]))
      heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->id});
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Candidate top = heap.back();
    heap.pop_back();
    Node& cur = nodes[top.pos];
    if (!cur.alive || cur.next < 0) continue;
    Node& right = nodes[static_cast<std::size_t>(cur.next)];
    const auto* m = merges_.find(cur.id, right.id);
    if (!m || m->id != top.id) continue;  // stale candidate
    cur.id = top.id;
    right.alive = false;
    cur.next = right.next;
    if (right.next >= 0)
      nodes[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    if (cur.prev >= 0) {
      const Node& prev = nodes[static_cast<std::size_t>(cur.prev)];
      if (const auto* pm = merges_.find(prev.id, cur.id)) {
        heap.push_back({pm->rank, static_cast<std::uint32_t>(cur.prev), pm->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (cur.next >= 0) {
      const Node& next = nodes[static_cast<std::size_t>(cur.next)];
      if (const auto* nm = merges_.find(cur.id, next.id)) {
        heap.push_back({nm->rank, top.pos, nm->id});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
  symbols.clear();
  for (std::size_t i = 0; i < n;
       i = nodes[i].next < 0 ? n : static_cast<std::size_t>(nodes[i].next))
    symbols.push_back(nodes[i].id);
}

}  // namespace vorn::text::tokenizer
