// Event streams once their head is out: a few writer threads take each stream's arrived worker
// events, turn them into text and send it to the stream's socket, so that an event wakes no
// thread of its own. The thread that serves the connection sleeps until the stream ends. One
// watcher thread looks after all open streams: it learns of a client's hang-up from epoll as
// it happens, and looks at the streams' event time-outs a few times a second, so that an open
// stream costs no periodic wake-up of its own. A writer never waits for a socket: text a slow
// client does not take at once goes back to the connection's thread, which waits for room (as
// long as any write may wait) and hands the stream back.
//
// Failures: the constructor throws std::system_error when it cannot make the watcher's epoll
// or wake descriptors. A socket that epoll refuses is looked at by the watcher's periodic pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/api/server/generation.hpp"

namespace vorn::engine::api {

class StreamWriters {
 public:
  // Starts `threads` writers and the watcher.
  explicit StreamWriters(std::size_t threads);
  ~StreamWriters();
  StreamWriters(const StreamWriters&) = delete;
  StreamWriters& operator=(const StreamWriters&) = delete;

  // Writes the rest of the opened stream of `generation` to `socket` as HTTP chunks (with
  // `chunked` false, as they are: an HTTP/1.0 client knows no chunks), from the
  // connection's own thread, and returns once it ended: true when its last event was written,
  // false when the client left or a write failed (the generation is then disconnected). A
  // write may wait `write_timeout` for room each time the socket takes nothing.
  bool run(const std::shared_ptr<Generation>& generation, int socket,
           std::chrono::milliseconds write_timeout, bool chunked = true);

  // Wakes sleeping writers for the streams in line. Events wake one writer at most while none
  // is awake; the serving loop calls this once it has handed over a batch of events, so that a
  // burst is shared out without a wake-up per event.
  void wake();

  // The number of writers for this machine: half its processors, at least 1 and at most 8.
  static std::size_t default_threads();

 private:
  struct Stream;
  void work();
  // The watcher thread: hang-ups as epoll reports them, time-outs every look interval.
  void watch();
  // Puts the stream in line for a writer (with the lock held); one already being written is
  // looked at again once its writer is done with it.
  void schedule(const std::shared_ptr<Stream>& stream);
  // One writer's turn on a stream: its arrived events, their text, and what follows.
  void write(const std::shared_ptr<Stream>& stream, bool gone, bool expired);

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Stream>> ready_;
  std::vector<std::thread> writers_;
  // Open streams by their watch key (epoll's cookie, never reused), and the descriptors of the
  // watcher: its epoll set and the event that wakes it for a new stream or the stop.
  std::map<std::uint64_t, std::shared_ptr<Stream>> watched_;
  std::uint64_t last_key_ = 0;
  int epoll_ = -1;
  int wake_watcher_ = -1;
  std::thread watcher_;
  bool stopping_ = false;
  // Writers not asleep, and writers signalled but not yet awake.
  std::size_t awake_ = 0;
  std::size_t signalled_ = 0;
};

}  // namespace vorn::engine::api
