// The service's pieces on their own: time texts, log tails, /health states, GPU picks, unit
// texts and quoting, places and examples, the model choice, and the two races and limits
// that need a seam (a stale record replaced between status's check and its removal; a start
// whose supervisor never records its engine).

#include "manager/boot/boot.hpp"
#include "manager/home.hpp"
#include "manager/service/endpoints.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/plan.hpp"
#include "manager/service/service_commands.hpp"
#include "manager/service/start.hpp"
#include "manager/service/status.hpp"
#include "manager/service/supervisor.hpp"
#include "manager/text.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorn::ai::service {
namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "svc-unit-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(UtcText, MatchesPythonsDatetime) {
  // datetime.datetime.fromtimestamp(s, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},           {951782400, "2000-02-29 00:00:00 UTC"},
      {1733987109, "2024-12-12 07:05:09 UTC"},  {4102444800, "2100-01-01 00:00:00 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"}, {-5, "1970-01-01 00:00:00 UTC"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_text(seconds), text) << seconds;
}

TEST(TailLines, DecodesAndCutsLikeTheLogReaderShould) {
  const auto dir = temp_dir();
  write_file(dir / "a.log", "one\r\ntwo\xff\r\nthree\rx\nlast");
  EXPECT_EQ(tail_lines(dir / "a.log", 10),
            (std::vector<std::string>{"one", "two\xef\xbf\xbd", "three\rx", "last"}));
  // 1 MB whose last 64 KiB hold 300 lines.
  std::string big(1000000 - 300 * 200, 'a');
  big += "\n";
  std::string tail;
  for (int i = 0; i < 300; ++i) tail += std::string(199 - std::to_string(i).size(), 'b') + std::to_string(i) + "\n";
  write_file(dir / "b.log", big + tail);
  const auto twenty = tail_lines(dir / "b.log", 20);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.back().substr(196), "299");
  const auto all = tail_lines(dir / "b.log", 500);
  EXPECT_GE(all.size(), 300u);
  EXPECT_LE(all.size(), 301u);
  EXPECT_TRUE(tail_lines(dir / "missing.log", 5).empty());
  // The tail that messages show keeps the lines but drops what would steer a terminal.
  const auto home = dir / "home";
  write_file(home / "logs" / "server.log", "x\n\x1b[31mred\x1b[0m\r\nbell\x07\ttab\n");
  EXPECT_EQ(log_tail(home), "x\n\xEF\xBF\xBD[31mred\xEF\xBF\xBD[0m\nbell\xEF\xBF\xBD tab");
  // The last 64 KiB hold no line feed (an engine drawing progress with carriage returns):
  // they are the one, cut, line.
  std::string bar;
  for (int i = 0; i < 20000; ++i) bar += "\r" + std::to_string(i % 100) + " %";
  write_file(dir / "c.log", "start\n" + bar);
  EXPECT_EQ(tail_lines(dir / "c.log", 20), (std::vector<std::string>{bar.substr(bar.size() - 65536)}));
  fs::remove_all(dir);
}

TEST(HealthState, FromTheAnswer) {
  struct Case {
    bool answered;
    uint16_t status;
    const char* body;
    const char* state;
  } cases[] = {
      {false, 0, "", "loading"},    {true, 200, "anything", "ready"},
      {true, 204, "", "loading"},   {true, 503, "loading", "loading"},
      {true, 503, "  \n", "loading"}, {true, 500, " out of memory\n", "failed: out of memory"},
      // Shown on a terminal: escape sequences and other control bytes show as U+FFFD.
      {true, 500, "\x1b]0;owned\x07" "bad\x1b[2J\r\x9b",
       "failed: \xef\xbf\xbd]0;owned\xef\xbf\xbd" "bad\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd"},
      {true, 500, "a\x1b\nb\xc2\x9b", "failed: a\xef\xbf\xbd\xef\xbf\xbd" "b\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(health_state(c.answered, c.status, c.body), c.state) << c.body;
}

TEST(GpusByFreeMemory, MostFreeInIndexOrder) {
  const std::string csv = "0, 100\n1, 900\nbad line\n2, 900\n3, 500.5\nx, 1\n";
  EXPECT_EQ(gpus_by_free_memory(2, csv), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(gpus_by_free_memory(3, csv), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(gpus_by_free_memory(9, csv).size(), 4u);
  EXPECT_TRUE(gpus_by_free_memory(1, "").empty());
}

TEST(FillDir, EveryPlaceholder) {
  EXPECT_EQ(fill_dir("{dir}/a:{dir}/b{di}", "/m"), "/m/a:/m/b{di}");
}

TEST(PreparedJson, IsCompactWithSortedEnvironment) {
  Prepared p;
  p.argv = {"/e/vorn-engine", "serve", "a \"b\""};
  p.env = {{"Z", "1"}, {"A", "\xc3\xa9"}};
  p.cwd = "/e";
  p.service["model"] = "m";
  p.service["port"] = 8000;
  p.service["public"] = false;
  // json.dumps(..., separators=(",", ":"), ensure_ascii=False)
  EXPECT_EQ(prepared_to_json(p),
            "{\"argv\":[\"/e/vorn-engine\",\"serve\",\"a \\\"b\\\"\"],\"env\":{\"A\":\"\xc3\xa9\",\"Z\":\"1\"},"
            "\"cwd\":\"/e\",\"service\":{\"model\":\"m\",\"port\":8000,\"public\":false}}");
  Prepared empty = p;
  empty.env.clear();
  EXPECT_NE(prepared_to_json(empty).find("\"env\":{}"), std::string::npos);
  auto back = prepared_from_json(" " + prepared_to_json(p) + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, p.argv);
  EXPECT_EQ(back->env, p.env);
  EXPECT_EQ(back->service.dump(), p.service.dump());
}

TEST(UnitQuote, Rules) {
  EXPECT_EQ(boot::unit_quote("plain", true), "plain");
  EXPECT_EQ(boot::unit_quote("50%", false), "50%%");
  EXPECT_EQ(boot::unit_quote("a$b", true), "a$$b");
  EXPECT_EQ(boot::unit_quote("a$b", false), "a$b");
  EXPECT_EQ(boot::unit_quote("/my home/x", true), "\"/my home/x\"");
  EXPECT_EQ(boot::unit_quote("it's \"q\" \\", false), "\"it's \\\"q\\\" \\\\\"");
}

boot::UnitSpec spec(const std::string& scope) {
  boot::UnitSpec s;
  s.scope = scope;
  s.executable = "/opt/vorn ai/vorn-ai";
  s.model = "qwen$1";
  s.format = "q4%";
  s.port = 8123;
  s.is_public = true;
  s.parallel = "tp2";
  s.home = "/root/.vorn-ai";
  s.visible_devices = "0,1";
  return s;
}

TEST(UnitText, SystemAndUserGoldens) {
  const std::string system =
      "[Unit]\n"
      "Description=vorn-ai: qwen$1 \xc2\xb7 q4%% on port 8123\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=900\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart=\"/opt/vorn ai/vorn-ai\" serve qwen$$1 --format q4%% --port 8123 --log --public "
      "--parallel tp2\n"
      "Environment=VORN_HOME=/root/.vorn-ai\n"
      "Environment=VORN_UNIT=system\n"
      "Environment=CUDA_VISIBLE_DEVICES=0,1\n"
      "Restart=on-failure\n"
      "RestartSec=15\n"
      "SuccessExitStatus=143\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(*boot::unit_text(spec("system")), system);
  auto user = spec("user");
  user.home = "/home/a b/.vorn-ai";
  user.is_public = false;
  user.parallel.reset();
  user.visible_devices.reset();
  const std::string user_text =
      "[Unit]\n"
      "Description=vorn-ai: qwen$1 \xc2\xb7 q4%% on port 8123\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=900\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=exec\n"
      "ExecStart=\"/opt/vorn ai/vorn-ai\" serve qwen$$1 --format q4%% --port 8123 --log\n"
      "Environment=\"VORN_HOME=/home/a b/.vorn-ai\"\n"
      "Environment=VORN_UNIT=user\n"
      "Restart=on-failure\n"
      "RestartSec=15\n"
      "SuccessExitStatus=143\n"
      "KillMode=mixed\n"
      "TimeoutStopSec=60\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  EXPECT_EQ(*boot::unit_text(user), user_text);
}

TEST(UnitText, ControlCharactersAreRefusedBeforeAnythingIsWritten) {
  for (const std::string& bad : {std::string("m\nExecStartPre=/bin/sh -c evil"), std::string("m\r"),
                                std::string("m\x7f"), std::string("m\0x", 3)}) {
    for (int field = 0; field < 3; ++field) {
      auto s = spec("system");
      (field == 0 ? s.model : field == 1 ? s.format : s.home) = bad;
      auto text = boot::unit_text(s);
      ASSERT_FALSE(text);
      EXPECT_EQ(text.failure().message,
                "cannot start at boot: " + text::quoted(bad) + " holds a control character");
    }
  }
}

TEST(UnitPath, ByScope) {
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(boot::unit_path("user", "vorn-ai.service"), "/home/u/.config/systemd/user/vorn-ai.service");
  EXPECT_EQ(boot::unit_path("system", "vorn-ai.service"), "/etc/systemd/system/vorn-ai.service");
  ::unsetenv("HOME");
  EXPECT_EQ(boot::unit_path("user", "x"), "/.config/systemd/user/x");
}

TEST(Places, PodsTraceAndLocalNetwork) {
  using Env = std::map<std::string, std::string>;
  auto run = [](const Env& env, std::optional<std::string> trace, const std::string& local) {
    return places_from(
        8000,
        [&](const std::string& n) -> std::optional<std::string> {
          auto it = env.find(n);
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [&] { return trace; }, local);
  };
  auto urls = [](const std::vector<PlaceIn>& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(x.url + " | " + x.where);
    return out;
  };
  EXPECT_EQ(urls(run({{"RUNPOD_POD_ID", "abc"}, {"RUNPOD_PUBLIC_IP", "1.2.3.4"}, {"RUNPOD_TCP_PORT_8000", "40123"}},
                     "ip=9.9.9.9\n", "10.0.0.5")),
            (std::vector<std::string>{
                "https://abc-8000.proxy.runpod.net/v1 | RunPod proxy, when the pod exposes port 8000 over HTTP",
                "http://1.2.3.4:40123/v1 | RunPod public TCP port",
                "http://10.0.0.5:8000/v1 | local network"}));
  EXPECT_EQ(run({{"RUNPOD_POD_ID", "abc"}}, std::nullopt, "10.0.0.5").size(), 2u);
  EXPECT_EQ(urls(run({}, "h=x\r\nip=100.100.1.2\r\n", "127.0.0.1")),
            (std::vector<std::string>{"http://127.0.0.1:8000/v1 | this machine only"}));
  EXPECT_EQ(urls(run({}, "ip=100.128.0.1\n", "127.0.0.1")),
            (std::vector<std::string>{
                "http://100.128.0.1:8000/v1 | internet, when port 8000 is open and forwarded to this machine"}));
  EXPECT_EQ(run({}, "ip=5.6.7.8\n", "5.6.7.8").size(), 1u);
}

TEST(Examples, EscapeTheNameAndHideTheKeyOffATerminal) {
  EndpointSummary e;
  e.url = "http://10.0.0.5:8000/v1";
  e.served = "it's \"x\"";
  e.api_key = "vorn-secret";
  auto [chat, health] = examples(e, false);
  EXPECT_EQ(chat,
            "curl http://10.0.0.5:8000/v1/chat/completions \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'Authorization: Bearer <key>' \\\n"
            "  -d '{\"model\": \"it'\\''s \\\"x\\\"\", \"messages\": [{\"role\": \"user\", \"content\": "
            "\"Hello!\"}]}'");
  EXPECT_EQ(health, "curl http://10.0.0.5:8000/health \\\n  -H 'Authorization: Bearer <key>'");
  EXPECT_NE(examples(e, true).first.find("Bearer vorn-secret"), std::string::npos);
  e.api_key.reset();
  EXPECT_EQ(examples(e, true).second, "curl http://10.0.0.5:8000/health");
}

TEST(LoadLimit, Table) {
  EXPECT_EQ(load_limit_seconds(30000000000ull), 1800u);
  EXPECT_EQ(load_limit_seconds(300000000000ull), 2600u);
  const uint64_t size = 26843545600;  // 25 GB
  LoadProgress p{true, 1610612736, size / 10};
  EXPECT_EQ(progress_suffix(size, 42, p), " \xc2\xb7 about 1.5 GB of 25 GB read");
  EXPECT_EQ(progress_suffix(size, 42, {true, size * 2, 0}), " \xc2\xb7 about 25 GB of 25 GB read");
  EXPECT_EQ(progress_suffix(size, 42, {true, 5000, size / 10 + 1}), "");
  EXPECT_EQ(progress_suffix(0, 42, p), "");
  EXPECT_EQ(progress_suffix(size, 1, p), "");
  EXPECT_EQ(progress_suffix(size, 42, {true, 0, 0}), "");
  EXPECT_EQ(progress_suffix(size, 42, {false, 5000, 0}), "");
}

TEST(LoadProgress, CountsMappedModelFilesButNotLibraries) {
  const auto dir = temp_dir();
  auto map_file = [&](const std::string& name, size_t size) {
    write_file(dir / name, std::string(size, 'w'));
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    return p;
  };
  const auto before = load_progress(::getpid());
  EXPECT_TRUE(before.readable);
  EXPECT_GT(before.read, 0u);
  void* weights = map_file("weights.bin", 1 << 20);
  const auto with_weights = load_progress(::getpid());
  EXPECT_EQ(with_weights.mapped - before.mapped, 1u << 20);
  void* library = map_file("libx.so.1", 1 << 20);
  void* plugin = map_file("plugin.so", 1 << 20);
  EXPECT_EQ(load_progress(::getpid()).mapped, with_weights.mapped);
  for (void* p : {weights, library, plugin}) ::munmap(p, 1 << 20);
  fs::remove_all(dir);
}

// A process tree on its own: an engine mapping one file, a child of its main thread with a
// grandchild mapping another, a child forked by a second thread of the engine mapping a
// third; beside it a process outside the tree mapping a fourth.
TEST(LoadProgress, FollowsEveryDescendantAndNothingElse) {
  const auto dir = temp_dir();
  const size_t mib = 1 << 20;
  const std::vector<std::pair<std::string, size_t>> files = {
      {"engine.bin", 8 * mib}, {"grandchild.bin", mib}, {"thread-child.bin", 2 * mib}, {"outside.bin", 4 * mib}};
  for (const auto& [name, size] : files) write_file(dir / name, std::string(size, 'w'));
  const auto baseline = load_progress(::getpid()).mapped;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Maps the file, says so, and waits to be killed.
  auto hold = [&](const std::string& name) {
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::mmap(nullptr, mib, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  };
  const pid_t outside = ::fork();
  if (outside == 0) hold("outside.bin");
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      if (::fork() == 0) hold("grandchild.bin");
      for (;;) ::pause();
    }
    std::thread([&] {
      if (::fork() == 0) hold("thread-child.bin");
    }).join();
    hold("engine.bin");
  }
  char got[4];
  size_t have = 0;
  while (have < sizeof got) {
    const ssize_t n = ::read(ready[0], got + have, sizeof got - have);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  for (bool lists : {true, false}) {
    use_children_lists(lists);
    EXPECT_EQ(load_progress(engine).mapped, baseline + 11 * mib) << "children lists " << lists;
  }
  use_children_lists(true);
  ::kill(-engine, SIGKILL);
  ::kill(outside, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  ::waitpid(outside, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  fs::remove_all(dir);
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp_dir();
    home = dir / "home";
    ::setenv("VORN_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    set_status_hook(nullptr);
    fs::remove_all(dir);
  }
  void state(const std::string& text) { write_file(home / "state.json", text); }
  fs::path dir;
  fs::path home;
};

TEST_F(HomeTest, PickModelFormatPrefersAnExactIdToAnEarlierName) {
  state(R"({"models": {"a": {"name": "B", "formats": {"x": {}}}, "b": {"formats": {"standard": {}, "q": {}}},
            "c": {"name": "dup", "formats": {"y": {}}}, "d": {"name": "DUP", "formats": {"z": {}}}}})");
  auto b = commands::pick_model_format(home, "b", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::make_pair(std::string("b"), std::string("standard")));
  auto named = commands::pick_model_format(home, "B", std::nullopt);
  ASSERT_TRUE(named);  // no id "B": the display name of "a"
  EXPECT_EQ(named->first, "a");
  auto dup = commands::pick_model_format(home, "Dup", std::nullopt);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.failure().message, "Dup names several models: c, d");
  auto none = commands::pick_model_format(home, "zz", std::nullopt);
  EXPECT_EQ(none.failure().message, "zz is not installed (installed: a, b, c, d)");
  auto several = commands::pick_model_format(home, std::nullopt, std::nullopt);
  EXPECT_EQ(several.failure().message, "several models are installed: name one of a, b, c, d");
  auto fmt = commands::pick_model_format(home, "b", "Q");
  EXPECT_EQ(fmt.failure().message, "b: format Q is not installed (installed: standard, q)");
}

TEST_F(HomeTest, StatusKeepsARecordWrittenWhileItLookedAtAStaleOne) {
  const std::string stale =
      R"({"models": {}, "service": {"model": "m", "port": 1, "public": false, "pid": 999999, "pgid": 999999, "started": 1.5}})";
  state(stale);
  set_status_hook([&] {
    state(R"({"models": {}, "service": {"model": "m", "port": 1, "public": false, "pid": 999998, "pgid": 999998, "started": 2.5}})");
  });
  EXPECT_FALSE(service::status(home));
  EXPECT_NE(read_file(home / "state.json").find("999998"), std::string::npos);
  set_status_hook(nullptr);
  state(stale);
  EXPECT_FALSE(service::status(home));
  EXPECT_EQ(read_file(home / "state.json").find("service"), std::string::npos);
}

// A signal that another thread of the supervisor's process takes still wakes the loop: with
// the idle pass made ten minutes long, only that wake relays it. A watchdog ends the engine
// (status 137, not 7) when the relay never comes.
TEST_F(HomeTest, ASignalTakenByAnotherThreadIsRelayedAtOnce) {
  const auto log = dir / "engine.log";
  const std::string script = "echo started $$ >> '" + log.string() + "'; trap 'echo int >> \"" + log.string() +
                             "\"; exit 7' INT; while :; do sleep 0.05; done";
  Prepared plan;
  plan.argv = {"/bin/sh", "-c", script};
  plan.env = {{"PATH", "/usr/bin:/bin"}};
  plan.cwd = dir.string();
  plan.service = json::Ordered::object();
  plan.service["model"] = "m1";
  plan.service["port"] = 1;
  plan.service["public"] = false;
  set_supervisor_idle_pass_for_test(std::chrono::minutes(10));
  std::thread helper([&] {
    auto text_has = [&](const std::string& what) {
      for (int i = 0; i < 600; ++i) {
        const auto text = read_file(log);
        if (text.find(what) != std::string::npos) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return std::string();
    };
    const auto started = text_has("started ");
    if (started.empty()) return;
    const pid_t engine = std::atoi(started.c_str() + started.find("started ") + 8);
    // The supervisor's record is in place once the state names the engine.
    for (int i = 0; i < 600 && read_file(home / "state.json").find("\"pid\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::pthread_kill(::pthread_self(), SIGINT);
    if (text_has("int").empty()) ::kill(engine, SIGKILL);
  });
  const auto code = supervise(home, plan, std::nullopt);
  helper.join();
  set_supervisor_idle_pass_for_test(std::chrono::seconds(1));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_NE(read_file(log).find("int"), std::string::npos);
}

// As process 1 the supervisor ends as soon as it has collected its engine and nothing else is
// ready, without waiting for a further pass. The engine ends while the state lock held here
// keeps the record from being written, so its end wakes nothing and the first pass collects
// it; with the idle pass made ten minutes long, only ending at that pass keeps the run short.
// A watchdog wakes the loop (and the test fails) when it waits on.
TEST_F(HomeTest, AsProcessOneItEndsOnceTheEngineIsCollected) {
  Prepared plan;
  plan.argv = {"/bin/sh", "-c", "exit 3"};
  plan.env = {{"PATH", "/usr/bin:/bin"}};
  plan.cwd = dir.string();
  plan.service = json::Ordered::object();
  plan.service["model"] = "m1";
  plan.service["port"] = 1;
  plan.service["public"] = false;
  fs::create_directories(home);
  const int lock = ::open(home::lock_path(home).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  set_supervisor_pid_for_test(1);
  set_supervisor_idle_pass_for_test(std::chrono::minutes(10));
  std::atomic<bool> returned{false};
  std::atomic<bool> nudged{false};
  std::thread watchdog([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::close(lock);
    for (int i = 0; i < 1200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    while (!returned) {
      nudged = true;
      ::pthread_kill(::pthread_self(), SIGCHLD);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  const auto code = supervise(home, plan, std::nullopt);
  returned = true;
  watchdog.join();
  set_supervisor_pid_for_test(std::nullopt);
  set_supervisor_idle_pass_for_test(std::chrono::seconds(1));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_FALSE(nudged) << "the supervisor waited for another pass after collecting its engine";
}

TEST_F(HomeTest, AStartWhoseSupervisorNeverRecordsTheEngineEndsBoth) {
  const auto engine = home / "engines" / "eng1";
  fs::create_directories(engine);
  fs::copy_file(VORN_FAKE_ENGINE, engine / "vorn-engine");
  write_file(engine / "engine.json", "{}");
  write_file(engine / "behaviour.json", "{}");
  write_file(home / "engines" / "eng1.ready", "");
  state(R"({"models": {"m1": {"engine": "eng1", "backend": "cuda", "formats": {"standard": {"parts": []}}}}})");
  const auto log = dir / "engine.log";
  ::setenv("FAKE_ENGINE_LOG", log.c_str(), 1);
  // Whoever holds the state lock keeps the supervisor from writing its record.
  const int lock = ::open(home::lock_path(home).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  StartLimits limits;
  limits.supervisor = std::chrono::seconds(3);
  limits.supervisor_grace = std::chrono::seconds(1);
  limits.supervisor_program = VORN_AI_BINARY;
  set_start_limits(limits);
  auto started = start(home, {"m1", "standard", 18799, false, std::nullopt, false});
  ::close(lock);
  set_start_limits({});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.failure().message.rfind("the model did not start in 120 s:\n", 0), 0u);
  const auto text = read_file(log);
  const auto at = text.find("\"pid\": ");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t pid = std::atoi(text.c_str() + at + 7);
  for (int i = 0; i < 100 && process_start_time(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(process_start_time(pid)) << "the engine outlived its supervisor";
}

}  // namespace
}  // namespace vorn::ai::service
