#pragma once
// The manager's home folder (by default ~/.vorn-ai) and its state file, state.json.
//
// Writing: every file the manager keeps goes through write_atomic (a fresh temporary file
// beside the target, created exclusively with its exact mode, synced, renamed over it), and
// every change of state.json goes through update_state, which holds an advisory lock on
// HOME/state.json.lock from loading to saving so that concurrent vorn-ai processes never
// lose each other's records. Readers need no lock: the rename shows them a whole file.
//
// Names from outside: a model id, format, backend, part or engine name that comes from the
// catalog, the state file or the command line becomes a path component only through
// join_name, which refuses anything that is not one plain component (empty, ".", "..", or
// holding "/", "\\" or NUL), so no name can lead out of the folder it is joined to.

#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <sys/types.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vorn::ai::home {

namespace fs = std::filesystem;
using HomeState = json::Ordered;

// VORN_HOME (trimmed, "~" expanded) when not blank, else HOME/.vorn-ai.
fs::path dir();
fs::path server_log(const fs::path& home);
// "~" and "~/..." through HOME ("/" when unset); anything else made absolute.
fs::path expand_tilde(std::string_view path);
// The variable of this process, else of process 1 (a container's main process).
std::optional<std::string> container_env(const std::string& name);
// container_env with another file in place of /proc/1/environ.
std::optional<std::string> container_env(const std::string& name, const fs::path& main_environ);

// The one way the manager reads a file it keeps: its bytes, or nothing when it is missing,
// unreadable, not a regular file or over the cap (64 MiB). A FIFO or a link to a device
// never hangs the program or grows its memory.
std::optional<std::string> read_home_file(const fs::path& path);

// The one way the manager writes a file it keeps; creates the folder when missing.
Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode);

// Never fails: a missing, unreadable, damaged or non-object file reads as {}; "engines" and
// "models" are always objects afterwards.
HomeState load_state(const fs::path& home);
// The exact bytes state.json holds for a state.
std::string state_text(const HomeState& state);
// Load, change, save under the state lock. `change` returns whether it changed anything;
// the result says whether the file was written.
Result<bool> update_state(const fs::path& home, const std::function<bool(HomeState&)>& change);
fs::path lock_path(const fs::path& home);

// The one check for names that come from outside; see the file comment.
bool is_plain_name(std::string_view name);
Result<fs::path> join_name(const fs::path& folder, std::string_view name);

fs::path models_dir(const fs::path& home, const HomeState& state);
// ROOT/MODEL for a recorded model with a root, HOME/models/MODEL for a recorded model
// without one, else models_dir/MODEL. Fails only for an id that is not a plain name.
Result<fs::path> model_dir(const fs::path& home, const HomeState& state, std::string_view id);
std::optional<std::pair<fs::path, uint64_t>> roomy_models_dir(uint64_t bytes);

// The server's API key from HOME/api-key; made ("vorn-" and 32 base64url characters of 24
// random bytes, mode 0600) when the file is missing or blank.
Result<std::string> api_key(const fs::path& home);

std::optional<HomeState> model_entry(const HomeState& state, const std::string& id);
// (id, record) of every model whose "formats" has at least one member, in order.
std::vector<std::pair<std::string, HomeState>> installed_models(const HomeState& state);

struct PartsInUse {
  std::set<std::tuple<std::string, std::string, std::string>> parts;  // model, backend, part
  std::set<std::pair<std::string, std::string>> formats;              // model, format
};
PartsInUse parts_in_use(const HomeState& state);

}  // namespace vorn::ai::home
