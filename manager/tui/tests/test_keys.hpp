#pragma once
// Keys and a hand-moved clock for the menu's tests.

#include "manager/tui/app/loop.hpp"
#include "manager/tui/term/keys.hpp"

#include <chrono>
#include <cstdint>

namespace vorn::ai::tui::test {

inline term::KeyEvent key(term::KeyCode code, uint8_t modifiers = 0) {
  return {code, 0, modifiers};
}
inline term::KeyEvent ch(char32_t c, uint8_t modifiers = 0) {
  return {term::KeyCode::Char, c, modifiers};
}

// Reads whatever the test sets; the wall clock stays at the epoch.
class TestClock final : public app::Clock {
 public:
  app::MonoTime now() override { return t; }
  std::chrono::system_clock::time_point wall() override { return {}; }
  app::MonoTime t{};
};

}  // namespace vorn::ai::tui::test
