#include "engine/api/server/stream_writers.hpp"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "engine/api/server/hub.hpp"
#include "engine/api/server/pool.hpp"

namespace vorn::engine::api {
namespace {

// Most events one writer's turn takes from a stream before it sends: a worker faster than the
// client still sees its text go out, and other streams get their turn.
constexpr int kEventsPerTurn = 64;
// How often the watcher looks at the streams' event time-outs (and at the hang-up of a socket
// that epoll refused).
constexpr std::chrono::milliseconds kLookInterval{50};
// The watch key of the watcher's own wake event.
constexpr std::uint64_t kWakeKey = 0;

enum class Outcome { Idle, More, Blocked, Ended };

}  // namespace

struct StreamWriters::Stream {
  // Owned by the caller of `run`, which outlives every writer's turn.
  Generation* generation = nullptr;
  int socket = -1;
  bool chunked = true;
  double event_timeout = 0;
  std::condition_variable changed;
  // The rest guarded by the writers' lock.
  bool queued = false;   // waiting in line for a writer
  bool running = false;  // a writer holds it
  bool again = false;    // something came while a writer held it
  bool blocked = false;  // `unsent` waits for room; the connection's thread holds the stream
  bool ended = false;
  bool success = false;
  bool gone = false;     // the watcher saw the hang-up
  bool expired = false;  // ... or the event time-out pass
  bool polled = false;   // in the epoll set; else the periodic pass looks for the hang-up
  std::chrono::steady_clock::time_point deadline;
  std::string unsent;
};

StreamWriters::StreamWriters(std::size_t threads) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the stream watcher");
  wake_watcher_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  if (wake_watcher_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_watcher_, &wake) != 0) {
    const int error = errno;
    if (wake_watcher_ >= 0) ::close(wake_watcher_);
    ::close(epoll_);
    throw std::system_error(error, std::generic_category(), "cannot create the stream watcher's wake event");
  }
  const std::size_t count = std::max<std::size_t>(threads, 1);
  awake_ = count;
  for (std::size_t i = 0; i < count; ++i) writers_.emplace_back([this] { work(); });
  watcher_ = std::thread([this] { watch(); });
}

StreamWriters::~StreamWriters() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_watcher_, &one, sizeof one);
  watcher_.join();
  for (auto& writer : writers_) writer.join();
  ::close(wake_watcher_);
  ::close(epoll_);
}

std::size_t StreamWriters::default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t count = 2;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<std::size_t>(CPU_COUNT(&set));
  // Half the processors: the serving loop's thread, which hands the worker's events to the
  // writers, must not wait behind them for a processor.
  return std::clamp<std::size_t>(count / 2, 1, 8);
}

void StreamWriters::schedule(const std::shared_ptr<Stream>& stream) {
  if (stream->ended || stream->blocked) return;
  if (stream->running) {
    stream->again = true;
    return;
  }
  if (stream->queued) return;
  stream->queued = true;
  ready_.push_back(stream);
  if (awake_ + signalled_ == 0) {
    ++signalled_;
    wake_.notify_one();
  }
}

void StreamWriters::wake() {
  std::lock_guard<std::mutex> hold(lock_);
  const std::size_t asleep = writers_.size() - std::min(writers_.size(), awake_ + signalled_);
  for (std::size_t i = 0; i < std::min(asleep, ready_.size()); ++i) {
    ++signalled_;
    wake_.notify_one();
  }
}

void StreamWriters::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (ready_.empty() && !stopping_) {
      --awake_;
      // Every wake takes back its signal, also one that finds the line empty again (another
      // writer was quicker) and sleeps on: a signal counted for nobody would keep the next
      // stream from waking anyone.
      while (!stopping_ && ready_.empty()) {
        wake_.wait(hold);
        if (signalled_ > 0) --signalled_;
      }
      ++awake_;
    }
    if (ready_.empty()) return;
    const std::shared_ptr<Stream> stream = std::move(ready_.front());
    ready_.pop_front();
    stream->queued = false;
    stream->running = true;
    stream->again = false;
    const bool gone = std::exchange(stream->gone, false);
    const bool expired = std::exchange(stream->expired, false);
    hold.unlock();
    write(stream, gone, expired);
    hold.lock();
  }
}

void StreamWriters::write(const std::shared_ptr<Stream>& stream, bool gone, bool expired) {
  Generation& generation = *stream->generation;
  Outcome outcome = Outcome::Idle;
  bool success = false;
  bool taken = false;
  try {
    if (gone) {
      generation.disconnect();
    } else {
      taken = generation.take(kEventsPerTurn);
      if (!taken && expired) generation.time_out();
    }
    if (generation.disconnected()) {
      outcome = Outcome::Ended;
    } else {
      // Everything queued goes out together, each event still its own chunk.
      std::vector<std::string> texts;
      while (!generation.output_empty()) texts.push_back(generation.chunk());
      std::string framed;
      if (stream->chunked) {
        framed = frame_chunks(texts);
      } else {
        for (const auto& text : texts) framed += text;
      }
      const std::ptrdiff_t sent = framed.empty() ? 0 : send_now(stream->socket, framed);
      if (sent < 0) {
        generation.disconnect();
        outcome = Outcome::Ended;
      } else if (static_cast<std::size_t>(sent) < framed.size()) {
        stream->unsent = framed.substr(static_cast<std::size_t>(sent));
        outcome = Outcome::Blocked;
      } else if (generation.finished()) {
        outcome = Outcome::Ended;
        success = true;
      } else if (generation.event_waiting()) {
        outcome = Outcome::More;
      }
    }
  } catch (const std::exception&) {
    generation.disconnect();
    outcome = Outcome::Ended;
  }
  std::lock_guard<std::mutex> hold(lock_);
  stream->running = false;
  if (taken) stream->deadline = deadline_after(stream->event_timeout);
  switch (outcome) {
    case Outcome::Ended:
      stream->ended = true;
      stream->success = success;
      stream->changed.notify_one();
      break;
    case Outcome::Blocked:
      stream->blocked = true;
      stream->changed.notify_one();
      break;
    case Outcome::More:
      schedule(stream);
      break;
    case Outcome::Idle:
      if (std::exchange(stream->again, false)) schedule(stream);
      break;
  }
}

void StreamWriters::watch() {
  constexpr int kMost = 64;
  epoll_event events[kMost];
  auto next_look = std::chrono::steady_clock::now() + kLookInterval;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      // With no stream open the watcher sleeps until one opens.
      if (!watched_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kLookInterval.count()));
      }
    }
    const int count = ::epoll_wait(epoll_, events, kMost, timeout);
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) return;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        std::uint64_t taken = 0;
        [[maybe_unused]] const auto read = ::read(wake_watcher_, &taken, sizeof taken);
        continue;
      }
      // A stream that ended meanwhile is no longer watched.
      const auto found = watched_.find(key);
      if (found == watched_.end()) continue;
      found->second->gone = true;
      schedule(found->second);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_look) continue;
    next_look = now + kLookInterval;
    for (const auto& [key, stream] : watched_) {
      if (stream->ended || stream->blocked) continue;
      const bool gone = !stream->polled && peer_gone(stream->socket);
      const bool expired = now >= stream->deadline;
      if (gone || expired) {
        stream->gone = stream->gone || gone;
        stream->expired = stream->expired || expired;
        schedule(stream);
      }
    }
  }
}


bool StreamWriters::run(const std::shared_ptr<Generation>& generation, int socket,
                        std::chrono::milliseconds write_timeout, bool chunked) {
  auto stream = std::make_shared<Stream>();
  stream->generation = generation.get();
  stream->socket = socket;
  stream->chunked = chunked;
  stream->event_timeout = generation->event_timeout();
  stream->deadline = deadline_after(stream->event_timeout);
  const std::weak_ptr<Stream> weak = stream;
  generation->listen(std::make_shared<const Hub::Channel::Listener>([this, weak] {
    if (const auto found = weak.lock()) {
      std::lock_guard<std::mutex> hold(lock_);
      schedule(found);
    }
  }));
  std::unique_lock<std::mutex> hold(lock_);
  const std::uint64_t key = ++last_key_;
  const bool first = watched_.empty();
  watched_.emplace(key, stream);
  hold.unlock();
  // One report of the hang-up is enough: the stream ends with it. The key outlives the
  // registration, so a report that comes after the stream ended finds nothing.
  epoll_event hangup{};
  hangup.events = EPOLLRDHUP | EPOLLONESHOT;
  hangup.data.u64 = key;
  const bool polled = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, socket, &hangup) == 0;
  if (first) {
    // The watcher sleeps without a time-out while nothing is open.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_watcher_, &one, sizeof one);
  }
  hold.lock();
  stream->polled = polled;
  schedule(stream);
  for (;;) {
    stream->changed.wait(hold, [&] { return stream->ended || stream->blocked; });
    if (stream->ended) break;
    if (stream->blocked) {
      // No writer holds a blocked stream: this thread waits for room and writes the rest.
      const std::string bytes = std::move(stream->unsent);
      stream->unsent.clear();
      hold.unlock();
      const bool sent = send_all(socket, bytes, write_timeout);
      if (!sent) generation->disconnect();
      hold.lock();
      stream->blocked = false;
      if (!sent) {
        stream->ended = true;
        stream->success = false;
        break;
      }
      schedule(stream);
      continue;
    }
  }
  const bool success = stream->success;
  watched_.erase(key);
  hold.unlock();
  if (polled) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket, nullptr);
  generation->listen(nullptr);
  return success;
}

}  // namespace vorn::engine::api
