// The interface through which a request's generation state turns its choices and the
// worker's events into one dialect's replies: a JSON body for a non-streamed request, or
// server-sent events for a streamed one. The generation state calls, for a stream,
// `opening` once, per choice any `delta` and `progress` calls then one `closing`, then
// `ending` (or `failure` after an error) and `done`; otherwise `answer` or `error`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/api/outputs/choice.hpp"
#include "engine/api/core/errors.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// (event name, data); an empty name writes the data line alone.
using Events = std::vector<std::pair<std::string, Json>>;

class OutputFormat {
 public:
  virtual ~OutputFormat() = default;

  virtual Events opening(std::vector<Choice>& choices) = 0;
  virtual Events delta(Choice& choice, const Json& delta) = 0;
  virtual Events closing(Choice& choice) = 0;
  virtual Events ending(std::vector<Choice>& choices, const Json& usage) = 0;
  virtual Json answer(std::vector<Choice>& choices, const Json& usage) = 0;
  // Metrics updates; nothing by default.
  virtual Events progress(Choice& choice, const Json& metrics);
  // The error reply's body; the OpenAI error object by default.
  virtual Json error(const Error& error) const;
  // An error after the stream opened; by default one data line with the OpenAI error object.
  virtual Events failure(const Error& error);
  // Written after the last event; nothing by default.
  virtual std::string done() const;
};

// The text of one server-sent event: "event: NAME\n" when named, "data: JSON\n\n".
std::string event_text(const std::pair<std::string, Json>& event);

}  // namespace vorn::engine::api
