#include "engine/api/server/hub.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/crypto/random_text.hpp"
#include "engine/api/core/errors.hpp"

namespace vorn::engine::api {
namespace {

bool final_type(std::string_view type) {
  return type == "done" || type == "error" || type == "tokens";
}

std::atomic<bool> fixed{false};

double epoch_ms() {
  if (fixed) return 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  return static_cast<double>(micros) / 1000.0;
}

std::string cancel_line(const std::string& id) {
  Json cancel = Json::object();
  cancel["type"] = "cancel";
  cancel["id"] = id;
  return dump_json(cancel) + "\n";
}

std::uint64_t random64() {
  const std::string bytes = crypto::random_text(sizeof(std::uint64_t));
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

}  // namespace

std::chrono::steady_clock::time_point deadline_after(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (!(seconds > 0)) return now;
  const std::chrono::duration<double> room = Clock::time_point::max() - now;
  if (!(seconds < room.count() - 1)) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void use_fixed_identity() { fixed = true; }
bool fixed_identity() { return fixed; }

std::string identifier(std::string_view prefix) {
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t count = counter.fetch_add(1) + 1;
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx",
                static_cast<unsigned long long>(fixed ? 0 : random64()),
                static_cast<unsigned long long>(count));
  return std::string(prefix) + digits;
}

Hub::Hub(HubLimits limits) : limits_(limits), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "cannot create the hub's wake event");
}

Hub::~Hub() { ::close(wake_); }

Error worker_timeout_error() {
  return Error("timed out waiting for the worker", "", "worker_timeout", 504, "server_error");
}

void Hub::Channel::close(const std::string& reason) {
  closed_ = true;
  reason_ = reason;
  signal_.notify_all();
  if (listener_) (*listener_)();
}

Json Hub::Channel::opened(Arrived arrived) {
  if (arrived.text.empty()) return std::move(arrived.event);
  return routed_value(arrived.text);
}

std::optional<Json> Hub::Channel::poll() {
  std::unique_lock<std::mutex> hold(lock_);
  if (events_.empty()) {
    if (!closed_) return std::nullopt;
    throw Error(reason_.empty() ? "the worker exited" : reason_, "", "worker_exited", 503,
                "server_error");
  }
  Arrived arrived = std::move(events_.front());
  events_.pop_front();
  bytes_ -= arrived.length;
  hold.unlock();
  return opened(std::move(arrived));
}

void Hub::Channel::listen(std::shared_ptr<const Listener> listener) {
  std::lock_guard<std::mutex> hold(lock_);
  listener_ = std::move(listener);
}

Json Hub::Channel::next(double ms) {
  const auto deadline = deadline_after(ms / 1000);
  std::unique_lock<std::mutex> hold(lock_);
  while (!closed_ && events_.empty()) {
    if (signal_.wait_until(hold, deadline) == std::cv_status::timeout && !closed_ &&
        events_.empty()) {
      throw worker_timeout_error();
    }
  }
  if (events_.empty()) {
    throw Error(reason_.empty() ? "the worker exited" : reason_, "", "worker_exited", 503,
                "server_error");
  }
  Arrived arrived = std::move(events_.front());
  events_.pop_front();
  bytes_ -= arrived.length;
  hold.unlock();
  return opened(std::move(arrived));
}

bool Hub::Channel::waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return !events_.empty();
}

std::string Hub::loading_locked() const {
  if (!state_.is_object()) return "loading";
  const std::int64_t slots = state_.value("slots", std::int64_t{1});
  const std::int64_t pool = state_.value("poolSlots", slots);
  if (pool < 1) return "loading";
  const std::int64_t left = state_.value("loading", std::int64_t{0});
  const std::int64_t ready = state_.value("replicas", std::int64_t{0});
  if (left < 1) return "";
  return "loading (" + std::to_string(ready) + " of " + std::to_string(left + ready) +
         " replicas ready)";
}

void Hub::queue_line(std::string line) {
  queued_bytes_ += line.size();
  queue_.push_back(std::move(line));
  // The counter only saturates after 2^64 - 2 wakes without a read; EAGAIN then still means
  // "readable", so the result needs no check.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
}

void Hub::clear_wake() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto taken = ::read(wake_, &count, sizeof count);
}

void Hub::queue_cancel(const std::string& id) { queue_line(cancel_line(id)); }

std::shared_ptr<Hub::Channel> Hub::submit(const std::vector<Json>& envelopes) {
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) throw Error(failure_, "", "worker_exited", 503, "server_error");
  if (!loading_locked().empty()) throw Error("the model is loading", "", "", 503, "server_error");
  if (requests_.size() + envelopes.size() > limits_.active) {
    throw Error("worker request queue is full", "", "overloaded", 503, "server_error");
  }
  std::set<std::string> seen;
  for (const auto& envelope : envelopes) {
    const std::string id = envelope.at("id").get<std::string>();
    if (requests_.count(id) != 0 || !seen.insert(id).second) {
      throw Error("duplicate active request id");
    }
  }
  // Every envelope is written out here, so that nothing the serving loop later sends can
  // fail to encode, and so that the bytes waiting for the worker stay bounded.
  const double accepted = epoch_ms();
  std::vector<Json> copies;
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  for (const auto& envelope : envelopes) {
    Json copy = envelope;
    copy["acceptedAtMs"] = accepted;
    std::string line;
    try {
      line = dump_json(copy);
    } catch (const std::exception& e) {
      throw Error(std::string("the request cannot be written for the worker: ") + e.what());
    }
    line += '\n';
    total += line.size();
    if (total > limits_.request_bytes) {
      throw Error("the request's worker envelopes exceed " +
                      std::to_string(limits_.request_bytes) + " bytes",
                  "", "request_too_large", 413);
    }
    copies.push_back(std::move(copy));
    lines.push_back(std::move(line));
  }
  if (queued_bytes_ + unwritten_ + total > limits_.unwritten_bytes) {
    throw Error("too much request data is waiting for the worker; try again later", "",
                "overloaded", 503, "server_error");
  }
  auto channel = std::make_shared<Channel>();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const std::string id = copies[i].at("id").get<std::string>();
    {
      std::lock_guard<std::mutex> inner(channel->lock_);
      channel->ids_.insert(id);
    }
    requests_[id] = channel;
    stats_.accept(copies[i]);
    queue_line(std::move(lines[i]));
  }
  return channel;
}

void Hub::post(const Json& envelope, std::function<void()> done) {
  const std::string id = envelope.at("id").get<std::string>();
  auto channel = submit({envelope});
  std::lock_guard<std::mutex> hold(lock_);
  if (requests_.count(id) != 0) {
    posts_[id] = {std::move(channel), std::move(done)};
  } else if (done) {
    done();
  }
}

bool Hub::emit(const Json& event) { return emit(event, dump_json(event).size()); }

bool Hub::emit(Json event, std::uint64_t length) {
  const std::string type = event.at("type").get<std::string>();
  if (type == "ready") {
    std::lock_guard<std::mutex> hold(lock_);
    state_ = event;
    return true;
  }
  stats_.event(event);
  const std::string id = event.at("id").get<std::string>();
  route(type, id, Channel::Arrived{std::move(event), std::string(), length});
  return true;
}

bool Hub::emit_text(std::string&& line, const EventRoute& route_of) {
  // The ready record and the events the statistics count are read in full.
  if (route_of.type == "ready" || route_of.type == "done" || route_of.type == "error") {
    const std::uint64_t length = line.size();
    return emit(parse_json(line), length);
  }
  // The views point into `line`, which stays put until it is moved into the channel.
  const std::string type(route_of.type);
  const std::string id(route_of.id);
  const std::uint64_t length = line.size();
  route(type, id, Channel::Arrived{Json(), std::move(line), length});
  return true;
}

void Hub::route(std::string_view type, std::string_view id, Channel::Arrived arrived) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto found = requests_.find(id);
  if (found == requests_.end()) return;
  const auto channel = found->second.lock();
  if (!channel) {
    requests_.erase(found);
    queue_cancel(std::string(id));
    return;
  }
  std::unique_lock<std::mutex> inner(channel->lock_);
  const std::uint64_t length = arrived.length;
  if (channel->bytes_ + length > limits_.channel_bytes) {
    channel->close("client event queue is full");
    for (const auto& own : channel->ids_) {
      if (requests_.erase(own) != 0) {
        stats_.cancel(own);
        queue_cancel(own);
      }
    }
    return;
  }
  channel->bytes_ += length;
  channel->events_.push_back(std::move(arrived));
  if (!final_type(type)) {
    // One request handler waits on a channel; woken after the lock is free, it need not wait
    // for it again.
    const auto listener = channel->listener_locked();
    inner.unlock();
    channel->signal_.notify_one();
    if (listener) (*listener)();
    return;
  }
  channel->signal_.notify_one();
  if (const auto listener = channel->listener_locked()) (*listener)();
  requests_.erase(found);
  const auto post = posts_.find(id);
  if (post != posts_.end()) {
    auto callback = std::move(post->second.second);
    posts_.erase(post);
    if (callback) callback();
  }
}

void Hub::cancel(const std::shared_ptr<Channel>& channel, bool count) {
  std::lock_guard<std::mutex> hold(lock_);
  std::lock_guard<std::mutex> inner(channel->lock_);
  for (const auto& id : channel->ids_) {
    if (requests_.erase(id) == 0) continue;
    if (count) stats_.cancel(id);
    queue_cancel(id);
  }
  channel->close("request cancelled");
}

void Hub::cancel(const std::string& id) {
  std::lock_guard<std::mutex> hold(lock_);
  queue_cancel(id);
}

std::vector<std::string> Hub::commands() {
  std::lock_guard<std::mutex> hold(lock_);
  // Every queued line wrote the wake counter under this lock, so an empty queue means it reads
  // zero and needs no system call.
  if (queue_.empty()) return {};
  std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
  queue_.clear();
  queued_bytes_ = 0;
  clear_wake();
  return out;
}

void Hub::set_unwritten(std::uint64_t bytes) {
  std::lock_guard<std::mutex> hold(lock_);
  unwritten_ = bytes;
}

Json Hub::ready() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

std::string Hub::loading() const {
  std::lock_guard<std::mutex> hold(lock_);
  return loading_locked();
}

std::string Hub::failure() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

std::uint64_t Hub::inflight() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_.size();
}

void Hub::fail(const std::string& reason, const std::string& client_text) {
  std::lock_guard<std::mutex> hold(lock_);
  failed_ = true;
  failure_ = client_text.empty() ? reason : client_text;
  state_ = nullptr;
  stats_.abandon();
  for (const auto& [id, weak] : requests_) {
    if (const auto channel = weak.lock()) {
      std::lock_guard<std::mutex> inner(channel->lock_);
      channel->close(reason);
    }
  }
  requests_.clear();
  posts_.clear();
}

void Hub::restart() {
  std::lock_guard<std::mutex> hold(lock_);
  failed_ = false;
  failure_.clear();
  state_ = nullptr;
  queue_.clear();
  queued_bytes_ = 0;
  clear_wake();
  unwritten_ = 0;
}

}  // namespace vorn::engine::api
