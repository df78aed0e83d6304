#pragma once
// The menu's state, owned by the loop thread alone: the loaded data, the screen stack, the
// open dialog, the status text and the flags the loop acts on; and the small derived views
// that both the keys and the drawing read (the Home entries, the installed models).

#include "manager/cluster/window.hpp"
#include "manager/json_util.hpp"
#include "manager/node/discovery.hpp"
#include "manager/place.hpp"
#include "manager/settings.hpp"
#include "manager/tui/chat/chat.hpp"
#include "manager/tui/data/log_tail.hpp"
#include "manager/tui/data/menu_data.hpp"
#include "manager/tui/job/working.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::ai::tui::app {

using MonoTime = std::chrono::steady_clock::time_point;

// The screen kinds in their fixed order; the number of a kind is its tag.
enum class ScreenKind : uint8_t {
  Home,
  ReadyModels,
  Formats,
  Install,
  Working,
  Model,
  Settings,
  Endpoint,
  ServerLog,
  Chat,
  Cluster,
  LetJoin,
  JoinMain,
  FindServers
};

struct HomeScreen {
  std::size_t selection = 0;  // one index over the installed models, then the actions
};
struct ReadyModelsScreen {
  std::size_t selection = 0;  // into the catalog's models
};
struct FormatsScreen {
  std::string model_id;
  std::size_t selection = 0;  // into that model's formats
};

// The answers of an install before it runs. Nothing of it is kept: the `install` command
// it starts does the installing and saving.
struct InstallForm {
  std::string model_id;
  std::string name;    // the catalog model's name, else the id
  std::string format;  // the chosen format's name
  std::string port;    // as typed
  std::string models_folder;
  // (layout id, reason against it); a choice with an empty reason can be taken.
  std::vector<std::pair<std::string, std::string>> layout_choices;
  settings::SettingsForm settings;
  std::optional<std::string> boot_problem;  // why starting at boot is not possible here
  std::optional<std::string> message;       // the last validation problem
  std::size_t layout_index = 0;
  std::size_t row = 0;
  bool is_public = false;  // other machines may connect (with an API key)
  bool has_files = false;  // the model's files are there: the folder is neither asked nor edited
  bool at_boot = false;
};

// One row of an install form, in the order the form shows them.
struct InstallRow {
  enum class Kind : uint8_t { Port, Connect, Folder, Boot, Layout, Number, Choice, Install, Back };
  Kind kind;
  std::size_t setting = 0;  // Number and Choice: the index into the settings form
};

struct InstallScreen {
  InstallForm form;
};

// A background job's screen: its record follows the job's lines and end.
using WorkingScreen = job::Working;

// One installed model and what can be done with it.
struct ModelScreen {
  std::string model_id;
  std::optional<std::string> format_choice;  // the format the person picked or came with
  std::optional<std::string> layout_choice;  // the GPU layout picked in the layouts dialog
  std::size_t selection = 0;                 // into the actions
};

// The settings form of an installed format.
struct SettingsScreen {
  std::optional<uint32_t> gpu_counts;  // the GPUs that fit, as settings::gpu_count gives them
  std::string model_id;
  std::string name;
  std::string format;
  settings::SettingsForm form;
  std::optional<std::string> message;  // the last problem
  std::size_t row = 0;  // one row per setting, then Apply, then Back
};

// How to reach the running model: its addresses, key and ready-to-copy examples.
struct EndpointTexts {
  std::string model;
  std::string format;
  std::string base_url;
  std::string local_url;  // the same server on the loopback address, for this machine's requests
  std::string served;
  std::vector<service::PlaceIn> places;
  std::string curl_chat;
  std::string curl_health;
  std::string python;
  std::optional<std::string> api_key;
  std::optional<std::string> layout;
  uint16_t port = 8000;
  bool is_public = false;
  bool boot = false;
  bool container_main = false;
};

// The API endpoint screen shows the texts taken when it opened.
struct EndpointScreen {
  EndpointTexts texts;
};

// The live tail of the server log; the loop reads what the file gained every half second.
struct ServerLogScreen {
  data::LogTail tail;
  MonoTime last_check{};
};

using ChatScreen = chat::ChatScreen;

// Servers together: this server's role in a cluster and the cluster actions.
struct ClusterScreen {
  std::vector<std::pair<std::string, std::string>> scan;  // (node id, status line) of the last scan
  std::optional<std::string> busy_text;                   // an action runs (a removal, leaving)
  std::optional<MonoTime> last_scan;
  std::size_t selection = 0;
  bool scanning = false;
};

// The join window as this screen opened it.
struct JoinWindow {
  std::string code;
  uint64_t expires = 0;  // Unix seconds
  std::vector<std::string> notes;
  std::optional<std::string> firewall_note;
};

// Let a server join: the join window's code and the addresses to type on the other server.
struct LetJoinScreen {
  std::vector<cluster::JoinAddress> addresses;
  std::vector<std::string> member_ids;  // the cluster's nodes when the screen opened
  std::optional<JoinWindow> window;
  std::optional<std::string> error;
  bool busy = false;
  bool is_public = false;
};

// Join a main server: the address and code form, then the join's outcome.
struct JoinMainScreen {
  enum class Focus : uint8_t { Address, Code };
  // Nothing yet, the lines of a join that worked, or why it failed.
  std::optional<std::vector<std::string>> joined;
  std::optional<std::string> failure;
  std::string address;
  std::string code;
  Focus focus = Focus::Address;
  bool busy = false;
};

// One server that answered a search, with the search round it last answered in.
struct FoundAnswer {
  node::FoundServer server;
  uint32_t round = 0;
};

// Find servers: the servers of this network whose node agent answers.
struct FindServersScreen {
  std::vector<FoundAnswer> answers;
  std::vector<std::string> asked;
  std::vector<net::IpAddress> extra;    // addresses the person typed, asked in every search
  std::optional<std::string> typing;    // the address being typed
  std::optional<std::string> own_id;    // this server's node id
  std::optional<MonoTime> last_search;
  std::size_t selection = 0;
  uint32_t round = 0;  // searches finished
  bool searching = false;
};

// The variant's order is the screens' order (the title and key-hint tables follow it).
using Screen = std::variant<HomeScreen, ReadyModelsScreen, FormatsScreen, InstallScreen,
                            WorkingScreen, ModelScreen, SettingsScreen, EndpointScreen,
                            ServerLogScreen, ChatScreen, ClusterScreen, LetJoinScreen,
                            JoinMainScreen, FindServersScreen>;

ScreenKind kind_of(const Screen& screen);

// What a confirmation does once the person agrees.
struct ConfirmAction {
  enum class Kind : uint8_t {
    RemoveModel,
    Driver,
    Ecc,
    Update,
    Uninstall,
    Restart,
    RemoveNode,
    LeaveCluster,
    AllowPublic  // open the join window to public addresses too
  };
  Kind kind = Kind::Update;
  std::string model;
  std::string format;
  uint16_t port = 0;
  bool on = false;  // Ecc
  bool open_to_network = false;
  bool boot = false;
  std::string node_id;
  std::string node_name;
};

struct LayoutsDialog {
  std::vector<std::pair<std::string, std::string>> rows;  // (layout, reason)
  std::size_t selection = 0;
};
struct PickDialog {
  std::string title;
  std::vector<std::vector<std::string>> rows;  // three texts each
  std::size_t selection = 0;
  int pick_kind = 0;
};
struct ConfirmDialog {
  std::string title;
  std::string text;
  std::string button;
  bool danger = false;
  ConfirmAction action;
};
using Dialog = std::variant<LayoutsDialog, PickDialog, ConfirmDialog>;

// A vorn-ai command that needs the terminal; the loop runs it outside the menu.
struct TerminalCommand {
  enum class Kind : uint8_t { Plain, Update, Uninstall };
  std::string title;
  std::vector<std::string> arguments;  // without the executable
  Kind kind = Kind::Plain;
};

struct Status {
  std::string text;
  MonoTime until;
  bool is_error = false;
};

struct App {
  std::optional<data::MenuData> data;
  std::optional<json::Ordered> service;  // the latest service status
  std::vector<Screen> screens;
  std::optional<Dialog> dialog;
  std::optional<Status> status;
  std::optional<TerminalCommand> terminal_command;
  std::optional<std::string> copy_text;
  std::optional<std::string> exit_note;
  bool job_running = false;
  int job_pidfd = -1;  // names the running job's child; closed when its end is applied
  bool loading = false;
  bool status_loading = false;  // a service status thread runs
  MonoTime last_status_check{};  // when the service status was last asked for or loaded
  MonoTime last_refresh{};       // when the cluster files were last read again
  bool quit = false;
  bool suspend = false;  // Control-Z: give the terminal back and stop until continued
  bool updated = false;  // start the menu again from the updated executable
};

// How long a status text stays.
inline constexpr std::chrono::seconds kStatusTime{8};

void set_status(App& app, std::string text, bool is_error, MonoTime now);
// Reads the cluster file, the open join window and the follower record again into the menu
// data (they change without a new load), and stamps the time.
void refresh(App& app, MonoTime now);

// One line of the Home screen.
struct HomeEntry {
  enum class Kind : uint8_t {
    Model,
    InstallReady,
    Driver,
    Ecc,
    ServersTogether,
    Update,
    Remove,
    Quit
  };
  Kind kind;
  std::string model_id;     // Model
  bool pending_off = false;  // Ecc: ECC is already off from the next reboot
};

struct InstalledModel {
  std::string id;
  std::string name;
  std::vector<std::string> formats;
};

std::vector<InstalledModel> installed_list(const data::MenuData& data);
std::vector<HomeEntry> home_entries(const App& app);

// The GPUs whose memory grows by switching ECC off and stays below 32 GiB with it, and the
// largest such gain in bytes (0 when none qualifies).
std::vector<const ecc::GpuEcc*> ecc_gainers(const std::vector<ecc::GpuEcc>& gpus);
uint64_t largest_ecc_gain(const std::vector<ecc::GpuEcc>& gpus);

}  // namespace vorn::ai::tui::app
