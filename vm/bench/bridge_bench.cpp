// Agent bridge throughput and latency, in-process: a client socket on one side, a fake
// guest on the pipes on the other. Prints MiB/s each way and the median round trip of a
// one-byte line through a guest that echoes.
//
// usage: vm_bridge_bench [MiB per direction, default 512] [round trips, default 20000]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vm/bridge.hpp"

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) std::abort();
    p += r;
    n -= static_cast<std::size_t>(r);
  }
}

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1048576.0 / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int trips = argc > 2 ? std::atoi(argv[2]) : 20000;
  const std::size_t total = mib << 20;
  char dir[] = "/tmp/vm_bench_XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string path = std::string(dir) + "/agent.sock";

  bool connected = false;
  vorn::vm::AgentBridge bridge(path, [&](const nlohmann::json&) { connected = true; });
  const int guest_in = bridge.guest_input_fd();
  const int guest_out = bridge.guest_output_fd();
  bridge.start();
  const int client = connect_to(path);

  // Lines of 1 KiB, so the guest side looks like the protocol.
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = (i % 1024 == 1023) ? '\n' : 'a';

  // Client to guest.
  auto t0 = Clock::now();
  std::thread guest_reader([&] {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      const ssize_t r = ::read(guest_in, buf.data(), buf.size());
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
  });
  for (std::size_t sent = 0; sent < total; sent += block.size()) {
    write_all(client, block.data(), block.size());
  }
  guest_reader.join();
  const double to_guest = mib_per_s(total, Clock::now() - t0);

  // Guest to client.
  t0 = Clock::now();
  std::thread guest_writer([&] {
    for (std::size_t sent = 0; sent < total; sent += block.size()) {
      write_all(guest_out, block.data(), block.size());
    }
  });
  {
    std::vector<char> buf(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      const ssize_t r = ::read(client, buf.data(), buf.size());
      if (r <= 0) std::abort();
      got += static_cast<std::size_t>(r);
    }
  }
  guest_writer.join();
  const double from_guest = mib_per_s(total, Clock::now() - t0);

  // Round trips of a one-byte line through an echoing guest.
  std::thread echo([&] {
    char c;
    for (int i = 0; i < trips; ++i) {
      read_exact(guest_in, &c, 1);
      write_all(guest_out, &c, 1);
    }
  });
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(trips));
  for (int i = 0; i < trips; ++i) {
    char c = '\n';
    const auto s = Clock::now();
    write_all(client, &c, 1);
    read_exact(client, &c, 1);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  echo.join();
  std::sort(us.begin(), us.end());
  std::printf("client -> guest: %.0f MiB/s (%zu MiB)\n", to_guest, mib);
  std::printf("guest -> client: %.0f MiB/s (%zu MiB)\n", from_guest, mib);
  std::printf("one-byte line round trip: median %.1f us, p99 %.1f us (%d trips)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], trips);
  ::close(client);
  bridge.close();
  ::rmdir(dir);
  return connected ? 0 : 1;
}
