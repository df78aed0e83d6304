#pragma once
// The one message channel of the menu: any number of senders (every background thread
// holds a copy), one receiver (the loop). The queue is shared-owned, so a thread that sends
// after the menu has ended touches nothing freed: once the receiver is gone a send does
// nothing.

#include "manager/json_util.hpp"
#include "manager/tui/chat/chat.hpp"
#include "manager/tui/data/menu_data.hpp"
#include "manager/tui/job/events.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace vorn::ai::tui::app {

// A new snapshot of the menu data.
struct Loaded {
  data::MenuData data;
};
// The latest service status (none when no model service is recorded).
struct ServiceStatus {
  std::optional<json::Ordered> status;
  std::optional<std::string> base_url;  // of the running model's endpoint
};

// A line or the end of the running background job.
struct Job {
  job::JobEvent event;
};

// What the chat's answer thread read, with the number of the request it belongs to.
struct ChatMessage {
  uint64_t request = 0;
  chat::ChatEvent event;
};

using UiMessage = std::variant<Loaded, ServiceStatus, Job, ChatMessage>;

namespace detail {
struct Queue {
  std::mutex mutex;
  std::deque<UiMessage> messages;
  bool closed = false;
};
}  // namespace detail

class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Queue> queue) : queue_(std::move(queue)) {}
  void send(UiMessage message) const {
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    if (!queue_->closed) queue_->messages.push_back(std::move(message));
  }

 private:
  std::shared_ptr<detail::Queue> queue_;
};

class Receiver {
 public:
  Receiver() : queue_(std::make_shared<detail::Queue>()) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->closed = true;
    queue_->messages.clear();
  }
  Sender sender() const { return Sender(queue_); }
  // The oldest message, without waiting.
  std::optional<UiMessage> try_receive() {
    const std::lock_guard<std::mutex> lock(queue_->mutex);
    if (queue_->messages.empty()) return std::nullopt;
    UiMessage m = std::move(queue_->messages.front());
    queue_->messages.pop_front();
    return m;
  }

 private:
  std::shared_ptr<detail::Queue> queue_;
};

}  // namespace vorn::ai::tui::app
