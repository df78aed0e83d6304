// A small stand-in for the structured-output module's filter and tool-call parser: it stops
// at the first active stop string, captures from "<tool_call>" on, and holds back a tail
// that could begin either. The parser reads calls written as <tool_call>NAME</tool_call>.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api/outputs/answer_filter.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api::testing {

class StandInFilter : public AnswerFilter {
 public:
  StandInFilter(const Plan& plan, bool parse_tools, bool stops_active)
      : plan_(plan), keep_stop_(plan.include_stop_str_in_output) {
    if (stops_active) activate_stops();
    if (parse_tools) opener_ = "<tool_call>";
  }

  void activate_stops() override {
    stops_.clear();
    for (const auto& s : plan_.stop) {
      if (!s.empty()) stops_.push_back(s);
    }
  }

  std::string feed(std::string_view text, bool final) override {
    if (stopped_) return {};
    if (captured_) {
      *captured_ += text;
      return {};
    }
    buffer_ += text;
    std::size_t best = std::string::npos;
    std::string hit;
    for (const auto& s : stops_) {
      const auto at = buffer_.find(s);
      if (at < best) best = at, hit = s;
    }
    const auto open = opener_.empty() ? std::string::npos : buffer_.find(opener_);
    if (open < best) {
      std::string out = buffer_.substr(0, open);
      captured_ = buffer_.substr(open);
      buffer_.clear();
      return out;
    }
    if (best != std::string::npos) {
      stopped_ = true;
      hit_ = hit;
      std::string out = buffer_.substr(0, best) + (keep_stop_ ? hit : "");
      buffer_.clear();
      return out;
    }
    std::size_t hold = 0;
    if (!final) {
      std::vector<std::string> marks = stops_;
      if (!opener_.empty()) marks.push_back(opener_);
      for (const auto& m : marks) {
        for (std::size_t n = std::min(m.size() - 1, buffer_.size()); n > hold; --n) {
          if (buffer_.compare(buffer_.size() - n, n, m, 0, n) == 0) {
            hold = n;
            break;
          }
        }
      }
    }
    std::string out = buffer_.substr(0, buffer_.size() - hold);
    buffer_.erase(0, buffer_.size() - hold);
    return out;
  }
  bool stopped() const override { return stopped_; }
  std::optional<std::string> captured() const override { return captured_; }
  std::optional<std::string> stop_hit() const override { return hit_; }

 private:
  const Plan& plan_;
  bool keep_stop_;
  std::vector<std::string> stops_;
  std::string opener_;
  std::string buffer_;
  bool stopped_ = false;
  std::optional<std::string> captured_;
  std::optional<std::string> hit_;
};

inline FoundCalls stand_in_calls(const std::string& text) {
  FoundCalls found;
  std::size_t at = 0;
  while (true) {
    const auto open = text.find("<tool_call>", at);
    if (open == std::string::npos) break;
    const auto close = text.find("</tool_call>", open);
    if (close == std::string::npos) break;
    found.text += text.substr(at, open - at);
    const std::string name = text.substr(open + 11, close - open - 11);
    found.calls.push_back(Json{{"id", "call_" + name}, {"type", "function"},
                               {"function", Json{{"name", name}, {"arguments", "{}"}}}});
    at = close + 12;
  }
  found.text += text.substr(at);
  return found;
}

inline const ToolText& stand_in() {
  static const ToolText kToolText{
      [](const Plan& plan, bool parse_tools, const std::string&, bool stops_active) -> std::unique_ptr<AnswerFilter> {
        return std::make_unique<StandInFilter>(plan, parse_tools, stops_active);
      },
      [](const std::string& text, const Json&, const std::string&) { return stand_in_calls(text); }};
  return kToolText;
}

// A plan of one choice per request, as the plan builders leave it for the outputs.
inline Plan plan_of(bool completion, const std::vector<const char*>& requests,
                    const char* tools = "[]") {
  Plan plan;
  plan.completion = completion;
  plan.tools = parse_json(tools);
  for (const char* r : requests) {
    plan.requests.push_back(parse_json(r));
    plan.echoes.emplace_back(nullptr);
    plan.prompt_index.push_back(0);
    plan.echo_only.push_back(false);
    plan.prompt_logprobs_only.push_back(false);
  }
  return plan;
}

inline Plan plan_of(const char* request, const char* tools = "[]") {
  return plan_of(false, {request}, tools);
}

}  // namespace vorn::engine::api::testing
