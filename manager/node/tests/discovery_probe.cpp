// The discovery code in both roles, for a peer written in another language:
//   discovery_probe search MILLISECONDS IP:PORT...
//     searches and prints one line per server: id, key, host, addresses joined by ",", GPUs
//   discovery_probe answer HOME
//     answers queries on 127.0.0.1 (the port is printed first) until standard input closes
#include "manager/node/discovery.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

using namespace vorn::ai;

int search(int argc, char** argv) {
  std::vector<net::SocketAddress> targets;
  for (int i = 3; i < argc; ++i) {
    const std::string word = argv[i];
    const auto colon = word.rfind(':');
    targets.push_back({*net::IpAddress::parse(word.substr(0, colon)),
                       static_cast<uint16_t>(std::stoi(word.substr(colon + 1)))});
  }
  const auto found = node::discover(targets, std::chrono::milliseconds(std::stoi(argv[2])));
  if (!found.ok()) {
    std::cout << "failure " << found.failure().message << '\n';
    return 1;
  }
  for (const node::FoundServer& s : *found) {
    std::string addresses;
    for (const auto& a : s.addresses) addresses += (addresses.empty() ? "" : ",") + a.text();
    std::cout << s.id << ' ' << s.key << ' ' << s.host << ' ' << addresses << ' ' << node::gpu_summary(s.gpus)
              << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}

int answer(const char* home) {
  const auto key = node::load_or_make_key(home);
  if (!key.ok()) return 1;
  json::Ordered body = json::Ordered::object();
  body["host"] = "probe-host";
  body["version"] = "0.5.14";
  body["os"] = "test";
  body["gpus"] = json::Ordered::array({{{"name", "RTX 4090"}, {"memory", 25769803776}}});
  body["model"] = nullptr;
  body["cluster"] = nullptr;
  body["network"] = {{"interfaces", json::Ordered::array()}, {"rdma", json::Ordered::array()}, {"gpudirect", nullptr}};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 1;
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  std::cout << ntohs(at.sin_port) << std::endl;
  node::QueryGate gate(false);
  const auto start = std::chrono::steady_clock::now();
  std::string buffer(65536, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return 1;
    if (fds[1].revents != 0) return 0;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;
    const auto source = net::IpAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
    const auto second = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    if (!source || !gate.admit(*source, second)) continue;
    const auto reply = node::answer_query(*key, body, std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (reply) ::sendto(fd, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "search") return search(argc, argv);
  if (argc == 3 && std::string(argv[1]) == "answer") return answer(argv[2]);
  std::fprintf(stderr, "usage: discovery_probe search MS IP:PORT... | answer HOME\n");
  return 2;
}
