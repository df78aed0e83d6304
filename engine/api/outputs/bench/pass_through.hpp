// An answer filter that passes text through unchanged, so the benchmarks measure the output
// formats without the stop and tool-call scans.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/outputs/answer_filter.hpp"

namespace vorn::engine::api::bench {

class PassThrough : public AnswerFilter {
 public:
  std::string feed(std::string_view text, bool /*final*/) override { return std::string(text); }
  void activate_stops() override {}
  bool stopped() const override { return false; }
  std::optional<std::string> captured() const override { return std::nullopt; }
};

inline const ToolText& pass_through() {
  static const ToolText kToolText{
      [](const Plan&, bool, const std::string&, bool) -> std::unique_ptr<AnswerFilter> {
        return std::make_unique<PassThrough>();
      },
      [](const std::string& text, const Json&, const std::string&) {
        return FoundCalls{text, Json::array(), false};
      }};
  return kToolText;
}

}  // namespace vorn::engine::api::bench
