// The HTTP server's task queue: 16 threads that grow to at most 4608 while all are busy, added
// threads ending after 3 s idle, at most 4096 connections waiting. Each job runs with its
// connection's socket known to the thread (see current_socket) and no exception escapes it.
// Requests that may hold their thread long (a body being read, a wait for the worker, a
// stream) take one of at most 4096 holds first, so that the threads beyond them stay free for
// header blocks and the quick routes (health, metrics) whatever the number of streams.
#pragma once

#include <httplib.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::engine::api {

struct PoolLimits {
  std::size_t base = 16;
  std::size_t threads = 4608;
  // Most threads held at once by requests that may take long (see hold_current).
  std::size_t held = 4096;
  std::size_t waiting = 4096;
  double idle_seconds = 3;
};

class Pool final : public httplib::TaskQueue {
 public:
  explicit Pool(PoolLimits limits = {});
  ~Pool() override;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

  // True while another connection may wait (checked by the accept hook).
  bool admits() const;
  std::size_t threads() const;
  std::size_t held() const { return held_.load(); }

 private:
  struct Job {
    std::function<void()> run;
    int socket = -1;
  };
  void work(bool base);
  friend bool hold_current();
  friend void release_current();

  PoolLimits limits_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::deque<Job> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Marks the current connection's thread as held by a request that may take long, until its
// reply is written or the connection ends; false (nothing held) when the pool's holds are all
// taken. True off a pool thread, and when this thread holds one already.
bool hold_current();
// Gives the current thread's hold back (nothing when it has none).
void release_current();

// The socket of the connection this pool thread serves, or -1.
int current_socket();
// True when the peer of the current connection has closed or reset it (a zero-time poll).
bool client_gone();

// `client_gone` asked at most once per interval: a stream passes one event after another
// and needs no system call for each. A client that leaves in between is still seen by the
// next check or by the write that fails.
class GoneCheck {
 public:
  static constexpr std::chrono::milliseconds kInterval{20};
  bool operator()();

 private:
  std::chrono::steady_clock::time_point next_{};
};
// Writes `payloads` to the current connection as HTTP chunks, framed byte for byte as the
// library frames a chunked response's pieces (size in lower-case hex, CRLF, the bytes, CRLF;
// an empty payload is skipped), in as few system calls as the socket takes. Waits at most
// `timeout` each time the socket takes nothing; false when the connection failed, timed out,
// or there is no current connection.
bool send_chunks(const std::vector<std::string>& payloads, std::chrono::milliseconds timeout);
// The HTTP chunks of `payloads` as `send_chunks` frames them.
std::string frame_chunks(const std::vector<std::string>& payloads);
// Writes `bytes` to `socket`, waiting at most `timeout` each time the socket takes nothing;
// false when the connection failed or timed out.
bool send_all(int socket, std::string_view bytes, std::chrono::milliseconds timeout);
// Writes what `socket` takes of `bytes` now; the count written, or -1 when the connection failed.
std::ptrdiff_t send_now(int socket, std::string_view bytes);
// True when the peer of `socket` has closed or reset it (a zero-time poll).
bool peer_gone(int socket);

// Marks the current connection as ending with the reply being made: its remaining bytes
// belong to a refused body and must never be read as further requests. The HTTP library
// keeps a connection open unless the request asked otherwise, so the next request on it is
// turned away by `close_if_ending`.
void end_after_reply();
// For a connection marked by `end_after_reply`: shuts its socket down, so the library's reply
// fails and it closes the connection, and returns true.
bool close_if_ending();

}  // namespace vorn::engine::api
