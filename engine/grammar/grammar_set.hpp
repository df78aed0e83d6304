// The grammar set of constrained decoding: it compiles a request's "grammar" object
// ("json_object", "json_schema" or "tool_calls") with the grammar library, keeps compiled
// grammars in a small least-recently-used cache keyed by the grammar's JSON text, and makes
// one matcher per request. A matcher may start inactive (the request thinks first) and
// switch itself on at the model's think-end token.
//
// Failures: `matcher` throws GrammarError "the grammar does not compile: " followed by the
// cause, also for a grammar whose language is empty; `Matcher::mask` throws GrammarError
// "the grammar allows no token of the vocabulary here: " and the library's text when no
// token can follow, and GrammarError with the library's own text for any other failure (a
// step or set cap reached); `Matcher::accept` answers false for a token the grammar refuses
// or that lies outside the vocabulary, and throws GrammarError with the library's text when
// a cap is reached while the token is parsed. Each fails only its own request.
//
// Decisions:
// - The vocabulary kind comes from the decoder of the model's tokenizer.json (byte-level,
//   byte-fallback or raw), never assumed.
// - The compiler's own cache is capped (kCompilerCacheBytes by default), so distinct schemas
//   do not pile up for the life of the worker beside the set's own cache.
// - One time cap bounds a compile from the request's grammar object on: the tool tag, the
//   cache key and the conversion as well as the compiler's own passes. Large structures
//   that a compile leaves behind (also one stopped by the cap) are freed off the
//   request's thread.
// - Tool names that the call parser could not read back ('<', '>' or a line feed in them,
//   blanks at an end, more than 256 bytes) are refused with a GrammarError naming the tool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/grammar/core/tokenizer_info.hpp"
#include "engine/grammar/hooks.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {

class Text;

// What a grammar set knows of the model. The tokenizer description is made on the first
// compilation (reading a vocabulary is not free).
struct GrammarSetModel {
  std::function<grammar::TokenizerInfo()> tokenizer;
  std::optional<std::int64_t> think_end;
  std::size_t capacity = 64;
  std::int64_t compiler_cache_bytes = -1;  // -1: kCompilerCacheBytes
  // The compile time cap and its monotonic clock in milliseconds (empty: the steady clock):
  // the outer guard of the compiler's count of work (grammar::CompileLimits).
  std::chrono::milliseconds compile_cap{60000};
  std::function<std::int64_t()> clock;
  // The parser steps one mask fill, or one token followed, may take (empty: the library's
  // cap). A cap set here is met by requests, not by the compile-time probe of fills.
  std::optional<std::uint64_t> fill_step_cap;
};

class GrammarSet : public Grammars {
 public:
  static constexpr std::int64_t kCompilerCacheBytes = 256LL << 20;

  explicit GrammarSet(GrammarSetModel model);
  ~GrammarSet() override;
  GrammarSet(const GrammarSet&) = delete;
  GrammarSet& operator=(const GrammarSet&) = delete;

  std::unique_ptr<Matcher> matcher(const Json& grammar) override;

  // The structural tag of a "tool_calls" grammar object; GrammarError (or the JSON
  // library's error for a missing or mistyped member) when it has none.
  static Json tool_tag(const Json& grammar);

  // Figures for tests and benchmarks: grammars compiled, entries kept, bytes in the
  // compiler's cache.
  std::size_t compilations() const;
  std::size_t cached() const;
  std::int64_t compiler_cache_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The library's description of a vocabulary: the strings decoded by the kind that the
// tokenizer.json decoder names, `vocab_size` ids (at least the strings), the stop ids and the
// special ids (never allowed unless they stop).
grammar::TokenizerInfo grammar_tokenizer(const std::vector<std::string>& vocabulary,
                                         const std::string& tokenizer_json, std::int32_t vocab_size,
                                         const std::vector<std::int32_t>& stop_ids,
                                         const std::vector<std::int32_t>& special_ids);

// The grammar set of a model: vocabulary from `text`, its kind from the folder's
// tokenizer.json (or `model` itself when it names that file), the logits' width from
// config.json's "vocab_size" (at least the tokenizer's count), stop ids from the text
// library's metadata, special ids from its special tokens and the think-end id of
// "</think>" when the vocabulary has it. `text` must outlive the set.
std::unique_ptr<GrammarSet> make_grammar_set(const Text& text, const std::filesystem::path& model,
                                             std::size_t capacity = 64);

}  // namespace vorn::engine
