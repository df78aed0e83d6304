#include "manager/cluster/channel.hpp"

#include "common/files/files.hpp"
#include "manager/json_read.hpp"
#include "manager/node/discovery.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn::ai::channel {
namespace {

namespace vc = vorn::crypto;
using json::Ordered;

constexpr auto kConnectTime = std::chrono::seconds(10);

Failure failed(std::string text) { return Failure::from_io(std::move(text)); }

std::span<const uint8_t> span_of(std::string_view text) { return vc::bytes_of(text); }

std::string as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

int fill(const RandomSource& random, std::span<uint8_t> out) {
  return random ? random(out) : vc::random_fill(out);
}

vc::AeadNonce nonce_of(uint64_t counter) {
  vc::AeadNonce nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

void no_delay(int fd) {
  const int yes = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

bool make_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The text as UTF-8, every invalid byte replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t min = 0;
    if (b < 0x80) {
      length = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      min = 0x10000;
    }
    bool ok = length > 0 && i + length <= text.size();
    uint32_t code = length == 1 ? b : (b & (0x7F >> length));
    for (size_t k = 1; ok && k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      code = (code << 6) | (c & 0x3F);
    }
    if (ok && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The longest start of a UTF-8 text of at most `limit` bytes that ends on a character boundary.
std::string_view cut_utf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

Transcript transcript(std::string_view greeting, std::string_view reply_head) {
  vc::Sha256 hash;
  hash.update(greeting);
  hash.update(reply_head);
  return hash.finish();
}

Channel make_channel(vorn::files::Fd socket, const SessionKeys& keys, bool connecting, std::string peer_key) {
  Channel channel;
  channel.socket = std::move(socket);
  channel.send_key = connecting ? keys.connect_to_answer : keys.answer_to_connect;
  channel.receive_key = connecting ? keys.answer_to_connect : keys.connect_to_answer;
  channel.peer_key = std::move(peer_key);
  return channel;
}

}  // namespace

int Deadline::remaining_ms() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

uint16_t cluster_port() {
  const char* raw = std::getenv("VORN_CLUSTER_PORT");
  if (raw == nullptr) return kDefaultPort;
  return node::parse_port(raw).value_or(kDefaultPort);
}

std::string signed_message(std::string_view signature_label, const Transcript& h) {
  return std::string(signature_label) + as_text(h);
}

CodeKey code_key(std::string_view canonical_code) {
  CodeKey out{};
  vc::hkdf(span_of(label::kCodeSalt), span_of(canonical_code), span_of(label::kCodeInfo), out);
  return out;
}

std::array<uint8_t, kProofSize> code_proof(const CodeKey& key, std::string_view proof_label, const Transcript& h) {
  return vc::hmac_sha256(key, span_of(std::string(proof_label) + as_text(h)));
}

bool check_code_proof(const CodeKey& key, std::string_view proof_label, const Transcript& h,
                      std::span<const uint8_t> received) {
  const auto want = code_proof(key, proof_label, h);
  return vc::equal(want, received);
}

std::optional<EphemeralKey> ephemeral_key(const RandomSource& random) {
  EphemeralKey key;
  if (fill(random, key.secret) != 0) return std::nullopt;
  key.public_key = vc::x25519_base(key.secret);
  return key;
}

Result<SessionKeys> session_keys(const EphemeralKey& own, std::span<const uint8_t> other_public, const Transcript& h) {
  vc::X25519Key other{};
  if (other_public.size() != other.size()) return failed("the other side's session key is not a valid X25519 key");
  std::copy(other_public.begin(), other_public.end(), other.begin());
  auto shared = vc::x25519(own.secret, other);
  if (!shared) return failed("the other side's session key is not a valid X25519 key");
  vc::Sha256Digest prk = vc::hkdf_extract(h, *shared);
  vc::wipe(*shared);
  SessionKeys keys;
  vc::hkdf_expand(prk, span_of(label::kConnectToAnswer), keys.connect_to_answer);
  vc::hkdf_expand(prk, span_of(label::kAnswerToConnect), keys.answer_to_connect);
  vc::wipe(prk);
  return keys;
}

Status read_exact(int fd, std::span<uint8_t> out, const Deadline& deadline) {
  size_t got = 0;
  while (got < out.size()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, deadline.remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed("the connection broke: " + vorn::files::os_error_text(errno));
    }
    if (ready == 0) return failed("no answer in time");
    const ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n == 0) return failed("the other side closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) return failed("the other side closed the connection");
      return failed("the connection broke: " + vorn::files::os_error_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  return done();
}

Status write_all(int fd, std::string_view bytes, const Deadline& deadline) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, deadline.remaining_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failed("the connection broke: " + vorn::files::os_error_text(errno));
    }
    // Every write failure, the other side not taking the bytes in time included, is a broken
    // connection; "no answer in time" is for reads.
    if (ready == 0) return failed("the connection broke: " + vorn::files::os_error_text(ETIMEDOUT));
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failed("the connection broke: " + vorn::files::os_error_text(errno));
    }
    sent += static_cast<size_t>(n);
  }
  return done();
}

Status send(Channel& channel, const Ordered& message, const Deadline& deadline) {
  const std::string plain = message.dump(-1, ' ', false, Ordered::error_handler_t::replace) + "\n";
  if (plain.size() + vc::kAeadTagSize > kMaxFrame) return failed("a control message too large to send");
  const auto length = static_cast<uint32_t>(plain.size() + vc::kAeadTagSize);
  std::string frame(4 + length, '\0');
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>(length >> (24 - 8 * i));
  auto* body = reinterpret_cast<uint8_t*>(frame.data() + 4);
  const auto tag = vc::aead_seal(channel.send_key, nonce_of(channel.send_counter), span_of(frame.substr(0, 4)),
                                 span_of(plain), {body, plain.size()});
  std::memcpy(body + plain.size(), tag.data(), tag.size());
  ++channel.send_counter;
  return write_all(channel.socket.get(), frame, deadline);
}

Result<Ordered> receive(Channel& channel, const Deadline& deadline) {
  std::array<uint8_t, 4> head{};
  if (auto read = read_exact(channel.socket.get(), head, deadline); !read) return read.failure();
  const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  if (length < vc::kAeadTagSize || length > kMaxFrame) return failed("a control message of a strange size");
  std::vector<uint8_t> sealed(length);
  if (auto read = read_exact(channel.socket.get(), sealed, deadline); !read) return read.failure();
  const size_t plain_size = length - vc::kAeadTagSize;
  vc::AeadTag tag{};
  std::memcpy(tag.data(), sealed.data() + plain_size, tag.size());
  std::string plain(plain_size, '\0');
  if (!vc::aead_open(channel.receive_key, nonce_of(channel.receive_counter), head, {sealed.data(), plain_size}, tag,
                     {reinterpret_cast<uint8_t*>(plain.data()), plain.size()})) {
    return failed("a control message that does not decrypt (changed on the way, or out of order)");
  }
  ++channel.receive_counter;
  auto parsed = json::parse_ordered(plain, kJsonDepth);
  if (!parsed) return failed("a control message that is not JSON");
  return std::move(*parsed);
}

Result<Ordered> exchange(Channel& channel, const Ordered& message, const Deadline& deadline) {
  if (auto sent = send(channel, message, deadline); !sent) return sent.failure();
  return receive(channel, deadline);
}

std::optional<net::IpAddress> local_ip(int socket) {
  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
  return net::IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&own));
}

std::string address_text(const net::SocketAddress& address) {
  const std::string ip = address.ip.text();
  return (address.ip.family == AF_INET6 ? "[" + ip + "]" : ip) + ":" + std::to_string(address.port);
}

std::string not_an_agent_text(const std::string& address, const std::string& why) {
  return address + " is not an vorn-ai agent that takes cluster connections (" + why + ")";
}

std::string refusal_bytes(std::string_view reason) {
  const std::string_view cut = cut_utf8(reason, kMaxRefusal);
  std::string out(3, '\0');
  out[1] = static_cast<char>(cut.size() >> 8);
  out[2] = static_cast<char>(cut.size() & 0xFF);
  out.append(cut);
  return out;
}

Result<Channel> connect(const net::SocketAddress& address, const node::NodeKey& key, const ConnectOptions& options) {
  const std::string where = address_text(address);
  vorn::files::Fd socket(::socket(address.ip.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return failed("cannot connect to " + where + ": " + vorn::files::os_error_text(errno));
  socklen_t length = 0;
  const sockaddr_storage to = address.to_sockaddr(length);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    if (errno != EINPROGRESS) {
      if (errno == ECONNREFUSED) return failed("nothing listens on " + where);
      return failed("cannot connect to " + where + ": " + vorn::files::os_error_text(errno));
    }
    const Deadline connect_deadline(kConnectTime);
    pollfd p{socket.get(), POLLOUT, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, connect_deadline.remaining_ms())) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
      return failed(where + " does not answer (a firewall between the servers, or not the right address)");
    }
    int error = 0;
    socklen_t error_size = sizeof error;
    if (ready < 0 || ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    if (error == ECONNREFUSED) return failed("nothing listens on " + where);
    if (error == ETIMEDOUT) {
      return failed(where + " does not answer (a firewall between the servers, or not the right address)");
    }
    if (error != 0) return failed("cannot connect to " + where + ": " + vorn::files::os_error_text(error));
  }
  no_delay(socket.get());
  const Deadline deadline(options.handshake_time);

  // Nothing is written unless both the session key and the greeting's random bytes were made.
  auto own = ephemeral_key(options.random);
  std::array<uint8_t, 32> fresh{};
  if (!own || fill(options.random, fresh) != 0) return failed("cannot make a session key");
  std::string greeting(kGreetingLine);
  greeting += static_cast<char>(options.control ? Purpose::Control : Purpose::Join);
  greeting += node::public_key(key);
  greeting += as_text(own->public_key);
  greeting += as_text(fresh);
  if (auto written = write_all(socket.get(), greeting, deadline); !written) return written.failure();

  std::array<uint8_t, 1> status{};
  if (auto read = read_exact(socket.get(), status, deadline); !read) {
    return failed(not_an_agent_text(where, read.failure().message));
  }
  if (status[0] == 0) {
    std::array<uint8_t, 2> size{};
    if (auto read = read_exact(socket.get(), size, deadline); !read) return read.failure();
    std::vector<uint8_t> reason(static_cast<size_t>(size[0]) << 8 | size[1]);
    if (auto read = read_exact(socket.get(), reason, deadline); !read) return read.failure();
    const std::string text = valid_utf8(as_text(reason));
    return failed(node::clean_text(cut_utf8(text, kMaxRefusal), kMaxRefusal));
  }
  if (status[0] != 1) return failed(where + " is not an vorn-ai cluster agent");

  std::array<uint8_t, kReplyHeadSize - 1 + kSignatureSize> reply{};
  if (auto read = read_exact(socket.get(), reply, deadline); !read) return read.failure();
  const std::string head = std::string(1, '\1') + as_text(std::span(reply).first(kReplyHeadSize - 1));
  const Transcript h = transcript(greeting, head);
  const std::string peer_key = head.substr(1, 32);
  if (options.expected_key && !vc::equal(span_of(*options.expected_key), span_of(peer_key))) {
    return failed(where + " answers with another key than the one this server keeps for it (cluster.json): another "
                          "machine has that address now, or it was set up again");
  }
  if (!vc::ed25519_verify(span_of(peer_key), span_of(signed_message(label::kAnswerSignature, h)),
                          std::span(reply).subspan(kReplyHeadSize - 1))) {
    return failed(where + ": its signature does not match its key");
  }
  std::string last = node::sign(key, signed_message(label::kConnectSignature, h));
  if (!options.control) {
    if (!options.code_key) return failed("a join needs the code");
    std::array<uint8_t, kProofSize> proof{};
    if (auto read = read_exact(socket.get(), proof, deadline); !read) return read.failure();
    if (!check_code_proof(*options.code_key, label::kAnswerProof, h, proof)) {
      return failed("the code is not the one this main server made: check it (the latest code on the main server's "
                    "screen) and the address");
    }
    last += as_text(code_proof(*options.code_key, label::kConnectProof, h));
  }
  const auto keys = session_keys(*own, span_of(head.substr(33, 32)), h);
  vc::wipe(own->secret);
  if (!keys) return keys.failure();
  if (auto written = write_all(socket.get(), last, deadline); !written) return written.failure();
  return make_channel(std::move(socket), *keys, true, peer_key);
}

Result<Answered> answer(vorn::files::Fd socket, const node::NodeKey& key, const AnswerOptions& options) {
  if (!make_nonblocking(socket.get())) return failed("the connection broke: " + vorn::files::os_error_text(errno));
  no_delay(socket.get());
  const Deadline deadline(options.handshake_time);
  std::array<uint8_t, kGreetingSize> greeting_bytes{};
  if (auto read = read_exact(socket.get(), greeting_bytes, deadline); !read) return read.failure();
  const std::string greeting = as_text(greeting_bytes);
  if (greeting.compare(0, kGreetingLine.size(), kGreetingLine) != 0) return failed("not a cluster client");
  const auto purpose_byte = static_cast<uint8_t>(greeting[15]);
  if (purpose_byte != 1 && purpose_byte != 2) return failed("an unknown purpose");
  const auto purpose = static_cast<Purpose>(purpose_byte);
  const std::string peer_key = greeting.substr(16, 32);
  if (options.admit) {
    if (auto reason = options.admit(purpose, peer_key)) {
      (void)write_all(socket.get(), refusal_bytes(*reason), deadline);
      return failed("refused: " + *reason);
    }
  }
  std::optional<CodeKey> join_key;
  if (purpose == Purpose::Join) {
    join_key = options.join_code ? options.join_code() : std::nullopt;
    if (!join_key) return failed("the client does not know the code");
  }
  // A failing random source ends the connection without a reply.
  auto own = ephemeral_key(options.random);
  std::array<uint8_t, 32> fresh{};
  if (!own || fill(options.random, fresh) != 0) return failed("cannot make a session key");
  std::string reply(1, '\1');
  reply += node::public_key(key);
  reply += as_text(own->public_key);
  reply += as_text(fresh);
  const Transcript h = transcript(greeting, reply);
  reply += node::sign(key, signed_message(label::kAnswerSignature, h));
  if (join_key) reply += as_text(code_proof(*join_key, label::kAnswerProof, h));
  if (auto written = write_all(socket.get(), reply, deadline); !written) return written.failure();

  std::array<uint8_t, kSignatureSize> signature{};
  if (auto read = read_exact(socket.get(), signature, deadline); !read) return read.failure();
  if (!vc::ed25519_verify(span_of(peer_key), span_of(signed_message(label::kConnectSignature, h)), signature)) {
    return failed("the client's signature does not match its key");
  }
  if (join_key) {
    std::array<uint8_t, kProofSize> proof{};
    if (auto read = read_exact(socket.get(), proof, deadline); !read) return read.failure();
    if (!check_code_proof(*join_key, label::kConnectProof, h, proof)) return failed("the client does not know the code");
  }
  const auto keys = session_keys(*own, span_of(greeting.substr(48, 32)), h);
  vc::wipe(own->secret);
  if (!keys) return keys.failure();
  return Answered{make_channel(std::move(socket), *keys, false, peer_key), purpose};
}

}  // namespace vorn::ai::channel
