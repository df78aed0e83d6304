// A node's part of a model: the start request's checks (exact answers, nothing changed by a
// refused start), the engine part run from an installed engine (a Python stand-in that notes
// its words, environment and folder), its record, the watcher, the end of a part with the
// clock's waits faked, a reused process id, and a record that cannot be written.

#include "manager/cluster/manifest.hpp"
#include "manager/cluster/split.hpp"
#include "manager/service/plan.hpp"
#include "manager/json_read.hpp"
#include "manager/node/follower.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

extern char** environ;

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;
using namespace std::chrono_literals;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Reads what is there; a /proc file whose process ends halfway reads as empty (the stream
// throws on the failed read rather than setting a flag).
std::string read_file(const fs::path& p) {
  try {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string host() {
  char buf[256] = {};
  ::gethostname(buf, 255);
  return buf;
}

bool alive(pid_t pid) {
  // A zombie counts as ended.
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

template <class F>
bool eventually(F ready) {
  for (int i = 0; i < 400; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

class Follow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-follow-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    home = dir / "home";
    engine = home / "engines" / "eng1";
    ::setenv("VORN_HOME", home.c_str(), 1);
    ::unsetenv("CUDA_VISIBLE_DEVICES");
    ::setenv("PATH", "/usr/bin:/bin", 1);  // no nvidia-smi: the plan picks no GPU
    ::setenv("INFERENCE_SLOTS", "inherited, never passed", 1);
    ::setenv("VORN_UNIT", "never passed either", 1);
    fs::create_directories(engine);
    fs::copy_file(VORN_FAKE_FOLLOWER, engine / "vorn-engine");
    write_file(engine / "engine.json", R"({"server_args": ["--from-engine"]})");
    write_file(home / "engines" / "eng1.ready", "");
    write_file(dir / "models" / "m1" / "cuda" / "weights" / "config.json", R"({"layers": 2})");
    write_file(dir / "models" / "m1" / "cuda" / "weights" / "w.bin", std::string(3000, 'w'));
    Ordered state = Ordered::object();
    state["models"]["m1"] = {{"root", (dir / "models").string()},
                             {"engine", "eng1"},
                             {"backend", "cuda"},
                             {"formats", {{"standard", {{"parts", {"weights"}}, {"server_args", {"--tp-off"}}}}}}};
    write_file(home / "state.json", state.dump());
    behaviour("{}");
  }
  void TearDown() override {
    set_follower_clock({});
    (void)stop_follower(home);
    for (pid_t pid : others) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // Whatever a test left running, if the process still is one of this test's.
    for (const auto& run : runs()) {
      for (const char* member : {"pid", "grandchild"}) {
        if (!run.contains(member)) continue;
        const auto pid = run[member].get<pid_t>();
        const auto cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (pid > 1 && (cmdline.find(dir.string()) != std::string::npos || cmdline.rfind("sleep", 0) == 0)) {
          ::kill(pid, SIGKILL);
        }
      }
    }
    fs::remove_all(dir);
    ::unsetenv("INFERENCE_SLOTS");
    ::unsetenv("VORN_UNIT");
  }
  void behaviour(const std::string& text) { write_file(engine / "behaviour.json", text); }
  // The follower clock stands still (its waits move it on): a start then waits for its part
  // until the watcher reports the end, however long the machine takes to run the part.
  void stop_the_clock() {
    const auto origin = std::chrono::steady_clock::now();
    auto moved = std::make_shared<std::atomic<int64_t>>(0);
    set_follower_clock({[origin, moved] { return origin + std::chrono::milliseconds(moved->load()); },
                        [moved](std::chrono::milliseconds wait) {
                          *moved += wait.count();
                          std::this_thread::sleep_for(5ms);
                        }});
  }
  Ordered request() {
    Ordered r = Ordered::object();
    r["op"] = "start";
    r["model"] = "m1";
    r["format"] = "standard";
    r["manifest"] = *model_manifest(home, "m1", "standard");
    r["leader"] = "10.77.0.1:47392";
    r["key"] = kKey;
    r["mode"] = "pipeline";
    return r;
  }
  std::vector<Ordered> runs() {
    std::vector<Ordered> out;
    std::istringstream lines(read_file(engine / "runs.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (auto parsed = json::parse_ordered(line)) out.push_back(std::move(*parsed));
    }
    return out;
  }
  std::optional<Ordered> run_of(pid_t pid) {
    for (auto& run : runs()) {
      if (run.contains("argv") && run["pid"] == pid) return run;
    }
    return std::nullopt;
  }
  bool ready(pid_t pid) {
    for (auto& run : runs()) {
      if (run.contains("ready") && run["ready"] == pid) return true;
    }
    return false;
  }
  Ordered record() { return json::parse_ordered(read_file(home / "follower.json")).value_or(Ordered()); }
  pid_t started_pid() { return record()["pid"].get<pid_t>(); }
  pid_t spawn_sleep() {
    pid_t pid = -1;
    const char* argv[] = {"sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    others.push_back(pid);
    return pid;
  }

  fs::path dir;
  fs::path home;
  fs::path engine;
  std::vector<pid_t> others;
};

// Every file and folder under the home folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& home) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    out[entry.path().string()] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
  }
  return out;
}

TEST_F(Follow, RefusedStartsAnswerExactlyAndChangeNothing) {
  const std::string h = host();
  const std::string m399(399, 'a');
  const std::string hint399 = "vorn-ai install --model " + m399 + " --format standard --yes";
  struct Case {
    const char* what;
    std::function<void(Ordered&)> change;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"model of 400 bytes", [](Ordered& r) { r["model"] = std::string(400, 'a'); }, "the start request has no model"},
      {"model of 399 bytes", [&](Ordered& r) { r["model"] = m399; },
       m399 + " standard is not installed on " + h + ": run there `" + hint399 + "`"},
      {"model a number", [](Ordered& r) { r["model"] = 5; }, "the start request has no model"},
      {"format missing", [](Ordered& r) { r.erase("format"); }, "the start request has no format"},
      {"manifest empty", [](Ordered& r) { r["manifest"] = ""; }, "the start request has no manifest"},
      {"leader null", [](Ordered& r) { r["leader"] = nullptr; }, "the start request has no leader"},
      {"key missing", [](Ordered& r) { r.erase("key"); }, "the start request has no key"},
      {"mode of 400 bytes", [](Ordered& r) { r["mode"] = std::string(400, 'p'); }, "the start request has no mode"},
      {"model with /", [](Ordered& r) { r["model"] = "a/b"; }, "the start request names a strange model or format"},
      {"model not ASCII", [](Ordered& r) { r["model"] = "mod\u00e8le"; },
       "the start request names a strange model or format"},
      {"model ..", [](Ordered& r) { r["model"] = ".."; }, "the start request names a strange model or format"},
      {"format .", [](Ordered& r) { r["format"] = "."; }, "the start request names a strange model or format"},
      {"format with a space", [](Ordered& r) { r["format"] = "q 4"; },
       "the start request names a strange model or format"},
      {"leader a host name", [](Ordered& r) { r["leader"] = "main.example:47392"; },
       "the start request's leader \"main.example:47392\" is not an address"},
      {"leader without a port", [](Ordered& r) { r["leader"] = "10.77.0.1"; },
       "the start request's leader \"10.77.0.1\" is not an address"},
      {"IPv6 leader without brackets", [](Ordered& r) { r["leader"] = "fd00::1:47392"; },
       "the start request's leader \"fd00::1:47392\" is not an address"},
      {"leader with a line feed", [](Ordered& r) { r["leader"] = "10.0.0.1:5\n"; },
       "the start request's leader \"10.0.0.1:5\\n\" is not an address"},
      {"bracketed IPv6 passes; a key of 62 digits does not",
       [](Ordered& r) {
         r["leader"] = "[fd00::1]:47392";
         r["key"] = std::string(kKey).substr(0, 62);
       },
       "the start request's run key is not 32 bytes in hex"},
      {"key not hex", [](Ordered& r) { r["key"] = std::string(64, 'g'); },
       "the start request's run key is not 32 bytes in hex"},
      {"mode Pipeline", [](Ordered& r) { r["mode"] = "Pipeline"; },
       "the start request's mode \"Pipeline\" is not pipeline or tp"},
      {"mode dp", [](Ordered& r) { r["mode"] = "dp"; }, "the start request's mode \"dp\" is not pipeline or tp"},
      {"model not installed", [](Ordered& r) { r["model"] = "m2"; },
       "m2 standard is not installed on " + h + ": run there `vorn-ai install --model m2 --format standard --yes`"},
      {"format not installed", [](Ordered& r) { r["format"] = "q4"; },
       "m1 q4 is not installed on " + h + ": run there `vorn-ai install --model m1 --format q4 --yes`"},
      {"other files", [](Ordered& r) { r["manifest"] = std::string(64, '0'); },
       "m1 standard on " + h +
           " is not the same files as on the main server (another version): run there `vorn-ai install --model m1 "
           "--format standard --yes`"},
  };
  // A part that runs stays running through every refused start.
  write_file(home / "follower.json", R"({"pid":1,"exe":"x","model":"m0"})");
  const auto before = snapshot(home);
  for (const auto& c : cases) {
    Ordered r = request();
    c.change(r);
    const auto answer = start_follower(home, r);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.failure().message, c.answer) << c.what;
    EXPECT_EQ(snapshot(home), before) << c.what;
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(Follow, PlainNames) {
  for (const char* name : {"qwen3.8-27b", "Q4_K_M", "a", "..a", "a..", "-"}) EXPECT_TRUE(is_plain_name(name)) << name;
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "a b", "caf\xc3\xa9", "a\nb", "a:b"}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
}

TEST(ShareableEnv, Table) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"INFERENCE_SLOTS", "8", true},
      {"VORN_LOG", "debug", true},
      {"INFERENCE_EMPTY", "", true},
      {"VORN_CLUSTER_PORT", "1", false},
      {"VORN_AI_PROGRESS", "1", false},
      {"INFERENCE_API_KEY", "k", false},
      {"INFERENCE_MODEL", "m", false},
      {"INFERENCE_QUANTIZED", "1", false},
      {"INFERENCE_ROUTER_SOCKET", "s", false},
      {"VORN_HOME", "h", false},
      {"VORN_ACCOUNT", "x", false},
      {"VORN_NODE_PORT", "1", false},
      {"VORN_MY_TOKEN_X", "t", false},
      {"INFERENCE_PASSWORDS", "p", false},
      {"VORN_SECRETS", "s", false},
      {"VORN_MONKEY", "s", false},  // holds "KEY"
      {"INFERENCE_DIR", "a/b", false},
      {"inference_slots", "8", false},
      {"PATH", "x", false},
      {"VORN_", "x", true},
      {"VORN_HOME=x", "y", false},  // would set VORN_HOME
      {"INFERENCE_MODEL=", "m", false},
      {"VORN_A B", "1", false},
      {"VORN_\u00c9T\u00c9", "1", false},
  };
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> kept;
  for (const auto& [name, value, passes] : cases) {
    EXPECT_EQ(shareable_env(name, value), passes) << name;
    env[name] = value;
    if (passes) kept[name] = value;
  }
  EXPECT_FALSE(shareable_env("VORN_X", std::string("a\0b", 3)));
  EXPECT_EQ(env_for_nodes(env), kept);
}

TEST_F(Follow, APartRunsWithThePlansEnvironmentAndIsRecorded) {
  Ordered r = request();
  r["settings"] = {{"VORN_CLUSTER_PORT", "1"}, {"INFERENCE_API_KEY", "k"}, {"VORN_AI_PROGRESS", "1"},
                   {"INFERENCE_PATH", "/srv/x"}, {"INFERENCE_BATCH", 8}, {"INFERENCE_SLOTS", "8"},
                   {"VORN_TRACE", "on"}};
  const auto started_at = std::time(nullptr);
  const auto answer = start_follower(home, r);
  ASSERT_TRUE(answer) << answer.failure().message;
  EXPECT_EQ(answer->dump(), R"({"ok":true,"name":)" + Ordered(host()).dump() + R"(,"notes":[],"gpus":null})");

  // The record: compact, members in order.
  const auto text = read_file(home / "follower.json");
  const Ordered rec = record();
  const pid_t pid = rec["pid"].get<pid_t>();
  const std::string exe = (engine / "vorn-engine").string();
  const auto started = rec["started"].get<int64_t>();
  EXPECT_GE(started, started_at);
  EXPECT_EQ(text, R"({"pid":)" + std::to_string(pid) + R"(,"exe":)" + Ordered(exe).dump() +
                      R"(,"model":"m1","format":"standard","leader":"10.77.0.1:47392","mode":"pipeline","started":)" +
                      std::to_string(started) + R"(,"notes":[],"gpus":null})");
  struct stat st {};
  ASSERT_EQ(::stat((home / "follower.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~0022u);
  ASSERT_EQ(::stat((home / "cluster-follow.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(home / "cluster-follow.key"), kKey);

  // What the engine was given.
  ASSERT_TRUE(eventually([&] { return ready(pid); }));
  const auto run = run_of(pid);
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["argv"], Ordered({exe, "follow", "--format", "standard", "--tp-off"}));
  EXPECT_EQ((*run)["cwd"], engine.string());
  EXPECT_EQ((*run)["pgid"], pid);
  EXPECT_EQ((*run)["sid"], pid);
  EXPECT_EQ((*run)["fds"], Ordered({0, 1, 2, 3}));  // 3: the listing itself
  std::map<std::string, std::string> want;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const auto name = entry.substr(0, eq);
    if (name.rfind("INFERENCE_", 0) == 0 || name == "VORN_UNIT") continue;
    want[name] = entry.substr(eq + 1);
  }
  want["INFERENCE_MODEL"] = (dir / "models" / "m1" / "cuda").string();
  want["INFERENCE_TP"] = "1";
  want["INFERENCE_DP"] = "1";
  want["INFERENCE_LOAD_STALL_SECONDS"] = "1800";
  want["INFERENCE_SLOTS"] = "8";
  want["VORN_TRACE"] = "on";
  want["INFERENCE_CLUSTER"] = "pipeline";
  want["VORN_CLUSTER_LEADER"] = "10.77.0.1:47392";
  want["VORN_CLUSTER_KEY_FILE"] = (home / "cluster-follow.key").string();
  std::map<std::string, std::string> got;
  for (auto it = (*run)["env"].begin(); it != (*run)["env"].end(); ++it) got[it.key()] = it->get<std::string>();
  got.erase("LC_CTYPE");  // Python may set it for its own locale coercion
  want.erase("LC_CTYPE");
  EXPECT_EQ(got, want);

  // The log's header, then what the part wrote.
  const auto log = read_file(home / "logs" / "follower.log");
  EXPECT_NE(log.find(" follow m1 standard (pipeline, led from 10.77.0.1:47392)\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("\n--- ", 0), 0u);

  // Read back: running.
  const auto f = load_follower(home);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->running);
  EXPECT_EQ(follower_text(*f).rfind("running part of m1 · standard (pipeline, led from 10.77.0.1:47392) since ", 0), 0u);

  // A stop ends it and its group, and removes the record.
  EXPECT_TRUE(stop_follower(home));
  EXPECT_FALSE(fs::exists(home / "follower.json"));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE(stop_follower(home));
}

TEST_F(Follow, AnEngineWithoutTheFollowCommandIsNamedInOneLine) {
  stop_the_clock();
  // What an engine answers to a command it does not know.
  behaviour(R"({"exit": 2, "lines": 3, "stderr": "{\"error\":\"usage: vorn-engine worker | serve [OPTIONS]\"}"})");
  const auto answer = start_follower(home, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.failure().message,
            "the engine on " + host() + " has no `follow` command: this build cannot split a model across servers");
  // Another status, or a usage that has the command, is the part's own failure with its lines.
  behaviour(R"({"exit": 2, "stderr": "{\"error\":\"usage: vorn-engine follow ARGS\"}"})");
  const auto other = start_follower(home, request());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.failure().message.rfind("the engine's part on " + host() + " ended at once (exit code 2):\n", 0), 0u);
}

TEST_F(Follow, APartThatEndsAtOnceFailsTheStartWithItsLastLines) {
  stop_the_clock();
  behaviour(R"({"exit": 1, "lines": 12})");
  const auto answer = start_follower(home, request());
  ASSERT_FALSE(answer);
  std::string lines;
  for (int i = 5; i <= 12; ++i) lines += (i > 5 ? "\nline " : "line ") + std::to_string(i);
  EXPECT_EQ(answer.failure().message, "the engine's part on " + host() + " ended at once (exit code 1):\n" + lines);
  const Ordered rec = record();
  EXPECT_EQ(rec["exit"], 1);
  EXPECT_TRUE(rec["ended"].is_number_integer());
  const auto f = load_follower(home);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->running);
  EXPECT_EQ(follower_text(*f),
            "ended (exit code 1; logs/follower.log says why); the main server starts it again with its model");
}

TEST_F(Follow, AKilledPartRecords137) {
  ASSERT_TRUE(start_follower(home, request()));
  const pid_t pid = started_pid();
  ASSERT_TRUE(eventually([&] { return ready(pid); }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return record().contains("exit"); }));
  EXPECT_EQ(record()["exit"], 137);
  const auto f = load_follower(home);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->running);
  EXPECT_EQ(f->exit, 137);
}

TEST_F(Follow, ASecondStartEndsTheFirstPartAndItsGroup) {
  behaviour(R"({"grandchild": true})");
  ASSERT_TRUE(start_follower(home, request()));
  const pid_t first = started_pid();
  ASSERT_TRUE(eventually([&] { return ready(first); }));
  pid_t grandchild = 0;
  for (auto& run : runs()) {
    if (run.contains("grandchild")) grandchild = run["grandchild"].get<pid_t>();
  }
  ASSERT_GT(grandchild, 0);
  behaviour("{}");
  Ordered r = request();
  r["mode"] = "tp";
  ASSERT_TRUE(start_follower(home, r));
  const pid_t second = started_pid();
  EXPECT_NE(first, second);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  bool termed = false;
  for (auto& run : runs()) termed = termed || (run.contains("signal") && run["signal"] == SIGTERM);
  EXPECT_TRUE(termed);
  // The first part's watcher is done by the time its process is gone from the table; the
  // record still names the second part, without an exit.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(first)); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started_pid(), second);
  EXPECT_FALSE(record().contains("exit"));
  EXPECT_EQ(record()["mode"], "tp");
}

TEST_F(Follow, APartThatIgnoresSigtermIsKilledAfterFifteenSeconds) {
  behaviour(R"({"ignore_term": true})");
  ASSERT_TRUE(start_follower(home, request()));
  const pid_t pid = started_pid();
  ASSERT_TRUE(eventually([&] { return ready(pid); }));
  // For the end, the fake clock moves 100 ms per check while little real time passes.
  std::atomic<int64_t> slept_ms{0};
  const auto origin = std::chrono::steady_clock::now();
  set_follower_clock({[&] { return origin + std::chrono::milliseconds(slept_ms.load()); },
                      [&](std::chrono::milliseconds wait) {
                        slept_ms += wait.count();
                        std::this_thread::sleep_for(5ms);
                      }});
  EXPECT_TRUE(stop_follower(home));
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_GE(slept_ms.load(), 15000);
  EXPECT_LE(slept_ms.load(), 20100);
  ASSERT_TRUE(eventually([&] {
    for (auto& run : runs()) {
      if (run.contains("signal")) return true;
    }
    return false;
  }));
}

TEST_F(Follow, AReusedProcessIdGetsNoSignal) {
  for (const char* exe : {"/usr/bin/sleep", ""}) {
    const pid_t sleeper = spawn_sleep();
    ASSERT_TRUE(eventually([&] { return read_file("/proc/" + std::to_string(sleeper) + "/cmdline").rfind("sleep", 0) == 0; }));
    Ordered rec = {{"pid", sleeper}, {"exe", exe}, {"model", "m1"}};
    write_file(home / "follower.json", rec.dump());
    const auto f = load_follower(home);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->running);
    EXPECT_FALSE(stop_follower(home)) << exe;
    EXPECT_FALSE(fs::exists(home / "follower.json"));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(alive(sleeper)) << exe;
  }
  // Numbers that name no single process are never signalled.
  for (const char* pid : {"0", "1", "-1", "-5", "9223372036854775807", "18446744073709551615", "1.5", "\"7\""}) {
    write_file(home / "follower.json", std::string(R"({"exe":"","pid":)") + pid + "}");
    EXPECT_FALSE(stop_follower(home)) << pid;
  }
}

TEST_F(Follow, ARecordThatCannotBeWrittenEndsThePart) {
  fs::create_directories(home / "follower.json" / "in-the-way");
  const auto answer = start_follower(home, request());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.failure().message.find("follower.json"), std::string::npos) << answer.failure().message;
  // No process of this test's engine runs, and none is left unreaped.
  const std::string exe = (engine / "vorn-engine").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto cmdline = read_file(entry.path() / "cmdline");
    EXPECT_EQ(cmdline.find(exe), std::string::npos) << "the unrecorded part still runs: " << name;
    const auto stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    EXPECT_FALSE(state == 'Z' && parent == ::getpid()) << "an unreaped part: " << name;
  }
}

TEST_F(Follow, ALogThatIsNoFileFailsTheStartAtOnce) {
  fs::create_directories(home / "logs");
  ASSERT_EQ(::mkfifo((home / "logs" / "follower.log").c_str(), 0644), 0);
  auto answer = start_follower(home, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.failure().message, (home / "logs" / "follower.log").string() + " is not a regular file");
  fs::remove(home / "logs" / "follower.log");
  fs::create_symlink("/dev/full", home / "logs" / "follower.log");
  answer = start_follower(home, request());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.failure().message, (home / "logs" / "follower.log").string() + " is not a regular file");
  EXPECT_TRUE(runs().empty());
}

// The main server's side: which node takes part, by the cluster file, its mode and the format.
TEST_F(Follow, SplitPlanByModeAndFormat) {
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes
  const auto node = [&](const char* name) {
    return Ordered{{"name", name}, {"key", key}, {"address", "10.0.0.2:47391"}};
  };
  const auto file = [&](const char* mode, int nodes) {
    Ordered f = {{"role", "main"}, {"mode", mode}, {"nodes", Ordered::array()}};
    for (int i = 0; i < nodes; ++i) f["nodes"].push_back(node(i == 0 ? "n1" : i == 1 ? "n2" : "n3"));
    write_file(home / "cluster.json", f.dump());
  };
  struct Case {
    const char* mode;
    int nodes;
    bool multi_gpu;
    std::optional<std::string> split;
    std::vector<std::string> notes;
  };
  const std::string auto_note =
      "cluster mode auto: standard fits one GPU, where each server would run its own copy (dp), and dp over the "
      "network comes later: the model runs on this server alone for now (`vorn-ai cluster mode pipeline` splits it "
      "with a node)";
  const std::vector<Case> cases = {
      {"tp", 1, false, "tp", {}},
      {"pipeline", 1, false, "pipeline", {}},
      {"auto", 1, true, "pipeline", {}},
      {"auto", 1, false, std::nullopt, {auto_note}},
      {"dp", 1, true, std::nullopt,
       {"cluster mode dp: dp over the network comes later; the model runs on this server alone for now"}},
      {"tp", 0, true, std::nullopt, {}},
      {"tp", 3, false, "tp", {"the model is split between two servers: n1 takes part, n2, n3 wait"}},
  };
  for (const auto& c : cases) {
    file(c.mode, c.nodes);
    const auto choice = split_plan(home, c.multi_gpu, "standard");
    EXPECT_EQ(choice.split ? std::optional<std::string>(choice.split->mode) : std::nullopt, c.split) << c.mode;
    if (choice.split) {
      EXPECT_EQ(choice.split->node.name, "n1");
    }
    EXPECT_EQ(choice.notes, c.notes) << c.mode << " " << c.nodes;
  }
  write_file(home / "cluster.json",
             Ordered{{"role", "node"}, {"main", {{"name", "m"}, {"key", key}, {"address", "[fd00::1]:47391"}}}}.dump());
  const auto as_node = split_plan(home, true, "standard");
  EXPECT_FALSE(as_node.split);
  EXPECT_EQ(as_node.notes, std::vector<std::string>{"this server is a node of m (fd00::1): its own model runs until "
                                                    "the main server starts its part here"});
}

// A plan for the boot unit of a split model names the split but asks no node: no run key.
TEST_F(Follow, ABootUnitPlanOfASplitModelContactsNoNode) {
  write_file(home / "cluster.json",
             Ordered{{"role", "main"},
                     {"mode", "tp"},
                     {"nodes", {{{"name", "n1"}, {"key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                                 {"address", "127.0.0.1:9"}}}}}
                 .dump());
  service::PlanRequest r;
  r.model = "m1";
  r.format = "standard";
  r.layout = "tp2";  // not used: the model is split
  r.role = service::PlanRole::BootUnit;
  const auto plan = service::prepare(home, r);
  ASSERT_TRUE(plan) << plan.failure().message;
  EXPECT_EQ(plan->env.at("INFERENCE_CLUSTER"), "tp");
  EXPECT_EQ(plan->env.at("INFERENCE_TP"), "1");
  EXPECT_EQ(plan->env.count("VORN_CLUSTER_LISTEN"), 0u);
  EXPECT_EQ(plan->service.dump(), R"({"model":"m1","format":"standard","port":8000,"public":false,"cluster":"tp","nodes":["n1"]})");
  EXPECT_FALSE(fs::exists(home / "cluster-run.key"));
  // The same plan to run now asks the node, which does not answer: no plan, and the key was made.
  r.role = service::PlanRole::Launch;
  const auto launch = service::prepare(home, r);
  ASSERT_FALSE(launch);
  // The connection failure carries the hint for an unreachable node, then what the part needs.
  EXPECT_EQ(launch.failure().message,
            "node n1 (127.0.0.1:9): nothing listens on 127.0.0.1:9. Check that 127.0.0.1:9 is the node's address as "
            "its Let a server join screen (or `vorn-ai cluster open`) shows it, that its agent runs, and that TCP 9 "
            "passes the firewalls between the servers. Its part of m1 cannot start: its agent must run there "
            "(`vorn-ai node enable`), with TCP 9 open between the servers; or take it out of the cluster: `vorn-ai "
            "cluster remove n1`");
  EXPECT_EQ(read_file(home / "cluster-run.key").size(), 64u);
}

TEST_F(Follow, LoadFollowerReadsWhatIsThere) {
  EXPECT_FALSE(load_follower(home));
  const std::string deep = R"({"pid":5,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  for (const std::string& text : {std::string(), std::string("[]"), std::string(R"({"pid":"1"})"),
                                 std::string(R"({"pid":1e3})"), std::string(R"({"pid":18446744073709551615})"), deep}) {
    write_file(home / "follower.json", text);
    EXPECT_FALSE(load_follower(home)) << text.substr(0, 40);
    EXPECT_FALSE(stop_follower(home));
  }
  // A FIFO in the record's place is no record, and reading it does not wait for a writer.
  ASSERT_EQ(::mkfifo((home / "follower.json").c_str(), 0644), 0);
  EXPECT_FALSE(load_follower(home));
  EXPECT_FALSE(stop_follower(home));
  write_file(home / "follower.json",
             R"({"pid":999999999,"model":"m\u001b[31m","format":"f","leader":"l","mode":"tp","started":-4,)"
             R"("notes":["a\u0007b",5],"exit":"x"})");
  const auto f = load_follower(home);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->model, "m[31m");
  EXPECT_EQ(f->started, 0u);
  EXPECT_EQ(f->notes, std::vector<std::string>{"ab"});
  EXPECT_FALSE(f->running);
  EXPECT_EQ(f->exit, -1);
}

}  // namespace
}  // namespace vorn::ai::cluster
