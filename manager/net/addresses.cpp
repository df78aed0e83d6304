#include "manager/net/addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vorn::ai::net {
namespace {

unsigned mask_bits(const std::uint8_t* bytes, size_t n) {
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return bits;
}

unsigned prefix_of(const ifaddrs& entry, int family) {
  const sockaddr* mask = entry.ifa_netmask;
  if (family == AF_INET6) {
    if (mask == nullptr || mask->sa_family != AF_INET6) return 128;
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    return mask_bits(m->sin6_addr.s6_addr, 16);
  }
  if (mask == nullptr) return 32;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    return mask_bits(reinterpret_cast<const std::uint8_t*>(&m->sin_addr), 4);
  }
  // A mask of another family: the bytes where an IPv4 mask would stand.
  const auto* raw = reinterpret_cast<const std::uint8_t*>(mask);
  return mask_bits(raw + 4, 4);
}

}  // namespace

IpAddress IpAddress::v4(std::uint32_t host_order) {
  IpAddress out;
  out.family = AF_INET;
  const std::uint32_t network = htonl(host_order);
  std::memcpy(out.bytes.data(), &network, 4);
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string copy(text);
  IpAddress out;
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  IpAddress out;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(address);
    // An IPv4 peer seen through an IPv6 socket is an IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in->sin6_addr)) {
      std::memcpy(out.bytes.data(), in->sin6_addr.s6_addr + 12, 4);
      return out;
    }
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), in->sin6_addr.s6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

std::uint32_t IpAddress::v4_value() const {
  std::uint32_t network = 0;
  std::memcpy(&network, bytes.data(), 4);
  return ntohl(network);
}

bool IpAddress::operator==(const IpAddress& other) const {
  if (family != other.family) return false;
  const size_t n = family == AF_INET ? 4 : 16;
  return std::memcmp(bytes.data(), other.bytes.data(), n) == 0;
}

sockaddr_storage SocketAddress::to_sockaddr(socklen_t& length) const {
  sockaddr_storage out{};
  if (ip.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in = reinterpret_cast<sockaddr_in6*>(&out);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    std::memcpy(&in->sin6_addr, ip.bytes.data(), 16);
    length = sizeof(sockaddr_in6);
  }
  return out;
}

std::vector<LocalAddress> local_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    LocalAddress local;
    local.name = entry->ifa_name;
    local.address.family = family;
    if (family == AF_INET) {
      std::memcpy(local.address.bytes.data(),
                  &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else {
      std::memcpy(local.address.bytes.data(),
                  reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr, 16);
    }
    local.prefix = prefix_of(*entry, family);
    local.up = (entry->ifa_flags & IFF_UP) != 0;
    local.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    local.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(local));
  }
  ::freeifaddrs(list);
  return out;
}

bool is_private(const IpAddress& address, bool loopback_counts) {
  if (address.family == AF_INET) {
    const std::uint32_t v = address.v4_value();
    return (v >> 24) == 10 || (v >> 20) == 0xAC1 || (v >> 16) == 0xC0A8 || (v >> 16) == 0xA9FE ||
           (loopback_counts && (v >> 24) == 127);
  }
  const auto& b = address.bytes;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;
  static const std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == kLoopback;
}

std::string speed_text(std::uint64_t megabits) {
  if (megabits < 1000) return std::to_string(megabits) + " Mb/s";
  const double g = static_cast<double>(megabits) / 1000.0;
  const double whole = std::round(g);
  if (std::fabs(g - whole) < 0.05) return std::to_string(static_cast<std::uint64_t>(whole)) + " Gb/s";
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.1f Gb/s", g);
  return buffer;
}

}  // namespace vorn::ai::net
