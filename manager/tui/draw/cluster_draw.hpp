#pragma once
// Drawing of the cluster screens: Servers together (this server, its nodes, its network and
// the actions), Let a server join (the code and the addresses to type), Join a main server
// (the form and the join's outcome) and Find servers (the servers that answered, and the
// details of the selected one). Times left are counted to `unix_now` (Unix seconds).

#include "manager/tui/app/state.hpp"
#include "manager/tui/term/cell.hpp"
#include "manager/tui/widgets/widgets.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::ai::tui::draw {

void draw_cluster(term::Buffer& buf, widgets::Rect body, const app::App& app, const app::ClusterScreen& screen,
                  uint64_t unix_now);
void draw_let_join(term::Buffer& buf, widgets::Rect body, const app::App& app, const app::LetJoinScreen& screen,
                   uint64_t unix_now);
void draw_join_main(term::Buffer& buf, widgets::Rect body, const app::JoinMainScreen& screen);
void draw_find_servers(term::Buffer& buf, widgets::Rect body, const app::FindServersScreen& screen);

// A labelled input field: the label padded to 22 characters in bold, then "[ value ]" with
// the value padded to 24 (the cursor mark after it while focused and not busy), cyan while
// focused.
widgets::Line input_row(bool busy, const std::string& label, const std::string& value, bool focus);

// One line per member whose node id is not in `ids`: "● {name} joined · node {id} · {ip}".
std::vector<widgets::Line> joined_rows(const std::vector<cluster::Member>& members,
                                       const std::vector<std::string>& ids);

}  // namespace vorn::ai::tui::draw
