#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/requests/plans.hpp"
#include "engine/api/server/drafts.hpp"
#include "engine/api/server/generation.hpp"
#include "engine/api/server/stream_writers.hpp"

namespace vorn::engine::api {
namespace {

Json chat(int n) {
  return Json{{"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {"n", n}, {"stream", true}};
}

std::vector<Json> lines(Hub& hub) {
  std::vector<Json> out;
  for (const auto& line : hub.commands()) out.push_back(parse_json(line));
  return out;
}

// The serving loop's thread delivers events while the request's thread advances.
TEST(GenerationThreads, EventsFromTheServingThreadReachEveryChoice) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 4}});
  Config settings;
  settings.thinking_default = false;
  ResponseStore store(4);
  const Json body = chat(4);
  int counter = 0;
  Plan plan = chat_plan(body, request_settings(settings), hub.ready(),
                        [&counter](std::string_view prefix) { return std::string(prefix) + std::to_string(++counter); });
  Generation generation(hub, settings, std::move(plan), body, Shape::Chat, nullptr, store, nullptr, false, "");
  std::vector<std::string> ids;
  for (const auto& envelope : lines(hub)) ids.push_back(envelope.at("id").get<std::string>());
  ASSERT_EQ(ids.size(), 4U);
  std::thread loop([&] {
    for (int i = 0; i < 50; ++i) {
      for (const auto& id : ids) hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
    }
    for (const auto& id : ids) hub.emit(Json{{"type", "done"}, {"id", id}, {"stopReason", "stop"}});
  });
  std::string streamed;
  while (!generation.finished() || !generation.output_empty()) {
    generation.advance([] { return false; });
    while (!generation.output_empty()) streamed += generation.chunk();
  }
  loop.join();
  EXPECT_FALSE(generation.error());
  for (const auto& choice : generation.choices()) EXPECT_EQ(choice.content, std::string(50, 'a'));
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos);
}

// Streams of several requests written by a few writers while the serving thread delivers
// their events: each connection receives exactly its own events, framed as chunks, in order,
// although its client reads only once every event was delivered (its socket fills up first).
TEST(GenerationThreads, WritersSendEveryStreamWholeAndInOrder) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 8}});
  Config settings;
  settings.thinking_default = false;
  ResponseStore store(4);
  StreamWriters writers(2);
  constexpr int kStreams = 6;
  constexpr int kEvents = 200;
  int counter = 0;
  struct Open {
    std::shared_ptr<Generation> generation;
    std::string id;
    int sockets[2];
  };
  std::vector<Open> open(kStreams);
  for (int k = 0; k < kStreams; ++k) {
    const Json body = chat(1);
    Plan plan = chat_plan(body, request_settings(settings), hub.ready(),
                          [&counter](std::string_view prefix) { return std::string(prefix) + std::to_string(++counter); });
    open[k].generation = std::make_shared<Generation>(hub, settings, std::move(plan), body, Shape::Chat, nullptr,
                                                      store, nullptr, false, "");
    open[k].id = lines(hub).at(0).at("id").get<std::string>();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, open[k].sockets), 0);
    const int small = 4096;
    ::setsockopt(open[k].sockets[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  // The text each event carries: stream k, event i.
  const auto text = [](int k, int i) { return "s" + std::to_string(k) + "e" + std::to_string(i) + std::string(40, 'x') + " "; };
  std::thread loop([&] {
    for (int i = 0; i < kEvents; ++i) {
      for (int k = 0; k < kStreams; ++k) {
        hub.emit(Json{{"type", "delta"}, {"id", open[k].id}, {"text", text(k, i)}, {"outputTokens", i + 1}});
      }
    }
    for (int k = 0; k < kStreams; ++k) hub.emit(Json{{"type", "done"}, {"id", open[k].id}, {"stopReason", "stop"}});
  });
  std::vector<std::thread> connections;
  std::vector<int> results(kStreams, -1);
  for (int k = 0; k < kStreams; ++k) {
    connections.emplace_back([&, k] {
      results[k] = writers.run(open[k].generation, open[k].sockets[0], std::chrono::milliseconds(5000)) ? 1 : 0;
    });
  }
  loop.join();
  for (int k = 0; k < kStreams; ++k) {
    std::string received;
    std::thread reader([&] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::recv(open[k].sockets[1], buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.find("data: [DONE]") != std::string::npos) break;
      }
    });
    reader.join();
    // The payloads, one event each, carry the deltas in order.
    std::string expected;
    for (int i = 0; i < kEvents; ++i) expected += text(k, i);
    std::string content;
    std::size_t at = 0;
    bool framed = true;
    while (at < received.size()) {
      const std::size_t line = received.find("\r\n", at);
      if (line == std::string::npos) break;
      const std::string size_text = received.substr(at, line - at);
      if (size_text.empty() || size_text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        framed = false;
        break;
      }
      const std::size_t size = std::stoul(size_text, nullptr, 16);
      const std::string payload = received.substr(line + 2, size);
      framed = framed && payload.size() == size && received.compare(line + 2 + size, 2, "\r\n") == 0 &&
               payload.rfind("data: ", 0) == 0 && payload.size() >= 2 && payload.compare(payload.size() - 2, 2, "\n\n") == 0;
      at = line + 2 + size + 2;
      if (!framed || payload == "data: [DONE]\n\n") break;
      const Json event = parse_json(payload.substr(6));
      for (const auto& choice : event.at("choices")) {
        const Json& delta = choice.at("delta");
        if (delta.contains("content") && delta.at("content").is_string()) content += delta.at("content").get<std::string>();
      }
    }
    EXPECT_TRUE(framed) << "stream " << k;
    EXPECT_EQ(content, expected) << "stream " << k;
  }
  for (auto& connection : connections) connection.join();
  for (int k = 0; k < kStreams; ++k) {
    EXPECT_EQ(results[k], 1) << "stream " << k;
    ::close(open[k].sockets[0]);
    ::close(open[k].sockets[1]);
  }
  EXPECT_EQ(hub.inflight(), 0U);
}

// A client that leaves mid-stream: the write fails, the stream ends unsuccessfully and the
// worker request is cancelled.
TEST(GenerationThreads, AWriterSeesAClientThatLeft) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 2}});
  Config settings;
  settings.thinking_default = false;
  ResponseStore store(4);
  StreamWriters writers(2);
  const Json body = chat(1);
  Plan plan = chat_plan(body, request_settings(settings), hub.ready(), [](std::string_view prefix) { return std::string(prefix) + "1"; });
  auto generation = std::make_shared<Generation>(hub, settings, std::move(plan), body, Shape::Chat, nullptr, store,
                                                 nullptr, false, "");
  const std::string id = lines(hub).at(0).at("id").get<std::string>();
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ::close(sockets[1]);
  std::thread loop([&] {
    for (int i = 0; i < 20; ++i) hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
  });
  const bool ended = writers.run(generation, sockets[0], std::chrono::milliseconds(5000));
  loop.join();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(generation->disconnected());
  std::vector<std::string> cancels;
  for (const auto& envelope : lines(hub)) {
    if (envelope.at("type") == "cancel") cancels.push_back(envelope.at("id").get<std::string>());
  }
  EXPECT_EQ(cancels, std::vector<std::string>{id});
  ::close(sockets[0]);
}

// Streams that no event reaches: the watcher sees the client leave (a reset, a close, or a
// shut write side) and the event time-out pass, while the connections' threads only sleep.
TEST(GenerationThreads, TheWatcherEndsQuietStreams) {
  enum class End { Close, ShutWrite, TimeOut };
  struct Case {
    const char* name;
    End end;
    bool ended;  // what `run` answers
  };
  const Case cases[] = {
      {"close", End::Close, false},
      {"shut write side", End::ShutWrite, false},
      {"event time-out", End::TimeOut, true},
  };
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 8}});
  ResponseStore store(4);
  StreamWriters writers(1);
  int counter = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config settings;
    settings.thinking_default = false;
    if (c.end == End::TimeOut) settings.event_timeout = 0.05;
    const Json body = chat(1);
    Plan plan = chat_plan(body, request_settings(settings), hub.ready(),
                          [&counter](std::string_view prefix) { return std::string(prefix) + "q" + std::to_string(++counter); });
    auto generation = std::make_shared<Generation>(hub, settings, std::move(plan), body, Shape::Chat, nullptr, store,
                                                   nullptr, false, "");
    const std::string id = lines(hub).at(0).at("id").get<std::string>();
    // The stream opened with a first delta, as the connection's thread hands it over.
    hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
    generation->advance([] { return false; });
    ASSERT_FALSE(generation->output_empty());
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    bool ended = !c.ended;
    std::thread connection([&] { ended = writers.run(generation, sockets[0], std::chrono::milliseconds(5000)); });
    // The client reads the first event, then leaves or waits.
    std::string received;
    char buffer[4096];
    while (received.find("\n\n") == std::string::npos) {
      const ssize_t got = ::recv(sockets[1], buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0);
      received.append(buffer, static_cast<std::size_t>(got));
    }
    if (c.end == End::Close) ::close(sockets[1]);
    if (c.end == End::ShutWrite) ::shutdown(sockets[1], SHUT_WR);
    connection.join();
    EXPECT_EQ(ended, c.ended);
    std::vector<std::string> cancels;
    for (const auto& envelope : lines(hub)) {
      if (envelope.at("type") == "cancel") cancels.push_back(envelope.at("id").get<std::string>());
    }
    if (c.end == End::TimeOut) {
      // The time-out ends the stream with its error event; the worker request is stopped.
      ASSERT_TRUE(generation->error());
      EXPECT_EQ(generation->error()->code, "worker_timeout");
      for (;;) {
        const ssize_t got = ::recv(sockets[1], buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
        if (received.find("data: [DONE]") != std::string::npos) break;
      }
      EXPECT_NE(received.find("worker_timeout"), std::string::npos) << received;
      EXPECT_NE(received.find("data: [DONE]"), std::string::npos) << received;
      ::close(sockets[1]);
    } else {
      EXPECT_TRUE(generation->disconnected());
    }
    EXPECT_EQ(cancels, std::vector<std::string>{id});
    ::close(sockets[0]);
  }
  EXPECT_EQ(hub.inflight(), 0U);
}

// A client that shuts its write side while its stream has more text than the socket takes,
// and then reads everything: the one hang-up report (it may come while a writer holds the
// stream or while the connection's thread waits for room) still ends the stream once the text
// is out, though the worker sends nothing more.
TEST(GenerationThreads, AHangUpWhileTheStreamWaitsForRoomIsNotLost) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 8}});
  ResponseStore store(4);
  StreamWriters writers(1);
  Config settings;
  settings.thinking_default = false;
  const Json body = chat(1);
  int counter = 0;
  Plan plan = chat_plan(body, request_settings(settings), hub.ready(),
                        [&counter](std::string_view prefix) { return std::string(prefix) + "w" + std::to_string(++counter); });
  auto generation = std::make_shared<Generation>(hub, settings, std::move(plan), body, Shape::Chat, nullptr, store,
                                                 nullptr, false, "");
  const std::string id = lines(hub).at(0).at("id").get<std::string>();
  // Far more text than the socket pair buffers.
  hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", "a"}});
  generation->advance([] { return false; });
  hub.emit(Json{{"type", "delta"}, {"id", id}, {"text", std::string(4 << 20, 'x')}});
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  bool ended = true;
  std::thread connection([&] {
    ended = writers.run(generation, sockets[0], std::chrono::milliseconds(20000));
    ::close(sockets[0]);
  });
  // The write side is shut once the first bytes came: most often the rest then waits for room.
  char buffer[65536];
  const ssize_t first = ::recv(sockets[1], buffer, sizeof buffer, 0);
  EXPECT_GT(first, 0);
  std::size_t received = first > 0 ? static_cast<std::size_t>(first) : 0;
  ::shutdown(sockets[1], SHUT_WR);
  for (;;) {
    const ssize_t got = ::recv(sockets[1], buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received += static_cast<std::size_t>(got);
    if (received > (4U << 20)) break;
  }
  connection.join();
  EXPECT_FALSE(ended);
  EXPECT_TRUE(generation->disconnected());
  std::vector<std::string> cancels;
  for (const auto& envelope : lines(hub)) {
    if (envelope.at("type") == "cancel") cancels.push_back(envelope.at("id").get<std::string>());
  }
  EXPECT_EQ(cancels, std::vector<std::string>{id});
  ::close(sockets[1]);
  EXPECT_EQ(hub.inflight(), 0U);
}

// Draft requests end on the serving thread (their callback runs under the hub's lock) while
// new drafts replace them; the drafts state may go before the last callback.
TEST(GenerationThreads, DraftCallbacksRaceWithNewDrafts) {
  Hub hub;
  hub.emit(Json{{"type", "ready"}, {"slots", 1}, {"drafts", true}});
  Config settings;
  auto drafts = std::make_unique<Drafts>(hub);
  const CacheTenant tenant{"", "shared", ""};
  drafts->remember("s1", chat(1), Json{{"role", "assistant"}, {"content", "a"}});
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) {
      for (const auto& envelope : lines(hub)) {
        if (envelope.at("type") == "draft") hub.emit(Json{{"type", "done"}, {"id", envelope.at("id")}});
      }
    }
  });
  int started = 0;
  for (int i = 0; i < 200; ++i) {
    const Json body{{"session", "s1"}, {"id", "d" + std::to_string(i)}, {"text", "x"}};
    if (drafts->start(body, settings, tenant)) ++started;
    if (i % 50 == 0) drafts->cancel("d" + std::to_string(i), tenant);
  }
  drafts.reset();
  stop = true;
  loop.join();
  EXPECT_EQ(started, 200);
}

}  // namespace
}  // namespace vorn::engine::api
