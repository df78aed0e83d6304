#pragma once
// Drawing of the chat screen: the transcript box (the user's lines, the model's answers with
// their reasoning, progress and statistics), scrolled back from the newest line, and the
// one-line message box under it.

#include <cstddef>
#include <string>
#include <vector>

#include "manager/tui/chat/chat.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/widgets/widgets.hpp"

namespace vorn::ai::tui::draw {

// " {} tokens" or " {} tokens · {} tok/s" of an answer being written; "" without progress.
std::string live_tokens_text(const chat::Entry& entry);

// The transcript's lines for a wrap width (already wrapped; drawn one per row).
std::vector<widgets::Line> chat_lines(const chat::ChatScreen& screen, std::size_t width);

void draw_chat(term::Buffer& buf, widgets::Rect body, const chat::ChatScreen& screen);

}  // namespace vorn::ai::tui::draw
