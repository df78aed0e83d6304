// The agent's side of cluster connections in one process: admission by cluster.json, the
// status request read while another thread keeps replacing the shared status, the checks of
// who may ask what, and unknown requests.
#include "manager/cluster/serve.hpp"

#include "manager/crypto.hpp"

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

    vorn::files::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 16), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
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

}  // namespace
}  // namespace vorn::ai::cluster
