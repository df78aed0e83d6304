#include "engine/api/server/pool.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/api/server/platform/accept.hpp"

namespace vorn::engine::api {
namespace {

thread_local int serving_socket = -1;
thread_local bool serving_ends = false;
thread_local Pool* serving_pool = nullptr;
thread_local bool holding = false;

}  // namespace

int current_socket() { return serving_socket; }

bool hold_current() {
  if (serving_pool == nullptr || holding) return true;
  std::size_t held = serving_pool->held_.load();
  do {
    if (held >= serving_pool->limits_.held) return false;
  } while (!serving_pool->held_.compare_exchange_weak(held, held + 1));
  holding = true;
  return true;
}

void release_current() {
  if (serving_pool == nullptr || !holding) return;
  holding = false;
  serving_pool->held_.fetch_sub(1);
}

bool peer_gone(int socket) {
  if (socket < 0) return false;
  pollfd p{socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool client_gone() { return peer_gone(serving_socket); }

bool GoneCheck::operator()() {
  const auto now = std::chrono::steady_clock::now();
  if (now < next_) return false;
  next_ = now + kInterval;
  return client_gone();
}

std::string frame_chunks(const std::vector<std::string>& payloads) {
  std::string framed;
  for (const auto& payload : payloads) {
    if (payload.empty()) continue;
    char size[24];
    const int length = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
    framed.append(size, static_cast<std::size_t>(length));
    framed += payload;
    framed += "\r\n";
  }
  return framed;
}

std::ptrdiff_t send_now(int socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return -1;
  }
  return static_cast<std::ptrdiff_t>(done);
}

bool send_all(int socket, std::string_view bytes, std::chrono::milliseconds timeout) {
  if (socket < 0) return false;
  for (;;) {
    const std::ptrdiff_t sent = send_now(socket, bytes);
    if (sent < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
    if (bytes.empty()) return true;
    // The client reads slower than the stream comes: wait for room, as long as the library
    // would for any write.
    pollfd p{socket, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
  }
}

bool send_chunks(const std::vector<std::string>& payloads, std::chrono::milliseconds timeout) {
  return send_all(serving_socket, frame_chunks(payloads), timeout);
}

void end_after_reply() { serving_ends = true; }

bool close_if_ending() {
  if (!serving_ends) return false;
  if (serving_socket >= 0) ::shutdown(serving_socket, SHUT_RDWR);
  return true;
}

Pool::Pool(PoolLimits limits) : limits_(limits) {
  std::lock_guard<std::mutex> hold(lock_);
  for (std::size_t i = 0; i < limits_.base; ++i) {
    ++threads_;
    std::thread([this] { work(true); }).detach();
  }
}

Pool::~Pool() { shutdown(); }

bool Pool::admits() const {
  std::lock_guard<std::mutex> hold(lock_);
  return jobs_.size() < limits_.waiting;
}

std::size_t Pool::threads() const {
  std::lock_guard<std::mutex> hold(lock_);
  return threads_;
}

void Pool::enqueue(std::function<void()> job) {
  // The library calls this on the listener thread right after accepting the socket.
  const int socket = platform::take_accepted();
  std::lock_guard<std::mutex> hold(lock_);
  jobs_.push_back(Job{std::move(job), socket});
  if (idle_ < jobs_.size() && threads_ < limits_.threads && !stopping_) {
    ++threads_;
    std::thread([this] { work(false); }).detach();
  }
  wake_.notify_one();
}

void Pool::shutdown() {
  std::unique_lock<std::mutex> hold(lock_);
  stopping_ = true;
  wake_.notify_all();
  gone_.wait(hold, [&] { return threads_ == 0; });
}

void Pool::work(bool base) {
  platform::serve_thread();
  const auto idle = std::chrono::duration<double>(limits_.idle_seconds);
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    bool timed_out = false;
    if (base) {
      wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
    } else {
      timed_out = !wake_.wait_for(hold, idle, [&] { return stopping_ || !jobs_.empty(); });
    }
    --idle_;
    if (jobs_.empty() && (stopping_ || timed_out)) break;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    serving_socket = job.socket;
    serving_pool = this;
    platform::serve_socket(job.socket);
    serving_ends = false;
    try {
      job.run();
    } catch (...) {
      // The library closes the socket at the end of a job; one that threw did not get there.
      if (job.socket >= 0) ::close(job.socket);
      std::fputs("{\"http_error\":\"connection handler failed\"}\n", stderr);
    }
    release_current();
    serving_pool = nullptr;
    serving_socket = -1;
    platform::serve_socket(-1);
    serving_ends = false;
    job.run = nullptr;
    hold.lock();
  }
  --threads_;
  if (threads_ == 0) gone_.notify_all();
}

}  // namespace vorn::engine::api
