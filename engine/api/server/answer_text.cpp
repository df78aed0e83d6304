#include "engine/api/server/answer_text.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/server/hub.hpp"
#include "engine/grammar/toolcalls/content_filter.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"

namespace vorn::engine::api {
namespace {

class GrammarFilter final : public AnswerFilter {
 public:
  GrammarFilter(const Plan& plan, bool parse_tools, const std::string& parser, bool watch_stops)
      : filter_(FilterPlan{plan.stop, plan.include_stop_str_in_output, &plan.tools}, parse_tools, parser,
                watch_stops) {}

  std::string feed(std::string_view text, bool final) override { return filter_.feed(std::string(text), final); }
  void activate_stops() override { filter_.activate_stops(); }
  bool stopped() const override { return filter_.stopped(); }
  std::optional<std::string> captured() const override { return filter_.tail(); }
  std::optional<std::string> stop_hit() const override { return filter_.stop_hit(); }

 private:
  ContentFilter filter_;
};

}  // namespace

const ToolText& grammar_tool_text() {
  static const ToolText kToolText{
      [](const Plan& plan, bool parse_tools, const std::string& parser, bool watch_stops)
          -> std::unique_ptr<AnswerFilter> {
        return std::make_unique<GrammarFilter>(plan, parse_tools, parser, watch_stops);
      },
      [](const std::string& text, const Json& tools, const std::string& parser) {
        ToolCalls found = tool_calls(text, tools, parser, [](std::string_view prefix) { return identifier(prefix); });
        return FoundCalls{std::move(found.content), std::move(found.calls), found.incomplete};
      }};
  return kToolText;
}

}  // namespace vorn::engine::api
