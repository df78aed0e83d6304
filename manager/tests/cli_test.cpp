#include "manager/cli.hpp"
#include "manager/commands.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

using namespace vorn::ai;
using namespace vorn::ai::cli;

namespace {

using Args = std::vector<std::string>;

std::string golden(const char* name) {
  const char* dir = std::getenv("VORN_AI_HELP_DIR");
  std::ifstream in(std::string(dir ? dir : VORN_AI_GOLDEN_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Command ok(const Args& args) {
  auto r = parse(args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.failure().message);
  return r.ok() ? *r : Command{};
}

struct Refusal {
  Args args;
  std::string message;
};

const std::string kModeList =
    "`vorn-ai cluster mode MODE`, one of:\n"
    "  auto      split by layers with a node when the format does not fit one GPU; else this "
    "server alone for now\n"
    "  pipeline  split by layers with a node: works over any network\n"
    "  tp        split by matrices with a node: only for a fast RDMA link\n"
    "  dp        a full copy on each server: over the network this comes later (alone for now)";

}  // namespace

TEST(CommandLine, RefusalsGiveTheExactUsageMessage) {
  const std::vector<Refusal> table = {
      {{"Help"}, "unknown command \"Help\": see `vorn-ai --help`"},
      {{"frobnicate"}, "unknown command \"frobnicate\": see `vorn-ai --help`"},
      {{""}, "unknown command \"\": see `vorn-ai --help`"},
      {{"tui", "x"}, "`vorn-ai tui` takes no options: see `vorn-ai --help`"},
      {{"menu", "--help", "x"}, "`vorn-ai menu` takes no options: see `vorn-ai --help`"},
      {{"logs", "-n"}, "--lines needs a value"},
      {{"logs", "-n=5"}, "`vorn-ai logs` takes no option -n=5: see `vorn-ai --help`"},
      {{"logs", "--lines", "x"}, "--lines \"x\": a number"},
      {{"logs", "--lines", "-1"}, "--lines \"-1\": a number"},
      {{"status", "-y"}, "`vorn-ai status` takes no option --yes: see `vorn-ai --help`"},
      {{"stop", "--yes"}, "`vorn-ai stop` takes no option --yes: see `vorn-ai --help`"},
      {{"start", "--yes=1"}, "--yes takes no value"},
      {{"start", "--port="}, "--port \"\": a port from 1 to 65535"},
      {{"start", "--port", "0"}, "--port \"0\": a port from 1 to 65535"},
      {{"start", "--port", "65536"}, "--port \"65536\": a port from 1 to 65535"},
      {{"start", "--port", "-80"}, "--port \"-80\": a port from 1 to 65535"},
      {{"start", "--port", " 80"}, "--port \" 80\": a port from 1 to 65535"},
      {{"start", "--port"}, "--port needs a value"},
      {{"install", "a", "--model", "b"}, "two models: \"a\" and --model \"b\""},
      {{"install", "a", "--model", "a "}, "two models: \"a\" and --model \"a \""},
      {{"start", "a", "--model", "a"},
       "`vorn-ai start` takes no option --model: see `vorn-ai --help`"},
      {{"start", "a", "b"}, "`vorn-ai start` does not take \"b\""},
      {{"status", "x"}, "`vorn-ai status` does not take \"x\""},
      {{"logs", "a", "b\tc"}, "`vorn-ai logs` does not take \"b\\tc\""},
      {{"start", "--model=x"}, "`vorn-ai start` takes no option --model: see `vorn-ai --help`"},
      {{"remove", "--model", "x"},
       "`vorn-ai remove` takes no option --model: see `vorn-ai --help`"},
      {{"remove"}, "`vorn-ai remove` needs the model: `vorn-ai remove MODEL`"},
      {{"remove", "--yes"}, "`vorn-ai remove` needs the model: `vorn-ai remove MODEL`"},
      {{"install", "--set", "chats="}, "--set \"chats=\": ID=VALUE, as in --set chats=128"},
      {{"install", "--set", "=5"}, "--set \"=5\": ID=VALUE, as in --set chats=128"},
      {{"install", "--set", "chats"}, "--set \"chats\": ID=VALUE, as in --set chats=128"},
      {{"install", "--set", " = "}, "--set \" = \": ID=VALUE, as in --set chats=128"},
      {{"install", "--workers", "0"}, "--workers: 1 to 64"},
      {{"install", "--workers", "65"}, "--workers: 1 to 64"},
      {{"install", "--parallel", "tp4"}, "--parallel \"tp4\": single, tp2 or dp2"},
      {{"install", "--parallel=TP2"}, "--parallel \"TP2\": single, tp2 or dp2"},
      {{"install", "-x"}, "`vorn-ai install` takes no option -x: see `vorn-ai --help`"},
      {{"install", "--=x"}, "`vorn-ai install` takes no option --: see `vorn-ai --help`"},
      {{"install", "-yf"}, "`vorn-ai install` takes no option -yf: see `vorn-ai --help`"},
      {{"serve", "--local"}, "`vorn-ai serve` takes no option --local: see `vorn-ai --help`"},
      {{"logs", "--bogus", "--help"},
       "`vorn-ai logs` takes no option --bogus: see `vorn-ai --help`"},
      {{"node"}, "`vorn-ai node enable|disable|status`: see `vorn-ai --help`"},
      {{"node", "start"}, "`vorn-ai node enable|disable|status`: see `vorn-ai --help`"},
      {{"node", "enable", "now"}, "`vorn-ai node enable|disable|status`: see `vorn-ai --help`"},
      {{"node", "status", "--port", "1"}, "--public and --port go with `vorn-ai node enable`"},
      {{"node", "run", "--public"}, "--public and --port go with `vorn-ai node enable`"},
      {{"ecc", "--yes"}, "`vorn-ai ecc`, `vorn-ai ecc off|on [--yes]`: see `vorn-ai --help`"},
      {{"ecc", "Off"}, "`vorn-ai ecc`, `vorn-ai ecc off|on [--yes]`: see `vorn-ai --help`"},
      {{"ecc", "off", "on"}, "`vorn-ai ecc`, `vorn-ai ecc off|on [--yes]`: see `vorn-ai --help`"},
      {{"cluster", "--json"}, "--seconds and --json go with `vorn-ai cluster scan`"},
      {{"cluster", "open", "--seconds", "5"},
       "--seconds and --json go with `vorn-ai cluster scan`"},
      {{"cluster", "scan", "--seconds", "61"}, "--seconds: 1 to 60"},
      {{"cluster", "scan", "--seconds", "0"}, "--seconds: 1 to 60"},
      {{"cluster", "scan", "--public"}, "--public goes with `vorn-ai cluster open`"},
      {{"cluster", "--public"}, "--public goes with `vorn-ai cluster open`"},
      {{"cluster", "scan", "10.0.0.300"}, "\"10.0.0.300\": an IP address (10.0.0.12, fd00::12)"},
      {{"cluster", "scan", "host.local"}, "\"host.local\": an IP address (10.0.0.12, fd00::12)"},
      {{"cluster", "scan", "10.0.0.1:47390"},
       "\"10.0.0.1:47390\": an IP address (10.0.0.12, fd00::12)"},
      {{"cluster", "remove"},
       "`vorn-ai cluster remove NODE`: a node's name, id or address (`vorn-ai cluster` lists "
       "them)"},
      {{"cluster", "remove", "a", "b"},
       "`vorn-ai cluster remove NODE`: a node's name, id or address (`vorn-ai cluster` lists "
       "them)"},
      {{"cluster", "join"},
       "`vorn-ai cluster join ADDRESS CODE`: the main server's address and the code its `vorn-ai "
       "cluster open` printed (10.0.0.11 W3RB-6JNT-Q8KF)"},
      {{"cluster", "join", "10.0.0.11"},
       "`vorn-ai cluster join ADDRESS CODE`: the main server's address and the code its `vorn-ai "
       "cluster open` printed (10.0.0.11 W3RB-6JNT-Q8KF)"},
      {{"cluster", "join", "10.0.0.11", "W3RB-6JNT-Q8K"},
       "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and "
       "case do not matter)"},
      {{"cluster", "join", "10.0.0.11", "W3RB-6JNT-Q8KU"},
       "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and "
       "case do not matter)"},
      {{"cluster", "join", "10.0.0.11", "W3RB-6JNT-Q8K\xc3\x89"},
       "the code is 12 letters and digits, as the main server shows it (W3RB-6JNT-Q8KF; dashes and "
       "case do not matter)"},
      {{"cluster", "mode"}, kModeList},
      {{"cluster", "mode", "tp", "dp"}, kModeList},
      {{"cluster", "frob"},
       "`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`: see `vorn-ai --help`"},
      {{"cluster", "open", "now"},
       "`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`: see `vorn-ai --help`"},
      {{"cluster", "leave", "x"},
       "`vorn-ai cluster [open|close|join|remove|leave|mode|scan]`: see `vorn-ai --help`"},
  };
  for (const auto& row : table) {
    auto r = parse(row.args);
    std::string joined;
    for (const auto& a : row.args) joined += "[" + a + "]";
    ASSERT_FALSE(r.ok()) << joined;
    EXPECT_EQ(r.failure().message, row.message) << joined;
    EXPECT_EQ(r.failure().code, 2) << joined;
  }
}

TEST(CommandLine, KindsFromTheirWords) {
  const std::vector<std::pair<Args, Kind>> table = {
      {{}, Kind::None},
      {{"help"}, Kind::Help},
      {{"help", "anything", "--bogus"}, Kind::Help},
      {{"-h"}, Kind::Help},
      {{"--help"}, Kind::Help},
      {{"version"}, Kind::Version},
      {{"--version", "extra"}, Kind::Version},
      {{"-V"}, Kind::Version},
      {{"tui"}, Kind::Tui},
      {{"menu"}, Kind::Tui},
      {{"menu", "-h"}, Kind::Help},
      {{"tui", "--help"}, Kind::Help},
      {{"list"}, Kind::Models},
      {{"models"}, Kind::Models},
      {{"check"}, Kind::Check},
      {{"stop"}, Kind::Stop},
      {{"status"}, Kind::Status},
      {{"login"}, Kind::Login},
      {{"logout"}, Kind::Logout},
      {{"update", "--check"}, Kind::Update},
      {{"uninstall", "-y"}, Kind::Uninstall},
      {{"driver", "--yes"}, Kind::Driver},
      {{"logs", "--help", "--bogus"}, Kind::Help},
      {{"start", "-h"}, Kind::Help},
      {{"cluster"}, Kind::Cluster},
      {{"cluster", "scan"}, Kind::ClusterScan},
      {{"serve", "--prepared"}, Kind::Serve},
  };
  for (const auto& [args, kind] : table) {
    auto r = parse(args);
    ASSERT_TRUE(r.ok()) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r->kind, kind) << (args.empty() ? "" : args[0]);
  }
}

TEST(CommandLine, OptionValuesAndTheirForms) {
  auto logs = ok({"logs", "-n", "50", "-f"});
  EXPECT_EQ(logs.options.lines, 50u);
  EXPECT_TRUE(logs.options.follow);
  EXPECT_EQ(ok({"logs", "--lines=50"}).options.lines, 50u);
  EXPECT_EQ(ok({"logs", "--lines", "+0"}).options.lines, 0u);
  EXPECT_EQ(ok({"logs", "-n", "18446744073709551615"}).options.lines, UINT64_MAX);
  EXPECT_FALSE(parse({"logs", "-n", "18446744073709551616"}).ok());

  EXPECT_EQ(ok({"start", "--port", "+8080"}).options.port, 8080);
  EXPECT_EQ(ok({"start", "--port=65535"}).options.port, 65535);
  EXPECT_EQ(ok({"start", "--port=1", "--port=2"}).options.port, 2);

  // A value option takes the next argument whatever it is.
  EXPECT_EQ(ok({"install", "--model", "--yes"}).options.model, "--yes");
  EXPECT_FALSE(ok({"install", "--model", "--yes"}).options.yes);
  EXPECT_EQ(ok({"install", "--model", "-h"}).options.model, "-h");
  EXPECT_EQ(ok({"install", "--format", ""}).options.format, "");
  EXPECT_EQ(ok({"install", "--models-dir", " ~/m "}).options.models_dir, " ~/m ");

  auto one = ok({"install", "a", "--model", "a"});
  EXPECT_EQ(one.options.model, "a");
  EXPECT_EQ(ok({"start", "qwen"}).options.model, "qwen");
  EXPECT_EQ(ok({"remove", "qwen", "-y"}).options.model, "qwen");
  EXPECT_TRUE(ok({"remove", "qwen", "-y"}).options.yes);
  EXPECT_EQ(ok({"serve", "-"}).options.model, "-");

  auto sets = ok({"install", "--set", "chats=128", "--set", "chats = 64", "--set=mode=a=b"});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(sets.options.set, (std::vector<P>{{"chats", "128"}, {"chats", "64"}, {"mode", "a=b"}}));
  auto nbsp = ok({"install", "--set", "\xc2\xa0id\xe3\x80\x80=\tv\xe2\x80\xa8"});
  EXPECT_EQ(nbsp.options.set, (std::vector<P>{{"id", "v"}}));

  EXPECT_EQ(ok({"start", "--public", "--local"}).options.public_access, Public::No);
  EXPECT_EQ(ok({"start", "--local", "--public"}).options.public_access, Public::Yes);
  EXPECT_EQ(ok({"start"}).options.public_access, Public::Absent);

  auto all = ok({"install", "-y", "--boot", "--install-driver", "--node", "--workers", "8",
                 "--parallel", "dp2"});
  EXPECT_TRUE(all.options.yes && all.options.boot && all.options.install_driver &&
              all.options.node);
  EXPECT_EQ(all.options.workers, 8u);
  EXPECT_EQ(all.options.parallel, "dp2");

  auto serve = ok({"serve", "m", "--log", "--prepared", "--parallel=single"});
  EXPECT_TRUE(serve.options.log && serve.options.prepared);
  auto update = ok({"update", "--check", "-y"});
  EXPECT_TRUE(update.options.check && update.options.yes);
}

TEST(CommandLine, SubCommands) {
  EXPECT_EQ(ok({"ecc"}).ecc, EccMode::Show);
  EXPECT_EQ(ok({"ecc", "off", "--yes"}).ecc, EccMode::Off);
  EXPECT_EQ(ok({"ecc", "on"}).ecc, EccMode::On);

  EXPECT_EQ(ok({"node", "enable", "--public", "--port", "9"}).node, NodeAction::Enable);
  EXPECT_EQ(ok({"node", "enable", "--port", "9"}).options.port, 9);
  EXPECT_EQ(ok({"node", "disable"}).node, NodeAction::Disable);
  EXPECT_EQ(ok({"node", "status"}).node, NodeAction::Status);
  EXPECT_EQ(ok({"node", "run"}).node, NodeAction::Run);

  EXPECT_EQ(ok({"cluster"}).cluster, ClusterAction::Show);
  EXPECT_EQ(ok({"cluster", "open", "--public"}).cluster, ClusterAction::Open);
  EXPECT_EQ(ok({"cluster", "close"}).cluster, ClusterAction::Close);
  EXPECT_EQ(ok({"cluster", "leave"}).cluster, ClusterAction::Leave);
  auto remove = ok({"cluster", "remove", "gpu-2"});
  EXPECT_EQ(remove.cluster, ClusterAction::Remove);
  EXPECT_EQ(remove.node_name, "gpu-2");
  auto mode = ok({"cluster", "mode", "pipeline"});
  EXPECT_EQ(mode.cluster, ClusterAction::Mode);
  EXPECT_EQ(mode.mode, "pipeline");
  // A word that is no mode is the mode command's to refuse, with the word quoted.
  EXPECT_EQ(ok({"cluster", "mode", "fast"}).mode, "fast");

  // A code typed in pieces, lower case and with look-alike letters, is one code.
  auto join = ok({"cluster", "join", "10.0.0.11:47391", "w3rb", "6jnt", "q8kf"});
  EXPECT_EQ(join.cluster, ClusterAction::Join);
  EXPECT_EQ(join.address, "10.0.0.11:47391");
  EXPECT_EQ(join.code, "W3RB6JNTQ8KF");
  EXPECT_EQ(ok({"cluster", "join", "a", "I0LO-oooo-iiii"}).code, "101000001111");
  EXPECT_EQ(ok({"cluster", "join", "a", "W3RB 6JNT Q8KF"}).code, "W3RB6JNTQ8KF");

  auto scan = ok(
      {"cluster", "scan", "10.0.0.12", "fd00::12", "::ffff:10.0.0.1", "--seconds", "5", "--json"});
  EXPECT_EQ(scan.kind, Kind::ClusterScan);
  EXPECT_EQ(scan.addresses, (std::vector<std::string>{"10.0.0.12", "fd00::12", "::ffff:10.0.0.1"}));
  EXPECT_EQ(scan.options.seconds, 5u);
  EXPECT_TRUE(scan.options.json);
}

TEST(CommandLine, ArgumentsMustBeUtf8) {
  auto r = parse({"start", "caf\xe9"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().code, 2);
  EXPECT_NE(r.failure().message.find("UTF-8"), std::string::npos);
}

TEST(HelpText, WholeAndShortFormsMatchTheGoldenTexts) {
  EXPECT_EQ(help_text(true) + "\n", golden("help_full.txt"));
  EXPECT_EQ(help_text(false) + "\n", golden("help_short.txt"));
}

TEST(HelpText, LayoutRules) {
  const auto whole = help_text(true);
  EXPECT_NE(whole.back(), '\n');
  std::istringstream in(whole);
  std::string line;
  while (std::getline(in, line)) {
    EXPECT_EQ(line.find('\t'), std::string::npos);
    EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
  }
  const auto short_form = help_text(false);
  EXPECT_EQ(short_form.find("cluster"), std::string::npos);
  EXPECT_EQ(short_form.find("--node"), std::string::npos);
  EXPECT_NE(short_form.find("the boot unit's)\n\ninstall options:"), std::string::npos);
}

TEST(LogTail, LastLinesFromTheEndOfTheFile) {
  char templ[] = "/tmp/vorn-tail-XXXXXX";
  const std::string dir = ::mkdtemp(templ);
  const std::string path = dir + "/server.log";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(70000, 'x') << "\n";  // longer than the 64 KiB window: shown cut
    for (int i = 1; i <= 3; ++i) out << "line " << i << "\n";
    out << "no newline";
  }
  EXPECT_EQ(commands::tail_lines(path, 2), (std::vector<std::string>{"line 3", "no newline"}));
  // The window starts 65,536 bytes before the end, inside the long line: 70,032 - 65,536 = 4,496.
  EXPECT_EQ(commands::tail_lines(path, 100),
            (std::vector<std::string>{std::string(70000 - 4496, 'x'), "line 1", "line 2", "line 3", "no newline"}));
  EXPECT_TRUE(commands::tail_lines(path, 0).empty());
  EXPECT_TRUE(commands::tail_lines(dir + "/missing.log", 5).empty());
  std::filesystem::remove_all(dir);
}
