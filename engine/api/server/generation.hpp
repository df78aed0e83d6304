// The state of one generation request from its plan to its last reply byte: it submits the
// plan's worker requests to the hub, makes a choice per worker request and the output format
// of the request's dialect, and on each `advance` turns one worker event into choice updates
// and, for a stream, into queued server-sent event text. It ends finished, normally or
// holding an api::Error, and cancels its worker requests when the client goes away.
//
// Failures: the constructor throws the hub's refusals (api::Error). A worker event that the
// choices or the format cannot take (a malformed log-probability entry, say) never escapes
// `advance`: it becomes a held 500 error, the worker requests are cancelled and a stream that
// had opened ends with the format's failure events.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/outputs/choice.hpp"
#include "engine/api/core/errors.hpp"
#include "engine/api/outputs/output_format.hpp"
#include "engine/api/outputs/response_store.hpp"
#include "engine/api/outputs/responses_output.hpp"
#include "engine/api/requests/plan.hpp"
#include "engine/api/requests/settings.hpp"
#include "engine/api/server/config.hpp"
#include "engine/api/server/hub.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {
class Text;
}

namespace vorn::engine::api {

// The dialect of a generation: chat completions and completions, Responses, Messages.
enum class Shape { Chat = 0, Responses = 1, Messages = 2 };

// The request-side settings of the server settings.
RequestSettings request_settings(const Config& config);

class Generation {
 public:
  // `text` may be null; the store and the text outlive the generation.
  Generation(Hub& hub, Config settings, Plan plan, const Json& body, Shape shape, Json context,
             ResponseStore& store, const Text* text, bool metrics, const std::string& session);
  ~Generation();
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;

  // Takes at most one worker event, or finishes on a time-out or worker failure, or
  // disconnects when `gone` says the client left.
  void advance(const std::function<bool()>& gone);
  // Takes up to `most` worker events that have already arrived, without waiting; true when
  // one was taken or the channel was found closed (the generation then finished).
  bool take(int most);
  // Ends the generation as a wait for the worker that lasted the whole event time-out would.
  void time_out();
  // Has `listener` called whenever a worker event arrives or the channel closes (null stops it).
  void listen(std::shared_ptr<const Hub::Channel::Listener> listener);
  double event_timeout() const { return settings_.event_timeout; }
  // The oldest queued text, or "" when none is queued.
  std::string chunk();
  // The format's answer, or its error body for a held error.
  Json answer();
  void disconnect();
  Json usage() const;

  bool finished() const { return finished_; }
  bool disconnected() const { return disconnected_; }
  bool opened() const { return opened_; }
  bool streamed() const { return stream_; }
  bool output_empty() const { return output_.empty(); }
  // True while a worker event has arrived that `advance` would handle without waiting.
  bool event_waiting() const { return !finished_ && channel_ && channel_->waiting(); }
  const std::optional<Error>& error() const { return error_; }
  // The format's body for the held error.
  Json error_body() const;
  const std::vector<Choice>& choices() const { return choices_; }

  // The event wait; tests lower it.
  double wait_ms = 100;

 private:
  void event(const Json& event);
  void delta(Choice& choice, const Json& event);
  void done(Choice& choice, const Json& event);
  void failed(Choice& choice, const Json& event);
  void opening();
  void append(const Events& events);
  void finish();
  void fail(Error error);

  Hub& hub_;
  Config settings_;
  RequestSettings request_;
  Plan plan_;
  std::vector<Choice> choices_;
  std::vector<bool> stops_active_;
  std::map<std::string, std::size_t> ids_;
  std::optional<TokenCounting> counting_;
  std::unique_ptr<OutputFormat> format_;
  std::shared_ptr<Hub::Channel> channel_;
  std::deque<std::string> output_;
  std::optional<Error> error_;
  bool stream_ = false;
  bool metrics_ = false;
  bool opened_ = false;
  bool finished_ = false;
  bool disconnected_ = false;
  std::uint64_t pending_ = 0;
};

}  // namespace vorn::engine::api
