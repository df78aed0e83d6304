#pragma once
// The menu's chat with the model this machine serves: the screen's record, its keys, the
// streamed answer read from the server's chat-completions route and the events that the
// answer's thread reports to the menu.
//
// The answer's thread reads the server-sent event stream through `StreamReader`, which
// only sees bytes and times (so a test can script both); `stream_answer` feeds it from the
// HTTP transfer. Only the menu's thread touches a `ChatScreen`; the thread owns copies of
// what it sends and shares the stop flag and the event sink.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manager/json_util.hpp"
#include "manager/tui/term/keys.hpp"

namespace vorn::ai::tui::chat {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
// The clock the answer's thread reads (a test's own in the tests).
using Now = std::function<Clock::time_point()>;

struct Usage {
  uint64_t prompt = 0;
  uint64_t cached = 0;
  uint64_t completion = 0;
  bool operator==(const Usage&) const = default;
};

struct Summary {
  std::optional<Usage> usage;
  Duration total{};
  std::optional<Duration> first_token;
  bool operator==(const Summary&) const = default;
};

struct Live {
  uint64_t tokens = 0;
  std::optional<double> rate;
  bool operator==(const Live&) const = default;
};

// An entry's text as the chat screen last wrapped it: the drawing keeps it while the text and
// the width stay the same, so an unchanged frame does not wrap a long paste again.
struct WrappedText {
  std::size_t width = 0;
  std::size_t size = SIZE_MAX;
  std::size_t hash = 0;
  std::size_t pieces = SIZE_MAX;  // the line-feed-separated pieces laid out from the end (all: SIZE_MAX)
  std::vector<std::string> lines;
};

// The reasoning's length in characters as the chat screen last counted it, kept the same way:
// the "thought" line of a long reasoning does not read it again every frame.
struct CountedText {
  std::size_t size = SIZE_MAX;
  std::size_t hash = 0;
  std::size_t characters = 0;
};

struct Entry {
  std::optional<Summary> summary;
  std::optional<Live> live;
  std::string content;
  std::string reasoning;
  bool from_user = false;
  bool failed = false;
  bool stopped = false;
  mutable WrappedText wrapped;  // the drawing's, of the shown part of `content`
  mutable CountedText counted;  // the drawing's, of `reasoning`
};

// What the answer's thread reports. Usage stays inside the thread (it becomes Progress).
struct Reasoning {
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
struct Content {
  std::string text;
  bool operator==(const Content&) const = default;
};
struct Progress {
  uint64_t tokens = 0;
  std::optional<double> rate;
  bool operator==(const Progress&) const = default;
};
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};
struct Finished {
  bool operator==(const Finished&) const = default;
};
using ChatEvent = std::variant<Reasoning, Content, Usage, Progress, Summary, Failed, Finished>;

// Events go to the menu with the number of the request they belong to.
using EventSink = std::function<void(uint64_t request, ChatEvent event)>;

struct ChatScreen {
  std::string base;   // the server's base URL, ending in "/v1"
  std::string model;  // the name sent as "model"
  std::string title;
  std::vector<json::Ordered> history;  // {"role", "content"} objects sent to the server
  std::vector<Entry> transcript;
  std::string input;
  std::optional<std::string> api_key;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  uint64_t request = 0;
  uint64_t scroll = 0;
  // The largest scroll the last frame could show (the whole transcript then fit in what was
  // laid out); UINT64_MAX while unknown. Keys scroll back no further, so the way down again
  // starts at once.
  mutable uint64_t scroll_top = UINT64_MAX;
  bool thinking = true;
  bool streaming = false;
};

// One request for the answer's thread: its own copies of what it sends.
struct Request {
  std::string base;
  std::optional<std::string> api_key;
  std::string model;
  std::vector<json::Ordered> history;
  bool thinking = true;
  std::shared_ptr<std::atomic<bool>> stop;
  uint64_t number = 0;
};

// What a key did beyond changing the screen: a status text for 8 seconds, leaving the
// screen, or a request to start.
struct KeyResult {
  std::optional<std::string> status;
  bool pop = false;
  std::optional<Request> send;
};

KeyResult on_key(ChatScreen& screen, const term::KeyEvent& key);

// Applies an event of request `request` to the screen; events of another request, or that
// come when nothing streams, are dropped.
void apply_event(ChatScreen& screen, uint64_t request, const ChatEvent& event);

// The request's body, compact, with its members in the server's expected order.
std::string request_body(const std::string& model, const std::vector<json::Ordered>& history,
                         bool thinking);
// The chat-completions address for a base URL (trailing slashes dropped).
std::string completions_url(std::string_view base);
// Whether the model thinks by default, from a `/models` answer: its first model's
// "thinking_default" when that is a boolean, else on.
bool thinking_default(std::string_view models_body);

// Reads the event stream of one answer. `feed` takes bytes as they arrive and reports the
// events to send; `finish` ends it (end of the body). After an event that ends the answer
// (Finished, or a failed read) `done()` is true and further bytes are ignored.
class StreamReader {
 public:
  StreamReader(Clock::time_point start, Now now);
  void feed(std::string_view bytes, const std::function<void(ChatEvent)>& send);
  void finish(const std::function<void(ChatEvent)>& send);
  bool done() const { return done_; }

 private:
  void line(std::string_view text, const std::function<void(ChatEvent)>& send);
  void handle(ChatEvent event, const std::function<void(ChatEvent)>& send);

  Clock::time_point start_;
  Now now_;
  std::string pending_;
  std::optional<Duration> first_token_;
  std::optional<Usage> usage_;
  std::optional<uint64_t> baseline_;
  bool done_ = false;
};

// The events one data line gives, in order (the stream's rules for "data:", "[DONE]",
// errors, choices and usage); none for lines without data.
std::vector<ChatEvent> line_events(std::string_view line);

// The whole exchange of one answer over HTTP, reporting through `sink`; returns when the
// answer ends, fails, or soon after `stop` is set (the transfer is cut then).
void stream_answer(const Request& request, const EventSink& sink, const Now& now);
// `stream_answer` on a detached thread of its own.
void start_request(Request request, EventSink sink);

// The opening question to the server: GET {base}/models with the key, the whole exchange
// limited to `limit`; thinking stays on when it fails or takes longer.
bool ask_thinking_default(const std::string& base, const std::optional<std::string>& api_key,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vorn::ai::tui::chat
