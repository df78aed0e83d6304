// Turns the token ids of one generation, a few at a time, into text that is safe to show:
// nothing that ends inside an incomplete character is released, stop ids are counted but
// never decoded, and text is sorted into answer and reasoning by marker ids or, without
// them, by the marker texts.
//
// Pending ids are decoded after a few ids released before them (the context), and only the
// text beyond the context's settled text is released: decoders that treat the start of a text
// specially (a stripped leading space, a Metaspace prefix) then give each piece exactly the
// text it has inside the whole stream. The context is cut only where a character ended, so a
// byte-fallback run is never decoded from its middle. While the pending text ends in U+FFFD
// (an incomplete character, or bytes that can never form one), everything before its last
// three replacement characters is released at once, and pending ids whose text is wholly
// released move into the context: what is held back is the bytes of one character, however
// many ids spell it. Only a stream whose ids never settle (a decoder whose text of the context
// keeps changing) is released after kMostPending ids, so decoding never turns quadratic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/textio/reasoning_split.hpp"
#include "engine/textio/text_delta.hpp"

namespace vorn::engine {

class StreamDecoder {
 public:
  using Decode = std::function<std::string(const std::vector<std::int64_t>&)>;

  // Ids of context kept before the pending ids (at least, up to the next character start).
  static constexpr std::size_t kContextIds = 4;
  // Ids one character can take, one byte each.
  static constexpr std::size_t kCharacterIds = 4;
  // Pending ids after which a stream that never settles is released as it stands.
  static constexpr std::size_t kMostPending = 32;

  // `thinking`: absent, no splitting; true, the text starts inside reasoning; false, in the
  // answer. `hidden`: ids counted but never decoded (stop ids). `markers`: the ids that open
  // and close reasoning, which never reach the text.
  StreamDecoder(Decode decode, std::optional<bool> thinking, std::vector<std::int64_t> hidden,
                std::optional<std::pair<std::int64_t, std::int64_t>> markers = std::nullopt);

  // Releases what these ids complete; with `final` nothing stays held back. Exceptions of the
  // decode callback propagate; the decoder keeps the state it had reached.
  TextDelta feed(std::span<const std::int64_t> ids, bool final);

 private:
  // `flush` releases everything pending, as before a marker id.
  void decode_pending(bool final, bool flush, TextDelta& out);
  const std::string& base();
  std::string pending_text();
  void commit(std::size_t count, bool at_character_start);
  void settle_pending(const std::string& text);
  void reset_context();
  void release(const std::string& text, bool final, TextDelta& out);
  bool in_reasoning() const;

  Decode decode_;
  ReasoningSplit split_;
  bool no_split_;
  std::optional<std::pair<std::int64_t, std::int64_t>> markers_;
  bool in_marked_reasoning_;
  std::vector<std::int64_t> hidden_;
  std::vector<std::int64_t> pending_;
  std::vector<std::int64_t> context_;
  // Offsets in the context where a character starts: the only places it is cut.
  std::vector<std::size_t> starts_;
  // The context's text without its trailing replacement characters, which pending ids may
  // still complete.
  std::optional<std::string> base_;
  std::size_t released_ = 0;  // bytes of the pending ids' text already released
  std::uint64_t count_ = 0;
  std::uint64_t reasoning_count_ = 0;
};

}  // namespace vorn::engine
