#include "manager/node/discovery.hpp"

#include "common/files/files.hpp"
#include "manager/console.hpp"
#include "manager/crypto.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vorn::ai::node {
namespace {

using json::Ordered;

NodeKey key_of(uint8_t first) {
  vorn::crypto::Ed25519Seed seed{};
  seed[0] = first;
  seed[31] = 0x5a;
  return NodeKey(seed);
}

const std::string kNonce = "AAECAwQFBgcICQoLDA0ODxAR";

Ordered body_of(std::string_view host) {
  Ordered body = Ordered::object();
  body["host"] = std::string(host);
  body["version"] = "0.5.14";
  body["os"] = "Debian GNU/Linux 12 · x86_64";
  body["gpus"] = Ordered::array();
  body["model"] = nullptr;
  body["cluster"] = nullptr;
  body["network"] = Ordered::object();
  return body;
}

net::IpAddress ip(const char* text) { return *net::IpAddress::parse(text); }

// An answer signed by `key` over a body text we choose, so that broken answers can be made.
std::string signed_answer(const NodeKey& key, const std::string& body_text, const Ordered& v = 1) {
  Ordered answer = Ordered::object();
  answer["vorn"] = "node";
  answer["v"] = v;
  answer["body"] = body_text;
  answer["key"] = crypto::base64url(public_key(key));
  answer["sig"] = crypto::base64url(sign(key, body_text));
  return answer.dump();
}

TEST(Query, IsExactly512BytesAndAccepted) {
  const std::string query = query_datagram(kNonce);
  ASSERT_EQ(query.size(), kQuerySize);
  EXPECT_EQ(query.rfind("{\"vorn\":\"discover\",\"v\":1,\"nonce\":\"" + kNonce + "\",\"pad\":\"000", 0), 0u);
  EXPECT_EQ(query.substr(query.size() - 3), "0\"}");
  EXPECT_EQ(query_nonce(query), kNonce);
}

// A system name that is not UTF-8 still gives an answer, read back with U+FFFD in its place.
TEST(Answer, BodyTextsThatAreNotUtf8) {
  const NodeKey key = key_of(3);
  Ordered body = body_of("box");
  body["os"] = "Bad\xff\xfeOS \x1b[31m · x86_64";
  const auto answer = answer_query(key, body, query_datagram(kNonce));
  ASSERT_TRUE(answer);
  const auto checked = check_answer(*answer, kNonce);
  ASSERT_TRUE(checked);
  std::vector<FoundServer> found;
  record_answer(found, *checked, ip("10.0.0.5"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].os, "Bad\uFFFD\uFFFDOS [31m · x86_64");
}

TEST(Query, AnsweringSideRefusals) {
  auto with = [](const std::string& from, const std::string& to) {
    std::string q = query_datagram(kNonce);
    const auto at = q.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    q.replace(at, from.size(), to);
    return q;
  };
  std::string deep(600, '[');
  deep += std::string(600, ']');
  deep.resize(600, ' ');
  const std::pair<const char*, std::string> cases[] = {
      {"511 bytes", query_datagram(kNonce).substr(1)},
      {"4097 bytes", with("\"pad\":\"", "\"pad\":\"" + std::string(3585, '0'))},
      {"v 2", with("\"v\":1", "\"v\":2")},
      {"v text", with("\"v\":1", "\"v\":\"1\"")},
      {"v fraction", with("\"v\":1,", "\"v\":1.0")},
      {"other kind", with("\"discover\"", "\"discovex\"")},
      {"nonce of 15", with(kNonce, kNonce.substr(0, 15) + "0")},
      {"nonce with plus", with("AAEC", "AA+C")},
      {"not JSON", std::string(512, 'x')},
      {"deep nesting", deep},
  };
  for (const auto& [name, datagram] : cases) EXPECT_FALSE(query_nonce(datagram).has_value()) << name;
  // A 4096-byte query with a 64-character nonce and unknown keys passes.
  std::string long_nonce(64, 'n');
  std::string big = with(kNonce, long_nonce);
  big = big.substr(0, big.size() - 1) + ",\"x\":\"" + std::string(4089 - big.size(), 'y') + "\"}";
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_EQ(query_nonce(big), long_nonce);
}

TEST(Query, GateLimitsPerSecondAndSource) {
  QueryGate gate(false);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gate.admit(ip("10.0.0.1"), 7)) << i;
  EXPECT_FALSE(gate.admit(ip("10.0.0.1"), 7));
  EXPECT_TRUE(gate.admit(ip("10.0.0.2"), 7));
  // Public sources count towards the limits but are never answered.
  EXPECT_FALSE(gate.admit(ip("203.0.113.5"), 7));
  for (uint32_t i = 0; i < 60; ++i) gate.admit(net::IpAddress::v4(0x0A010000u + i), 7);
  EXPECT_FALSE(gate.admit(ip("10.9.9.9"), 7));
  EXPECT_TRUE(gate.admit(ip("10.0.0.1"), 8));
  EXPECT_TRUE(gate.admit(ip("fe80::1"), 8));
  EXPECT_TRUE(gate.admit(ip("127.0.0.1"), 8));

  QueryGate open(true);
  EXPECT_TRUE(open.admit(ip("203.0.113.5"), 0));
}

TEST(Answer, SignedBodyPassesEveryCheck) {
  const NodeKey key = key_of(1);
  const std::string datagram = answer_datagram(key, body_of("alpha"), kNonce);
  const auto checked = check_answer(datagram, kNonce);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->key_bytes, public_key(key));
  EXPECT_EQ(*json::string_member(checked->body, "id"), own_id(key));
  // The body keeps its order, with nonce and id last.
  std::vector<std::string> keys;
  for (const auto& item : checked->body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "version", "os", "gpus", "model", "cluster", "network",
                                            "nonce", "id"}));
}

TEST(Answer, BrokenAnswersAreDropped) {
  const NodeKey key = key_of(1);
  const NodeKey other = key_of(2);
  Ordered body = body_of("alpha");
  body["nonce"] = kNonce;
  body["id"] = own_id(key);
  const std::string text = body.dump();
  Ordered other_id = body;
  other_id["id"] = own_id(other);
  Ordered other_nonce = body;
  other_nonce["nonce"] = "BBECAwQFBgcICQoLDA0ODxAR";

  std::string forged = signed_answer(key, text);
  forged.replace(forged.find("\"sig\":\"") + 7, 2, "AA");
  std::string short_key = signed_answer(key, text);
  const std::string full_key = crypto::base64url(public_key(key));
  short_key.replace(short_key.find(full_key), full_key.size(), crypto::base64url(public_key(key).substr(0, 31)));

  const std::pair<const char*, std::string> cases[] = {
      {"v 2", signed_answer(key, text, 2)},
      {"v text", signed_answer(key, text, "1")},
      {"v fraction", signed_answer(key, text, 1.0)},
      {"re-spaced after signing", [&] {
         std::string a = signed_answer(key, text);
         const auto at = a.find("\\\"host\\\":");
         return a.replace(at, 9, "\\\"host\\\": ");
       }()},
      {"other search", signed_answer(key, other_nonce.dump())},
      {"other key's id", signed_answer(key, other_id.dump())},
      {"forged signature", forged},
      {"31-byte key", short_key},
      {"body not JSON", signed_answer(key, "not json")},
  };
  ASSERT_TRUE(check_answer(signed_answer(key, text), kNonce).has_value());
  for (const auto& [name, datagram] : cases) EXPECT_FALSE(check_answer(datagram, kNonce).has_value()) << name;
}

CheckedAnswer checked(const NodeKey& key, const Ordered& body) {
  auto answer = check_answer(answer_datagram(key, body, kNonce), kNonce);
  EXPECT_TRUE(answer.has_value());
  return *answer;
}

TEST(Record, MergesByFullKeyAndKeepsTheFirstAnswer) {
  std::vector<FoundServer> found;
  const NodeKey a = key_of(1);
  record_answer(found, checked(a, body_of("alpha")), ip("10.77.0.2"));
  record_answer(found, checked(a, body_of("renamed")), ip("192.168.5.2"));
  record_answer(found, checked(a, body_of("alpha")), ip("10.77.0.2"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].host, "alpha");
  EXPECT_EQ(found[0].addresses, (std::vector<net::IpAddress>{ip("10.77.0.2"), ip("192.168.5.2")}));

  // A record that shows another key's id (as a ground-out collision would) does not capture
  // that key's answers.
  const NodeKey b = key_of(2);
  found[0].id = own_id(b);
  record_answer(found, checked(b, body_of("beta")), ip("10.77.0.3"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].host, "beta");
  EXPECT_EQ(found[0].addresses.size(), 2u);

  // At most 16 addresses per server and 256 servers.
  for (int i = 0; i < 30; ++i) record_answer(found, checked(a, body_of("alpha")), net::IpAddress::v4(0x0A000000u + static_cast<uint32_t>(i)));
  EXPECT_EQ(found[0].addresses.size(), kMaxServerAddresses);
  const CheckedAnswer template_answer = checked(key_of(3), body_of("many"));
  for (uint32_t i = 0; i < 300; ++i) {
    CheckedAnswer synthetic = template_answer;
    synthetic.key_bytes = std::string(28, 'k') + std::string(reinterpret_cast<const char*>(&i), 4);
    synthetic.key_text = crypto::base64url(synthetic.key_bytes);
    record_answer(found, synthetic, ip("10.0.0.1"));
  }
  EXPECT_EQ(found.size(), kMaxServers);
}

TEST(Record, HostileBodyIsCutAndCleaned) {
  Ordered body = body_of(std::string("evil\x1b[2Jhost\x7f") + "\xc2\x9b" + "31m" + std::string(200, 'h'));
  for (int i = 0; i < 70; ++i) body["gpus"].push_back({{"name", "RTX\x1b[5m 4090"}, {"memory", 25769803776}});
  body["gpus"][1] = 7;
  body["gpus"][2] = {{"memory", -5}};
  body["model"] = "m\x07odel";
  Ordered interfaces = Ordered::array();
  for (int i = 0; i < 5000; ++i) {
    Ordered element = {{"name", "eth" + std::to_string(i)}, {"kind", "ethernet"}, {"up", true}, {"speed", 10000}};
    element["addresses"] = Ordered::array();
    for (int a = 0; a < (i == 0 ? 40 : 1); ++a) element["addresses"].push_back("10.0.0." + std::to_string(a) + "/24");
    interfaces.push_back(std::move(element));
  }
  body["network"] = {{"interfaces", std::move(interfaces)}, {"rdma", Ordered::array()}};
  for (int i = 0; i < 40; ++i) {
    body["network"]["rdma"].push_back({{"port", "mlx5_0:" + std::to_string(i)}, {"link", "roce"}, {"state", "ACTIVE"}, {"rate", 100.0}});
  }
  std::vector<FoundServer> found;
  record_answer(found, checked(key_of(4), body), ip("10.77.0.9"));
  ASSERT_EQ(found.size(), 1u);
  const FoundServer& s = found[0];
  EXPECT_EQ(s.host, "evil[2Jhost31m" + std::string(106, 'h'));
  ASSERT_EQ(s.gpus.size(), kMaxGpus);
  EXPECT_EQ(s.gpus[0], (Gpu{"RTX[5m 4090", 25769803776}));
  EXPECT_EQ(s.gpus[1], (Gpu{"GPU", 0}));
  EXPECT_EQ(s.gpus[2], (Gpu{"GPU", 0}));
  EXPECT_EQ(s.model, "model");
  EXPECT_FALSE(s.cluster.has_value());
  EXPECT_EQ(s.network["interfaces"].size(), kMaxInterfaces);
  EXPECT_EQ(s.network["interfaces"][0]["addresses"].size(), kMaxInterfaceAddresses);
  EXPECT_EQ(s.network["rdma"].size(), kMaxRdma);
  EXPECT_EQ(interface_lines(s).size(), kMaxInterfaces + kMaxRdma);

  // Nesting beyond the limit drops the answer whole.
  Ordered deep = body_of("deep");
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const NodeKey key = key_of(5);
  Ordered raw = body_of("deep");
  raw["nonce"] = kNonce;
  raw["id"] = own_id(key);
  std::string text = raw.dump();
  text.insert(text.size() - 1, ",\"network\":" + nested);
  EXPECT_FALSE(check_answer(signed_answer(key, text), kNonce).has_value());
}

TEST(Texts, CleanTextTable) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"plain", 80, "plain"},
      {"a\tb\nc\rd", 80, "abcd"},
      {"esc\x1b[31mred", 80, "esc[31mred"},
      {"del\x7f!", 80, "del!"},
      {"c1\xc2\x85\xc2\x9b!", 80, "c1!"},
      {"keep\xc2\xa0nbsp", 80, "keep\xc2\xa0nbsp"},
      {"\xc3\xa9t\xc3\xa9", 2, "\xc3\xa9t"},
      {"\x01\x02" "abc", 2, "ab"},
      {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80"},
      // Right-to-left override and the other bidirectional controls go; their neighbours stay.
      {"evil\xe2\x80\xae" "exe.txt", 80, "evilexe.txt"},
      {"a\xe2\x80\x8e" "b\xe2\x80\x8f" "c\xd8\x9c" "d\xe2\x80\xaa" "e\xe2\x81\xa6" "f\xe2\x81\xa9" "g", 80,
       "abcdefg"},
      // Their neighbours in the same blocks are ordinary text.
      {"\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", 80,
       "\xe2\x80\x90\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
      {"\xe2\x80\xae\xe2\x80\xae" "ab", 1, "a"},
  };
  for (const auto& [in, n, out] : cases) EXPECT_EQ(clean_text(in, n), out) << in;
  EXPECT_EQ(text_field(Ordered::array(), "host", 10), "");
  EXPECT_EQ(text_field(Ordered{{"host", 5}}, "host", 10), "");
}

TEST(Texts, CleanLinesKeepsEachLineApart) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"ended at once (exit code 1):\nline 5\nline 6", 200, "ended at once (exit code 1):\nline 5\nline 6"},
      {"a\r\nb\x1b]0;t\x07\n\n\x01\nc\xe2\x80\xae", 200, "a\nb]0;t\nc"},
      {"abc\ndef", 4, "abc\nd"},
      {"\n\n", 10, ""},
  };
  for (const auto& [in, n, out] : cases) EXPECT_EQ(clean_lines(in, n), out) << in;
}

TEST(Texts, GpuSummaryAndInterfaceLines) {
  EXPECT_EQ(gpu_summary({}), "no GPU");
  const std::string summary =
      gpu_summary({{"RTX 4090", 25769803776}, {"RTX 3060", 12884901888}, {"RTX 4090", 25769803776}});
  EXPECT_EQ(summary, "2 × RTX 4090 " + cli::size_text(25769803776) + " + RTX 3060 " + cli::size_text(12884901888));

  FoundServer s;
  s.network = Ordered::parse(R"({"interfaces":[
      {"name":"eth0","kind":"ethernet","speed":25000,"up":true,"addresses":["10.0.0.2/24",5],"rdma":["mlx5_0:1"]},
      {"name":"eth1","kind":"ethernet","speed":1000,"up":false,"addresses":[]},
      {"kind":"wifi","up":true},
      {"name":"e\u001b2","up":"yes","speed":100}],
    "rdma":[{"port":"mlx5_0:1","link":"roce","state":"ACTIVE","rate":100.0},
            {"port":"mlx5_0:2","link":"ib","state":"ACTIVE","rate":56.25},
            {"link":"roce","state":"ACTIVE","rate":"x"},
            {"port":"mlx5_1:1","link":"roce","state":"INIT","rate":100}]})");
  EXPECT_EQ(interface_lines(s), (std::vector<std::string>{
                                    "eth0 ethernet 25 Gb/s 10.0.0.2/24  RDMA mlx5_0:1",
                                    "eth1 ethernet no link",
                                    "? wifi",
                                    "e2  no link",
                                    "RDMA mlx5_0:1 RoCE 100 Gb/s",
                                    "RDMA mlx5_0:2 InfiniBand 56.25 Gb/s",
                                    "RDMA ? RoCE 0 Gb/s",
                                }));
  const std::pair<uint64_t, const char*> speeds[] = {
      {100, "100 Mb/s"}, {999, "999 Mb/s"}, {1000, "1 Gb/s"}, {1040, "1 Gb/s"}, {2500, "2.5 Gb/s"}, {25000, "25 Gb/s"}, {1960, "2 Gb/s"}};
  for (const auto& [mb, text] : speeds) EXPECT_EQ(net::speed_text(mb), text) << mb;
}

TEST(Targets, BroadcastsOfPrivateNetworksThenExtras) {
  auto local = [](const char* name, const char* address, unsigned prefix, bool up = true) {
    return net::LocalAddress{name, ip(address), prefix, up, up, false};
  };
  const std::vector<net::LocalAddress> locals = {
      local("eth0", "192.168.1.10", 24), local("eth0", "10.1.2.3", 8),
      local("eth0", "192.168.1.11", 24), local("eth1", "172.20.0.5", 31),
      local("eth1", "172.20.1.5", 32),   local("lo", "127.0.0.1", 8),
      local("eth2", "203.0.113.5", 24),  local("eth3", "fe80::1", 64),
      local("eth4", "169.254.10.20", 16), local("down", "10.9.9.9", 24, false),
  };
  const auto targets = query_targets(47390, {ip("10.255.255.255"), ip("127.0.0.1"), ip("::1")}, locals);
  std::vector<std::string> texts;
  for (const auto& t : targets) texts.push_back(t.ip.text() + ":" + std::to_string(t.port));
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.255:47390", "10.255.255.255:47390",
                                             "169.254.255.255:47390", "127.0.0.1:47390", "::1:47390"}));
}

TEST(Discover, RandomSourceFailureSendsNothing) {
  // A listener on loopback sees no datagram when the nonce cannot be drawn.
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const net::SocketAddress target{ip("127.0.0.1"), ntohs(at.sin_port)};

  const auto failed = discover({target}, std::chrono::milliseconds(200), [](std::span<uint8_t>) { return EIO; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().message, "the system's random source: " + vorn::files::os_error_text(EIO));
  char byte = 0;
  EXPECT_EQ(::recv(listener, &byte, 1, MSG_DONTWAIT), -1);

  // With a working source the query arrives, 512 bytes, once per burst due.
  const auto empty = discover({target}, std::chrono::milliseconds(500));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  std::string buffer(1024, '\0');
  int datagrams = 0;
  ssize_t n = 0;
  while ((n = ::recv(listener, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
    ++datagrams;
    EXPECT_EQ(n, 512);
    EXPECT_TRUE(query_nonce(buffer.substr(0, static_cast<size_t>(n))).has_value());
  }
  EXPECT_EQ(datagrams, 2);
  ::close(listener);
}

}  // namespace
}  // namespace vorn::ai::node
