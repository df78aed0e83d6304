#include "guest/events.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "common/jsonl/writer.hpp"

namespace vorn::guest {

namespace {

Json truncated_marker(const Json& out) {
  Json m;
  m["event"] = "out";
  m["data"] = "";
  m["truncated"] = true;
  if (auto it = out.find("id"); it != out.end()) m["id"] = *it;
  if (auto it = out.find("stream"); it != out.end()) m["stream"] = *it;
  return m;
}

bool is_out(const Json& event) {
  auto it = event.find("event");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == "out";
}

}  // namespace

bool EventQueue::send_event(const Json& event) {
  std::string line = jsonl::to_line(event);
  const bool out = is_out(event);
  std::unique_lock lock(mutex_);
  if (out) {
    if (!lines_.empty() && queued_ + line.size() > kQueueBound) {
      std::string marker = jsonl::to_line(truncated_marker(event));
      queued_ += marker.size();
      lines_.push_back(std::move(marker));
      cv_.notify_all();
      return false;
    }
  } else if (line.size() >= kLargeEvent && !lines_.empty()) {
    if (!lines_.empty() && queued_ + line.size() > kQueueBound) {
      ++waiting_;
      cv_.notify_all();  // a test may be waiting to see a sender held up
      cv_.wait(lock, [&] { return lines_.empty() || queued_ + line.size() <= kQueueBound; });
      --waiting_;
    }
  }
  queued_ += line.size();
  lines_.push_back(std::move(line));
  // One condition serves the writer, waiting senders and the end of main: wake all so
  // the writer is never the one left asleep.
  cv_.notify_all();
  return true;
}

void EventQueue::send_error(const std::optional<std::string>& id,
                            std::optional<std::string_view> op, std::string_view message) {
  Json e;
  e["event"] = "error";
  e["message"] = std::string(message);
  add_id(e, id);
  if (op) e["op"] = std::string(*op);
  send_event(e);
}

void EventQueue::writer_loop(int fd) {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !lines_.empty(); });
      line = std::move(lines_.front());
      lines_.pop_front();
      queued_ -= line.size();
      writing_ = true;
      cv_.notify_all();
    }
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the line is lost; the next one is tried
      done += static_cast<std::size_t>(n);
    }
  }
}

void EventQueue::wait_for_held_sender_for_test() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return waiting_ > 0; });
}

std::optional<std::string> EventQueue::take_for_test() {
  std::lock_guard lock(mutex_);
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  queued_ -= line.size();
  cv_.notify_all();
  return line;
}

void EventQueue::wait_drained() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return lines_.empty() && !writing_; });
}

std::size_t EventQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void add_id(Json& event, const std::optional<std::string>& id) {
  if (id) event["id"] = *id;
}

namespace {
void* thread_main(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}
}  // namespace

bool spawn_thread(std::size_t stack, std::function<void()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own frames need more room than the agent's work does.
  if (stack != 0) stack *= 8;
#endif
  if (stack != 0) pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t t;
  const int rc = pthread_create(&t, &attr, thread_main, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();
  return true;
}

void JobChannel::push(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

std::function<void()> JobChannel::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !jobs_.empty(); });
  auto job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

}  // namespace vorn::guest
