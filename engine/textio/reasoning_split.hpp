// Sorts streamed text into answer and reasoning by the marker texts "<think>" and "</think>",
// which never reach either part. A piece may end inside a marker: the end that could still
// become one is held back until the next piece (or a final feed) shows what it is.
#pragma once

#include <string>
#include <string_view>

#include "engine/textio/text_delta.hpp"

namespace vorn::engine {

class ReasoningSplit {
 public:
  explicit ReasoningSplit(bool reasoning = false) : reasoning_(reasoning) {}

  // Releases `text` and `thinking`; the counts stay 0. A final feed holds nothing back.
  TextDelta feed(std::string_view piece, bool final);

  bool reasoning() const { return reasoning_; }

 private:
  bool reasoning_;
  std::string held_;
};

}  // namespace vorn::engine
