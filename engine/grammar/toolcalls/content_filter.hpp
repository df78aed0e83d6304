// The streaming filter of one choice's visible text. It cuts the text at the request's
// first stop string (and stops all further output), diverts everything from the first
// accepted tool-call opener on into a tail that is parsed for calls when the choice closes,
// and holds back the end of the text while it could still grow into a stop string or an
// opener; in the "<tool_call>" styles it also holds back trailing whitespace, so that the
// whitespace before a call is never shown.
//
// The choice feeds every piece and shows what `feed` returns, then feeds an empty final
// piece and reads `tail`. What is shown, plus the tail, is the input (up to a stop string).
// One filter serves one choice on one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The request's fields the filter reads: its stop strings in request order, the
// "include_stop_str_in_output" flag and its tools value (borrowed; it outlives the filter).
struct FilterPlan {
  std::vector<std::string> stops;
  bool include_stop = false;
  const Json* tools = nullptr;
};

class ContentFilter {
 public:
  // `parse_tools`: tool calls are parsed for this choice; `parser`: the --tool-call-parser
  // value (possibly empty); `watch_stops`: false when the request's minimum token count is set.
  ContentFilter(const FilterPlan& plan, bool parse_tools, const std::string& parser, bool watch_stops);

  std::string feed(const std::string& text, bool final);
  // Starts matching the stop strings of a filter made with `watch_stops` false.
  void activate_stops() { stops_ = request_stops_; }

  const std::optional<std::string>& tail() const { return tail_; }
  bool stopped() const { return stopped_; }
  const std::optional<std::string>& stop_hit() const { return stop_hit_; }

 private:
  // (start of an accepted opener, start of an opener still undecided) in `pending_`.
  std::pair<std::size_t, std::size_t> call_start(std::size_t limit, bool final) const;

  std::vector<std::string> stops_;
  std::vector<std::string> request_stops_;
  std::string opener_;
  std::string pending_;
  std::string spaces_;
  bool parse_tools_;
  bool include_stop_;
  bool hold_spaces_;
  bool qwen_style_;
  bool in_fence_ = false;
  const Json* tools_;
  bool stopped_ = false;
  std::optional<std::string> stop_hit_;
  std::optional<std::string> tail_;
};

}  // namespace vorn::engine::api
