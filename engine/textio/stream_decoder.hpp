// Turns the token ids of one generation, a few at a time, into text that is safe to show:
// nothing that ends inside an incomplete character is released, stop ids are counted but
// never decoded, and text is sorted into answer and reasoning by marker ids or, without
// them, by the marker texts.
//
// Pending ids are decoded together with a few ids released before them, and only the text
// beyond that context is released: decoders that treat the start of a text specially (a
// stripped leading space, a Metaspace prefix) then give each piece exactly the text it has
// inside the whole stream. While the text of the pending ids ends in U+FFFD (an incomplete
// character, or invalid bytes), everything before its last three replacement characters is
// released at once; when max_pending ids are pending, the longest run of them whose text ends
// in a whole character moves into the context, so invalid output cannot make decoding
// quadratic and the pieces still add up to the decoding of the whole stream.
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

  // Ids of context decoded before the pending ids; a longest held-back run.
  static constexpr std::size_t context_ids = 4;
  static constexpr std::size_t max_pending = 8;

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
  std::string pending_text();
  void commit(std::size_t count);
  bool bound_pending(const std::string& text);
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
  std::optional<std::string> context_text_;
  std::size_t released_ = 0;  // bytes of the pending ids' text already released
  std::uint64_t count_ = 0;
  std::uint64_t reasoning_count_ = 0;
};

}  // namespace vorn::engine
