#include "engine/textio/reasoning_split.hpp"

#include <algorithm>

namespace vorn::engine {
namespace {

constexpr std::string_view kOpenMarker = "<think>";
constexpr std::string_view kCloseMarker = "</think>";

// The longest k such that `text` ends with the first k bytes of `marker` (k below its size).
std::size_t partial_suffix(std::string_view text, std::string_view marker) {
  for (std::size_t k = std::min(text.size(), marker.size() - 1); k > 0; --k)
    if (text.ends_with(marker.substr(0, k))) return k;
  return 0;
}

}  // namespace

TextDelta ReasoningSplit::feed(std::string_view piece, bool final) {
  held_.append(piece);
  TextDelta out;
  const auto release = [&](std::string_view text) {
    (reasoning_ ? out.thinking : out.text) += text;
  };
  std::size_t start = 0;
  while (start < held_.size()) {
    const std::size_t open = held_.find(kOpenMarker, start);
    const std::size_t close = held_.find(kCloseMarker, start);
    if (open == std::string::npos && close == std::string::npos) break;
    const bool opens = open < close;
    const std::size_t at = opens ? open : close;
    release(std::string_view(held_).substr(start, at - start));
    start = at + (opens ? kOpenMarker.size() : kCloseMarker.size());
    reasoning_ = opens;
  }
  const std::string_view rest = std::string_view(held_).substr(start);
  if (rest.empty()) {
    held_.clear();
    return out;
  }
  const std::size_t keep =
      final ? 0 : std::max(partial_suffix(rest, kOpenMarker), partial_suffix(rest, kCloseMarker));
  release(rest.substr(0, rest.size() - keep));
  held_ = std::string(rest.substr(rest.size() - keep));
  return out;
}

}  // namespace vorn::engine
