// Stream decoding and reasoning splitting: the pieces of a stream, however it is cut, add up to
// the decoding of the whole stream; incomplete characters are held back, and a run of invalid
// bytes is released after a bounded number of ids.
#include "engine/textio/stream_decoder.hpp"

#include <gtest/gtest.h>

#include <random>

#include "engine/textio/reasoning_split.hpp"
#include "engine/textio/text.hpp"

namespace {

using vorn::engine::ReasoningSplit;
using vorn::engine::StreamDecoder;
using vorn::engine::Text;
using vorn::engine::TextDelta;
using Ids = std::vector<std::int64_t>;

const std::string kFixtures = VORN_TOKENIZER_FIXTURES_DIR;

StreamDecoder::Decode decoder_of(const Text& text, int* calls = nullptr) {
  return [&text, calls](const Ids& ids) {
    if (calls) ++*calls;
    return text.decode(ids, false);
  };
}

// Feeds the ids in random pieces and returns what all feeds released, answer and reasoning.
std::pair<std::string, std::string> stream(StreamDecoder& decoder, const Ids& ids,
                                           std::mt19937& rng) {
  std::string text, thinking;
  std::size_t at = 0;
  while (at < ids.size()) {
    const std::size_t n = std::min<std::size_t>(ids.size() - at, rng() % 4);
    const TextDelta d = decoder.feed(std::span(ids).subspan(at, n), false);
    text += d.text;
    thinking += d.thinking;
    at += n;
  }
  const TextDelta d = decoder.feed({}, true);
  return {text + d.text, thinking + d.thinking};
}

TEST(StreamDecoder, AnyChunkingAddsUpToTheWholeDecoding) {
  const std::vector<std::string> texts = {
      "Hello world, this is a test of words that run together",
      "  leading spaces and 中文 text with émoji 😀 and \xF0\x9F\x98\x80 again",
      "word word word\nnew line\ttab",
  };
  for (const char* fixture : {"metaspace_first", "metaspace_always", "byte_fallback_chain",
                              "bytelevel_added", "llama_chain_fuse"}) {
    const Text tok(kFixtures + "/" + fixture + ".tokenizer.json");
    std::mt19937 rng(1);
    for (const auto& t : texts) {
      const Ids ids = tok.encode(t, false);
      const std::string whole = tok.decode(ids, false);
      for (int round = 0; round < 20; ++round) {
        StreamDecoder decoder(decoder_of(tok), std::nullopt, {});
        EXPECT_EQ(stream(decoder, ids, rng).first, whole) << fixture << ": " << t;
      }
    }
  }
}

TEST(StreamDecoder, HoldsBackAnIncompleteCharacter) {
  const Text tok(kFixtures + "/byte_fallback_chain.tokenizer.json");
  const Ids ids = {*tok.token_id("<0xE4>"), *tok.token_id("<0xB8>"), *tok.token_id("<0xAD>")};
  StreamDecoder decoder(decoder_of(tok), std::nullopt, {});
  EXPECT_EQ(decoder.feed(std::span(ids).first(1), false).text, "");
  EXPECT_EQ(decoder.feed(std::span(ids).subspan(1, 1), false).text, "");
  const TextDelta d = decoder.feed(std::span(ids).subspan(2), false);
  EXPECT_EQ(d.text, "中");
  EXPECT_EQ(d.output_tokens, 3u);
  EXPECT_EQ(d.thinking_tokens, 0u);
}

TEST(StreamDecoder, InvalidBytesAreReleasedAfterABoundedRun) {
  const Text tok(kFixtures + "/byte_fallback_chain.tokenizer.json");
  const std::int64_t stray = *tok.token_id("<0x80>");
  int calls = 0;
  StreamDecoder decoder(decoder_of(tok, &calls), std::nullopt, {});
  std::string out;
  const int n = 1000;
  for (int i = 0; i < n; ++i) out += decoder.feed(Ids{stray}, false).text;
  // A run never waits for more than the bound, and each id costs a few short decodes.
  EXPECT_GE(out.size(), (n - StreamDecoder::kMostPending) * 3u);
  EXPECT_LT(calls, 4 * n);
  out += decoder.feed({}, true).text;
  EXPECT_EQ(out, tok.decode(Ids(n, stray), false));
}

TEST(StreamDecoder, HiddenIdsAndMarkerIds) {
  const Text tok(kFixtures + "/bytelevel_added.tokenizer.json");
  const std::int64_t hello = 410, word = 409, end = 406, open = 407, close = 408;
  {
    // A hidden id in the middle of a pending run is counted but adds no text.
    StreamDecoder decoder(decoder_of(tok), std::nullopt, {end});
    const TextDelta d = decoder.feed(Ids{hello, end, word}, true);
    EXPECT_EQ(d.text, "Helloword");
    EXPECT_EQ(d.output_tokens, 3u);
    EXPECT_EQ(d.thinking_tokens, 0u);
  }
  {
    StreamDecoder decoder(decoder_of(tok), true, {end}, std::pair{open, close});
    const TextDelta d = decoder.feed(Ids{hello, close, word, open, hello}, false);
    EXPECT_EQ(d.thinking, "HelloHello");
    EXPECT_EQ(d.text, "word");
    // The closing id is counted as reasoning, the opening one is not.
    EXPECT_EQ(d.thinking_tokens, 3u);
    const TextDelta rest = decoder.feed({}, true);
    EXPECT_EQ(rest.thinking, "");
    EXPECT_EQ(rest.thinking_tokens, 3u);
    EXPECT_EQ(rest.output_tokens, 5u);
  }
  {
    // No thinking setting: marker ids are ordinary text and nothing counts as reasoning.
    StreamDecoder decoder(decoder_of(tok), std::nullopt, {}, std::pair{open, close});
    const TextDelta d = decoder.feed(Ids{open, hello, close}, true);
    EXPECT_EQ(d.text, "<mask>Hello<pad>");
    EXPECT_EQ(d.thinking_tokens, 0u);
  }
}

TEST(StreamDecoder, MarkerTextsThroughTheSplitter) {
  const Text tok(kFixtures + "/bytelevel_added.tokenizer.json");
  const Ids ids = tok.encode("plan</think>answer", false);
  const std::string whole = tok.decode(ids, false);  // " plan</think>answer": a prefix space
  const std::size_t marker = whole.find("</think>");
  ASSERT_NE(marker, std::string::npos);
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    StreamDecoder decoder(decoder_of(tok), true, {});
    const auto [text, thinking] = stream(decoder, ids, rng);
    EXPECT_EQ(thinking, whole.substr(0, marker));
    EXPECT_EQ(text, "answer");
  }
}

TEST(ReasoningSplit, MarkersCutBetweenPieces) {
  ReasoningSplit split(false);
  TextDelta d = split.feed("Hi <thi", false);
  EXPECT_EQ(d.text, "Hi ");
  EXPECT_EQ(d.thinking, "");
  d = split.feed("nk>plan</th", false);
  EXPECT_EQ(d.text, "");
  EXPECT_EQ(d.thinking, "plan");
  d = split.feed("ink>answer", false);
  EXPECT_EQ(d.text, "answer");
  EXPECT_EQ(d.thinking, "");
  EXPECT_FALSE(split.reasoning());
}

TEST(ReasoningSplit, EdgeCases) {
  struct Case {
    bool reasoning;
    std::vector<std::pair<std::string, bool>> pieces;
    std::string text, thinking;
    bool reasoning_after;
  };
  const std::vector<Case> cases = {
      {false, {{"a<", false}, {"b", false}}, "a<b", "", false},
      {false, {{"x</think>y", false}}, "xy", "", false},
      {true, {{"x<think>y", false}}, "", "xy", true},
      {false, {{"<think></think>", false}}, "", "", false},
      {true, {{"</think", true}}, "", "</think", true},
      {false, {{"ab<", false}, {"", false}}, "ab", "", false},
      {false,
       {{"line\n<think>\nthought\n</think>\n\nanswer", false}},
       "line\n\n\nanswer",
       "\nthought\n",
       false},
  };
  for (const Case& c : cases) {
    ReasoningSplit split(c.reasoning);
    std::string text, thinking;
    for (const auto& [piece, final] : c.pieces) {
      const TextDelta d = split.feed(piece, final);
      text += d.text;
      thinking += d.thinking;
      EXPECT_EQ(d.output_tokens, 0u);
    }
    EXPECT_EQ(text, c.text) << c.pieces.front().first;
    EXPECT_EQ(thinking, c.thinking) << c.pieces.front().first;
    EXPECT_EQ(split.reasoning(), c.reasoning_after) << c.pieces.front().first;
  }
}

}  // namespace
