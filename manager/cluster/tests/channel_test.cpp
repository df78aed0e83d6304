#include "manager/cluster/channel.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <thread>

namespace vorn::ai::channel {
namespace {

using json::Ordered;
using namespace std::chrono_literals;

node::NodeKey key_of(uint8_t first) {
  vorn::crypto::Ed25519Seed seed{};
  seed[0] = first;
  seed[5] = 0x33;
  return node::NodeKey(seed);
}

// A listening socket on 127.0.0.1 with a free port.
struct Listener {
  vorn::files::Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  net::SocketAddress address;
  Listener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    socklen_t length = sizeof at;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length);
    address = {net::IpAddress::v4(INADDR_LOOPBACK), ntohs(at.sin_port)};
  }
  vorn::files::Fd accept() const { return vorn::files::Fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

// A raw client socket connected to the listener.
vorn::files::Fd raw_client(const Listener& listener) {
  vorn::files::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const auto to = listener.address.to_sockaddr(length);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length), 0);
  return fd;
}

int failing_random(std::span<uint8_t>) { return EIO; }

TEST(Labels, DistinctPrefixFreeAndNotJson) {
  for (size_t i = 0; i < label::kAll.size(); ++i) {
    const std::string_view a = label::kAll[i];
    const char first = a.front();
    EXPECT_EQ(std::string_view("{[\"-tfn0123456789 \t\r\n").find(first), std::string_view::npos) << a;
    for (size_t j = 0; j < label::kAll.size(); ++j) {
      if (i == j) continue;
      EXPECT_NE(label::kAll[j].substr(0, a.size()), a) << a << " / " << label::kAll[j];
    }
  }
  const size_t lengths[] = {19, 19, 4, 4, 20, 4, 16, 16};
  for (size_t i = 0; i < label::kAll.size(); ++i) EXPECT_EQ(label::kAll[i].size(), lengths[i]) << i;
}

TEST(Port, ClusterPortVariable) {
  const std::pair<const char*, uint16_t> cases[] = {{"+8080", 8080}, {"0", 47391}, {"65536", 47391},
                                                    {" 8080", 47391}, {"-1", 47391}, {"80a", 47391}};
  for (const auto& [text, port] : cases) {
    ::setenv("VORN_CLUSTER_PORT", text, 1);
    EXPECT_EQ(cluster_port(), port) << text;
  }
  ::unsetenv("VORN_CLUSTER_PORT");
  EXPECT_EQ(cluster_port(), 47391);
}

struct Served {
  std::string failure;
  Purpose purpose = Purpose::Control;
  std::string peer_key;
  std::optional<Ordered> request;
};

// Answers one connection on a thread; with a channel it reads one request and echoes it.
std::future<Served> serve_one(const Listener& listener, const node::NodeKey& key, AnswerOptions options) {
  return std::async(std::launch::async, [&listener, &key, options] {
    Served served;
    auto answered = answer(listener.accept(), key, options);
    if (!answered) {
      served.failure = answered.failure().message;
      return served;
    }
    served.purpose = answered->purpose;
    served.peer_key = answered->channel.peer_key;
    auto request = receive(answered->channel, Deadline(5s));
    if (!request) {
      served.failure = request.failure().message;
      return served;
    }
    served.request = *request;
    Ordered reply = {{"ok", true}, {"echo", *request}};
    if (auto sent = send(answered->channel, reply, Deadline(5s)); !sent) served.failure = sent.failure().message;
    return served;
  });
}

TEST(Handshake, ControlExchange) {
  Listener listener;
  const auto agent = key_of(1);
  const auto client = key_of(2);
  auto served = serve_one(listener, agent, {});
  ConnectOptions options;
  options.expected_key = node::public_key(agent);
  auto channel = connect(listener.address, client, options);
  ASSERT_TRUE(channel.ok()) << channel.failure().message;
  EXPECT_EQ(channel->peer_key, node::public_key(agent));
  ASSERT_TRUE(send(*channel, {{"op", "status"}}, Deadline(5s)).ok());
  auto reply = receive(*channel, Deadline(5s));
  ASSERT_TRUE(reply.ok()) << reply.failure().message;
  EXPECT_EQ(reply->dump(), R"({"ok":true,"echo":{"op":"status"}})");
  const Served s = served.get();
  EXPECT_EQ(s.failure, "");
  EXPECT_EQ(s.purpose, Purpose::Control);
  EXPECT_EQ(s.peer_key, node::public_key(client));
}

TEST(Handshake, JoinNeedsTheCodeOnBothSides) {
  const auto agent = key_of(1);
  const auto client = key_of(2);
  AnswerOptions options;
  options.join_code = [] { return std::optional(code_key("ABCDEFGHJKMN")); };
  {
    Listener listener;
    auto served = serve_one(listener, agent, options);
    ConnectOptions join;
    join.control = false;
    join.code_key = code_key("ABCDEFGHJKMN");
    auto channel = connect(listener.address, client, join);
    ASSERT_TRUE(channel.ok()) << channel.failure().message;
    ASSERT_TRUE(send(*channel, {{"op", "join"}}, Deadline(5s)).ok());
    ASSERT_TRUE(receive(*channel, Deadline(5s)).ok());
    EXPECT_EQ(served.get().purpose, Purpose::Join);
  }
  {
    Listener listener;
    auto served = serve_one(listener, agent, options);
    ConnectOptions join;
    join.control = false;
    join.code_key = code_key("ABCDEFGHJKMP");
    auto channel = connect(listener.address, client, join);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.failure().message,
              "the code is not the one this main server made: check it (the latest code on the main server's screen) "
              "and the address");
    EXPECT_EQ(served.get().failure, "the other side closed the connection");
  }
  {
    Listener listener;
    auto served = serve_one(listener, agent, options);
    ConnectOptions join;
    join.control = false;
    auto channel = connect(listener.address, client, join);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.failure().message, "a join needs the code");
    served.get();
  }
}

TEST(Handshake, RefusalsAndKeyChecks) {
  const auto agent = key_of(1);
  const auto client = key_of(2);
  const std::pair<std::string, std::string> reasons[] = {
      {"you are not a member of this cluster", "you are not a member of this cluster"},
      {std::string(1500, 'r'), std::string(1000, 'r')},
      {std::string(999, 'a') + "\xc3\xa9" + "tail", std::string(999, 'a')},
      {"bell\x07 and escape\x1b[2J", "bell and escape[2J"},
  };
  for (const auto& [reason, shown] : reasons) {
    Listener listener;
    AnswerOptions options;
    options.admit = [&reason](Purpose, const std::string&) { return std::optional(reason); };
    auto served = serve_one(listener, agent, options);
    auto channel = connect(listener.address, client, {});
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.failure().message, shown);
    EXPECT_EQ(served.get().failure, "refused: " + reason);
  }
  Listener listener;
  auto served = serve_one(listener, agent, {});
  ConnectOptions options;
  options.expected_key = node::public_key(key_of(3));
  auto channel = connect(listener.address, client, options);
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.failure().message,
            address_text(listener.address) +
                " answers with another key than the one this server keeps for it (cluster.json): another machine has "
                "that address now, or it was set up again");
  EXPECT_EQ(served.get().failure, "the other side closed the connection");
}

TEST(Handshake, RandomSourceFailureSendsNothing) {
  const auto agent = key_of(1);
  {
    // The connecting side writes no byte.
    Listener listener;
    auto peer = std::async(std::launch::async, [&listener] {
      auto fd = listener.accept();
      char byte = 0;
      return ::recv(fd.get(), &byte, 1, 0);
    });
    ConnectOptions options;
    options.random = failing_random;
    auto channel = connect(listener.address, key_of(2), options);
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.failure().message, "cannot make a session key");
    EXPECT_EQ(peer.get(), 0);
  }
  {
    // The answering side closes without a reply.
    Listener listener;
    AnswerOptions options;
    options.random = failing_random;
    auto served = serve_one(listener, agent, options);
    auto channel = connect(listener.address, key_of(2), {});
    ASSERT_FALSE(channel.ok());
    EXPECT_EQ(channel.failure().message,
              not_an_agent_text(address_text(listener.address), "the other side closed the connection"));
    EXPECT_EQ(served.get().failure, "cannot make a session key");
  }
}

TEST(Handshake, ForeignGreetingsAndDribblers) {
  const auto agent = key_of(1);
  {
    Listener listener;
    auto served = serve_one(listener, agent, {});
    auto fd = raw_client(listener);
    const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(112, 'x');
    ASSERT_EQ(::send(fd.get(), http.data(), http.size(), MSG_NOSIGNAL), static_cast<ssize_t>(http.size()));
    EXPECT_EQ(served.get().failure, "not a cluster client");
  }
  {
    Listener listener;
    auto served = serve_one(listener, agent, {});
    auto fd = raw_client(listener);
    std::string greeting = std::string(kGreetingLine) + '\3' + std::string(96, 'k');
    ASSERT_EQ(::send(fd.get(), greeting.data(), greeting.size(), MSG_NOSIGNAL), 112);
    EXPECT_EQ(served.get().failure, "an unknown purpose");
  }
  {
    // A byte every 50 ms would pass any per-read time-out; the whole handshake has 300 ms.
    Listener listener;
    AnswerOptions options;
    options.handshake_time = 300ms;
    auto served = serve_one(listener, agent, options);
    auto fd = raw_client(listener);
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      const std::string greeting = std::string(kGreetingLine) + '\2' + std::string(96, 'k');
      for (size_t i = 0; i < greeting.size() && !stop; ++i) {
        if (::send(fd.get(), &greeting[i], 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_EQ(served.get().failure, "no answer in time");
    stop = true;
    dribbler.join();
  }
  {
    // Connect and close: the other side closed the connection.
    Listener listener;
    auto served = serve_one(listener, agent, {});
    raw_client(listener);
    EXPECT_EQ(served.get().failure, "the other side closed the connection");
  }
}

// Two channel ends over a socket pair with matching keys.
std::pair<Channel, Channel> pair_of_channels() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  vorn::crypto::AeadKey one{}, two{};
  one.fill(7);
  two.fill(9);
  Channel a, b;
  a.socket = vorn::files::Fd(fds[0]);
  b.socket = vorn::files::Fd(fds[1]);
  a.send_key = b.receive_key = one;
  a.receive_key = b.send_key = two;
  return {std::move(a), std::move(b)};
}

std::string frame_head(uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

// A write that cannot go on is a broken connection, whether the other side stopped reading
// until the deadline passed or went away.
TEST(Frames, WriteFailuresSayTheConnectionBroke) {
  const Ordered large = Ordered::object({{"fill", std::string(900000, 'x')}});
  for (const bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "peer closed" : "peer never reads");
    auto [a, b] = pair_of_channels();
    if (peer_closes) b.socket.reset();
    const auto sent = send(a, large, Deadline(100ms));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.failure().message.rfind("the connection broke: ", 0), 0u) << sent.failure().message;
  }
}

TEST(Frames, SizesReplaysAndFlips) {
  {
    auto [a, b] = pair_of_channels();
    // 1,048,559 bytes of JSON text, a line feed and the tag fill the largest frame.
    const Ordered largest = std::string(1048559 - 2, 'x');
    auto reader = std::async(std::launch::async, [&b] { return receive(b, Deadline(10s)); });
    ASSERT_TRUE(send(a, largest, Deadline(10s)).ok());
    auto got = reader.get();
    ASSERT_TRUE(got.ok()) << got.failure().message;
    EXPECT_EQ(*got, largest);
    const Ordered too_large = std::string(1048559 - 1, 'x');
    auto failed = send(a, too_large, Deadline(1s));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.failure().message, "a control message too large to send");
  }
  for (const uint32_t length : {15u, 1048577u}) {
    auto [a, b] = pair_of_channels();
    const std::string head = frame_head(length);
    ASSERT_EQ(::send(a.socket.get(), head.data(), 4, 0), 4);
    auto got = receive(b, Deadline(1s));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().message, "a control message of a strange size") << length;
  }
  {
    // An empty plaintext decrypts and is not JSON.
    auto [a, b] = pair_of_channels();
    const std::string head = frame_head(16);
    const auto tag = vorn::crypto::aead_seal(a.send_key, {}, vorn::crypto::bytes_of(head), {}, {});
    const std::string frame = head + std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
    ASSERT_EQ(::send(a.socket.get(), frame.data(), frame.size(), 0), 20);
    auto got = receive(b, Deadline(1s));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().message, "a control message that is not JSON");
  }
  const char* no_decrypt = "a control message that does not decrypt (changed on the way, or out of order)";
  {
    // A replayed frame: copy what goes over the wire and send it twice.
    auto [a, b] = pair_of_channels();
    int tap[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tap), 0);
    Channel sender = std::move(a);
    vorn::files::Fd keep(sender.socket.release());
    sender.socket = vorn::files::Fd(tap[0]);
    vorn::files::Fd tap_end(tap[1]);
    ASSERT_TRUE(send(sender, {{"op", "stop"}}, Deadline(1s)).ok());
    std::string wire(4096, '\0');
    const ssize_t n = ::recv(tap_end.get(), wire.data(), wire.size(), 0);
    ASSERT_GT(n, 0);
    wire.resize(static_cast<size_t>(n));
    const std::string twice = wire + wire;
    ASSERT_EQ(::send(keep.get(), twice.data(), twice.size(), 0), static_cast<ssize_t>(twice.size()));
    auto first = receive(b, Deadline(1s));
    ASSERT_TRUE(first.ok());
    auto replay = receive(b, Deadline(1s));
    ASSERT_FALSE(replay.ok());
    EXPECT_EQ(replay.failure().message, no_decrypt);

    // One flipped bit, and a frame reflected back to its sender.
    auto [c, d] = pair_of_channels();
    std::string flipped = wire;
    flipped[9] ^= 0x10;
    ASSERT_EQ(::send(c.socket.get(), flipped.data(), flipped.size(), 0), static_cast<ssize_t>(flipped.size()));
    auto bad = receive(d, Deadline(1s));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.failure().message, no_decrypt);
    ASSERT_EQ(::send(d.socket.get(), wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    auto reflected = receive(c, Deadline(1s));
    ASSERT_FALSE(reflected.ok());
    EXPECT_EQ(reflected.failure().message, no_decrypt);
  }
}

TEST(Handshake, ZeroEphemeralKeyIsRefused) {
  // An answering side that sends an all-zero X25519 key: the shared secret would be zero.
  Listener listener;
  const auto agent = key_of(1);
  auto fake = std::async(std::launch::async, [&] {
    auto fd = listener.accept();
    std::array<uint8_t, kGreetingSize> greeting{};
    if (!read_exact(fd.get(), greeting, Deadline(5s))) return;
    std::string reply(1, '\1');
    reply += node::public_key(agent);
    reply += std::string(64, '\0');
    vorn::crypto::Sha256 hash;
    hash.update(greeting);
    hash.update(reply);
    reply += node::sign(agent, signed_message(label::kAnswerSignature, hash.finish()));
    (void)write_all(fd.get(), reply, Deadline(5s));
    std::array<uint8_t, 1> rest{};
    (void)read_exact(fd.get(), rest, Deadline(5s));
  });
  auto channel = connect(listener.address, key_of(2), {});
  ASSERT_FALSE(channel.ok());
  EXPECT_EQ(channel.failure().message, "the other side's session key is not a valid X25519 key");
  fake.get();
}

}  // namespace
}  // namespace vorn::ai::channel
