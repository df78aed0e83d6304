#pragma once
// The agent bridge: a unix stream socket for the desktop app, copied byte for byte to and
// from the guest's agent port over two pipes. One client at a time; a new client replaces
// the current one. At each change of client the bridge keeps lines whole: a new client
// never gets the tail of a line the guest began for an earlier one, and the guest never
// sees a new client's first line glued to an earlier client's unfinished line.
//
// Safety beyond the byte copy:
// - only peers with this process's effective uid are served (SO_PEERCRED); others are
//   closed at once with a diagnostic, and the current client is left alone;
// - a client socket is a counted handle: it closes after the last send through it, so a
//   reused descriptor number never receives a client's bytes;
// - `close` removes the socket file only while it is still the one this bridge bound;
// - a socket file at the path is replaced only when it is stale (nobody listens on it); a
//   live one refuses the construction, so a second runner never takes over a running
//   one's socket. A live server is found in /proc/net/unix first, so that it does not
//   see a probing connection as a new client; failing that, a connect probe decides.
//
// Construction fails with a ConfigError whose description is the whole message.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::vm {

class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

using EventSink = std::function<void(const nlohmann::json&)>;

class AgentBridge {
 public:
  static constexpr std::size_t kChunk = 65536;
  static constexpr int kBacklog = 4;
  static constexpr std::size_t kMaxPathBytes = 103;

  // Listens on `path`. Events go to `events`.
  AgentBridge(std::string path, EventSink events);
  ~AgentBridge();
  AgentBridge(const AgentBridge&) = delete;
  AgentBridge& operator=(const AgentBridge&) = delete;

  // The guest side of the two pipes, for the agent port: the guest reads `guest_input_fd`
  // and writes `guest_output_fd`.
  int guest_input_fd() const { return guest_in_; }
  int guest_output_fd() const { return guest_out_; }
  // Closes this process's copies of the guest side once the machine holds them.
  void release_guest_side();

  // Starts the accept thread, then the guest reader.
  void start();
  // Stops accepting, closes the listening socket and removes the socket file if it is
  // still ours.
  void close();

  // Test seam: runs before each send to a client, outside every lock.
  void set_before_send(std::function<void()> hook) { before_send_ = std::move(hook); }

  // Threads the bridge still holds (for tests: ended client pumps are joined and let go).
  std::size_t held_threads() {
    std::lock_guard<std::mutex> guard(threads_mutex_);
    return threads_.size();
  }

 private:
  struct Client;
  void accept_loop();
  void pump_from_guest();
  void pump_to_guest(std::shared_ptr<Client> client, std::int64_t seq);
  bool peer_allowed(int fd);

  std::string path_;
  EventSink events_;
  int to_guest_ = -1;
  int from_guest_ = -1;
  int guest_in_ = -1;
  int guest_out_ = -1;
  int listen_fd_ = -1;
  dev_t sock_dev_ = 0;
  ino_t sock_ino_ = 0;

  std::mutex lock_;
  std::shared_ptr<Client> client_;
  std::int64_t client_seq_ = 0;
  bool closed_ = false;

  std::mutex write_lock_;
  bool guest_mid_line_ = false;

  std::function<void()> before_send_;

  // The bridge's threads, joined when a bridge is destroyed (in tests; the program ends
  // without destroying its bridge).
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::weak_ptr<Client>> clients_;
  std::vector<std::thread::id> ended_pumps_;  // client pumps that have finished their work
};

}  // namespace vorn::vm
