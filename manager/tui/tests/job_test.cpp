#include "manager/tui/app/loop.hpp"
#include "manager/tui/job/job.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::ai::tui::job {
namespace {

using Lines = std::vector<std::string>;

TEST(JobLines, ProgressLines) {
  struct Case {
    const char* line;
    bool progress;
    double percent;
    const char* detail;
  };
  const Case cases[] = {
      {"  12.5%  1.2 GB of 9.6 GB  40 MB/s   3m left", true, 12.5, "1.2 GB of 9.6 GB · 40 MB/s · 3m left"},
      {"100%", true, 100, ""},
      {"done: 7% of 50%", true, 50, ""},
      {"about 5 %", false, 0, ""},  // no digit right before the "%"
      {"%", false, 0, ""},
      {"1.2.3%", false, 0, ""},
      {".%", false, 0, ""},
      {"x.5% a b", true, 0.5, "a b"},  // a single space does not split
  };
  for (const Case& c : cases) {
    const auto p = parse_progress(c.line);
    ASSERT_EQ(p.has_value(), c.progress) << c.line;
    if (!p) continue;
    EXPECT_DOUBLE_EQ(p->percent, c.percent) << c.line;
    EXPECT_EQ(p->detail, c.detail) << c.line;
  }
  Working w;
  apply_line(w, "  12.5%  a  b");
  EXPECT_TRUE(w.lines.empty());  // a progress line is not kept
  ASSERT_TRUE(w.progress);
  EXPECT_EQ(w.progress->detail, "a · b");
}

TEST(JobLines, StagesAndSteps) {
  struct Case {
    Lines lines;
    Stage stage;
    const char* step;
    bool progress;  // the progress of "50%" (sent first) is still there
  };
  const std::vector<Case> cases = {
      {{"• Downloading model parts"}, Stage::Downloading, "Downloading model parts", false},
      {{"• Downloading the engine cuda"}, Stage::None, "Downloading the engine cuda", true},
      {{"  all 3 parts there already (9.6 GB)"}, Stage::Downloading, "", false},
      {{"• Starting the model", "• Downloading more"}, Stage::Starting, "Downloading more", false},
      {{"✓ It answers on port 8000"}, Stage::Answering, "✓ It answers on port 8000", true},
      {{"✓ It answers", "• Starting again"}, Stage::Starting, "Starting again", false},
      {{"loading weights"}, Stage::None, "loading weights", true},
      {{"✗ It failed"}, Stage::None, "✗ It failed", true},
      {{"plain text"}, Stage::None, "", true},
  };
  for (const Case& c : cases) {
    Working w;
    apply_line(w, "50%");
    for (const std::string& l : c.lines) apply_line(w, l);
    EXPECT_EQ(w.stage, c.stage) << c.lines[0];
    EXPECT_EQ(w.step, c.step) << c.lines[0];
    EXPECT_EQ(w.progress.has_value(), c.progress) << c.lines[0];
    EXPECT_EQ(Lines(w.lines.begin(), w.lines.end()), c.lines);  // kept as received
  }
  Working w;
  for (int i = 0; i < 501; ++i) apply_line(w, "line " + std::to_string(i));
  ASSERT_EQ(w.lines.size(), kJobLines);
  EXPECT_EQ(w.lines.front(), "line 1");  // the 501st line dropped the first
  EXPECT_EQ(w.lines.back(), "line 500");
}

Lines drain_lines(app::Receiver& receiver) {
  Lines out;
  while (auto m = receiver.try_receive())
    if (auto* j = std::get_if<app::Job>(&*m))
      if (auto* l = std::get_if<Line>(&j->event)) out.push_back(l->text);
  return out;
}

TEST(JobLines, ForwardingSplitsAtEveryLineEnd) {
  struct Case {
    std::string bytes;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"one\r\n\r\ntwo\r\n", {"one", "two"}},
      {"10%\r20%\r", {"10%", "20%"}},
      {"no end", {"no end"}},
      {"trailing  \t\xc2\xa0\n  leading\n", {"trailing", "  leading"}},
      {"bad \xff byte\n", {"bad \xef\xbf\xbd byte"}},
      {"", {}},
      {std::string(70000, 'a'), {std::string(65536, 'a'), std::string(70000 - 65536, 'a')}},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), 1 << 17);  // room for the longest case
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    app::Receiver receiver;
    forward_lines(receiver.sender(), fds[0]);
    EXPECT_EQ(drain_lines(receiver), c.lines) << c.bytes.substr(0, 40);
  }
}

std::filesystem::path script(const std::string& name, const std::string& body) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "tui_job_test";
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

struct Outcome {
  Lines lines;
  int code = -1;
};

// Waits for the job's end and for `lines` lines (the forwarders may finish after the waiter).
Outcome collect(app::Receiver& receiver, std::size_t lines) {
  Outcome out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end && (out.code < 0 || out.lines.size() < lines)) {
    auto m = receiver.try_receive();
    if (!m) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    const auto& event = std::get<app::Job>(*m).event;
    if (auto* l = std::get_if<Line>(&event)) out.lines.push_back(l->text);
    if (auto* e = std::get_if<Exited>(&event)) out.code = e->code;
  }
  return out;
}

TEST(Jobs, RunTheChildWithProgressOnAndReportItsLinesAndCode) {
  ::setenv("VORN_AI_PROGRESS", "0", 1);
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    Lines lines;  // sorted: the two pipes interleave freely
    int code;
  };
  const std::vector<Case> cases = {
      {"args", "echo \"$1 $2 progress=$VORN_AI_PROGRESS\"; echo oops >&2; read x; echo \"in=[$x]\"",
       {"start", "m"}, {"in=[]", "oops", "start m progress=1"}, 0},
      {"code", "printf 'partial'; exit 3", {}, {"partial"}, 3},
      {"killed", "kill -9 $$", {}, {}, 130},
  };
  for (const Case& c : cases) {
    app::Receiver receiver;
    auto child = start(script(c.name, c.body), c.args, receiver.sender());
    ASSERT_TRUE(child) << child.failure().message;
    Outcome out = collect(receiver, c.lines.size());
    std::sort(out.lines.begin(), out.lines.end());
    EXPECT_EQ(out.lines, c.lines) << c.name;
    EXPECT_EQ(out.code, c.code) << c.name;
    ::close(child->pidfd);
  }
  app::Receiver receiver;
  const auto missing = start("/nonexistent/vorn-ai", {}, receiver.sender());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().message, "cannot run vorn-ai: No such file or directory (os error 2)");
  EXPECT_FALSE(receiver.try_receive());
}

TEST(Jobs, InterruptReachesTheChildOnlyUntilItIsReaped) {
  app::Receiver receiver;
  auto child = start(script("sleeper", "echo up; exec sleep 30"), {}, receiver.sender());
  ASSERT_TRUE(child);
  // The child runs (it has written its line) before it is interrupted.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Lines seen;
  while (seen.empty() && std::chrono::steady_clock::now() < end) {
    seen = drain_lines(receiver);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(seen, Lines{"up"});
  EXPECT_TRUE(interrupt(child->pidfd));
  EXPECT_EQ(collect(receiver, 0).code, 130);
  // Reaped: the pidfd still names the ended child, so nothing is signalled any more.
  EXPECT_FALSE(interrupt(child->pidfd));
  ::close(child->pidfd);
  EXPECT_FALSE(interrupt(-1));
}

// The menu's side of a job: Control-C while it runs interrupts it instead of quitting, and
// its end clears the job, closes the pidfd and reloads the data.
struct Menu {
  term::HeadlessTerminal terminal{{80, 24}};
  app::SystemClock clock;
  int loads = 0;
  app::Seams seams{terminal, clock, [this](app::Sender) { ++loads; }, {}, {}, {}, {}};
  app::Receiver receiver;
  app::App app;
  const term::KeyEvent control_c{term::KeyCode::Char, 'c', term::kControl};

  int wait_exited() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (auto m = receiver.try_receive()) {
        if (auto* j = std::get_if<app::Job>(&*m)) {
          if (auto* e = std::get_if<Exited>(&j->event)) {
            const int code = e->code;
            app::apply_job(app, seams, receiver, std::move(j->event));
            return code;
          }
          app::apply_job(app, seams, receiver, std::move(j->event));
        }
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

TEST(Jobs, ControlCInterruptsTheRunningJobAndItsEndIsApplied) {
  Menu m;
  m.seams.executable = script("menu_sleeper", "exec sleep 30");
  ASSERT_TRUE(app::start_job(m.app, m.seams, m.receiver, "Installing", {}, {"install", "x"}, false));
  EXPECT_TRUE(m.app.job_running);
  EXPECT_GE(m.app.job_pidfd, 0);
  app::dispatch_key(m.app, m.seams, m.receiver, m.control_c);
  EXPECT_FALSE(m.app.quit);
  EXPECT_EQ(m.wait_exited(), 130);
  EXPECT_FALSE(m.app.job_running);
  EXPECT_EQ(m.app.job_pidfd, -1);
  EXPECT_EQ(m.loads, 1);  // the data is read again after every job
  app::dispatch_key(m.app, m.seams, m.receiver, m.control_c);
  EXPECT_TRUE(m.app.quit);  // no job: Control-C quits

  Menu missing;
  missing.seams.executable = "/nonexistent/vorn-ai";
  EXPECT_FALSE(app::start_job(missing.app, missing.seams, missing.receiver, "Stopping", {}, {"stop"}, false));
  ASSERT_TRUE(missing.app.status);
  EXPECT_TRUE(missing.app.status->is_error);
  EXPECT_EQ(missing.app.status->text, "cannot run vorn-ai: No such file or directory (os error 2)");
  EXPECT_FALSE(missing.app.job_running);
}

app::WorkingScreen* working_top(app::App& app) {
  return app.screens.empty() ? nullptr : std::get_if<app::WorkingScreen>(&app.screens.back());
}

// A started job has its own screen, which takes its lines; Esc first stops the job, and
// only once it has ended does Esc leave the screen (and read the data again).
TEST(Jobs, EscStopsTheJobOnItsScreenThenLeaves) {
  Menu m;
  m.app.screens.emplace_back(std::in_place_type<app::HomeScreen>);
  m.seams.executable = script("menu_downloader",
                              "echo '• Downloading model files (2.8 GB)'; echo '42.5%  1.2 GB'; exec sleep 30");
  ASSERT_TRUE(m.app.screens.size() == 1);
  ASSERT_TRUE(app::start_job(m.app, m.seams, m.receiver, "Installing Qwen3 8B · q4",
                             {JobAfter::Kind::Installed, "qwen3-8b", "q4", false}, {"install", "x"}, true));
  ASSERT_EQ(m.app.screens.size(), 2U);
  ASSERT_TRUE(working_top(m.app));
  EXPECT_EQ(working_top(m.app)->title, "Installing Qwen3 8B · q4");
  EXPECT_TRUE(working_top(m.app)->from_install_form);
  // Both lines arrive before the key: the step and the stage follow them.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!working_top(m.app)->progress && std::chrono::steady_clock::now() < end) {
    if (auto msg = m.receiver.try_receive()) {
      if (auto* j = std::get_if<app::Job>(&*msg)) app::apply_job(m.app, m.seams, m.receiver, std::move(j->event));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  const app::WorkingScreen& w = *working_top(m.app);
  EXPECT_EQ(w.lines, std::deque<std::string>{"• Downloading model files (2.8 GB)"});
  EXPECT_EQ(w.step, "Downloading model files (2.8 GB)");
  EXPECT_EQ(w.stage, Stage::Downloading);
  ASSERT_TRUE(w.progress);
  EXPECT_EQ(w.progress->percent, 42.5);

  const term::KeyEvent esc{term::KeyCode::Esc, 0, 0};
  app::dispatch_key(m.app, m.seams, m.receiver, esc);
  ASSERT_EQ(m.app.screens.size(), 2U);  // still there: the job is asked to stop first
  EXPECT_TRUE(working_top(m.app)->cancelled);
  EXPECT_EQ(m.wait_exited(), 130);
  ASSERT_EQ(m.app.screens.size(), 2U);  // the ended job stays shown until it is left
  EXPECT_TRUE(working_top(m.app)->done);
  EXPECT_EQ(working_top(m.app)->code, 130);
  ASSERT_TRUE(m.app.status);
  EXPECT_EQ(m.app.status->text, "Stopped. Install the same format again to resume its download.");
  EXPECT_FALSE(m.app.status->is_error);
  EXPECT_EQ(m.loads, 1);

  m.app.loading = false;  // the reload has come in
  app::dispatch_key(m.app, m.seams, m.receiver, esc);
  ASSERT_EQ(m.app.screens.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<app::HomeScreen>(m.app.screens.back()));
  EXPECT_FALSE(m.app.quit);
  EXPECT_EQ(m.loads, 2);
}

// A job that ends well does what its after-action says: back to Home, or off the stack.
TEST(Jobs, AGoodEndLeavesTheWorkingScreenAsItsAfterActionSays) {
  struct Case {
    JobAfter after;
    std::size_t screens_left;
    const char* status;
  };
  const std::vector<Case> cases = {
      // Home, then the Model screen of what was installed, with its format.
      {{JobAfter::Kind::Installed, "m", "q4", false}, 2,
       "It runs: chat with it here, or connect your app to its endpoint (e)."},
      {{JobAfter::Kind::Removed, "m", "", false}, 1, "Removed; its files are deleted."},
      {{JobAfter::Kind::Stopped, "m", "", false}, 2, "Stopped; the model is unloaded from memory."},
      {{JobAfter::Kind::NodeAgent, "", "", true}, 2,
       "The node agent is on: other servers of this network see this one and can join it."},
  };
  for (const Case& c : cases) {
    Menu m;
    m.app.screens = {app::HomeScreen{}, app::ReadyModelsScreen{}};
    m.seams.executable = script("menu_good", "echo '✓ Done'; exit 0");
    ASSERT_TRUE(app::start_job(m.app, m.seams, m.receiver, "Job", c.after, {"node", "on"}, false));
    EXPECT_EQ(m.wait_exited(), 0);
    EXPECT_EQ(m.app.screens.size(), c.screens_left) << c.status;
    EXPECT_FALSE(working_top(m.app)) << c.status;
    if (c.after.kind == JobAfter::Kind::Installed) {
      const auto* model = std::get_if<app::ModelScreen>(&m.app.screens.back());
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(model->model_id, "m");
      EXPECT_EQ(model->format_choice, std::optional<std::string>("q4"));
      EXPECT_FALSE(model->layout_choice);
    }
    ASSERT_TRUE(m.app.status);
    EXPECT_EQ(m.app.status->text, c.status);
    EXPECT_FALSE(m.app.status->is_error);
  }
}

// A job that fails by itself keeps its screen, with no status; Esc and "c" do nothing on
// it, Enter leaves it.
TEST(Jobs, AFailedJobStaysOnItsScreenUntilLeft) {
  Menu m;
  m.app.screens.emplace_back(std::in_place_type<app::HomeScreen>);
  m.seams.executable = script("menu_failing", "echo '✗ no room on the disk'; exit 3");
  ASSERT_TRUE(app::start_job(m.app, m.seams, m.receiver, "Job", {}, {"stop"}, false));
  EXPECT_EQ(m.wait_exited(), 3);
  ASSERT_TRUE(working_top(m.app));
  EXPECT_FALSE(working_top(m.app)->cancelled);
  EXPECT_FALSE(m.app.status);
  app::dispatch_key(m.app, m.seams, m.receiver, {term::KeyCode::Char, 'c', 0});
  ASSERT_TRUE(working_top(m.app));
  m.app.loading = false;  // the reload has come in
  app::dispatch_key(m.app, m.seams, m.receiver, {term::KeyCode::Enter, 0, 0});
  EXPECT_EQ(m.app.screens.size(), 1U);
  EXPECT_EQ(m.loads, 2);  // after the end, and again on leaving
}

TEST(Jobs, TheContainersMainModelIsLeftToDocker) {
  struct Case {
    std::vector<std::string> args;
    bool refused;
  };
  const std::vector<Case> cases = {
      {{"stop"}, true},          {{"start", "m"}, true},  {{"install", "m"}, true},
      {{"uninstall"}, true},     {{"remove", "m"}, true}, {{"remove", "other"}, false},
      {{"node", "on"}, false},
  };
  for (const Case& c : cases) {
    Menu m;
    m.seams.executable = script("container_quick", "exit 0");
    m.app.data = data::MenuData{};
    m.app.data->container_main = true;
    m.app.service = json::Ordered{{"model", "m"}, {"state", "ready"}};
    EXPECT_EQ(app::start_job(m.app, m.seams, m.receiver, "Working", {}, c.args, false), !c.refused) << c.args[0];
    if (c.refused) {
      ASSERT_TRUE(m.app.status);
      EXPECT_EQ(m.app.status->text,
                "The model is the container's main process: restart or stop it with Docker.");
    } else {
      EXPECT_EQ(m.wait_exited(), 0);
    }
  }
}

// Run as the first process of a new PID namespace (see the CMake file): once the waiter has
// reaped the job's child, the next process made gets the child's pid; a Control-C that comes
// before the menu has applied the end must not reach that process.
TEST(Jobs, AControlCAfterTheReapReachesNobodyElse) {
  if (::getpid() != 1) GTEST_SKIP() << "needs its own PID namespace";
  Menu m;
  m.seams.executable = script("quick", "exit 0");
  ASSERT_TRUE(app::start_job(m.app, m.seams, m.receiver, "Stopping", {}, {"stop"}, false));
  const int pidfd = m.app.job_pidfd;
  // The child's pid, from its pidfd.
  pid_t child = -1;
  {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
    std::string word;
    while (info >> word)
      if (word == "Pid:") info >> child;
  }
  ASSERT_GT(child, 1);
  // Wait until the child is reaped: its end is in the channel, not applied.
  std::optional<app::UiMessage> exited;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!exited && std::chrono::steady_clock::now() < end) {
    if (auto msg = m.receiver.try_receive(); msg && std::holds_alternative<app::Job>(*msg) &&
                                               std::holds_alternative<Exited>(std::get<app::Job>(*msg).event))
      exited = std::move(msg);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(m.app.job_running);
  // Hand the child's pid to a sleep.
  std::ofstream("/proc/sys/kernel/ns_last_pid") << child - 1 << std::flush;
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_EQ(sleeper, child);
  app::dispatch_key(m.app, m.seams, m.receiver, m.control_c);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(::waitpid(sleeper, &status, WNOHANG), 0) << "the sleep was signalled";
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
  app::apply_job(m.app, m.seams, m.receiver, std::move(std::get<app::Job>(*exited).event));
  EXPECT_FALSE(m.app.job_running);
}

}  // namespace
}  // namespace vorn::ai::tui::job
