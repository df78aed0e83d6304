// One file and one model part fetched over loopback HTTP from a cpp-httplib server (run in a
// child process, the file in /dev/shm), against `curl -o F; sha256sum F` in the same run:
// download_file and fetch_chunks on 8 connections and on 1, checks and syncs included; the
// peak resident memory each adds; and what one chunk served at 50 KB/s adds to fetch_chunks
// (the hedged second connection takes it over).
//   download_bench [MiB]   (default 2048)

#include "manager/crypto.hpp"
#include "manager/download.hpp"
#include "manager/download_chunks.hpp"
#include "manager/download_list.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace download = vorn::ai::download;
using Seconds = std::chrono::duration<double>;

constexpr uint64_t kChunk = 16ull << 20;

// Serves `file` for every path, ranges included; a request whose range starts at `slow_at`
// (when given) is answered at 50 KB/s the first time only.
[[noreturn]] void serve(const fs::path& file, int port_pipe, uint64_t slow_at) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<size_t>(st.st_size);
  const char* data = static_cast<const char*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  std::atomic<bool> slowed{false};
  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    bool slow = false;
    if (slow_at != UINT64_MAX && !req.ranges.empty() &&
        static_cast<uint64_t>(req.ranges[0].first) == slow_at && !slowed.exchange(true)) {
      slow = true;
    }
    res.set_content_provider(size, "application/octet-stream",
                             [data, size, slow](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t step = slow ? 5000 : std::min<size_t>(length, 1 << 20);
                               const size_t n = std::min(step, std::min(length, size - offset));
                               if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return sink.write(data + offset, n);
                             });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (::write(port_pipe, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(port_pipe);
  server.listen_after_bind();
  ::_exit(0);
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  Server(const fs::path& file, uint64_t slow_at = UINT64_MAX) {
    int p[2];
    if (::pipe(p) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      serve(file, p[1], slow_at);
    }
    ::close(p[1]);
    if (::read(p[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(p[0]);
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return base() + "/" + path; }
};

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Starts the peak over from the memory in use now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

template <class F>
double timed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return Seconds(std::chrono::steady_clock::now() - t0).count();
}

void must(const vorn::ai::Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.failure().message.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 2048;
  const uint64_t size = mib << 20;
  char pattern[] = "/dev/shm/vorn-download-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path source = dir / "source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& w : block) w = random();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - written)));
    }
  }
  const auto whole_sha = *vorn::ai::crypto::file_range_sha256(source.string(), 0, size);
  std::vector<download::DownloadEntry> entries;
  for (uint64_t offset = 0; offset < size; offset += kChunk) {
    const uint64_t length = std::min(kChunk, size - offset);
    entries.push_back({"model.bin", size, offset, length,
                       *vorn::ai::crypto::file_range_sha256(source.string(), offset, length)});
  }
  Server server(source);
  std::printf("file: %llu MiB in /dev/shm, loopback HTTP (cpp-httplib %s)\n",
              static_cast<unsigned long long>(mib), CPPHTTPLIB_VERSION);

  const fs::path curl_out = dir / "curl.bin";
  const std::string curl = "curl -s -o " + curl_out.string() + " " + server.url("model.bin") +
                           " && sha256sum " + curl_out.string() + " > /dev/null";
  const double baseline = timed([&] {
    if (std::system(curl.c_str()) != 0) std::exit(1);
  });
  fs::remove(curl_out);
  std::printf("baseline curl -o F; sha256sum F: %.2f s\n", baseline);

  for (const uint64_t connections : {8ull, 1ull}) {
    const fs::path target = dir / "file.bin";
    download::DownloadProgress progress;
    reset_peak();
    const long before = peak_kib();
    const double t = timed([&] {
      must(download::download_file(server.url("model.bin"), target, whole_sha, size, progress,
                                   connections, {}),
           "download_file");
    });
    const long added = peak_kib() - before;
    fs::remove(target);
    std::printf("download_file, %llu connection%s: %.2f s (%.2fx the baseline), peak +%.1f MiB\n",
                static_cast<unsigned long long>(connections), connections == 1 ? "" : "s", t,
                t / baseline, static_cast<double>(added) / 1024);

    const fs::path part = dir / "part";
    download::DownloadProgress chunk_progress;
    reset_peak();
    const long chunk_before = peak_kib();
    const double c = timed([&] {
      must(download::fetch_chunks(server.base(), part, entries, chunk_progress, connections, {}),
           "fetch_chunks");
    });
    const long chunk_added = peak_kib() - chunk_before;
    fs::remove_all(part);
    std::printf("fetch_chunks, %llu connection%s: %.2f s (%.2fx the baseline), peak +%.1f MiB\n",
                static_cast<unsigned long long>(connections), connections == 1 ? "" : "s", c,
                c / baseline, static_cast<double>(chunk_added) / 1024);
  }

  // One chunk in the middle creeps at 50 KB/s on its first request.
  {
    const uint64_t slow_at = (entries.size() / 2) * kChunk;
    const fs::path part = dir / "part";
    download::DownloadProgress progress;
    Server plain(source);
    const double normal = timed([&] {
      must(download::fetch_chunks(plain.base(), part, entries, progress, 8, {}), "fetch_chunks");
    });
    fs::remove_all(part);
    Server slow(source, slow_at);
    const double crept = timed([&] {
      must(download::fetch_chunks(slow.base(), part, entries, progress, 8, {}), "fetch_chunks");
    });
    fs::remove_all(part);
    std::printf("fetch_chunks, 8 connections, one chunk at 50 KB/s: %.2f s, %.2f s more than "
                "without (hedged after %lld s)\n",
                crept, crept - normal, static_cast<long long>(download::kHedgeAfter.count()));
  }
  fs::remove_all(dir);
}
