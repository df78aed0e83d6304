// The screens that a running model opens from its Model screen: the API endpoint (its copy
// keys and the network toggle's confirmations), the server log (scrolling, following the
// file, a FIFO in the log's place) and the chat (opening against a loopback server that
// answers, says "no thinking" or never answers, then a whole answer through the loop's
// messages).

#include "manager/home.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/app/views.hpp"
#include "manager/tui/tests/scripted_server.hpp"
#include "manager/tui/tests/test_keys.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn::ai::tui::app {
namespace {

using test::TestClock;
using test::ch;
using test::key;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using term::KeyCode;
using term::KeyEvent;
using test::ScriptedServer;


struct Menu {
  explicit Menu(const std::string& name)
      : dir(fs::path(testing::TempDir()) / "tui_screens_test" / name) {
    fs::remove_all(dir);
    fs::create_directories(dir / "home");
    data::MenuData d;
    d.home = dir / "home";
    data::FormatRow q4;
    q4.id = "q4";
    q4.fits = true;
    d.models = {data::ModelRow{"m", "Model M", "", "", {q4}, true}};
    d.state = json::Ordered::parse(R"({"models": {"m": {"name": "Model M", "formats": {"q4": {}}}}})");
    app.data = d;
    app.screens = {HomeScreen{}};
    open_model(app, "m", std::nullopt);
  }
  void serve(const std::string& status) { app.service = json::Ordered::parse(status); }
  void press(const KeyEvent& k) { dispatch_key(app, seams, receiver, k); }
  void type(const std::string& text) {
    for (const char c : text) press(ch(static_cast<unsigned char>(c)));
  }
  template <class T>
  T& top() {
    return std::get<T>(app.screens.back());
  }
  fs::path log() const { return home::server_log(dir / "home"); }

  fs::path dir;
  term::HeadlessTerminal terminal{{80, 24}};
  TestClock clock;
  Seams seams{terminal, clock, [](Sender) {}, {}, {}, {}, {}};
  Receiver receiver;
  App app;
};

// ---- API endpoint ----

TEST(EndpointScreen, OpensWithTheTextsAndCopiesThem) {
  Menu m("endpoint");
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 8123})");
  m.press(ch('e'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  const EndpointTexts t = m.top<EndpointScreen>().texts;
  EXPECT_EQ(t.base_url, "http://127.0.0.1:8123/v1");
  EXPECT_EQ(t.port, 8123);

  struct Case {
    char key;
    std::string copied;
    const char* status;
  };
  for (const Case& c : {Case{'u', "http://127.0.0.1:8123/v1", "Copied the URL."},
                        Case{'k', t.curl_chat, "Copied the curl command."},
                        Case{'p', t.python, "Copied the Python example."}}) {
    m.app.copy_text.reset();
    m.press(ch(static_cast<unsigned char>(c.key)));
    EXPECT_EQ(m.app.copy_text, std::optional<std::string>(c.copied)) << c.key;
    ASSERT_TRUE(m.app.status);
    EXPECT_EQ(m.app.status->text, c.status);
    EXPECT_FALSE(m.app.status->is_error);
  }
  EXPECT_NE(t.python.find("base_url=\"http://127.0.0.1:8123/v1\", api_key=\"none\""), std::string::npos);

  // "q" leaves; the Model screen is under it.
  m.press(ch('q'));
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
}

TEST(EndpointScreen, TheNetworkToggleAsksWithTheExactTextsOrIsRefused) {
  Menu m("toggle");
  // No numeric port: the restart keeps 8000.
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": "x", "unit": "vorn.service"})");
  m.press(ch('e'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  m.press(ch('o'));
  ASSERT_TRUE(m.app.dialog);
  auto confirm = std::get<ConfirmDialog>(*m.app.dialog);
  EXPECT_EQ(confirm.title, "Open to the network?");
  EXPECT_EQ(confirm.text,
            "It restarts listening on the network (0.0.0.0) with an API key. It reloads into memory (a "
            "minute or so); requests in flight end. Beyond a trusted network, put HTTPS in front of it.");
  EXPECT_EQ(confirm.button, "Restart");
  EXPECT_FALSE(confirm.danger);
  EXPECT_EQ(confirm.action.kind, ConfirmAction::Kind::Restart);
  EXPECT_EQ(confirm.action.model, "m");
  EXPECT_EQ(confirm.action.format, "q4");
  EXPECT_EQ(confirm.action.port, 8000);
  EXPECT_TRUE(confirm.action.open_to_network);
  EXPECT_TRUE(confirm.action.boot);
  m.press(ch('n'));
  EXPECT_FALSE(m.app.dialog);

  m.top<EndpointScreen>().texts.is_public = true;
  m.press(ch('o'));
  confirm = std::get<ConfirmDialog>(*m.app.dialog);
  EXPECT_EQ(confirm.title, "This machine only?");
  EXPECT_EQ(confirm.text,
            "It restarts listening on this machine only (127.0.0.1), with no API key. It reloads into "
            "memory (a minute or so); requests in flight end.");
  EXPECT_FALSE(confirm.action.open_to_network);
  m.press(key(KeyCode::Esc));

  m.top<EndpointScreen>().texts.container_main = true;
  m.press(ch('o'));
  EXPECT_FALSE(m.app.dialog);
  ASSERT_TRUE(m.app.status);
  EXPECT_EQ(m.app.status->text, "The model is the container's main process: restart or stop it with Docker.");
  EXPECT_TRUE(m.app.status->is_error);
}

TEST(EndpointScreen, RefusedWithoutASummaryAndClosedWhenTheModelStopsBeingReady) {
  Menu m("unavailable");
  // A public service whose API key can be neither read nor made gives no endpoint summary.
  fs::create_directories(m.dir / "home" / "api-key");
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 8000, "public": true})");
  m.press(ch('e'));
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
  ASSERT_TRUE(m.app.status);
  EXPECT_EQ(m.app.status->text, "The endpoint is not available: is the model running?");
  EXPECT_TRUE(m.app.status->is_error);

  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 8000})");
  m.press(ch('e'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  after_load(m.app);  // still ready: it stays
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  m.serve(R"({"model": "m", "format": "q4", "state": "loading", "port": 8000})");
  after_load(m.app);
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
}

TEST(EndpointScreen, ItsTextsFollowTheLatestStatusOfTheReadyModel) {
  Menu m("follows");
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 8000})");
  m.press(ch('e'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  EXPECT_EQ(m.top<EndpointScreen>().texts.base_url, "http://127.0.0.1:8000/v1");
  // Restarted elsewhere on another port: the next status moves the URL, the examples and the
  // port that a network toggle restarts with.
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 8123})");
  after_load(m.app);
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  const EndpointTexts moved = m.top<EndpointScreen>().texts;
  EXPECT_EQ(moved.base_url, "http://127.0.0.1:8123/v1");
  EXPECT_EQ(moved.port, 8123);
  EXPECT_NE(moved.curl_chat.find("http://127.0.0.1:8123/v1/chat/completions"), std::string::npos) << moved.curl_chat;
  // A status from which no summary can be made leaves the texts as they were, and the screen.
  fs::create_directories(m.dir / "home" / "api-key");
  m.serve(R"({"model": "m", "format": "q4", "state": "ready", "port": 9000, "public": true})");
  after_load(m.app);
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Endpoint);
  EXPECT_EQ(m.top<EndpointScreen>().texts.base_url, "http://127.0.0.1:8123/v1");
}

// ---- Server log ----

TEST(ServerLogScreen, ScrollKeys) {
  struct Case {
    std::size_t lines;
    std::size_t scroll;
    KeyEvent key;
    std::size_t want;
  };
  const Case cases[] = {
      {1200, 0, key(KeyCode::Home), 1199}, {0, 0, key(KeyCode::Up), 0},
      {0, 0, key(KeyCode::PageUp), 0},     {30, 0, key(KeyCode::PageUp), 20},
      {30, 20, key(KeyCode::PageUp), 29},  {30, 28, ch('k'), 29},
      {30, 29, key(KeyCode::Up), 29},      {30, 25, key(KeyCode::PageDown), 5},
      {30, 5, key(KeyCode::PageDown), 0},  {30, 3, key(KeyCode::Down), 2},
      {30, 3, ch('j'), 2},                 {30, 0, ch('j'), 0},
      {30, 3, key(KeyCode::End), 0},       {30, 3, ch('f'), 0},
      {30, 3, ch('x'), 3},
  };
  for (const Case& c : cases) {
    Menu m("scroll");
    ServerLogScreen s;
    s.tail.lines.assign(c.lines, "line");
    s.tail.scroll = c.scroll;
    m.app.screens.emplace_back(s);
    m.press(c.key);
    EXPECT_EQ(m.top<ServerLogScreen>().tail.scroll, c.want) << c.lines << " " << c.scroll;
  }
  // Once a frame showed 10 rows, scrolling back stops with the oldest line at the top, and a
  // scroll left beyond that (the view grew) comes down at the first key.
  const Case framed[] = {
      {30, 0, key(KeyCode::Home), 20}, {30, 15, key(KeyCode::PageUp), 20}, {30, 20, key(KeyCode::Up), 20},
      {30, 29, key(KeyCode::Down), 19}, {5, 0, key(KeyCode::Up), 0},
  };
  for (const Case& c : framed) {
    Menu m("scroll-framed");
    ServerLogScreen s;
    s.tail.lines.assign(c.lines, "line");
    s.tail.scroll = c.scroll;
    s.tail.view_rows = 10;
    m.app.screens.emplace_back(s);
    m.press(c.key);
    EXPECT_EQ(m.top<ServerLogScreen>().tail.scroll, c.want) << c.lines << " " << c.scroll;
  }
  for (const KeyEvent& k : {key(KeyCode::Esc), key(KeyCode::Left), key(KeyCode::Backspace), ch('q')}) {
    Menu m("leave");
    m.app.screens.emplace_back(ServerLogScreen{});
    m.press(k);
    EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
  }
}

TEST(ServerLogScreen, OpensOnTheLastLinesThenFollowsAppendsAndTruncation) {
  Menu m("follow");
  fs::create_directories(m.log().parent_path());
  {
    std::ofstream out(m.log());
    for (int i = 1; i <= 600; ++i) out << "line " << i << "\n";
  }
  m.press(ch('l'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::ServerLog);
  {
    const auto& tail = m.top<ServerLogScreen>().tail;
    ASSERT_EQ(tail.lines.size(), 500u);
    EXPECT_EQ(tail.lines.front(), "line 101");
    EXPECT_EQ(tail.lines.back(), "line 600");
    EXPECT_EQ(tail.scroll, 0u);
  }

  // Appended lines come with the next check, half a second on; a scrolled view keeps its place.
  m.top<ServerLogScreen>().tail.scroll = 3;
  std::ofstream(m.log(), std::ios::app) << "next\npartial";
  m.clock.t += 400ms;
  periodic_work(m.app, m.seams, m.receiver);
  EXPECT_EQ(m.top<ServerLogScreen>().tail.lines.back(), "line 600");  // too soon
  m.clock.t += 100ms;
  periodic_work(m.app, m.seams, m.receiver);
  {
    const auto& tail = m.top<ServerLogScreen>().tail;
    ASSERT_GE(tail.lines.size(), 2u);
    EXPECT_EQ(tail.lines[tail.lines.size() - 2], "next");
    EXPECT_EQ(tail.lines.back(), "partial");
    EXPECT_EQ(tail.scroll, 5u);
  }

  // A new start truncates the log: the tail starts over.
  std::ofstream(m.log(), std::ios::trunc) << "fresh\n";
  m.clock.t += 1s;
  periodic_work(m.app, m.seams, m.receiver);
  EXPECT_EQ(m.top<ServerLogScreen>().tail.lines, std::vector<std::string>{"fresh"});

  // Under another screen the log is not read.
  m.app.screens.emplace_back(HomeScreen{});
  std::ofstream(m.log(), std::ios::app) << "unseen\n";
  m.clock.t += 1s;
  periodic_work(m.app, m.seams, m.receiver);
  m.app.screens.pop_back();
  EXPECT_EQ(m.top<ServerLogScreen>().tail.lines, std::vector<std::string>{"fresh"});
}

TEST(ServerLogScreen, AFifoOrADeviceInTheLogsPlaceNeitherHangsTheMenuNorShowsAnything) {
  for (const bool fifo : {true, false}) {
    Menu m("not_a_file");
    fs::create_directories(m.log().parent_path());
    if (fifo) ASSERT_EQ(::mkfifo(m.log().c_str(), 0600), 0);
    else fs::create_symlink("/dev/zero", m.log());
    m.press(ch('l'));  // returns: neither is read (a FIFO would block, /dev/zero never ends)
    ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::ServerLog);
    EXPECT_TRUE(m.top<ServerLogScreen>().tail.lines.empty()) << fifo;
    m.clock.t += 1s;
    periodic_work(m.app, m.seams, m.receiver);
    EXPECT_TRUE(m.top<ServerLogScreen>().tail.lines.empty()) << fifo;
    m.press(key(KeyCode::Esc));  // the keys still work
    EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
  }
}

// ---- Chat ----

std::string json_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string status_for(const ScriptedServer& server) {
  const std::string base = server.base();  // http://127.0.0.1:PORT/v1/
  const std::string port = base.substr(17, base.find('/', 17) - 17);
  return R"({"model": "m", "format": "q4", "state": "ready", "port": )" + port + "}";
}

// Applies the chat thread's messages until nothing streams (or a long time has passed).
void pump_chat(Menu& m) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    while (auto message = m.receiver.try_receive()) apply(m.app, std::move(*message), m.clock.now());
    const auto* chat = std::get_if<ChatScreen>(&m.app.screens.back());
    if (chat == nullptr || !chat->streaming) return;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ChatScreen, OpeningWithoutARunningModelIsRefused) {
  Menu m("chat_off");
  open_chat(m.app, "Model M", m.clock.now());
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
  ASSERT_TRUE(m.app.status);
  EXPECT_EQ(m.app.status->text, "The model is not running.");
  EXPECT_TRUE(m.app.status->is_error);
  EXPECT_EQ(m.app.status->until - m.clock.now(), std::chrono::seconds(8));
}

TEST(ChatScreen, OpensWithTheServersThinkingDefaultThenAnswersThroughTheLoop) {
  Menu m("chat");
  ScriptedServer models({json_answer(R"({"data":[{"id":"m","thinking_default":false}]})")});
  m.serve(status_for(models));
  m.press(ch('c'));
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Chat);
  EXPECT_NE(models.request().find("GET /v1/models HTTP/1.1\r\n"), std::string::npos);
  {
    const ChatScreen& chat = m.top<ChatScreen>();
    EXPECT_FALSE(chat.thinking);
    EXPECT_EQ(chat.title, "Model M · q4");
    EXPECT_EQ(chat.model, "m");  // no served name: the model id
    EXPECT_EQ(chat.base, models.base().substr(0, models.base().size() - 1));
  }

  ScriptedServer answer({"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
                         "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
                         "data:{\"choices\":[{\"delta\":{\"content\":\"lo\"}}]}\n\n", "data: [DONE]\n\n"});
  m.top<ChatScreen>().base = answer.base();
  m.press(ch('t', term::kControl));
  EXPECT_EQ(m.app.status->text, "Thinking on");
  m.type("hi");
  m.press(key(KeyCode::Enter));
  pump_chat(m);
  const ChatScreen& chat = m.top<ChatScreen>();
  EXPECT_FALSE(chat.streaming);
  ASSERT_EQ(chat.transcript.size(), 2u);
  EXPECT_EQ(chat.transcript[1].content, "Hello");
  EXPECT_TRUE(chat.transcript[1].summary);
  ASSERT_EQ(chat.history.size(), 2u);
  EXPECT_EQ(chat.history[1].dump(), R"({"role":"assistant","content":"Hello"})");
  EXPECT_NE(answer.request().find("\"enable_thinking\":true"), std::string::npos);

  // A late event of this request changes nothing now that it has finished.
  apply(m.app, ChatMessage{chat.request, chat::Content{"late"}}, m.clock.now());
  EXPECT_EQ(m.top<ChatScreen>().transcript[1].content, "Hello");

  m.press(key(KeyCode::Esc));  // idle: leaves
  EXPECT_EQ(kind_of(m.app.screens.back()), ScreenKind::Model);
}

TEST(ChatScreen, AServerThatNeverAnswersDelaysTheOpeningByAtMostTheLimit) {
  Menu m("chat_silent");
  ScriptedServer silent({"<stall>"});
  m.serve(status_for(silent));
  const auto start = std::chrono::steady_clock::now();
  m.press(ch('c'));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kind_of(m.app.screens.back()), ScreenKind::Chat);
  EXPECT_TRUE(m.top<ChatScreen>().thinking);
  // Without a limit this would wait until the server ends, at the test's end.
  EXPECT_LT(waited, kChatOpeningLimit + 20s);
  // Keys pressed meanwhile apply to the open screen.
  m.type("ok");
  EXPECT_EQ(m.top<ChatScreen>().input, "ok");
}

}  // namespace
}  // namespace vorn::ai::tui::app
