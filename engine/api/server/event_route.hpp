// The routing members of a worker event line, read without building the value: the serving
// loop hands the common events on as text, and the thread that writes their stream parses
// them, so that the one loop thread does not parse every token's event in full.
//
// `route_event` only answers for text that the engine's JSON reader is sure to take as it
// stands: one object, strict JSON with valid UTF-8, whose "type" and "id" members are plain
// strings (no escapes in them or in the top-level keys, neither given twice), with numbers
// short enough that none can overflow or need a big integer, nested at most
// kRouteDepth deep. Anything else, malformed or merely unusual, gives nothing: the caller
// then parses the line in full, which fails or succeeds exactly as it always did.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The deepest nesting (counting the event object itself) that `route_event` reads.
inline constexpr std::size_t kRouteDepth = 32;

struct EventRoute {
  // Views into the line: its "type" and "id" strings, as written.
  std::string_view type;
  std::string_view id;
};

std::optional<EventRoute> route_event(std::string_view line);

// The value of a line that `route_event` read, equal (types and members in order included) to
// what `parse_json` makes of it, built by a reader that handles only what `route_event`
// accepts, several times faster than the general one. Any other text, and lines of 64 KiB or
// more, go to `parse_json`, with its result and its errors.
Json routed_value(std::string_view line);

}  // namespace vorn::engine::api
