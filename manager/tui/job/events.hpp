#pragma once
// What a background job reports to the menu: each output line of the child, then its end.

#include <string>
#include <variant>

namespace vorn::ai::tui::job {

struct Line {
  std::string text;
};
struct Exited {
  int code = 0;
};
using JobEvent = std::variant<Line, Exited>;

}  // namespace vorn::ai::tui::job
