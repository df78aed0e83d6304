#pragma once
// The machine's interface addresses and the small texts the cluster screens share.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::net {

// An IPv4 or IPv6 address, compared by family and value.
struct IpAddress {
  int family = AF_INET;
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint32_t host_order);
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> from_sockaddr(const sockaddr* address);
  // Dotted decimal, or IPv6 in its standard compressed form.
  std::string text() const;
  // The IPv4 value in host order (only for AF_INET).
  std::uint32_t v4_value() const;
  bool operator==(const IpAddress& other) const;
};

// An address with a port, for UDP and TCP.
struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  sockaddr_storage to_sockaddr(socklen_t& length) const;
  bool operator==(const SocketAddress& other) const { return ip == other.ip && port == other.port; }
};

struct LocalAddress {
  std::string name;
  IpAddress address;
  unsigned prefix = 0;
  bool up = false;       // IFF_UP
  bool running = false;  // IFF_RUNNING
  bool loopback = false;
};

// getifaddrs in the system's order: one entry per IPv4 or IPv6 address; empty on failure.
std::vector<LocalAddress> local_addresses();

// 10/8, 172.16/12, 192.168/16, 169.254/16 (and 127/8 when `loopback_counts`); IPv6 fe80::/10,
// fc00::/7 and ::1.
bool is_private(const IpAddress& address, bool loopback_counts = true);

// "100 Mb/s", "1 Gb/s", "2.5 Gb/s", "25 Gb/s".
std::string speed_text(std::uint64_t megabits);

}  // namespace vorn::ai::net
