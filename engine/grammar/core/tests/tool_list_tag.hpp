#pragma once
// A structural tag of `count` tools t0 .. t(count - 1) in the Qwen tool-call form, each with
// one integer parameter: the shape of a long tool list for tests and benchmarks.

#include <string>

namespace vorn::grammar::testing {

inline std::string tool_list_tag(int count) {
  std::string tags;
  for (int i = 0; i < count; ++i) {
    tags += std::string(i == 0 ? "" : ",") + R"({"begin":"<tool_call>\n<function=t)" + std::to_string(i) +
            R"(>\n","content":{"type":"json_schema","json_schema":{"type":"object","properties":{"n":{"type":"integer"}}}},"end":"\n</function>\n</tool_call>"})";
  }
  return R"({"type":"structural_tag","format":{"type":"triggered_tags","triggers":["<tool_call>\n<function="],"tags":[)" +
         tags + "]}}";
}

}  // namespace vorn::grammar::testing
