#pragma once
// The four cluster screens of the menu: Servers together (this server's role and the cluster
// actions), Let a server join (the join window's code and addresses), Join a main server (the
// address and code form) and Find servers (the servers of this network whose node agent
// answers). Their key handlers, the actions they offer, the threads they start, and how the
// threads' messages and the periodic checks change them.

#include "manager/cluster/file.hpp"
#include "manager/tui/app/channel.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/app/state.hpp"
#include "manager/tui/term/keys.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::ai::tui::app {

// NOLINTBEGIN(readability-identifier-naming)
enum class ClusterItem : uint8_t { LetJoin, JoinMain, Mode, RemoveNode, Leave, Find, Agent };
// NOLINTEND(readability-identifier-naming)

// How often the Find servers screen searches again, the cluster screens read the cluster
// files again, and Servers together asks its nodes.
inline constexpr std::chrono::seconds kSearchInterval{2};
inline constexpr std::chrono::seconds kClusterRefreshInterval{1};
inline constexpr std::chrono::seconds kScanInterval{5};

// The actions Servers together offers: what this server can do in its role.
std::vector<ClusterItem> cluster_items(const App& app);
// The node agent runs (it answers searches and takes cluster connections).
bool agent_running(const App& app);

// This server's join addresses, from the network inventory of the menu data.
std::vector<cluster::JoinAddress> join_addresses(const App& app);

// Pushes Servers together in its start state (the cluster files read again first).
void open_servers_together(App& app, MonoTime now);
// Opens the join window (public addresses too when `is_public`) on the Let a server join
// screen, pushing the screen unless it is on top.
void open_joining(App& app, Seams& seams, Receiver& receiver, bool is_public);
// Pushes Find servers and starts its first search.
void open_find_servers(App& app, Seams& seams, Receiver& receiver);
// Starts one search for the Find servers screen on top, unless one runs.
void search_again(App& app, Seams& seams, Receiver& receiver);
// The answers of the last three searches, in the list's order.
std::vector<const FoundAnswer*> visible_answers(const FindServersScreen& screen);
// The rows of the node-removal dialog: (id, name, "node {id} · {ip}").
std::vector<std::vector<std::string>> node_rows(const std::vector<cluster::Member>& nodes);
// The row chosen in a pick dialog: kind 0 sets the cluster mode, kind 1 asks to remove a node.
void pick(App& app, int pick_kind, const std::vector<std::string>& row, MonoTime now);

void cluster_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);
void let_join_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);
// The confirmed "p" of Let a server join: a new code that public addresses may use too.
void allow_public(App& app, Seams& seams, Receiver& receiver);
void join_main_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);
void find_servers_key(App& app, Seams& seams, Receiver& receiver, const term::KeyEvent& key);

// The confirmed removal of a node and leaving the cluster: the Servers together screen on
// top shows what runs until `ClusterDone`.
void start_remove_node(App& app, Seams& seams, Receiver& receiver, const std::string& id,
                       const std::string& name);
void start_leave_cluster(App& app, Seams& seams, Receiver& receiver);

// The threads' messages (dropped, or the join window closed again, when their screen is gone).
void apply_found(App& app, Found&& found, MonoTime now);
void apply_joined(App& app, Joined&& joined, MonoTime now);
void apply_scanned(App& app, Scanned&& scanned, MonoTime now);
void apply_joining_opened(App& app, JoiningOpened&& opened, MonoTime now);
void apply_joining_failed(App& app, JoiningFailed&& failed, MonoTime now);
void apply_cluster_done(App& app, ClusterDone&& done, MonoTime now);

// The periodic work of the cluster screens on top: the next search, the cluster files read
// again, the nodes asked.
void cluster_periodic(App& app, Seams& seams, Receiver& receiver);

}  // namespace vorn::ai::tui::app
