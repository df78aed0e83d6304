#pragma once
// Drawing of the menu: one whole frame from the menu state, which it only reads. The frame
// is a title row, the body of the top screen, a status row and a key-hint row, with any open
// dialog over everything. Nothing is remembered between frames: list scrolling follows from
// the selection alone.

#include "manager/settings.hpp"
#include "manager/tui/app/state.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/widgets/widgets.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::tui::draw {

// `now` is the time the Working screen counts its job's elapsed time to; without it, the
// steady clock's.
void draw(term::Buffer& buf, const app::App& app, app::MonoTime now);
// `unix_now` is the wall-clock time (Unix seconds) a join window's time left counts to.
void draw(term::Buffer& buf, const app::App& app, app::MonoTime now, uint64_t unix_now);
void draw(term::Buffer& buf, const app::App& app);
// The frame drawn into `area` of the buffer (held to the buffer); no cell outside it changes.
void draw(term::Buffer& buf, widgets::Rect area, const app::App& app, app::MonoTime now, uint64_t unix_now);

// The screen's title and key hints as the frame shows them.
std::string screen_title(const app::Screen& screen);
std::string screen_hints(const app::Screen& screen);

// The value a settings form shows for a field: a number as typed (with the cursor mark
// when focused, then its unit), any other field by its value's label.
std::string setting_text(const settings::SettingsForm& form, std::size_t index, bool focus);

// A box with dim single-line borders and the title " {} " in bold at its top left; returns
// the area inside the border.
widgets::Rect titled_box(term::Buffer& buf, widgets::Rect area, std::string_view title);

// Rows the lines take inside a box of `outer_width` columns, counted with wrap_words.
std::size_t wrapped_height(const std::vector<widgets::Line>& lines, uint16_t outer_width);

}  // namespace vorn::ai::tui::draw
