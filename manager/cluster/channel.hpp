#pragma once
// The cluster's control channel: a TCP connection opened by a 112-byte greeting, authenticated
// both ways with the servers' node keys over a transcript hash, then carrying one request and
// one answer as ChaCha20-Poly1305 frames.
//
// Every step of a connection runs against a deadline for the whole exchange (the handshake,
// then the request or answer), never a time-out per read: a peer that sends a byte now and
// then cannot hold a connection longer than its deadline.

#include "common/crypto/crypto.hpp"
#include "common/files/fd.hpp"
#include "manager/failure.hpp"
#include "manager/json_util.hpp"
#include "manager/net/addresses.hpp"
#include "manager/node/identity.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::ai::channel {

inline constexpr uint16_t kDefaultPort = 47391;
inline constexpr size_t kGreetingSize = 112;
inline constexpr size_t kReplyHeadSize = 97;
inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kProofSize = 32;
inline constexpr size_t kMaxFrame = 1 << 20;
inline constexpr size_t kMaxRefusal = 1000;
inline constexpr size_t kJsonDepth = 128;
inline constexpr std::string_view kGreetingLine = "VORN-CLUSTER 1\n";

inline constexpr auto kHandshakeTime = std::chrono::seconds(10);
inline constexpr auto kRequestTime = std::chrono::seconds(30);
inline constexpr auto kStartTime = std::chrono::seconds(180);

// The labels mixed into the cryptography. They are pairwise distinct, none is a prefix of
// another, and none begins with a byte that can begin JSON text, so a signed channel text can
// never be read as a signed discovery body (which is JSON) made with the same node key.
namespace label {
inline constexpr std::string_view kAnswerSignature = "VORN answer sign v1";
inline constexpr std::string_view kConnectSignature = "VORN client sign v1";
inline constexpr std::string_view kAnswerProof = "PRFa";
inline constexpr std::string_view kConnectProof = "PRFc";
inline constexpr std::string_view kCodeSalt = "CODE KEY SALT VORN 1";
inline constexpr std::string_view kCodeInfo = "CKIN";
inline constexpr std::string_view kConnectToAnswer = "KEY client>agent";
inline constexpr std::string_view kAnswerToConnect = "KEY agent>client";
inline constexpr std::array<std::string_view, 8> kAll = {
    kAnswerSignature, kConnectSignature, kAnswerProof,     kConnectProof,
    kCodeSalt,        kCodeInfo,         kConnectToAnswer, kAnswerToConnect};
}  // namespace label

enum class Purpose : uint8_t { Join = 1, Control = 2 };

using Clock = std::chrono::steady_clock;

// The end of an exchange; every read and write of it waits at most until then.
class Deadline {
 public:
  explicit Deadline(Clock::duration budget) : end_(Clock::now() + budget) {}
  // Milliseconds left, at least 0.
  int remaining_ms() const;

 private:
  Clock::time_point end_;
};

// VORN_CLUSTER_PORT when it reads as a port ("+" allowed), else 47391.
uint16_t cluster_port();

using Transcript = vorn::crypto::Sha256Digest;
using CodeKey = std::array<uint8_t, 32>;

std::string signed_message(std::string_view signature_label, const Transcript& h);
CodeKey code_key(std::string_view canonical_code);
std::array<uint8_t, kProofSize> code_proof(const CodeKey& key, std::string_view proof_label, const Transcript& h);
bool check_code_proof(const CodeKey& key, std::string_view proof_label, const Transcript& h,
                      std::span<const uint8_t> received);

struct EphemeralKey {
  vorn::crypto::X25519Key secret{};
  vorn::crypto::X25519Key public_key{};
};
// Fills a buffer with random bytes; 0 or an errno. Tests put a failing source in.
using RandomSource = std::function<int(std::span<uint8_t>)>;
std::optional<EphemeralKey> ephemeral_key(const RandomSource& random = {});

struct SessionKeys {
  vorn::crypto::AeadKey connect_to_answer{};
  vorn::crypto::AeadKey answer_to_connect{};
};
Result<SessionKeys> session_keys(const EphemeralKey& own, std::span<const uint8_t> other_public,
                                 const Transcript& h);

struct Channel {
  vorn::files::Fd socket;
  vorn::crypto::AeadKey send_key{};
  vorn::crypto::AeadKey receive_key{};
  uint64_t send_counter = 0;
  uint64_t receive_counter = 0;
  std::string peer_key;  // the other server's 32-byte node key
};

// Socket I/O against a deadline. Texts: "the other side closed the connection", "no answer in
// time", "the connection broke: {}".
Status read_exact(int fd, std::span<uint8_t> out, const Deadline& deadline);
Status write_all(int fd, std::string_view bytes, const Deadline& deadline);

Status send(Channel& channel, const json::Ordered& message, const Deadline& deadline);
Result<json::Ordered> receive(Channel& channel, const Deadline& deadline);
// send, then receive: the answer, or the first failure.
Result<json::Ordered> exchange(Channel& channel, const json::Ordered& message, const Deadline& deadline);

// The local IP address of a connected socket (an IPv4-mapped address as IPv4): the address of
// this server that faces the other side. Nothing when the system cannot tell.
std::optional<net::IpAddress> local_ip(int socket);

// "1.2.3.4:5" or "[::1]:5".
std::string address_text(const net::SocketAddress& address);
std::string not_an_agent_text(const std::string& address, const std::string& why);

struct ConnectOptions {
  bool control = true;
  std::optional<CodeKey> code_key;          // required for a join
  std::optional<std::string> expected_key;  // the answering server's node key must be this
  Clock::duration handshake_time = kHandshakeTime;
  RandomSource random;                      // the system's source when empty
};
Result<Channel> connect(const net::SocketAddress& address, const node::NodeKey& key,
                        const ConnectOptions& options);

// The answering side's handshake on an accepted socket. `admit` gets the purpose and the
// connecting server's node key and gives a refusal reason, or nothing to go on; `join_code`
// gives the code key a join is checked against.
struct AnswerOptions {
  std::function<std::optional<std::string>(Purpose, const std::string& peer_key)> admit;
  std::function<std::optional<CodeKey>()> join_code;
  Clock::duration handshake_time = kHandshakeTime;
  RandomSource random;
};
struct Answered {
  Channel channel;
  Purpose purpose = Purpose::Control;
};
Result<Answered> answer(vorn::files::Fd socket, const node::NodeKey& key, const AnswerOptions& options);

// The refusal bytes for a reason: status 0, length, the reason cut to 1000 bytes at a
// character boundary.
std::string refusal_bytes(std::string_view reason);

}  // namespace vorn::ai::channel
