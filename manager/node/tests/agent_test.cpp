#include "manager/node/agent.hpp"
#include "manager/node/agent_run.hpp"

#include "manager/node/detached.hpp"
#include "manager/node/identity.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-agent-XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  void TearDown() override {
    // Each shell runs in a session of its own: its group goes with it (the sleeps it started,
    // also when the shell itself has ended already).
    for (pid_t group : groups_) {
      if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
    }
    fs::remove_all(home_);
  }
  // A detached shell whose words hold `words` (such as "node run"); it runs `script`.
  pid_t start(const std::string& script, const std::vector<std::string>& words) {
    process::DetachedSpawn spawn{"/bin/sh", {"-c", script, "sh"}, process::environment_with("X", "1"), home_, -1};
    spawn.arguments.insert(spawn.arguments.end(), words.begin(), words.end());
    const auto r = process::spawn_detached(spawn);
    EXPECT_GT(r.pid, 0);
    // Its group, taken while it surely runs (its session's leader has already gone).
    groups_.push_back(::getpgid(r.pid));
    // Wait until the shell runs (its words are those of the exec).
    for (int i = 0; i < 200; ++i) {
      const auto w = process_words(r.pid);
      if (w && !w->empty() && w->front() == "/bin/sh") break;
      std::this_thread::sleep_for(10ms);
    }
    return r.pid;
  }
  void write_pid(const std::string& text) { std::ofstream(home_ / "node.pid") << text; }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      const auto w = process_words(pid);
      if (!w || w->empty()) return true;  // ended (a zombie has no words)
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  fs::path home_;
  std::vector<pid_t> groups_;
};

TEST_F(Agent, FindsOnlyAProcessWithTheAgentsWords) {
  const pid_t agent = start("sleep 30", {"node", "run"});
  const pid_t other = start("sleep 30", {"serve"});
  write_pid("{\"pid\": " + std::to_string(agent) + ", \"port\": 47999}");
  EXPECT_TRUE(agent_pid(home_).running);
  EXPECT_EQ(agent_pid(home_).pid, agent);
  const std::string not_running[] = {
      "{\"pid\": " + std::to_string(other) + "}", "{\"pid\": 0}", "{\"pid\": -1}", "{\"pid\": \"12\"}",
      "{\"pid\": 18446744073709551615}", "[1]", "not json"};
  for (const auto& text : not_running) {
    write_pid(text);
    EXPECT_FALSE(agent_pid(home_).running) << text;
  }
}

TEST_F(Agent, StopsWithTermThenKillAndSparesOtherPrograms) {
  // A pid that belongs to another program: no signal, the file goes.
  const pid_t other = start("sleep 30", {"serve"});
  write_pid("{\"pid\": " + std::to_string(other) + "}");
  EXPECT_FALSE(stop_agent(home_));
  EXPECT_FALSE(fs::exists(home_ / "node.pid"));
  EXPECT_TRUE(process_words(other).has_value() && !process_words(other)->empty());

  const pid_t polite = start("sleep 30 & wait", {"node", "run"});
  write_pid("{\"pid\": " + std::to_string(polite) + "}");
  EXPECT_TRUE(stop_agent(home_));
  EXPECT_TRUE(gone(polite));

  // One that ignores SIGTERM gets SIGKILL after the grace time.
  const pid_t stubborn = start("trap '' TERM; touch trapped; while :; do sleep 1; done", {"node", "run"});
  for (int i = 0; i < 500 && !fs::exists(home_ / "trapped"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(home_ / "trapped"));
  write_pid("{\"pid\": " + std::to_string(stubborn) + "}");
  EXPECT_TRUE(stop_agent(home_, 300ms));
  EXPECT_TRUE(gone(stubborn));
  EXPECT_FALSE(agent_pid(home_).running);
}

// The wait for a new agent counts whole seconds: it ends only once 10 of them have passed.
TEST(AgentWait, EndsAfterTenWholeSeconds) {
  using std::chrono::milliseconds;
  const std::pair<milliseconds, bool> cases[] = {
      {milliseconds(0), false},    {milliseconds(9000), false}, {milliseconds(9500), false},
      {milliseconds(9999), false}, {milliseconds(10000), true}, {milliseconds(10400), true},
  };
  for (const auto& [waited, over] : cases) EXPECT_EQ(answer_wait_over(waited), over) << waited.count() << " ms";
}

TEST_F(Agent, StatusLines) {
  AgentState state;
  EXPECT_EQ(status_line(state), "Node agent: off (`vorn-ai node enable` lets other servers find this one)");
  state.enabled = true;
  EXPECT_EQ(status_line(state), "Node agent: enabled but not running (`vorn-ai node enable` starts it)");
  state.id = "1a2b-3c4d-5e6f";
  EXPECT_EQ(status_line(state),
            "Node agent: enabled but not running (`vorn-ai node enable` starts it) · node 1a2b-3c4d-5e6f");
  state.how = "background process";
  state.is_public = true;
  EXPECT_EQ(status_line(state),
            "Node agent: on (background process, UDP 47390, public addresses too) · node 1a2b-3c4d-5e6f: other "
            "servers of this network see this one");

  // From the files: a running agent's port comes from node.pid.
  ASSERT_TRUE(save_settings(home_, {true, 47390, false}).ok());
  const pid_t agent = start("sleep 30", {"node", "run"});
  write_pid("{\"pid\": " + std::to_string(agent) + ", \"port\": 48000}");
  const AgentState read = agent_state(home_);
  EXPECT_EQ(read.how, "background process");
  EXPECT_EQ(read.port, 48000);
  EXPECT_FALSE(read.id.has_value());
  ASSERT_TRUE(load_or_make_key(home_).ok());
  EXPECT_EQ(agent_state(home_).id, own_id(*read_key(home_)));
}

}  // namespace
}  // namespace vorn::ai::node

namespace vorn::ai::node {
namespace {

// The log as the agent has it: opened for appending only, by `node enable`.
TEST(AgentLog, AFloodKeepsTheLogBoundedAndEndingInWholeLines) {
  char pattern[] = "/tmp/vorn-agent-log-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  const auto path = folder / "node.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string filler(180, 'x');
  const uint64_t lines = 3 * kLogCap / 200;
  for (uint64_t i = 0; i < lines; ++i) log_line(fd, "line " + std::to_string(i) + " " + filler);
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_LE(text.size(), kLogCap + 512);
  EXPECT_GE(text.size(), kLogKeep / 2);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // Each line is whole: a cut line or a hole of zeros would show here.
  std::istringstream all(text);
  std::string line;
  uint64_t last = 0;
  bool first = true;
  while (std::getline(all, line)) {
    if (line.rfind("--- the log grew past 8 MiB", 0) == 0) continue;
    const auto at = line.find(" UTC line ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    const uint64_t n = std::stoull(line.substr(at + 10));
    EXPECT_TRUE(first || n == last + 1) << n << " after " << last;
    EXPECT_EQ(line.substr(line.size() - filler.size()), filler);
    last = n;
    first = false;
  }
  EXPECT_EQ(last, lines - 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vorn::ai::node
