#pragma once
// The transcriber protocol: requests read from standard input (one JSON object per line,
// the member `op` naming it) and the writer of events on standard output (one compact
// JSON object per line, members in ascending byte order). Parse failures carry the JSON
// reader's message with its position ("missing field `op` at line 1 column 2").

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transcriber/service/words.hpp"

namespace vorn::transcriber {

using Json = nlohmann::json;  // std::map members: ascending byte order on output

enum class SourceChoice { Microphone, System, Both };

struct CaptureSelection {
  SourceChoice source = SourceChoice::Microphone;
  std::string microphone;
  std::string output;
};

namespace request {
struct Devices {};
struct Start {
  std::string id;
  bool monitor = false;
  CaptureSelection selection;
};
struct Pause {
  bool paused = false;
};
struct Stop {};
struct File {
  std::string id;
  std::string path;
};
struct Cancel {
  std::string id;
};
struct Dictate {
  std::string id;
  std::string microphone;
};
struct DictateStop {
  std::string id;
};
struct DictateCancel {
  std::string id;
};
struct Quit {};
}  // namespace request

using Request = std::variant<request::Devices, request::Start, request::Pause, request::Stop,
                             request::File, request::Cancel, request::Dictate, request::DictateStop,
                             request::DictateCancel, request::Quit>;

// Throws jsonl::JsonError; its what() is the reader's message with the position.
Request parse_request(std::string_view line);

// A request line longer than this is dropped with an "error" event.
inline constexpr std::size_t kLineCap = 67108864;

enum class SourceKind : std::uint8_t { Microphone = 0, System = 1 };
// "me" / "others".
const char* channel_label(SourceKind kind);
// "Microphone" / "System audio".
const char* display_name(SourceKind kind);

Json segments_json(const std::vector<Segment>& segments);
Json channels_json(const std::vector<SourceKind>& kinds);
// A double as the events carry it: null when not finite.
Json number(double v);

// The one writer of event lines. Every event is written whole under the lock; a failed
// write (a closed pipe, a full disk) is ignored, as the client has gone.
class EventWriter {
 public:
  explicit EventWriter(int fd = 1) : fd_(fd) {}
  void write(const Json& event);
  // Ends the process with `status` while holding the lock, so that no thread is
  // half-way through a line.
  [[noreturn]] void exit_locked(int status);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace vorn::transcriber
