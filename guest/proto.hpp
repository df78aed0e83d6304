#pragma once
// The agent protocol: one JSON request per line in, one JSON event per line out. This
// is the checking of every request and `dispatch`, the handling of one line.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "guest/events.hpp"
#include "guest/files.hpp"
#include "guest/state.hpp"
#include "guest/sys.hpp"

namespace vorn::guest {

struct RunningCommand;

struct ExecRequest {
  std::string id;
  std::string cmd;
  std::optional<std::string> cwd;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  std::vector<std::pair<std::string, std::string>> env;  // ascending by name
  bool exclusive = false;
};

// Running commands by request id, under one lock.
struct CommandTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<RunningCommand>> commands;
};

struct Dispatcher {
  std::shared_ptr<const AgentState> state;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<JobChannel> jobs;
  std::shared_ptr<CommandTable> commands;
  std::shared_ptr<InFlight> in_flight;
  // What power-off does; replaced in tests.
  std::shared_ptr<const PowerControl> power;
};

// Handles one request line (without its "\n"). Every outcome is an event or nothing.
void dispatch(Dispatcher& d, std::string_view line);

// A checked record, or the refusal message.
struct Refusal {
  std::string message;
};
template <class T>
using Checked = std::variant<T, Refusal>;

Checked<ExecRequest> parse_exec(const Json& request, std::string id);
Checked<ReadRequest> parse_read_file(const Json& request, std::string id);
Checked<WriteRequest> parse_write_file(const Json& request, std::string id);

bool env_name_denied(std::string_view name);

// The text of a JSON number as the client wrote its kind (7, -3, 1.5, 1e20).
std::string number_text(const Json& number);

// Starts the file worker thread; false when it could not start.
bool start_file_worker(const Dispatcher& d);

}  // namespace vorn::guest
