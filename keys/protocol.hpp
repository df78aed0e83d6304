#pragma once
// The keys protocol: requests decoded from one JSON line each, and the events the helper
// writes. Decoding never throws: a line that is not a valid request gives a ready-made
// "error" event whose message begins "Bad request: ", carrying the line's string `id`
// (salvaged from the raw text when the line is not even JSON) and its string `op`.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::keys {

// Events keep their members in ascending byte order of their names.
using Event = nlohmann::json;

enum class Key { RightAlt, LeftAlt, EitherAlt, RightCtrl, Fn, RightCmd };
enum class Mode { HoldOrDouble, Hold };
enum class Method { Paste, Type, Clipboard };
enum class Pane { Accessibility, InputMonitoring, Microphone };

std::string_view key_name(Key k);
std::string_view mode_name(Mode m);
std::string_view method_name(Method m);
std::string_view pane_name(Pane p);

struct WatchRequest {
  Key key = Key::RightAlt;
  Mode mode = Mode::HoldOrDouble;
};
struct UnwatchRequest {};
struct FrontRequest {};
struct InsertRequest {
  std::string id;
  std::string text;
  Method method = Method::Paste;
  bool restore_clipboard = true;
};
struct PermissionsRequest {
  bool prompt = false;
};
struct OpenSettingsRequest {
  Pane pane = Pane::Accessibility;
};
struct QuitRequest {};

using Request = std::variant<WatchRequest, UnwatchRequest, FrontRequest, InsertRequest,
                             PermissionsRequest, OpenSettingsRequest, QuitRequest>;

struct Parsed {
  Request request;
  std::optional<std::string> echo_id;
};

// One line (without its newline) → a request with its echo id, or an error event.
std::variant<Parsed, Event> parse_request(std::string_view line);

// Unpaired \uD800-\uDFFF escapes become \uFFFD; escaped pairs and "\\u" stay. Same length.
std::string repair_surrogates(std::string_view line);
// The `id` text recoverable from a line that is not valid JSON (1 to 64 bytes).
std::optional<std::string> salvage_id(std::string_view line);

Event error_event(const std::optional<std::string>& id, const std::optional<std::string>& op,
                  std::string message);
// reason: 0 "secure_field", 1 "no_permission", 2 "failed".
Event insert_error_event(std::string id, int reason, std::string message);
Event with_id(Event event, const std::optional<std::string>& id);
std::vector<std::string> platform_keys(std::string_view platform);

inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kPlatform = "linux";

}  // namespace vorn::keys
