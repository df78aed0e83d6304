// The menu's chat: the event stream's rules on scripted bytes and a test clock, the keys and
// events on the screen record, and whole answers over HTTP from a scripted loopback server.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/tui/chat/chat.hpp"
#include "manager/tui/tests/scripted_server.hpp"
#include "manager/tui/tests/test_keys.hpp"

namespace vorn::ai::tui::chat {
namespace {

using test::ch;
using test::key;

using namespace std::chrono_literals;
using test::ScriptedServer;
using term::KeyCode;
using term::KeyEvent;

// ---- one data line -------------------------------------------------------------------

// Hostile lines from a server: nesting far beyond any answer, numbers beyond 64 bits.
TEST(ChatLine, DeepNestingIsSkippedAndHugeCountsReadAsZero) {
  const std::string deep = "data: {\"choices\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(line_events(deep).empty());
  const auto events = line_events(
      R"(data: {"choices":[],"usage":{"prompt_tokens":123456789012345678901234567890,)"
      R"("prompt_tokens_details":{"cached_tokens":-1},"completion_tokens":18446744073709551615}})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], ChatEvent(Usage{0, 0, 18446744073709551615u}));
  // A number beyond a double is no JSON a reader can take: the line is skipped.
  EXPECT_TRUE(line_events(R"(data: {"choices":[],"usage":{"completion_tokens":1e400}})").empty());
}

TEST(ChatLine, TheStreamRules) {
  struct Case {
    const char* line;
    std::vector<ChatEvent> events;
  };
  const std::vector<Case> cases = {
      {"data: [DONE]", {Finished{}}},
      {"  data:[DONE]  ", {Finished{}}},
      {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}", {Content{"a"}}},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}", {}},
      {": comment", {}},
      {"event: message", {}},
      {"", {}},
      {"data: not json", {}},
      {"data: [1,2]", {}},
      // a string reasoning_content, even empty, hides reasoning
      {R"(data: {"choices":[{"delta":{"reasoning_content":"","reasoning":"x"}}]})", {}},
      {R"(data: {"choices":[{"delta":{"reasoning_content":null,"reasoning":"x"}}]})", {Reasoning{"x"}}},
      {R"(data: {"choices":[{"delta":{"reasoning":"r","content":"c"}},{"delta":{"content":"d"}}]})",
       {Reasoning{"r"}, Content{"c"}, Content{"d"}}},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":7,"prompt_tokens_details":{"cached_tokens":3},"completion_tokens":2}})",
       {Usage{7, 3, 2}}},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":2.5,"prompt_tokens_details":5}})",
       {Usage{0, 0, 0}}},
      {R"(data: {"error":{"message":"out of memory"},"choices":[{"delta":{"content":"x"}}]})",
       {Failed{"out of memory"}}},
      {R"(data: {"error":{"code":5}})", {Failed{R"({"code":5})"}}},
      {R"(data: {"error":"plain"})", {Failed{R"("plain")"}}},
      {R"(data: {"error":null,"choices":[{"delta":{"content":"y"}}]})", {Content{"y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(line_events(c.line), c.events) << c.line;
}

// ---- the stream on a test clock --------------------------------------------------------

struct Script {
  Clock::time_point start = Clock::time_point{} + 1000s;
  Clock::time_point now = start;
  std::vector<ChatEvent> sent;
  StreamReader reader{start, [this] { return now; }};
  void feed(std::string_view bytes) {
    reader.feed(bytes, [this](ChatEvent e) { sent.push_back(std::move(e)); });
  }
  void finish() {
    reader.finish([this](ChatEvent e) { sent.push_back(std::move(e)); });
  }
};

std::string usage_line(uint64_t completion) {
  return R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" +
         std::to_string(completion) + "}}\n\n";
}
std::string content_line(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
}

TEST(ChatStream, UsageBeforeTextThenProgressAndRates) {
  Script s;
  s.now += 100ms;
  s.feed(usage_line(0));  // before any text: kept, nothing sent
  EXPECT_TRUE(s.sent.empty());
  s.now += 200ms;  // first text at 300 ms
  s.feed(content_line("Hi"));
  s.now += 100ms;
  s.feed(usage_line(1));  // first usage after text: no rate, it sets the baseline
  s.now += 300ms;         // 0.4 s after the first text: still no rate
  s.feed(usage_line(4));
  s.now += 600ms;  // 1.0 s after the first text: (9 - 1) / 1.0
  s.feed(usage_line(9));
  s.now += 250ms;
  s.feed("data: [DONE]\n\n");
  s.feed(content_line("ignored after the end"));
  ASSERT_EQ(s.sent.size(), 6u);
  EXPECT_EQ(s.sent[0], ChatEvent(Content{"Hi"}));
  EXPECT_EQ(s.sent[1], ChatEvent(Progress{1, std::nullopt}));
  EXPECT_EQ(s.sent[2], ChatEvent(Progress{4, std::nullopt}));
  const auto& p = std::get<Progress>(s.sent[3]);
  EXPECT_EQ(p.tokens, 9u);
  ASSERT_TRUE(p.rate.has_value());
  EXPECT_NEAR(*p.rate, 8.0, 1e-9);
  EXPECT_EQ(s.sent[4], ChatEvent(Summary{Usage{5, 0, 9}, 1550ms, 300ms}));
  EXPECT_EQ(s.sent[5], ChatEvent(Finished{}));
  EXPECT_TRUE(s.reader.done());
}

TEST(ChatStream, BytesSplitAnywhereAndAnEndWithoutDone) {
  const std::string bytes = "data:{\"choices\":[{\"delta\":{\"content\":\"h\xC3\xA9\"}}]}\r\n\r\n" +
                            std::string("data: {\"choices\":[{\"delta\":{\"content\":\"!\"}}]}");
  for (std::size_t piece = 1; piece <= 7; ++piece) {
    Script s;
    for (std::size_t i = 0; i < bytes.size(); i += piece) s.feed(bytes.substr(i, piece));
    s.finish();  // the last line has no line end and no [DONE] follows
    ASSERT_EQ(s.sent.size(), 4u) << piece;
    EXPECT_EQ(s.sent[0], ChatEvent(Content{"h\xC3\xA9"}));
    EXPECT_EQ(s.sent[1], ChatEvent(Content{"!"}));
    EXPECT_EQ(std::get<Summary>(s.sent[2]).usage, std::nullopt);
    EXPECT_EQ(s.sent[3], ChatEvent(Finished{}));
  }
}

TEST(ChatStream, BadUtf8EndsTheAnswer) {
  Script s;
  s.feed(content_line("a"));
  s.feed("data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}\n");
  s.feed(content_line("b"));
  s.finish();
  ASSERT_EQ(s.sent.size(), 2u);
  EXPECT_EQ(s.sent[1], ChatEvent(Failed{"the answer stopped"}));
}

TEST(ChatStream, AnErrorChunkFailsAndReadingGoesOn) {
  Script s;
  s.feed("data: {\"error\":{\"message\":\"boom\"}}\n");
  s.feed(content_line("x"));
  s.feed("data: [DONE]\n");
  ASSERT_EQ(s.sent.size(), 4u);
  EXPECT_EQ(s.sent[0], ChatEvent(Failed{"boom"}));
  EXPECT_EQ(s.sent[1], ChatEvent(Content{"x"}));
}

// ---- body, address, thinking default --------------------------------------------------

TEST(ChatRequest, BodyBytesAndAddress) {
  std::vector<json::Ordered> history = {json::Ordered{{"role", "user"}, {"content", "Grüße \"du\""}}};
  EXPECT_EQ(request_body("qwen3", history, false),
            "{\"model\":\"qwen3\",\"messages\":[{\"role\":\"user\",\"content\":\"Grüße \\\"du\\\"\"}],"
            "\"stream\":true,\"stream_options\":{\"include_usage\":true,\"continuous_usage_stats\":true},"
            "\"chat_template_kwargs\":{\"enable_thinking\":false}}");
  EXPECT_EQ(completions_url("http://127.0.0.1:8000/v1"), "http://127.0.0.1:8000/v1/chat/completions");
  EXPECT_EQ(completions_url("http://127.0.0.1:8000/v1///"), "http://127.0.0.1:8000/v1/chat/completions");
}

TEST(ChatRequest, ThinkingDefault) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {R"({"data":[{"id":"m","thinking_default":false}]})", false},
      {R"({"data":[{"id":"m","thinking_default":true}]})", true},
      {R"({"data":[{"id":"m"}]})", true},
      {R"({"data":[{"id":"m","thinking_default":"false"}]})", true},
      {R"({"data":[]})", true},
      {R"({"data":{}})", true},
      {R"({})", true},
      {"not json", true},
      {R"({"data":[{"thinking_default":true},{"thinking_default":false}]})", true},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(thinking_default(body), want) << body;
}

// ---- keys and events on the screen ------------------------------------------------------


ChatScreen typed(const std::string& text) {
  ChatScreen s;
  s.base = "http://127.0.0.1:1/v1";
  s.model = "m";
  for (char c : text) on_key(s, ch(static_cast<unsigned char>(c)));
  return s;
}

TEST(ChatKeys, SendingStoppingAndLateEvents) {
  ChatScreen s = typed("  ");
  EXPECT_FALSE(on_key(s, key(KeyCode::Enter)).send);  // blank: nothing
  EXPECT_EQ(s.input, "  ");
  s = typed(" hello ");
  s.scroll = 3;
  auto r = on_key(s, key(KeyCode::Enter));
  ASSERT_TRUE(r.send);
  EXPECT_EQ(r.send->number, 1u);
  EXPECT_EQ(r.send->history.back()["content"], "hello");
  EXPECT_TRUE(s.streaming);
  EXPECT_EQ(s.input, "");
  EXPECT_EQ(s.scroll, 0u);
  ASSERT_EQ(s.transcript.size(), 2u);
  // While streaming: typing goes on, Enter sends nothing and keeps the line, Ctrl-N nothing.
  on_key(s, ch(U'x'));
  EXPECT_FALSE(on_key(s, key(KeyCode::Enter)).send);
  EXPECT_EQ(s.input, "x");
  EXPECT_FALSE(on_key(s, ch(U'n', term::kControl)).status);
  EXPECT_EQ(s.transcript.size(), 2u);
  // Ctrl-T changes only the next request.
  EXPECT_EQ(on_key(s, ch(U't', term::kControl)).status, "Thinking off");
  EXPECT_TRUE(r.send->thinking);
  apply_event(s, 1, Content{"par"});
  apply_event(s, 2, Content{"other request"});
  apply_event(s, 1, Progress{3, 1.5});
  EXPECT_EQ(s.transcript.back().content, "par");
  // Esc stops: the partial answer stays and joins the history.
  EXPECT_FALSE(on_key(s, key(KeyCode::Esc)).pop);
  EXPECT_TRUE(r.send->stop->load());
  EXPECT_FALSE(s.streaming);
  EXPECT_TRUE(s.transcript.back().stopped);
  EXPECT_FALSE(s.transcript.back().live);
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history.back(), (json::Ordered{{"role", "assistant"}, {"content", "par"}}));
  apply_event(s, 1, Finished{});  // late: dropped
  apply_event(s, 1, Progress{9, std::nullopt});
  EXPECT_EQ(s.history.size(), 2u);
  EXPECT_FALSE(s.transcript.back().live);
  EXPECT_TRUE(on_key(s, key(KeyCode::Esc)).pop);  // idle: leaves
}

TEST(ChatKeys, AnEmptyStoppedAnswerStaysOutOfTheHistory) {
  ChatScreen s = typed("q");
  on_key(s, key(KeyCode::Enter));
  on_key(s, key(KeyCode::Esc));
  EXPECT_EQ(s.history.size(), 1u);
  EXPECT_TRUE(s.transcript.back().stopped);
}

TEST(ChatKeys, FailureTakesTheQuestionBackAndFinishKeepsTheAnswer) {
  ChatScreen s = typed("q1");
  on_key(s, key(KeyCode::Enter));
  apply_event(s, 1, Content{"half"});
  apply_event(s, 1, Failed{"401: no"});
  EXPECT_EQ(s.transcript.back().content, "401: no");
  EXPECT_TRUE(s.transcript.back().failed);
  EXPECT_TRUE(s.history.empty());
  for (char c : std::string("q2")) on_key(s, ch(static_cast<unsigned char>(c)));
  on_key(s, key(KeyCode::Enter));
  EXPECT_EQ(s.request, 2u);
  apply_event(s, 2, Reasoning{"think"});
  apply_event(s, 2, Content{"A"});
  apply_event(s, 2, Summary{std::nullopt, 1s, 10ms});
  apply_event(s, 2, Finished{});
  EXPECT_FALSE(s.streaming);
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(s.history[1]["content"], "A");
  EXPECT_EQ(s.transcript.back().reasoning, "think");
  EXPECT_TRUE(s.transcript.back().summary);
  // Ctrl-N empties the chat; Backspace takes whole characters; scrolling stops at 0.
  EXPECT_EQ(on_key(s, ch(U'n', term::kControl)).status, "A new chat");
  EXPECT_TRUE(s.history.empty() && s.transcript.empty());
  on_key(s, ch(U'é'));
  on_key(s, ch(U'日'));
  on_key(s, key(KeyCode::Backspace));
  EXPECT_EQ(s.input, "é");
  on_key(s, key(KeyCode::PageUp));
  on_key(s, key(KeyCode::Down));
  EXPECT_EQ(s.scroll, 9u);
  on_key(s, key(KeyCode::PageDown));
  EXPECT_EQ(s.scroll, 0u);
}

// ---- whole answers over HTTP -----------------------------------------------------------

constexpr char kStreamHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

struct Collected {
  std::vector<std::pair<uint64_t, ChatEvent>> events;
  std::mutex mutex;
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  EventSink sink() {
    return [this](uint64_t r, ChatEvent e) {
      std::lock_guard lock(mutex);
      events.emplace_back(r, std::move(e));
    };
  }
};

Request request_for(const ScriptedServer& server, std::optional<std::string> key = std::nullopt) {
  Request r;
  r.base = server.base();
  r.api_key = std::move(key);
  r.model = "tiny";
  r.history = {json::Ordered{{"role", "user"}, {"content", "hi"}}};
  r.thinking = true;
  r.stop = std::make_shared<std::atomic<bool>>(false);
  r.number = 7;
  return r;
}

Now real_clock() {
  return [] { return Clock::now(); };
}

TEST(ChatHttp, AStreamedAnswerAndTheRequestItSent) {
  ScriptedServer server({kStreamHead, content_line("Hel"), content_line("lo"), usage_line(2),
                         "data: [DONE]\n\n"});
  Collected got;
  const Request r = request_for(server, "sk-test");
  stream_answer(r, got.sink(), real_clock());
  const std::string req = server.request();
  EXPECT_EQ(req.rfind("POST /v1/chat/completions HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nAuthorization: Bearer sk-test\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), request_body("tiny", r.history, true));
  ASSERT_EQ(got.events.size(), 5u);
  for (const auto& [n, e] : got.events) EXPECT_EQ(n, 7u);
  EXPECT_EQ(got.events[0].second, ChatEvent(Content{"Hel"}));
  EXPECT_EQ(got.events[1].second, ChatEvent(Content{"lo"}));
  EXPECT_EQ(std::get<Progress>(got.events[2].second).tokens, 2u);
  EXPECT_TRUE(std::holds_alternative<Summary>(got.events[3].second));
  EXPECT_EQ(got.events[4].second, ChatEvent(Finished{}));
}

TEST(ChatHttp, FailuresBeforeTheAnswer) {
  {
    const std::string body(800, 'z');
    ScriptedServer server({"HTTP/1.1 401 Unauthorized\r\nContent-Length: 800\r\nConnection: close\r\n\r\n" + body});
    Collected got;
    stream_answer(request_for(server), got.sink(), real_clock());
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.events[0].second, ChatEvent(Failed{"401: " + std::string(500, 'z')}));
  }
  {
    // Nothing listens on the port any more.
    std::string base;
    {
      ScriptedServer gone({});
      base = gone.base();
      stream_answer(request_for(gone), [](uint64_t, ChatEvent) {}, real_clock());
    }
    Collected got;
    Request r;
    r.base = base;
    r.model = "m";
    r.stop = std::make_shared<std::atomic<bool>>(false);
    stream_answer(r, got.sink(), real_clock());
    ASSERT_EQ(got.events.size(), 1u);
    const auto& text = std::get<Failed>(got.events[0].second).text;
    EXPECT_EQ(text.rfind("the model does not answer: ", 0), 0u) << text;
  }
}

TEST(ChatHttp, ACutStreamStopsAndAnEndWithoutDoneFinishes) {
  {
    // Chunked body cut in the middle of a chunk.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "20\r\n" + content_line("a").substr(0, 20)});
    Collected got;
    stream_answer(request_for(server), got.sink(), real_clock());
    ASSERT_FALSE(got.events.empty());
    EXPECT_EQ(got.events.back().second, ChatEvent(Failed{"the answer stopped"}));
  }
  {
    ScriptedServer server({kStreamHead, content_line("only")});
    Collected got;
    stream_answer(request_for(server), got.sink(), real_clock());
    ASSERT_EQ(got.events.size(), 3u);
    EXPECT_EQ(got.events.back().second, ChatEvent(Finished{}));
  }
}

TEST(ChatHttp, StopEndsAStalledAnswerAndItsConnection) {
  ScriptedServer server({kStreamHead, content_line("a"), "<stall>"});
  Collected got;
  Request r = request_for(server);
  auto stop = r.stop;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    stream_answer(r, got.sink(), real_clock());
    returned = true;
  });
  server.request();
  for (int i = 0; i < 3000 && got.count() == 0; ++i) std::this_thread::sleep_for(10ms);
  stop->store(true);
  // The transfer is cut, not left waiting for the next line: the server sees the client go.
  EXPECT_TRUE(server.client_left());
  t.join();
  EXPECT_TRUE(returned);
  ASSERT_EQ(got.events.size(), 1u);  // nothing after the stop
}

TEST(ChatHttp, TheModelsQuestionHasAWholeExchangeLimit) {
  ScriptedServer silent({"<stall>"});
  EXPECT_TRUE(ask_thinking_default(silent.base(), std::nullopt, 300ms));
  const std::string models = R"({"data":[{"id":"m","thinking_default":false}]})";
  ScriptedServer off({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(models.size()) +
                      "\r\nConnection: close\r\n\r\n" + models});
  EXPECT_FALSE(ask_thinking_default(off.base(), std::string("k"), 5s));
  EXPECT_NE(off.request().find("GET /v1/models HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(off.request().find("\r\nAuthorization: Bearer k\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::ai::tui::chat
