// What a choice needs of the structured-output module: the streaming filter that holds back
// stop strings and tool-call openers, and the parser that pulls tool calls out of the
// captured text. Choices reach both through `ToolText`, so the module's own types meet the
// output side in one place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/requests/plan.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

class AnswerFilter {
 public:
  virtual ~AnswerFilter() = default;
  // The text that may be shown now; everything held back is released when `final` is set.
  virtual std::string feed(std::string_view text, bool final) = 0;
  // Makes the plan's stop strings active, for a filter made without them (a choice that must
  // first produce its minimum number of tokens).
  virtual void activate_stops() = 0;
  // True once a stop string was met: every later feed returns nothing.
  virtual bool stopped() const = 0;
  // The tool-call text captured from the opener on; unset until the opener was met.
  virtual std::optional<std::string> captured() const = 0;
  // The stop string that ended the text, once one was met; unset by default.
  virtual std::optional<std::string> stop_hit() const { return std::nullopt; }
};

// The calls found in captured tool-call text, the text left outside the call markup, and the
// parser's flag (treated like found calls when deciding whether left-over blanks are shown).
struct FoundCalls {
  std::string text;
  Json calls = Json::array();
  bool flag = false;
};

struct ToolText {
  // (plan, parse tool calls, tool-call parser name, stop strings active from the start).
  std::function<std::unique_ptr<AnswerFilter>(const Plan&, bool, const std::string&, bool)> filter;
  // (captured text, the plan's tools, tool-call parser name).
  std::function<FoundCalls(const std::string&, const Json&, const std::string&)> tool_calls;
};

}  // namespace vorn::engine::api
