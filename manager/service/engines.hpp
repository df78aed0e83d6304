#pragma once
// Installed engines and the processes of a running service.
//
// The first half answers questions about an engine in the home folder: where its executable
// is (a Failure when the installation is incomplete), which library folders it needs, and how
// large a model's files are. The second half recognises processes: a process's command line,
// its start time, whether it serves with an engine, whether it is this program's `serve`, and
// whether the running service is a container's main process (stopping it is refused).
//
// A process named by a service record is only trusted when it is the same process that was
// recorded: records carry the start times of the engine and the supervisor ("pid_start",
// "pgid_start"), and a process with that id counts only while it is alive, not a zombie, and
// started at that time (the supervisor must also still run this program's serve). Records
// written without those times fall back to the command-line tests. So no reused process id is
// ever signalled, whatever the engine's program is called.

#include "manager/failure.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_util.hpp"

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::service {

namespace fs = std::filesystem;

struct EngineFiles {
  fs::path folder;
  fs::path executable;
  json::Ordered descriptor;  // engine.json
};

// The installed engine `name`: its folder, its executable and its parsed engine.json.
Result<EngineFiles> engine_executable(const fs::path& home, const std::string& name);
// The text for LD_LIBRARY_PATH: a working forward-compatibility folder (the newest by
// version), the engine's own library folders, then the inherited value.
std::string engine_library_path(const fs::path& home, const fs::path& engine_folder,
                                const json::Ordered& descriptor);
// The working forward-compatibility folder of the home folder, if any: of the entries of
// HOME/compat that hold "ok.json", the highest version (names compared as versions, bytes
// breaking ties).
std::optional<fs::path> compat_folder(const fs::path& home);

// An array's elements as texts (null "", strings themselves, anything else its compact JSON);
// nothing for a value that is not an array.
std::optional<std::vector<std::string>> json_strings(const json::Ordered* value);

// The bytes of regular files under a folder; links are not followed; 0 when unreadable.
uint64_t folder_size(const fs::path& folder);
// The bytes of the format's parts of an installed model; 0 when the model or format is missing.
uint64_t model_size(const fs::path& home, const home::HomeState& state, const std::string& model,
                    const std::string& format);

// A Machine with only the system and the GPUs filled in.
hardware::Machine quick_machine();

// The command-line words of a process; none for ids below 2 or a process that is gone.
std::vector<std::string> process_argv(pid_t pid);
// The start time of a process (field 22 of /proc/PID/stat, clock ticks since boot), or
// nothing when it is gone, unreadable or a zombie.
std::optional<uint64_t> process_start_time(pid_t pid);
// True when some word ends with "vorn-engine" and the next word is "serve".
bool is_engine_server(pid_t pid);
// True when some word is "serve" and one of the first three words contains "vorn".
bool is_own_serve(const std::vector<std::string>& words);

// The positive process id of a record member, or nothing.
std::optional<pid_t> record_pid(const json::Ordered& record, const char* member);
// Whether the record's engine (its "pid") still runs: by "pid_start" when the record has it,
// else by the command line.
bool record_engine_runs(const json::Ordered& record);
// Whether the record's supervisor (its "pgid", at least 2 and other than "pid") still runs:
// this program's serve by its command line and, when the record has "pgid_start", the very
// process recorded.
bool record_supervisor_runs(const json::Ordered& record);

bool is_container_main(const json::Ordered& record);
// The container's refusal text when the running service is the container's main process.
Failure container_main_failure();
Status refuse_if_container_main(const fs::path& home);

}  // namespace vorn::ai::service
