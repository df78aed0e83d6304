// The agent's side of cluster connections in one process: admission by cluster.json, the
// status request read while another thread keeps replacing the shared status, the checks of
// who may ask what, and unknown requests.
#include "manager/cluster/serve.hpp"

#include "manager/cluster/admission.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster/window.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

node::NodeKey key_of(uint8_t fill) {
  vorn::crypto::Ed25519Seed seed{};
  seed.fill(fill);
  return node::NodeKey(seed);
}

// A listening TCP socket on a free loopback port, or an empty one.
vorn::files::Fd loopback_listener(uint16_t& port) {
  vorn::files::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return vorn::files::Fd();
  }
  port = ntohs(address.sin_port);
  return listener;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-serve-XXXXXX";
    home_ = ::mkdtemp(pattern);
    auto key = node::load_or_make_key(home_);
    ASSERT_TRUE(key);
    agent_key_ = node::public_key(*key);
    Ordered file = Ordered::object();
    file["mode"] = "auto";
    Ordered member = Ordered::object();
    member["name"] = "node-one";
    member["key"] = ai::crypto::base64url(node::public_key(node_));
    member["address"] = "127.0.0.1:47391";
    file["nodes"] = Ordered::array({member});
    std::ofstream(home_ / "cluster.json") << file.dump();

    vorn::files::Fd listener = loopback_listener(port_);
    ASSERT_TRUE(listener);
    Ordered body = Ordered::object();
    body["gpus"] = Ordered::array();
    body["model"] = "m0";
    status_ = std::make_shared<node::SharedStatus>(body);
    ASSERT_TRUE(spawn_connection(home_, std::move(listener), status_));
  }
  void TearDown() override { fs::remove_all(home_); }

  Result<Ordered> ask(const node::NodeKey& who, const Ordered& request) {
    channel::ConnectOptions options;
    options.expected_key = agent_key_;
    auto connection = channel::connect({net::IpAddress::v4(0x7F000001), port_}, who, options);
    if (!connection) return connection.failure();
    const channel::Deadline deadline(channel::kRequestTime);
    if (auto sent = channel::send(*connection, request, deadline); !sent) return sent.failure();
    return channel::receive(*connection, deadline);
  }

  fs::path home_;
  std::string agent_key_;
  uint16_t port_ = 0;
  node::NodeKey node_ = key_of(7);
  std::shared_ptr<node::SharedStatus> status_;
};

Ordered op(Ordered value) {
  Ordered request = Ordered::object();
  request["op"] = std::move(value);
  return request;
}

TEST_F(Serve, StatusWhileTheStatusIsReplaced) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop; ++i) {
      Ordered body = Ordered::object();
      body["gpus"] = Ordered::array({Ordered::object({{"name", "G"}, {"memory", i}})});
      body["model"] = "m" + std::to_string(i);
      status_->replace(std::move(body));
    }
  });
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // At most 4 connections from one source are served at once, and the agent's side of a
        // connection may still hold its place for a moment after the answer arrived here: a
        // connection closed unanswered for that is tried again.
        auto answer = ask(node_, op("status"));
        for (int retry = 0; !answer && retry < 20; ++retry) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          answer = ask(node_, op("status"));
        }
        if (!answer) {
          ADD_FAILURE() << answer.failure().message;
          continue;
        }
        const auto keys = std::vector<std::string>{"ok", "name", "version", "gpus", "model", "follower"};
        std::vector<std::string> got;
        for (const auto& item : answer->items()) got.push_back(item.key());
        if (got == keys && (*answer)["ok"] == true && (*answer)["version"] == "0.5.14" &&
            (*answer)["follower"].is_null() && (*answer)["model"].get<std::string>().starts_with("m")) {
          ++good;
        }
      }
    });
  }
  for (auto& asker : askers) asker.join();
  stop = true;
  writer.join();
  EXPECT_EQ(good.load(), 20);
}

TEST_F(Serve, WhoMayAskWhat) {
  const std::string unknown_op =
      ": a newer vorn-ai on the other server? `vorn-ai update` on both";
  struct Case {
    Ordered request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {op("start"), "only this server's main server asks that"},
      {op("stop"), "only this server's main server asks that"},
      {op("remove"), "only this server's main server asks that"},
      {op(5), "an unknown request \"\"" + unknown_op},
      {op("hello\n"), "an unknown request \"hello\\n\"" + unknown_op},
  };
  for (const auto& c : cases) {
    auto answer = ask(node_, c.request);
    ASSERT_TRUE(answer) << answer.failure().message;
    EXPECT_EQ(answer->dump(), Ordered({{"ok", false}, {"error", c.error}}).dump()) << c.request.dump();
  }
}

TEST_F(Serve, ServersOutsideTheClusterAreRefused) {
  auto refused = ask(key_of(9), op("status"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.failure().message.find("does not know this server's key: they are not in one cluster (any "
                                           "more). Join it again: `vorn-ai cluster join ADDRESS CODE`"),
            std::string::npos)
      << refused.failure().message;
}


// Joins as admission sees them: a window's tries, a used code, the private-address rule.
TEST_F(Serve, AdmissionOfJoins) {
  const node::NodeKey joiner = key_of(9);
  const std::string joiner_key = node::public_key(joiner);
  const auto agent = node::load_or_make_key(home_);
  ASSERT_TRUE(agent);
  const auto opened = open(home_, false);
  ASSERT_TRUE(opened);
  const std::string host = hardware::host_name();
  const auto from = [&](const char* address) {
    return admit(home_, *agent, channel::Purpose::Join, joiner_key, *net::IpAddress::parse(address));
  };
  std::string canonical = opened->code;
  std::erase(canonical, '-');

  // A public source at a private window is refused before the code check: no try is used.
  const Admission outside = from("203.0.113.5");
  ASSERT_TRUE(outside.refusal);
  EXPECT_EQ(outside.refusal->rfind(host + " lets servers join from private addresses only, and this one comes from "
                                          "203.0.113.5.", 0),
            0u)
      << *outside.refusal;
  EXPECT_EQ(load_open(home_)->tries, 0u);

  // Each admitted join uses a try and carries the window's code key; the sixth is refused.
  for (uint32_t i = 1; i <= kWindowTries; ++i) {
    const Admission admitted = from(i % 2 == 0 ? "10.0.0.5" : "fd00::5");
    ASSERT_FALSE(admitted.refusal) << i << ": " << *admitted.refusal;
    ASSERT_TRUE(admitted.code);
    EXPECT_EQ(*admitted.code, channel::code_key(canonical));
    EXPECT_EQ(load_open(home_)->tries, i);
  }
  const Admission closed = from("10.0.0.5");
  ASSERT_TRUE(closed.refusal);
  EXPECT_EQ(*closed.refusal, "the code is closed after 5 tries with a wrong code: make a new one on " + host +
                                 " ([n] on its Let a server join screen, or `vorn-ai cluster open`)");
  EXPECT_EQ(load_open(home_)->tries, kWindowTries);

  // A used code joins nobody; a public window takes public sources.
  OpenWindow window = *load_open(home_);
  window.tries = 0;
  window.used = true;
  ASSERT_TRUE(save_open(home_, window));
  const Admission used = from("10.0.0.5");
  ASSERT_TRUE(used.refusal);
  EXPECT_EQ(used.refusal->rfind("the code is used: a code works once", 0), 0u) << *used.refusal;
  window.used = false;
  window.is_public = true;
  ASSERT_TRUE(save_open(home_, window));
  EXPECT_FALSE(from("203.0.113.5").refusal);
}

// A join whose code was replaced by a newer window between its admission and its record.
TEST_F(Serve, AJoinWithAReplacedCodeIsNotRecorded) {
  const auto agent = node::load_or_make_key(home_);
  ASSERT_TRUE(agent);
  const auto first = open(home_, false);
  ASSERT_TRUE(first);
  std::string canonical = first->code;
  std::erase(canonical, '-');
  const channel::CodeKey admitted = channel::code_key(canonical);
  ASSERT_TRUE(open(home_, false));  // the newer window

  uint16_t port = 0;
  const vorn::files::Fd listener = loopback_listener(port);
  ASSERT_TRUE(listener);
  std::string recorded = "not run";
  std::thread agent_side([&] {
    vorn::files::Fd socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    channel::AnswerOptions options;
    options.join_code = [&]() { return std::optional<channel::CodeKey>(admitted); };
    auto answered = channel::answer(std::move(socket), *agent, options);
    if (!answered) {
      recorded = answered.failure().message;
      return;
    }
    const channel::Deadline deadline(channel::kRequestTime);
    auto request = channel::receive(answered->channel, deadline);
    if (!request) {
      recorded = request.failure().message;
      return;
    }
    const auto done = record_join(home_, *agent, answered->channel, *request, *net::IpAddress::parse("10.0.0.5"),
                                  admitted, deadline);
    recorded = done ? "answered" : done.failure().message;
  });
  channel::ConnectOptions options;
  options.control = false;
  options.code_key = admitted;
  auto connection = channel::connect({net::IpAddress::v4(0x7F000001), port}, key_of(9), options);
  Result<Ordered> answer = Failure::from_io("no connection");
  if (connection) {
    const channel::Deadline deadline(channel::kRequestTime);
    Ordered join = Ordered::object();
    join["op"] = "join";
    join["name"] = "late";
    if (auto sent = channel::send(*connection, join, deadline); sent) answer = channel::receive(*connection, deadline);
  }
  agent_side.join();
  ASSERT_TRUE(connection) << connection.failure().message;
  ASSERT_TRUE(answer) << answer.failure().message;
  EXPECT_EQ(recorded, "answered");
  EXPECT_EQ((*answer)["ok"], false);
  EXPECT_EQ((*answer)["error"],
            "the code was replaced by a new one on " + hardware::host_name() + " meanwhile: type the new one");
  // Only node-one, written by the fixture, is listed.
  EXPECT_EQ(load(home_).nodes.size(), 1u);
}

}  // namespace
}  // namespace vorn::ai::cluster
