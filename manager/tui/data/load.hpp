#pragma once
// The menu's background readers. Each is the body of a detached thread: it gets its own
// sender and a copy of the home folder, reads what it needs once, sends exactly one message
// and ends. None of them touches the menu's state, and a send after the menu has ended
// does nothing.

#include "manager/tui/app/channel.hpp"
#include "manager/tui/data/menu_data.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::tui::data {

// Reads the whole snapshot: the state file, this machine, the service, the account, ECC,
// and the catalog as it applies here. Never fails: a catalog that cannot be read leaves
// `catalog_error` set and the catalog part empty; every other reading falls back to an
// empty value.
MenuData gather(const std::filesystem::path& home);

// Sends `Loaded` with `gather(home)`.
void load(app::Sender sender, std::filesystem::path home);

// Sends `ServiceStatus` with the service's status (none when no model service runs).
void service_status(app::Sender sender, std::filesystem::path home);

// Leaves the cluster this server is a node of; sends `ClusterDone` with the outcome.
void leave_cluster(app::Sender sender, std::filesystem::path home);

// Opens the join window (public addresses may join when `is_public`), after making sure the
// node agent takes cluster connections; sends `JoiningOpened` or `JoiningFailed`.
void open_joining(app::Sender sender, std::filesystem::path home, bool is_public);

// Joins the main server at `address` with the normalised code, after making sure the node
// agent takes cluster connections; sends `Joined`.
void join_main(app::Sender sender, std::filesystem::path home, std::string address, std::string code);

// One search of the network: the private networks' broadcast addresses and the `extra`
// addresses are asked for 1.5 s; sends `Found` (no answers when the search cannot run).
void search_servers(app::Sender sender, std::vector<net::IpAddress> extra);

// Asks every node for its status at once; sends `Scanned`.
void scan_nodes(app::Sender sender, std::filesystem::path home, std::vector<cluster::Member> nodes);

// Takes the node out of the cluster and tells it; sends `ClusterDone`.
void remove_node(app::Sender sender, std::filesystem::path home, std::string node_id);

// Runs `body` on a detached thread; the calling code goes on at once.
void start_detached(app::Sender sender, std::filesystem::path home,
                    void (*body)(app::Sender, std::filesystem::path));

}  // namespace vorn::ai::tui::data
