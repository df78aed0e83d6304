#include "manager/cli.hpp"

#include "manager/cluster.hpp"
#include "manager/commands.hpp"
#include "manager/console.hpp"
#include "manager/text.hpp"

#include "common/files/files.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace vorn::ai::cli {
namespace {

std::string q(const std::string& s) {
  return text::quoted(s);
}

struct WordInfo {
  const char* word;
  Kind kind;
  std::vector<const char*> options;  // a trailing "=" marks an option that takes a value
};

const std::vector<WordInfo>& words() {
  static const std::vector<WordInfo> kTable = {
      {"install",
       Kind::Install,
       {"--yes", "--model=", "--format=", "--port=", "--public", "--local", "--models-dir=",
        "--boot", "--parallel=", "--set=", "--install-driver", "--workers=", "--node"}},
      {"start",
       Kind::Start,
       {"--format=", "--port=", "--public", "--local", "--boot", "--parallel=", "--set=", "--yes"}},
      {"stop", Kind::Stop, {}},
      {"status", Kind::Status, {}},
      {"logs", Kind::Logs, {"--follow", "--lines="}},
      {"models", Kind::Models, {}},
      {"list", Kind::Models, {}},
      {"check", Kind::Check, {}},
      {"update", Kind::Update, {"--check", "--yes"}},
      {"remove", Kind::Remove, {"--yes"}},
      {"driver", Kind::Driver, {"--yes"}},
      {"ecc", Kind::Ecc, {"--yes"}},
      {"uninstall", Kind::Uninstall, {"--yes"}},
      {"login", Kind::Login, {}},
      {"logout", Kind::Logout, {}},
      {"serve",
       Kind::Serve,
       {"--format=", "--port=", "--public", "--parallel=", "--log", "--prepared"}},
      {"node", Kind::Node, {"--public", "--port="}},
      {"cluster", Kind::Cluster, {"--seconds=", "--json", "--public"}},
  };
  return kTable;
}

bool in_table(const WordInfo& w, const std::string& entry) {
  return std::any_of(w.options.begin(), w.options.end(), [&](const char* o) { return entry == o; });
}

std::string see_help(const std::string& what) {
  return what + ": see `vorn-ai --help`";
}

// Checks and stores one option value; a refusal is the usage Failure.
std::optional<Failure> store_value(CommandOptions& o, const std::string& name,
                                   const std::string& v) {
  if (name == "--port") {
    auto port = text::parse_unsigned(v, 65535);
    if (!port || *port == 0) return Failure::usage("--port " + q(v) + ": a port from 1 to 65535");
    o.port = static_cast<uint16_t>(*port);
  } else if (name == "--lines") {
    auto n = text::parse_unsigned(v);
    if (!n) return Failure::usage("--lines " + q(v) + ": a number");
    o.lines = *n;
  } else if (name == "--seconds") {
    auto n = text::parse_unsigned(v);
    if (!n || *n < 1 || *n > 60) return Failure::usage("--seconds: 1 to 60");
    o.seconds = *n;
  } else if (name == "--workers") {
    auto n = text::parse_unsigned(v);
    if (!n || *n < 1 || *n > 64) return Failure::usage("--workers: 1 to 64");
    o.workers = *n;
  } else if (name == "--parallel") {
    if (v != "single" && v != "tp2" && v != "dp2") {
      return Failure::usage("--parallel " + q(v) + ": single, tp2 or dp2");
    }
    o.parallel = v;
  } else if (name == "--set") {
    const auto eq = v.find('=');
    if (eq == std::string::npos) return set_error(v);
    auto id = text::trim(std::string_view(v).substr(0, eq));
    auto value = text::trim(std::string_view(v).substr(eq + 1));
    if (id.empty() || value.empty()) return set_error(v);
    o.set.emplace_back(std::move(id), std::move(value));
  } else if (name == "--model") {
    o.model = v;
  } else if (name == "--format") {
    o.format = v;
  } else if (name == "--models-dir") {
    o.models_dir = v;
  }
  return std::nullopt;
}

void store_flag(CommandOptions& o, const std::string& name) {
  if (name == "--yes")
    o.yes = true;
  else if (name == "--boot")
    o.boot = true;
  else if (name == "--install-driver")
    o.install_driver = true;
  else if (name == "--check")
    o.check = true;
  else if (name == "--follow")
    o.follow = true;
  else if (name == "--log")
    o.log = true;
  else if (name == "--prepared")
    o.prepared = true;
  else if (name == "--node")
    o.node = true;
  else if (name == "--json")
    o.json = true;
  else if (name == "--public")
    o.public_access = Public::Yes;
  else if (name == "--local")
    o.public_access = Public::No;
}

Result<Command> node_command(Command c, const std::vector<std::string>& pos) {
  static const std::pair<const char*, NodeAction> kActions[] = {{"enable", NodeAction::Enable},
                                                                {"disable", NodeAction::Disable},
                                                                {"status", NodeAction::Status},
                                                                {"run", NodeAction::Run}};
  const auto* found = pos.size() == 1 ? std::find_if(std::begin(kActions), std::end(kActions),
                                                     [&](auto& a) { return pos[0] == a.first; })
                                      : std::end(kActions);
  if (found == std::end(kActions)) {
    return Failure::usage(see_help("`vorn-ai node enable|disable|status`"));
  }
  c.node = found->second;
  if (c.node != NodeAction::Enable &&
      (c.options.public_access != Public::Absent || c.options.port)) {
    return Failure::usage("--public and --port go with `vorn-ai node enable`");
  }
  return c;
}

Result<Command> ecc_command(Command c, const std::vector<std::string>& pos) {
  const Failure usage = Failure::usage(see_help("`vorn-ai ecc`, `vorn-ai ecc off|on [--yes]`"));
  if (pos.empty()) {
    if (c.options.yes) return usage;
    c.ecc = EccMode::Show;
    return c;
  }
  if (pos.size() == 1 && (pos[0] == "off" || pos[0] == "on")) {
    c.ecc = pos[0] == "off" ? EccMode::Off : EccMode::On;
    return c;
  }
  return usage;
}

std::string mode_list_message() {
  std::string m = "`vorn-ai cluster mode MODE`, one of:";
  for (const auto& line : cluster::mode_table_lines()) m += "\n" + line;
  return m;
}

Result<Command> cluster_command(Command c, const std::vector<std::string>& pos) {
  const std::string first = pos.empty() ? std::string() : pos[0];
  const bool has_first = !pos.empty();
  if ((c.options.seconds || c.options.json) && !(has_first && first == "scan")) {
    return Failure::usage("--seconds and --json go with `vorn-ai cluster scan`");
  }
  if (c.options.public_access != Public::Absent && !(has_first && first == "open")) {
    return Failure::usage("--public goes with `vorn-ai cluster open`");
  }
  if (!has_first) {
    c.cluster = ClusterAction::Show;
    return c;
  }
  const Failure remove_usage = Failure::usage(
      "`vorn-ai cluster remove NODE`: a node's name, id or address (`vorn-ai cluster` lists them)");
  const Failure join_usage = Failure::usage(
      "`vorn-ai cluster join ADDRESS CODE`: the main server's address and the code its `vorn-ai "
      "cluster open` printed (10.0.0.11 W3RB-6JNT-Q8KF)");
  if (first == "scan") {
    for (size_t i = 1; i < pos.size(); ++i) {
      if (!cluster::is_ip_address(pos[i])) {
        return Failure::usage(q(pos[i]) + ": an IP address (10.0.0.12, fd00::12)");
      }
      c.addresses.push_back(pos[i]);
    }
    c.kind = Kind::ClusterScan;
    return c;
  }
  if (pos.size() == 1) {
    if (first == "open")
      c.cluster = ClusterAction::Open;
    else if (first == "close")
      c.cluster = ClusterAction::Close;
    else if (first == "leave")
      c.cluster = ClusterAction::Leave;
    else if (first == "remove")
      return remove_usage;
    else if (first == "join")
      return join_usage;
    else if (first == "mode")
      return Failure::usage(mode_list_message());
    else
      return Failure::usage(see_help("`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`"));
    return c;
  }
  if (first == "remove") {
    if (pos.size() != 2) return remove_usage;
    c.cluster = ClusterAction::Remove;
    c.node_name = pos[1];
    return c;
  }
  if (first == "join") {
    if (pos.size() < 3) return join_usage;
    std::string typed;
    for (size_t i = 2; i < pos.size(); ++i) typed += pos[i];
    auto code = cluster::parse_join_code(typed);
    if (!code) {
      return Failure::usage(
          "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes "
          "and case do not matter)");
    }
    c.cluster = ClusterAction::Join;
    c.address = pos[1];
    c.code = *code;
    return c;
  }
  if (first == "mode") {
    if (pos.size() != 2) return Failure::usage(mode_list_message());
    c.cluster = ClusterAction::Mode;
    c.mode = pos[1];
    return c;
  }
  return Failure::usage(see_help("`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`"));
}

Result<Command> plain_command(Command c, const std::string& word,
                              const std::vector<std::string>& pos) {
  const bool takes_model = c.kind == Kind::Install || c.kind == Kind::Start ||
                           c.kind == Kind::Serve || c.kind == Kind::Remove;
  const size_t allowed = takes_model ? 1 : 0;
  if (pos.size() > allowed) {
    return Failure::usage("`vorn-ai " + word + "` does not take " + q(pos.back()));
  }
  if (!pos.empty()) {
    if (!c.options.model) {
      c.options.model = pos[0];
    } else if (*c.options.model != pos[0]) {
      return Failure::usage("two models: " + q(pos[0]) + " and --model " + q(*c.options.model));
    }
  }
  if (c.kind == Kind::Remove && !c.options.model) {
    return Failure::usage("`vorn-ai remove` needs the model: `vorn-ai remove MODEL`");
  }
  return c;
}

}  // namespace

Failure set_error(const std::string& value) {
  return Failure::usage("--set " + q(value) + ": ID=VALUE, as in --set chats=128");
}

Result<Command> parse(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!text::valid_utf8(a)) {
      return Failure::usage("the arguments must be UTF-8 text: " + q(a) + " is not");
    }
  }
  Command c;
  if (args.empty()) {
    c.kind = Kind::None;
    return c;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "--help" || word == "help") {
    c.kind = Kind::Help;
    return c;
  }
  if (word == "-V" || word == "--version" || word == "version") {
    c.kind = Kind::Version;
    return c;
  }
  if (word == "tui" || word == "menu") {
    if (args.size() == 1) {
      c.kind = Kind::Tui;
      return c;
    }
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
      c.kind = Kind::Help;
      return c;
    }
    return Failure::usage(see_help("`vorn-ai " + word + "` takes no options"));
  }
  const auto& table = words();
  const auto info =
      std::find_if(table.begin(), table.end(), [&](const WordInfo& w) { return word == w.word; });
  if (info == table.end()) return Failure::usage(see_help("unknown command " + q(word)));
  c.kind = info->kind;

  std::vector<std::string> pos;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      Command help;
      help.kind = Kind::Help;
      return help;
    }
    if (a.empty() || a[0] != '-' || a == "-") {
      pos.push_back(a);
      continue;
    }
    std::string name = a;
    std::optional<std::string> inline_value;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      const auto eq = a.find('=');
      name = a.substr(0, eq);
      inline_value = a.substr(eq + 1);
    } else if (a == "-y") {
      name = "--yes";
    } else if (a == "-f") {
      name = "--follow";
    } else if (a == "-n") {
      name = "--lines";
    }
    if (in_table(*info, name + "=")) {
      std::string value;
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Failure::usage(name + " needs a value");
      }
      if (auto refusal = store_value(c.options, name, value)) return *refusal;
    } else if (in_table(*info, name)) {
      if (inline_value) return Failure::usage(name + " takes no value");
      store_flag(c.options, name);
    } else {
      return Failure::usage(see_help("`vorn-ai " + word + "` takes no option " + name));
    }
  }

  switch (c.kind) {
    case Kind::Node:
      return node_command(std::move(c), pos);
    case Kind::Ecc:
      return ecc_command(std::move(c), pos);
    case Kind::Cluster:
      return cluster_command(std::move(c), pos);
    default:
      return plain_command(std::move(c), word, pos);
  }
}

int report(const Failure& failure) {
  if (!failure.message.empty()) failure_line(failure.message);
  if (failure.code == 2 && failure.message.find("--help") == std::string::npos) {
    print_flush("  (`vorn-ai --help` lists the commands and options)\n", {stdin, stderr});
  }
  return failure.code;
}

void run(int argc, char** argv) {
  install_interrupt_handler();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int code;
  auto parsed = parse(args);
  if (!parsed) {
    code = report(parsed.failure());
  } else {
    auto result = commands::execute(*parsed);
    code = result ? *result : report(result.failure());
  }
  // Output that could not be written is a failure, never a silent success; a command that
  // failed anyway keeps its code, but the lost output is still said.
  if (const int err = output_error(); err != 0) {
    const int write_code = report(Failure::from_io("cannot write the output: " + vorn::files::os_error_text(err)));
    if (code == 0) code = write_code;
  }
  std::exit(code);
}

}  // namespace vorn::ai::cli
