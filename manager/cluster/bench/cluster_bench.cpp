// Channel speed on loopback: connect, handshake and one status exchange (median and p99 as
// counters), and 1 MiB frames sealed and opened.
#include "manager/cluster/channel.hpp"
#include "manager/cluster/listener.hpp"
#include "manager/cluster/manifest.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace vorn::ai;
using namespace std::chrono_literals;

node::NodeKey key_of(uint8_t first) {
  vorn::crypto::Ed25519Seed seed{};
  seed[0] = first;
  return node::NodeKey(seed);
}

void BM_ConnectHandshakeStatus(benchmark::State& state) {
  const auto agent_key = key_of(1);
  const auto client_key = key_of(2);
  vorn::files::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener.get(), 64);
  socklen_t length = sizeof at;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);
  const net::SocketAddress address{net::IpAddress::v4(INADDR_LOOPBACK), ntohs(at.sin_port)};

  cluster::ConnectionLimits limits;
  std::atomic<bool> stop{false};
  cluster::AcceptLoop loop;
  loop.listener = listener.get();
  loop.limits = &limits;
  loop.stop = &stop;
  loop.serve = [&agent_key](vorn::files::Fd socket, const net::IpAddress&) {
    auto answered = channel::answer(std::move(socket), agent_key, {});
    if (!answered) return;
    auto request = channel::receive(answered->channel, channel::Deadline(channel::kRequestTime));
    if (request) {
      (void)channel::send(answered->channel, {{"ok", true}, {"name", "bench"}, {"version", "0.5.14"}},
                          channel::Deadline(channel::kRequestTime));
    }
  };
  std::thread acceptor([&] { cluster::accept_loop(loop); });

  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto channel = channel::connect(address, client_key, {});
    if (!channel) {
      state.SkipWithError(channel.failure().message.c_str());
      break;
    }
    (void)channel::send(*channel, {{"op", "status"}}, channel::Deadline(5s));
    auto reply = channel::receive(*channel, channel::Deadline(5s));
    benchmark::DoNotOptimize(reply.ok());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  ::shutdown(listener.get(), SHUT_RDWR);
  acceptor.join();
  while (limits.in_flight() != 0) std::this_thread::sleep_for(1ms);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ConnectHandshakeStatus)->Iterations(400)->UseRealTime();

void BM_SealOpen1MiB(benchmark::State& state) {
  vorn::crypto::AeadKey key{};
  key.fill(3);
  std::vector<uint8_t> plain(1 << 20, 'x'), sealed(plain.size()), opened(plain.size());
  uint64_t counter = 0;
  for (auto _ : state) {
    vorn::crypto::AeadNonce nonce{};
    nonce[11] = static_cast<uint8_t>(++counter);
    const std::array<uint8_t, 4> head{0, 0x10, 0, 0x10};
    const auto tag = vorn::crypto::aead_seal(key, nonce, head, plain, sealed);
    const bool ok = vorn::crypto::aead_open(key, nonce, head, sealed, tag, opened);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_SealOpen1MiB);

void BM_Frame1MiBOverSocketPair(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  channel::Channel a, b;
  a.socket = vorn::files::Fd(fds[0]);
  b.socket = vorn::files::Fd(fds[1]);
  a.send_key.fill(1);
  b.receive_key.fill(1);
  const json::Ordered message = std::string((1 << 20) - 64, 'x');
  for (auto _ : state) {
    auto reader = std::async(std::launch::async, [&b] { return channel::receive(b, channel::Deadline(10s)).ok(); });
    (void)channel::send(a, message, channel::Deadline(10s));
    benchmark::DoNotOptimize(reader.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Frame1MiBOverSocketPair)->UseRealTime();


// The model manifest of a format with 2,000 files of 64 KiB and four sparse files of 2 GiB,
// warm cache: the small files are read and hashed, the large ones only measured.
void BM_ModelManifest(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vorn-manifest-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = pattern;
  const fs::path part = root / "models" / "m" / "cuda" / "weights";
  fs::create_directories(part);
  std::string block(64 * 1024, '\0');
  for (int i = 0; i < 2000; ++i) {
    for (size_t j = 0; j < block.size(); j += 997) block[j] = static_cast<char>(i + j);
    std::ofstream(part / ("shard-" + std::to_string(i) + ".bin"), std::ios::binary) << block;
  }
  for (int i = 0; i < 4; ++i) {
    const auto big = part / ("big-" + std::to_string(i) + ".safetensors");
    std::ofstream(big).close();
    fs::resize_file(big, uintmax_t{2} << 30);
  }
  std::ofstream(root / "state.json") << R"({"models":{"m":{"root":")" << (root / "models").string()
                                     << R"(","backend":"cuda","formats":{"standard":{"parts":["weights"]}}}}})";
  (void)cluster::model_manifest(root, "m", "standard");  // warms the cache
  for (auto _ : state) {
    auto manifest = cluster::model_manifest(root, "m", "standard");
    benchmark::DoNotOptimize(manifest);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ModelManifest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
