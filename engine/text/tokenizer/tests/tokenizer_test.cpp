// The tokenizer's own contract: errors, lookups, invalid input, threads. Behaviour shared
// with the reference package is checked in fixtures_test.cpp and by the oracle test.

#include "engine/text/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

namespace {

using vorn::text::tokenizer::Tokenizer;
using Ids = std::vector<std::uint32_t>;

// A byte-level BPE with a gap in its ids and added tokens inside and outside the model.
nlohmann::json small() {
  return nlohmann::json::parse(R"({
      "added_tokens": [
        {"id": 3, "content": "<s>", "special": true, "normalized": false},
        {"id": 5, "content": "<x>", "special": false, "normalized": false}
      ],
      "normalizer": null,
      "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false, "use_regex": true},
      "post_processor": {"type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
        "special_tokens": {"<s>": {"id": "<s>", "ids": [3], "tokens": ["<s>"]}}},
      "decoder": {"type": "ByteLevel"},
      "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "<s>": 3}, "merges": ["a b"]}
    })");
}

TEST(Tokenizer, LookupsAndVocabulary) {
  const Tokenizer tok = Tokenizer::from_json(small().dump());
  EXPECT_EQ(tok.vocab_size(), 5u);  // a, b, ab, <s>, <x>
  EXPECT_EQ(tok.token_to_id("ab"), 2u);
  EXPECT_EQ(tok.token_to_id("<x>"), 5u);
  EXPECT_FALSE(tok.token_to_id("zz"));
  EXPECT_EQ(tok.id_to_token(5), "<x>");
  EXPECT_FALSE(tok.id_to_token(4));
  EXPECT_FALSE(tok.model_token(5));
  EXPECT_EQ(tok.vocabulary().size(), 5u);
  ASSERT_EQ(tok.added_tokens().size(), 2u);
  EXPECT_TRUE(tok.added_tokens()[0].special);
  EXPECT_EQ(tok.encode("abab<x>a", true), (Ids{3, 2, 2, 5, 0}));
  EXPECT_EQ(tok.encode("abab<x>a", false), (Ids{2, 2, 5, 0}));
  EXPECT_EQ(tok.decode(Ids{3, 2, 4, 99, 5}, false),
            "<s>ab<x>");  // ids without a token are left out
  EXPECT_EQ(tok.decode(Ids{3, 2, 5}, true), "ab<x>");
}

TEST(Tokenizer, InvalidUtf8InputIsRefusedWithItsOffset) {
  const Tokenizer tok = Tokenizer::from_json(small().dump());
  for (const std::string& bad : {std::string("ab\xFF"), std::string("ab\xC3"),
                                 std::string("\xED\xA0\x80"), std::string("a\xC0\xAF")}) {
    try {
      tok.encode(bad, true);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("invalid UTF-8 sequence"), std::string::npos)
          << e.what();
    }
  }
  try {
    tok.encode("ab\xFF", false);
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "tokenizer: invalid UTF-8 sequence 0xFF at byte offset 2");
  }
}

TEST(Tokenizer, DecodedBytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Byte-level tokens for 0xE2 0x82 (the start of €) and then "a".
  nlohmann::json j = small();
  j["model"]["vocab"]["\xC3\xA2"] = 6;  // â stands for byte 0xE2
  j["model"]["vocab"]["\xC2\x82"] = 7;  // U+0082 is not in the alphabet: passes as its bytes
  j["model"]["vocab"]["\xC4\xA2"] = 8;  // Ģ stands for byte 0x82
  const Tokenizer tok = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tok.decode(Ids{6, 8, 0}, false),
            "\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(tok.decode(Ids{6, 8, 6, 8}, false), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(tok.decode(Ids{7, 0}, false),
            "\xC2\x82"
            "a");
}

TEST(Tokenizer, RefusesBrokenFiles) {
  struct Case {
    std::string json, message;
  } cases[] = {
      {"{", "parse error"},
      {"[]", "tokenizer: tokenizer.json must hold an object"},
      {R"({"added_tokens": []})", "tokenizer: tokenizer.json has no \"model\""},
      {R"({"model": {"type": "Mystery", "vocab": {}}})", "unsupported model type \"Mystery\""},
      {R"({"model": {"type": "Unigram", "unk_id": 3, "vocab": [["a", -1.0]]}})",
       "unk_id is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
       "merge token \"b\" is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": ["a b"]}})",
       "merge token \"ab\" is not in the vocabulary"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})", "bad merge at line 1"},
      {R"({"model": {"type": "BPE", "vocab": {"a": -1}, "merges": []}})", "unsigned 32-bit"},
      {R"({"model": {"type": "BPE", "vocab": {}, "merges": [], "dropout": 0.1}})",
       "dropout is not supported"},
      {R"({"normalizer": {"type": "Bogus"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "unknown normalizer type \"Bogus\""},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(["}, "behavior": "Isolated"},
             "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "bad pattern"},
      {R"({"pre_tokenizer": {"type": "Split", "pattern": {"String": "x"}, "behavior": "Sideways"},
             "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "unknown split behavior \"Sideways\""},
      {R"({"post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}],
             "special_tokens": {}}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "missing special token \"<s>\""},
      {R"({"decoder": {"type": "Strip", "content": "ab"}, "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "must be one character"},
      {R"({"pre_tokenizer": {"type": "Metaspace", "add_prefix_space": false},
             "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "does not match prepend_scheme \"always\""},
      {R"({"added_tokens": [{"content": "x"}], "model": {"type": "BPE", "vocab": {}, "merges": []}})",
       "unsigned 32-bit \"id\""},
  };
  for (const auto& c : cases) {
    try {
      Tokenizer::from_json(c.json);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.json << "\n"
                                                                          << e.what();
    }
  }
}

TEST(Tokenizer, HostileFilesAreRefusedOrHandledWithoutHarm) {
  // Deep nesting is refused before any recursion over it.
  std::string deep = R"({"normalizer": )";
  for (int i = 0; i < 600; ++i) deep += R"({"type": "Sequence", "normalizers": [)";
  deep += "null";
  for (int i = 0; i < 600; ++i) deep += "]}";
  deep += R"(, "model": {"type": "BPE", "vocab": {}, "merges": []}})";
  try {
    Tokenizer::from_json(deep);
    ADD_FAILURE() << "accepted deep nesting";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("nests deeper than 512"), std::string::npos) << e.what();
  }
  // An id near the top of the range costs no table of that size.
  const Tokenizer tok = Tokenizer::from_json(
      R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 4294967294}, "merges": []}})");
  EXPECT_EQ(tok.id_to_token(4294967294u), "b");
  EXPECT_EQ(tok.encode("ab", false), (Ids{0, 4294967294u}));
  EXPECT_EQ(tok.decode(Ids{4294967294u, 0}, false), "b a");  // no decoder: tokens joined by spaces

  // A SentencePiece table whose trie points anywhere is read without going out of bounds:
  // four bytes of size, one unit of all ones, no replacements.
  const Tokenizer odd = Tokenizer::from_json(
      R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "BAAAAP////8="},
          "model": {"type": "BPE", "vocab": {"a": 0, "b": 1}, "merges": []}})");
  EXPECT_EQ(odd.encode("ab", false), (Ids{0, 1}));
  EXPECT_THROW(Tokenizer::from_json(
                   R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "!!"},
                       "model": {"type": "BPE", "vocab": {}, "merges": []}})"),
               std::invalid_argument);
}

TEST(Tokenizer, MissingFileGivesTheSystemErrorText) {
  try {
    Tokenizer::from_file("/nonexistent/tokenizer.json");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  try {
    Tokenizer::from_file("/tmp");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Is a directory (os error 21)");
  }
}

TEST(Tokenizer, UnknownTokenWithoutVocabularyEntryIsAnError) {
  nlohmann::json j = small();
  j["model"]["unk_token"] = "<unk>";
  const Tokenizer tok = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tok.encode("ab", false), (Ids{2}));
  EXPECT_THROW(tok.encode("c", false), std::invalid_argument);
}

TEST(Tokenizer, StripDecoderWithMeetingCutsGivesEmptyText) {
  // The reference implementation panics here; an empty token is the sound answer.
  nlohmann::json j = small();
  j["decoder"] = {{"type", "Strip"}, {"content", "a"}, {"start", 2}, {"stop", 2}};
  j["model"]["vocab"]["aa"] = 9;
  j["model"]["vocab"]["aaa"] = 10;
  const Tokenizer tok = Tokenizer::from_json(j.dump());
  EXPECT_EQ(tok.decode(Ids{0}, false), "");
  EXPECT_EQ(tok.decode(Ids{10}, false), "");
  EXPECT_EQ(tok.decode(Ids{2}, false), "b");  // "ab": one leading a goes
  EXPECT_EQ(tok.decode(Ids{}, false), "");
}

TEST(Tokenizer, ConcurrentEncodingGivesTheSameIds) {
  nlohmann::json j = small();
  j["pre_tokenizer"] = {
      {"type", "Split"}, {"pattern", {{"Regex", "\\s+|b"}}}, {"behavior", "Isolated"}};
  const Tokenizer tok = Tokenizer::from_json(j.dump());
  std::string text;
  for (int i = 0; i < 2000; ++i) text += i % 7 ? "ab" : "a ";
  const Ids expected = tok.encode(text, true);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k)
        if (tok.encode(text, true) != expected) ++mismatches[t];
    });
  for (auto& th : threads) th.join();
  for (const int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace
