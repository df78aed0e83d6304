#pragma once
// Reading the insertion-ordered JSON files the manager keeps (state.json and the like).
// The JSON library's own ordered reader checks every new member against all earlier ones,
// so an object with many members costs time that grows with the square of their count,
// and it keeps no depth limit. This reader builds each object in one pass (a hash of the
// keys seen so far tells a repeated key, whose later value takes the first one's place,
// as the library does) and refuses nesting deeper than its limit.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "manager/json_util.hpp"

namespace vorn::ai::json {

// Arrays and objects nested this deep are refused (one level less passes).
inline constexpr std::size_t kDepthLimit = 512;

// The value of `text`, or nothing when it is not one JSON value (white space around it
// allowed) or nests deeper than the limit.
std::optional<Ordered> parse_ordered(std::string_view text, std::size_t depth_limit = kDepthLimit);

// For a document whose root object holds one long list under `list_key`: each element of
// that list is handed to `take` as soon as it is read, so only one is held at a time, and
// the root comes back with the list left empty. Nothing when this reader cannot take the
// text (it is not JSON, nests too deep, repeats `list_key`, or uses forms it leaves to
// `parse_ordered`): the caller then drops what it was handed and reads the text whole.
std::optional<Ordered> parse_with_list(std::string_view text, std::size_t depth_limit,
                                       std::string_view list_key,
                                       const std::function<void(Ordered&&)>& take);

// The same for files read as plain (key-sorted) JSON; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_plain(std::string_view text,
                                          std::size_t depth_limit = kDepthLimit);

}  // namespace vorn::ai::json
