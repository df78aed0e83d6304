#pragma once
// The one message channel of the menu: any number of senders (every background thread
// holds a copy), one receiver (the loop). The queue is shared-owned, so a thread that sends
// after the menu has ended touches nothing freed: once the receiver is gone a send does
// nothing.

#include "manager/json_util.hpp"
#include "manager/node/discovery.hpp"
#include "manager/tui/chat/chat.hpp"
#include "manager/tui/data/menu_data.hpp"
#include "manager/tui/job/events.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

// Opening the join window failed, with the failure's text.
struct JoiningFailed {
  std::string text;
};
// The join window is open: its code, expiry (Unix seconds), whether public addresses may
// join, the notes of the agent check and the firewall hint.
struct JoiningOpened {
  std::string code;
  uint64_t expires = 0;
  bool is_public = false;
  std::vector<std::string> notes;
  std::optional<std::string> firewall_hint;
};
// A cluster action ended (leaving the cluster, removing a node): its text for the status.
struct ClusterDone {
  bool is_error = false;
  std::string text;
};

// A search of the network ended: the servers that answered and the addresses asked.
struct Found {
  std::vector<node::FoundServer> servers;
  std::vector<std::string> asked;
};
// A join ended: the lines that describe the joined cluster, or why it failed.
struct Joined {
  bool ok = false;
  std::vector<std::string> lines;
  std::string failure;
};
// The nodes' answers: one (node id, status line) pair per node of this main server.
struct Scanned {
  std::vector<std::pair<std::string, std::string>> lines;
};

using UiMessage = std::variant<Loaded, ServiceStatus, Job, ChatMessage, JoiningFailed, JoiningOpened,
                               ClusterDone, Found, Joined, Scanned>;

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
