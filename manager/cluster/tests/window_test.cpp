// The join window, the join code and what is shown around them. Expected codes come from a
// Python reading of the code rule; the other expectations are written out by hand.
#include "manager/cluster/window.hpp"

#include "manager/cluster.hpp"
#include "manager/cluster/members.hpp"
#include "manager/cluster/membership.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-window-XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(home_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(home_ / name) << text; }
  fs::path home_;
};

TEST(JoinCode, FromRandomBits) {
  const std::vector<std::pair<std::array<uint8_t, 8>, std::string>> cases = {
      {{1, 2, 3, 4, 5, 6, 7, 8}, "8R1CG2G03G02"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "ZZZZZZZZZZZZ"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "000000000000"},
      {{0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}, "Y6FN9WSAMH40"},
      {{0x00, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}, "Y6FN9WSAMH40"},  // the top 4 bits are unused
  };
  for (const auto& [bytes, code] : cases) EXPECT_EQ(code_of(bytes), code);
}

TEST(JoinCode, AsTyped) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"W3RB-6JNT-Q8KF", "W3RB6JNTQ8KF"}, {"w3rb 6jnt q8kf", "W3RB6JNTQ8KF"}, {"W3RB6JNTQ8KF", "W3RB6JNTQ8KF"},
      {"OIL0-1111-1111", "011011111111"}, {"W3RB-6JNT-Q8KU", std::nullopt},  {"W3RB-6JNT-Q8K", std::nullopt},
      {"W3RB-6JNT-Q8KFF", std::nullopt},  {"W3RB\t6JNT-Q8KF", std::nullopt}, {"W3RB-6JNT-Q8K\xc3\x89", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [typed, code] : cases) EXPECT_EQ(parse_join_code(typed), code) << typed;
}

TEST(Window, Problems) {
  OpenWindow w;
  w.expires = 1000;
  EXPECT_EQ(open_problem(w, 999), std::nullopt);
  EXPECT_EQ(open_problem(w, 1000), "expired: a code works 15 minutes");
  w.tries = 4;
  EXPECT_EQ(open_problem(w, 999), std::nullopt);
  for (const uint32_t tries : {5U, 7U, UINT32_MAX}) {
    w.tries = tries;
    EXPECT_EQ(open_problem(w, 999), "closed after 5 tries with a wrong code");
  }
  w.used = true;
  EXPECT_EQ(open_problem(w, 5000), "used: a code works once");
}

TEST_F(TempHome, WindowFileReadLeniently) {
  struct Case {
    const char* text;
    bool present;
    bool is_public;
    uint32_t tries;
  };
  const std::vector<Case> cases = {
      {R"({"hash":"ab","expires":5,"public":"true","tries":2,"used":false,"made":1})", true, false, 2},
      {R"({"hash":"ab","expires":5,"public":true,"tries":-3})", true, true, 0},
      {R"({"hash":"ab","expires":5,"tries":99999999999})", true, false, UINT32_MAX},
      {R"({"hash":"ab","expires":-5})", false, false, 0},
      {R"({"hash":7,"expires":5})", false, false, 0},
      {R"({"hash":"ab","expires":5.5})", false, false, 0},
      {"[1,2]", false, false, 0},
      {"not json", false, false, 0},
  };
  for (const Case& c : cases) {
    write("cluster-open.json", c.text);
    const auto w = load_open(home_);
    ASSERT_EQ(w.has_value(), c.present) << c.text;
    if (!w) continue;
    EXPECT_EQ(w->is_public, c.is_public) << c.text;
    EXPECT_EQ(w->tries, c.tries) << c.text;
  }
}

TEST_F(TempHome, OpenWritesOnlyTheKey) {
  const auto opened = open(home_, true);
  ASSERT_TRUE(opened) << opened.failure().message;
  ASSERT_EQ(opened->code.size(), 14U);
  const auto canonical = parse_join_code(opened->code);
  ASSERT_TRUE(canonical);
  std::ifstream in(home_ / "cluster-open.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(*canonical), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((home_ / "cluster-open.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  const auto w = load_open(home_);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->is_public);
  EXPECT_EQ(w->expires, w->made + 900);
  EXPECT_TRUE(close(home_));
  EXPECT_FALSE(close(home_));
  // A node lets no server join.
  write("cluster.json", R"({"role":"node","main":{"name":"boss","key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE",)"
                        R"("address":"[fd00::1]:47391"}})");
  const auto refused = open(home_, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().message,
            "this server is a node of boss (fd00::1): a node does not let servers join. To make it a main server, "
            "leave first: `vorn-ai cluster leave`");
  EXPECT_FALSE(fs::exists(home_ / "cluster-open.json"));
}

net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

TEST(JoinAddresses, SortedAndShown) {
  std::vector<InterfaceFacts> interfaces = {
      {"wlan0", "wifi", std::nullopt, true, true, {ip("192.168.1.20")}},
      {"eth1", "ethernet", 25000, true, true, {ip("203.0.113.7"), ip("10.0.0.5")}},
      {"eth0", "ethernet", 10000, true, true, {ip("10.0.0.6"), ip("127.0.0.2"), ip("fd00::5")}},
      {"eth2", "ethernet", 1000, true, true, {ip("169.254.1.1"), ip("10.0.0.6")}},
      {"eth3", "ethernet", 100000, false, true, {ip("10.9.9.9")}},
      {"eth4", "ethernet", 100000, true, false, {ip("10.8.8.8")}},
      {"ib0", "infiniband", 100000, true, true, {ip("0.0.0.0")}},
  };
  const auto list = join_addresses(interfaces);
  std::vector<std::string> got;
  for (const auto& a : list) got.push_back(a.address + " " + a.interface + " " + a.label);
  // eth4 carries no default route: its private address comes after the routed ones.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.5 eth1 Ethernet 25 Gb/s", "10.0.0.6 eth0 Ethernet 10 Gb/s",
                                           "192.168.1.20 wlan0 Wi-Fi", "169.254.1.1 eth2 Ethernet 1 Gb/s",
                                           "10.8.8.8 eth4 Ethernet 100 Gb/s", "203.0.113.7 eth1 Ethernet 25 Gb/s"}));
  ASSERT_EQ(list.size(), 6U);
  EXPECT_EQ(address_line(list[0], true, false),
            "10.0.0.5         eth1       Ethernet 25 Gb/s     private  ← use this one");
  EXPECT_EQ(address_line(list[1], false, false), "10.0.0.6         eth0       Ethernet 10 Gb/s     private");
  EXPECT_EQ(address_line(list[5], false, false),
            "203.0.113.7      eth1       Ethernet 25 Gb/s     public   (needs: vorn-ai cluster open --public)");
  EXPECT_EQ(address_line(list[5], false, true), "203.0.113.7      eth1       Ethernet 25 Gb/s     public");
}

TEST(JoinAddresses, ADirectCableWithoutADefaultRouteIsOffered) {
  // Two servers on a cable of their own: no interface carries a default route.
  const std::vector<InterfaceFacts> interfaces = {
      {"enp1s0", "ethernet", 100000, true, false, {ip("192.168.50.1"), ip("198.51.100.4")}},
      {"enp2s0", "ethernet", 1000, false, false, {ip("10.1.1.1")}},
  };
  const auto list = join_addresses(interfaces);
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0].address, "192.168.50.1");
  EXPECT_TRUE(list[0].is_private);
}

class Firewall : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    old_path_ = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    fs::create_directories(home_ / "bin");
    ::setenv("PATH", (home_ / "bin").c_str(), 1);
    ::unsetenv("VORN_CLUSTER_PORT");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("VORN_CLUSTER_PORT");
    TempHome::TearDown();
  }
  void fake_firewall_cmd(const std::string& state) {
    const fs::path tool = home_ / "bin" / "firewall-cmd";
    std::ofstream(tool) << "#!/bin/sh\n[ \"$1\" = --state ] && echo '" << state << "'\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string old_path_;
};

TEST_F(Firewall, Hints) {
  const fs::path conf = home_ / "ufw.conf";
  EXPECT_EQ(firewall_hint(conf), std::nullopt);
  std::ofstream(conf) << "# ufw\nENABLED=no\n";
  EXPECT_EQ(firewall_hint(conf), std::nullopt);
  std::ofstream(conf) << "# ufw\n  ENABLED=yes \r\nLOGLEVEL=low\n";
  EXPECT_EQ(firewall_hint(conf), "sudo ufw allow 47391:47392/tcp");
  ::setenv("VORN_CLUSTER_PORT", "5000", 1);
  EXPECT_EQ(firewall_hint(conf), "sudo ufw allow 5000/tcp && sudo ufw allow 47392/tcp");
  fs::remove(conf);
  fake_firewall_cmd("not running");
  EXPECT_EQ(firewall_hint(conf), std::nullopt);
  fake_firewall_cmd("running");
  EXPECT_EQ(firewall_hint(conf),
            "sudo firewall-cmd --permanent --add-port=5000/tcp --add-port=47392/tcp && sudo firewall-cmd --reload");
  ::unsetenv("VORN_CLUSTER_PORT");
  EXPECT_EQ(firewall_hint(conf), "sudo firewall-cmd --permanent --add-port=47391-47392/tcp && sudo firewall-cmd --reload");
  // A FIFO in place of ufw.conf does not hang the hint.
  ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0);
  EXPECT_EQ(firewall_hint(conf), "sudo firewall-cmd --permanent --add-port=47391-47392/tcp && sudo firewall-cmd --reload");
}

TEST(MemberStatus, Lines) {
  const auto line = [](const char* answer) { return member_status_line(Result<Ordered>(Ordered::parse(answer))); };
  EXPECT_EQ(line(R"({"ok":true})"), "answers · no GPU · waiting for this server's model to start");
  EXPECT_EQ(line(R"({"ok":true,"gpus":"many","follower":5})"),
            "answers · no GPU · waiting for this server's model to start");
  std::string long_part(250, 'p');
  EXPECT_EQ(member_status_line(Result<Ordered>(Ordered{{"ok", true}, {"follower", "\x1b" + long_part}})),
            "answers · no GPU · " + std::string(200, 'p'));
  EXPECT_EQ(member_status_line(Result<Ordered>(Failure::from_io("no answer in time"))),
            "does not answer: no answer in time");
}

TEST(JoinTarget, Typed) {
  ::unsetenv("VORN_CLUSTER_PORT");
  const std::vector<std::pair<std::string, std::string>> good = {
      {" 10.0.0.11 ", "10.0.0.11:47391"}, {"10.0.0.11:5000", "10.0.0.11:5000"}, {"fd00::11", "[fd00::11]:47391"},
      {"[fd00::11]:6", "[fd00::11]:6"},   {"localhost:7", "127.0.0.1:7"},
  };
  for (const auto& [typed, want] : good) {
    const auto got = join_target(typed);
    ASSERT_TRUE(got) << typed << ": " << got.failure().message;
    EXPECT_EQ(channel::address_text(*got), want) << typed;
  }
  for (const std::string typed : {"", "  ", "10.0.0.11 x", "no-such-host.invalid", "1.2.3.4:0", "[::1]:0",
                                  "localhost:0", "[::1]:99999", "1.2.3.4:65536", "1.2.3.4:", "[::1]:"}) {
    const auto got = join_target(typed);
    ASSERT_FALSE(got) << typed;
    EXPECT_EQ(got.failure().code, 2);
  }
  EXPECT_EQ(join_target("10.0.0.1 1").failure().message,
            "\"10.0.0.1 1\": the main server's address, as 10.0.0.11 or 10.0.0.11:47391 (its Let a server join screen "
            "shows it)");
}

}  // namespace
}  // namespace vorn::ai::cluster
