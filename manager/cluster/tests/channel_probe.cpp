// The channel in both roles, for a peer written in another language:
//   channel_probe connect HOME PORT control|join [CODE|-] [EXPECTED_KEY_HEX]
//     connects to 127.0.0.1:PORT, sends {"op":"status"} and prints the answer or "failure TEXT"
//   channel_probe answer HOME [CODE]
//     prints its port and public key (hex), then serves one connection per line of standard
//     input (a request is echoed back) and prints "served OP" or "failure TEXT"
#include "manager/cluster/channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <iostream>
#include <string>

namespace {

using namespace vorn::ai;
using namespace std::chrono_literals;

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

int run_connect(int argc, char** argv) {
  auto key = node::load_or_make_key(argv[2]);
  if (!key) return 1;
  channel::ConnectOptions options;
  options.control = std::string(argv[4]) == "control";
  if (argc > 5 && std::string(argv[5]) != "-") options.code_key = channel::code_key(argv[5]);
  if (argc > 6) options.expected_key = unhex(argv[6]);
  options.handshake_time = 3s;
  const net::SocketAddress to{net::IpAddress::v4(INADDR_LOOPBACK), static_cast<uint16_t>(std::stoi(argv[3]))};
  auto channel = channel::connect(to, *key, options);
  if (!channel) {
    std::cout << "failure " << channel.failure().message << std::endl;
    return 0;
  }
  if (auto sent = channel::send(*channel, {{"op", "status"}}, channel::Deadline(3s)); !sent) {
    std::cout << "failure " << sent.failure().message << std::endl;
    return 0;
  }
  auto reply = channel::receive(*channel, channel::Deadline(3s));
  std::cout << (reply ? reply->dump() : "failure " + reply.failure().message) << std::endl;
  return 0;
}

int run_answer(int argc, char** argv) {
  auto key = node::load_or_make_key(argv[2]);
  if (!key) return 1;
  vorn::files::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 4) != 0) {
    return 1;
  }
  socklen_t length = sizeof at;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
  std::cout << ntohs(at.sin_port) << ' ' << vorn::crypto::hex(key->public_bytes()) << std::endl;
  channel::AnswerOptions options;
  options.handshake_time = 3s;
  if (argc > 3) {
    const auto code = channel::code_key(argv[3]);
    options.join_code = [code] { return std::optional(code); };
  }
  for (std::string line; std::getline(std::cin, line);) {
    auto answered = channel::answer(vorn::files::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)), *key,
                                    options);
    if (!answered) {
      std::cout << "failure " << answered.failure().message << std::endl;
      continue;
    }
    auto request = channel::receive(answered->channel, channel::Deadline(3s));
    if (!request) {
      std::cout << "failure " << request.failure().message << std::endl;
      continue;
    }
    (void)channel::send(answered->channel, {{"ok", true}, {"echo", *request}}, channel::Deadline(3s));
    std::cout << "served " << request->value("op", "") << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "connect") return run_connect(argc, argv);
  if (argc >= 3 && std::string(argv[1]) == "answer") return run_answer(argc, argv);
  std::cerr << "usage: channel_probe connect HOME PORT control|join [CODE] [KEY] | answer HOME [CODE]\n";
  return 2;
}
