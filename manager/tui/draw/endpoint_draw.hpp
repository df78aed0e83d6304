#pragma once
// Drawing of the API endpoint screen (the addresses, key and examples of the running model)
// and of the server log screen (the log's last lines, scrolled back from the end).

#include "manager/tui/app/state.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/widgets/widgets.hpp"

namespace vorn::ai::tui::draw {

void draw_endpoint(term::Buffer& buf, widgets::Rect body, const app::EndpointTexts& texts);

void draw_server_log(term::Buffer& buf, widgets::Rect body, const data::LogTail& tail);

}  // namespace vorn::ai::tui::draw
