#include "manager/node/identity.hpp"

#include "manager/home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::ai::node {
namespace {

namespace fs = std::filesystem;

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-node-XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(home_); }
  std::string read(const std::string& name) const {
    std::ifstream in(home_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(const std::string& name, std::string_view bytes) const {
    std::ofstream(home_ / name, std::ios::binary) << bytes;
  }
  fs::path home_;
};

// Runs a shell command and gives its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string hex_of(std::string_view bytes) { return vorn::crypto::hex(vorn::crypto::bytes_of(bytes)); }

std::string python() {
  const char* p = std::getenv("VORN_PYTHON");
  return p != nullptr && *p != '\0' ? p : "python3";
}

TEST_F(TempHome, MakesOneKeyFileAndKeepsIt) {
  auto made = load_or_make_key(home_);
  ASSERT_TRUE(made.ok()) << made.failure().message;
  const std::string file = read("node-key");
  ASSERT_EQ(file.size(), 83u);
  EXPECT_EQ(hex_of(file.substr(0, 16)), "3051020101300506032b657004220420");
  EXPECT_EQ(hex_of(file.substr(48, 3)), "812100");
  EXPECT_EQ(file.substr(51), public_key(*made));
  struct stat info {};
  ASSERT_EQ(::stat((home_ / "node-key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto again = load_or_make_key(home_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(public_key(*again), public_key(*made));
  struct stat after {};
  ASSERT_EQ(::stat((home_ / "node-key").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, info.st_ino);
}

// OpenSSL's DER parser sees the PKCS#8 version 2 structure with its public key field, and
// python3-cryptography, given the seed OpenSSL found, derives the same public key and signs
// byte for byte as we do. (Debian's OpenSSL 3.0 does not load version 2 documents as keys.)
TEST_F(TempHome, OpenSslAndPythonAgreeWithTheKeyFile) {
  auto key = load_or_make_key(home_);
  ASSERT_TRUE(key.ok());
  const std::string path = (home_ / "node-key").string();
  const auto outer = run("openssl asn1parse -inform DER -in '" + path + "'");
  ASSERT_TRUE(outer.has_value());
  std::istringstream lines(*outer);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    const auto hex_at = line.find("[HEX DUMP]:");
    got.push_back(hex_at == std::string::npos ? line : line.substr(0, hex_at + 11));
  }
  const std::vector<std::string> want = {
      "    0:d=0  hl=2 l=  81 cons: SEQUENCE",
      "    2:d=1  hl=2 l=   1 prim: INTEGER           :01",
      "    5:d=1  hl=2 l=   5 cons: SEQUENCE",
      "    7:d=2  hl=2 l=   3 prim: OBJECT            :ED25519",
      "   12:d=1  hl=2 l=  34 prim: OCTET STRING      [HEX DUMP]:",
      "   48:d=1  hl=2 l=  33 prim: cont [ 1 ]",
  };
  EXPECT_EQ(got, want);

  const auto inner = run("openssl asn1parse -inform DER -in '" + path + "' -strparse 12");
  ASSERT_TRUE(inner.has_value());
  const auto seed_at = inner->find("[HEX DUMP]:");
  ASSERT_NE(seed_at, std::string::npos);
  const std::string seed_hex = inner->substr(seed_at + 11, 64);

  const std::string message = "a status body";
  const auto peer = run(python() +
                        " -c \"import sys; from cryptography.hazmat.primitives import serialization as s; "
                        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K; "
                        "k = K.from_private_bytes(bytes.fromhex(sys.argv[1])); "
                        "print(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex(), "
                        "k.sign(sys.argv[2].encode()).hex())\" " +
                        seed_hex + " '" + message + "'");
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(*peer, hex_of(public_key(*key)) + " " + hex_of(sign(*key, message)) + "\n");
}

TEST_F(TempHome, RefusesEveryOtherDocument) {
  auto key = load_or_make_key(home_);
  ASSERT_TRUE(key.ok());
  const std::string good = read("node-key");
  const std::string old_id = own_id(*key);

  // A version 1 document as python3-cryptography writes it (no public key), of the same seed.
  const auto v1 = run(python() +
                      " -c \"import sys; from cryptography.hazmat.primitives import serialization as s; "
                      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K; "
                      "k = K.from_private_bytes(bytes.fromhex(sys.argv[1])); "
                      "sys.stdout.write(k.private_bytes(s.Encoding.DER, s.PrivateFormat.PKCS8, "
                      "s.NoEncryption()).hex())\" " + hex_of(good.substr(16, 32)));
  ASSERT_TRUE(v1.has_value());
  ASSERT_EQ(v1->size(), 96u);

  auto changed = [&](size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  std::string v1_bytes;
  for (size_t i = 0; i < v1->size(); i += 2) v1_bytes += static_cast<char>(std::stoi(v1->substr(i, 2), nullptr, 16));
  const std::pair<const char*, std::string> cases[] = {
      {"public key altered", changed(60, static_cast<char>(good[60] ^ 1))},
      {"seed altered", changed(20, static_cast<char>(good[20] ^ 1))},
      {"X25519 algorithm", changed(11, 0x6E)},
      {"version 1 marker", changed(4, 0x00)},
      {"version 1 document", v1_bytes},
      {"trailing byte", good + '\0'},
      {"one byte short", good.substr(0, 82)},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(parse_key_document(bytes).has_value()) << name;
  }
  EXPECT_TRUE(parse_key_document(good).has_value());

  // A damaged file is replaced by a new key.
  write("node-key", cases[0].second);
  EXPECT_FALSE(read_key(home_).has_value());
  auto fresh = load_or_make_key(home_);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(own_id(*fresh), old_id);
  EXPECT_EQ(read("node-key").size(), 83u);
}

TEST(NodeId, FirstTwelveHexDigitsOfTheKeyDigest) {
  // RFC 8032 test 1's key; the digits come from hashlib.
  std::string key;
  const std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  for (size_t i = 0; i < hex.size(); i += 2) key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(node_id(key), "21fe-31df-a154");
  vorn::crypto::Ed25519Seed seed{};
  for (int i = 0; i < 20; ++i) {
    seed[0] = static_cast<uint8_t>(i);
    const std::string id = own_id(NodeKey(seed));
    ASSERT_EQ(id.size(), 14u);
    for (size_t c = 0; c < id.size(); ++c) {
      if (c == 4 || c == 9) {
        EXPECT_EQ(id[c], '-');
      } else {
        EXPECT_TRUE((id[c] >= '0' && id[c] <= '9') || (id[c] >= 'a' && id[c] <= 'f')) << id;
      }
    }
  }
}

TEST_F(TempHome, SettingsFileRoundTrip) {
  ASSERT_TRUE(save_settings(home_, {true, 8000, false}).ok());
  EXPECT_EQ(read("node.json"), "{\n  \"enabled\": true,\n  \"port\": 8000,\n  \"public\": false\n}");
  struct stat info {};
  ASSERT_EQ(::stat((home_ / "node.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  const NodeSettings back = load_settings(home_);
  EXPECT_TRUE(back.enabled);
  EXPECT_EQ(back.port, 8000);
  EXPECT_FALSE(back.is_public);

  const std::pair<const char*, uint16_t> files[] = {
      {R"({"port": 0})", kDefaultPort}, {R"({"port": "8000"})", kDefaultPort},
      {R"({"port": 65536})", kDefaultPort}, {R"({"port": 80.5})", kDefaultPort},
      {R"([1])", kDefaultPort}, {R"({"port": 65535})", 65535},
  };
  for (const auto& [text, port] : files) {
    write("node.json", text);
    EXPECT_EQ(load_settings(home_).port, port) << text;
  }
  write("node.json", R"({"enabled": "yes", "public": 1})");
  EXPECT_FALSE(load_settings(home_).enabled);
  EXPECT_FALSE(load_settings(home_).is_public);
}

TEST(DiscoveryPort, ReadsTheVariableStrictly) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"8000", 8000}, {"+8000", 8000}, {"08000", 8000}, {"65535", 65535}, {"0", 1234},
      {"65536", 1234}, {"-8000", 1234}, {" 8000", 1234}, {"8000 ", 1234}, {"", 1234},
      {"++8000", 1234}, {"+", 1234}, {"99999999999999999999", 1234},
  };
  for (const auto& [text, port] : cases) {
    ::setenv("VORN_NODE_PORT", text, 1);
    EXPECT_EQ(discovery_port_or(1234), port) << '"' << text << '"';
  }
  ::unsetenv("VORN_NODE_PORT");
  EXPECT_EQ(discovery_port_or(1234), 1234);
  EXPECT_EQ(discovery_port(), kDefaultPort);
}

}  // namespace
}  // namespace vorn::ai::node
