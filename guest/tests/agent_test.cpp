#include "guest/agent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "guest/exec.hpp"

namespace vorn::guest {
namespace {

ParsedOptions parse(std::vector<std::string> args) {
  return parse_options(args);
}

TEST(Options, ValuesAndRefusals) {
  auto p =
      parse({"--port", "/dev/x", "--root", "r", "--user", "u", "--max-procs", "+9", "--user", "v"});
  ASSERT_EQ(p.action, ParsedOptions::Action::Run);
  EXPECT_EQ(p.options.port, "/dev/x");
  EXPECT_EQ(p.options.root, "r");
  EXPECT_EQ(p.options.user, "v");  // a repeated option overrides
  EXPECT_EQ(p.options.max_procs, 9u);
  EXPECT_EQ(parse({}).options.user, "agent");
  EXPECT_EQ(parse({}).options.max_procs, 1024u);
  EXPECT_EQ(parse({"--max-procs", "18446744073709551616"}).text,
            "--max-procs needs a number of processes");
  EXPECT_EQ(parse({"--user", "\xff"}).text, "--user needs a user name");
  EXPECT_EQ(parse({"x\ny"}).text, "unknown argument \"x\\ny\"");
  EXPECT_EQ(parse({"--version", "--bogus"}).text, "vorn-guest 0.8.0\n");
  EXPECT_EQ(parse({"--port", "p", "--stdio"}).text, "--port and --stdio do not go together");
}

class Root : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-guest-agent-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
  std::string root_;
};

TEST_F(Root, LookupUserSkipsBadLinesAndRefusesRootsEquals) {
  put("/passwd",
      "root:x:0:0:root:/root:/bin/bash\r\n"
      "agent:x:abc:100:bad uid:/home/agent:/bin/sh\n"
      "agent:x:1001:1002::/home/agent:/bin/sh\n"
      "zero:x:1005:0::/:/bin/sh\n"
      "short:x:1\n");
  const std::string passwd = root_ + "/passwd";
  auto id = lookup_user(0, "agent", passwd);
  ASSERT_TRUE(std::holds_alternative<IdentityUser>(id));
  EXPECT_EQ(std::get<IdentityUser>(id).uid, 1001u);
  EXPECT_EQ(std::get<IdentityUser>(id).gid, 1002u);
  EXPECT_EQ(identity_text(id), "commands run as agent");
  auto zero = lookup_user(0, "zero", passwd);
  EXPECT_EQ(identity_text(zero),
            "commands and files are refused: the zero user is root's equal (uid or gid 0); reset "
            "the computer");
  EXPECT_EQ(std::get<IdentityRefused>(lookup_user(0, "root", passwd)).text,
            "the root user is root's equal (uid or gid 0); reset the computer");
  EXPECT_EQ(std::get<IdentityRefused>(lookup_user(0, "short", passwd)).text,
            "the short user is missing; reset the computer");
  EXPECT_TRUE(std::holds_alternative<IdentityUnchanged>(lookup_user(1000, "agent", passwd)));
  EXPECT_EQ(identity_text(IdentityUnchanged{}), "commands run as this process's user");
}

TEST_F(Root, ShellChoice) {
  EXPECT_EQ(choose_shell(root_), "/bin/sh");
  put("/bin/sh", "");
  EXPECT_EQ(choose_shell(root_), "/bin/sh");
  put("/usr/bin/bash", "");
  EXPECT_EQ(choose_shell(root_), "/usr/bin/bash");
  put("/bin/bash", "");
  EXPECT_EQ(choose_shell(root_), "/bin/bash");
}

TEST_F(Root, PortCandidatesFromVirtioNames) {
  put("/sys/class/virtio-ports/vport0p1/name", "org.qemu.guest_agent.0\n");
  put("/sys/class/virtio-ports/vport0p2/name", "vorn.agent\n");
  auto c = port_candidates(std::nullopt, root_);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], root_ + "/dev/virtio-ports/vorn.agent");
  EXPECT_EQ(c[1], root_ + "/dev/vport0p2");
  EXPECT_EQ(port_candidates(std::string("/dev/ttyS1"), root_),
            std::vector<std::string>{"/dev/ttyS1"});
}

TEST_F(Root, CommandLineAndEnvironment) {
  AgentState st;
  st.area = FileArea{"/home/agent", "/home/agent", "/home/agent/work"};
  st.identity = IdentityUser{"agent", 1001, 1002};
  st.max_procs = 64;
  ExecRequest req;
  req.cmd = "echo hi";
  req.env = {{"LANG", "de_DE.UTF-8"}, {"X", "1"}};
  for (const char* shell : {"/usr/bin/bash", "/bin/sh"}) {
    st.shell = shell;
    auto built = build_command(st, req, "/home/agent/work", -1);
    ASSERT_TRUE(std::holds_alternative<BuiltCommand>(built));
    const auto& b = std::get<BuiltCommand>(built);
    if (std::string(shell) == "/usr/bin/bash") {
      EXPECT_EQ(b.args,
                (std::vector<std::string>{shell, "--noprofile", "--norc", "-c", "echo hi"}));
    } else {
      EXPECT_EQ(b.args, (std::vector<std::string>{shell, "-c", "echo hi"}));
    }
    EXPECT_EQ(b.env, (std::vector<std::string>{
                         "HOME=/home/agent/work", std::string("SHELL=") + shell, "LANG=de_DE.UTF-8",
                         "USER=agent", "LOGNAME=agent",
                         "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games", "X=1"}));
    EXPECT_TRUE(b.drop);
    EXPECT_EQ(b.max_procs, 64u);
  }
  st.identity = IdentityUnchanged{};
  put("/passwd", "me:x:" + std::to_string(::geteuid()) + ":0::/:/bin/sh\n");
  auto own = std::get<BuiltCommand>(build_command(st, req, "/", -1, root_ + "/passwd"));
  EXPECT_FALSE(own.drop);
  EXPECT_NE(std::find(own.env.begin(), own.env.end(), "USER=me"), own.env.end());
  EXPECT_NE(std::find(own.env.begin(), own.env.end(),
                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"),
            own.env.end());
  EXPECT_EQ(std::get<Refusal>(build_command(st, req, std::string("/a\0b", 4), -1)).message,
            "the folder has a NUL character");
}

TEST(ExitCode, FromWaitStatus) {
  EXPECT_EQ(exit_code_of(3 << 8).code, 3);
  EXPECT_FALSE(exit_code_of(3 << 8).signal);
  EXPECT_EQ(exit_code_of(9).code, 137);
  EXPECT_EQ(exit_code_of(9).signal, 9);
  EXPECT_EQ(exit_code_of(255 << 8).code, 255);
  EXPECT_EQ(exit_code_of(0x7F).code, 255);
}

}  // namespace
}  // namespace vorn::guest
