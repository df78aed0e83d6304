#include "manager/cli.hpp"

#include "manager/origins.hpp"

#include <sstream>

namespace vorn::ai::cli {
namespace {

// Descriptions start in column 35; continuation lines are indented 34 spaces.
constexpr const char* kCommands =
    R"HELP(vorn-ai: the Vorn AI engine on this machine, serving an OpenAI-compatible endpoint

  vorn-ai                         the menu (a terminal UI) in a terminal; this help otherwise
  vorn-ai tui                     the menu: models, install, start and stop, the endpoint, the log, a chat
  vorn-ai install [--yes] [--model ID] [--format F] [--port N] [--public] [--models-dir DIR] [--boot]
                  [--set ID=VALUE]...
                                  set up the engine, download a model and start serving it (asks, with defaults)
  vorn-ai start [MODEL] [--format F] [--port N] [--public|--local] [--boot] [--set ID=VALUE]...
                                  start an installed model in the background
  vorn-ai stop                    stop it (free the GPU memory; it no longer starts at boot)
  vorn-ai status                  what runs, where, what is installed, and the account
  vorn-ai logs [-f] [-n N]        the server's output
  vorn-ai models                  the site's models and formats, and which fit this machine
  vorn-ai check                   this machine and what it still needs
  vorn-ai update [--check]        a newer vorn-ai binary and engines from the site
  vorn-ai remove MODEL [--yes]    remove one model's files (it stops first when it runs)
  vorn-ai driver [--yes]          install the NVIDIA driver this machine needs (asks first; with sudo)
  vorn-ai ecc [off|on] [--yes]    ECC of the GPU memory; off gives GDDR cards (Tesla A2, A10, L40S...) a sixteenth of
                                  their memory back, after a reboot (asks first, says what it costs; with sudo)
  vorn-ai uninstall [--yes]       remove everything vorn-ai installed (models, engines, this binary)
  vorn-ai login                   sign in to your free Vorn AI account: a link and a code to approve in any browser
                                  (install asks for it when the site's models need it)
  vorn-ai logout                  sign out (installed and running models are not affected)
  vorn-ai serve [MODEL] [--format F] [--port N] [--public] [--log]
                                  the server in the foreground (a container's command, the boot unit's)

servers together (a cluster: a main server, and nodes that run part of its model):
  vorn-ai cluster                 this server's part: main server (its nodes, the mode) or node (its main), and its
                                  network (interfaces, InfiniBand / RoCE, GPUDirect)
  vorn-ai cluster open [--public] on the main server: let a server join for 15 minutes; prints the address to type
                                  on the node and a one-time code (--public: from public addresses too; the engines'
                                  data then crosses the internet unencrypted)
  vorn-ai cluster close           on the main server: stop letting servers join (the code stops working)
  vorn-ai cluster join ADDRESS[:PORT] CODE
                                  on the server to add: join the main server at ADDRESS with the code its
                                  `cluster open` printed; this server then runs part of the main's model when that
                                  starts (its own model stops then)
  vorn-ai cluster remove NODE     on the main server: take a node out (its name, id or address)
  vorn-ai cluster leave           on a node: leave the cluster (its part of the main's model stops)
  vorn-ai cluster mode auto|pipeline|tp|dp
                                  on the main server, from its model's next start: auto (default) splits a format
                                  that does not fit one GPU by layers with a node; pipeline: by layers, over any
                                  network; tp: by matrices, for a fast RDMA link only; dp: a copy on each (comes later)
  vorn-ai cluster scan [ADDRESS...] [--seconds N] [--json]
                                  the servers whose agents answer on this machine's private networks (and at the
                                  addresses given): a help to find the main server's address
  vorn-ai node enable [--public] [--port N]
                                  the agent that takes the cluster's connections (TCP 47391) and lets other servers
                                  of this network find this one (UDP 47390); `cluster open` and `cluster join` turn
                                  it on (--public: answer discovery from public addresses too)
  vorn-ai node disable            stop the agent and keep it off
  vorn-ai node status             whether the agent runs, and this node's id
  Between the servers TCP 47391 (control) and TCP 47392 (the engines' data) must be open.

install options:
  --yes, -y          take the defaults, ask nothing
  --model ID         a model of the catalog (default: the first that fits this machine)
  --format F         one of its formats (default: the model's default when it fits); alone, the model that has it
  --port N           the port to serve on (default 8000)
  --public           listen on the network (0.0.0.0) with an API key; default: this machine only (127.0.0.1)
  --models-dir DIR   where model files go (default ~/.vorn-ai/models, or a roomier disk)
  --boot             start at boot with a systemd unit (Linux with systemd; default: no)
  --install-driver   install the NVIDIA driver when it is missing or too old (with sudo; asked otherwise)
  --parallel L       Qwen3.8 27B on two GPUs: single, tp2 (default with two suitable GPUs) or dp2
  --set ID=VALUE     one of the format's settings, as `vorn-ai models` lists them (repeat it for more; start takes
                     it too); the model keeps the value for its next starts
  --node             also turn on the node agent (`vorn-ai node enable`)

Exit codes: 0 ok, 1 error, 2 usage, 4 NVIDIA driver needed or declined, 130 interrupted.)HELP";

// Five lines on the environment; the hosts are the built-in ones.
std::string environment_paragraph() {
  using std::string;
  const string lines[] = {
      string(
          "VORN_HOME (default ~/.vorn-ai) holds everything; VORN_SITE is the publisher's site ") +
          "(default " + origins::kSite + ").",
      string("Downloads come from the mirror (") + origins::kMirror +
          ") on a machine that the content network places in Russia or",
      "when the account server does not answer (the account then goes through its mirror), and "
      "elsewhere when the site",
      "stalls or fails from here; VORN_MIRROR=- turns the mirror off. VORN_MODELS_DIR says where "
      "models go.",
      string(origins::kAccountVariable) + " names the account's server (default " +
          origins::kAccount + ").",
  };
  string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::string whole_text() {
  return std::string(kCommands) + "\n\n" + environment_paragraph();
}

}  // namespace

std::string help_text(bool full) {
  const std::string whole = whole_text();
  if (full) return whole;
  // The short form hides the cluster section and the install option that turns on a node.
  const auto begin = whole.find("\nservers together");
  if (begin == std::string::npos) return whole;
  const auto end = whole.find("\ninstall options:", begin);
  if (end == std::string::npos) return whole;
  const std::string cut = whole.substr(0, begin) + whole.substr(end);
  std::istringstream in(cut);
  std::string line, out;
  bool first = true;
  while (std::getline(in, line)) {
    const auto lead = line.find_first_not_of(" \t");
    if (lead != std::string::npos && line.compare(lead, 7, "--node ") == 0) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace vorn::ai::cli
