// `remove MODEL` and `uninstall`: what they will take away is shown first and confirmed
// (or --yes); a model that runs is stopped before its files go.

#include "common/files/files.hpp"
#include "manager/account.hpp"
#include "manager/boot/boot.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/node/agent.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/service_commands.hpp"
#include "manager/service/status.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace vorn::ai::commands {
namespace {

using json::Ordered;
namespace fs = std::filesystem;

// The answer to a confirmation: true to go on; false after printing why nothing happens.
bool confirmed(const std::string& question, bool yes) {
  if (yes) return true;
  if (::isatty(0) == 0) {
    cli::print_flush("Nothing removed (no terminal to confirm: --yes).\n");
    return false;
  }
  if (cli::ask_yes_no(question, false)) return true;
  cli::print_flush("Nothing removed.\n");
  return false;
}

// Removes a folder with everything in it; "not found" counts as done.
std::optional<std::string> remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec.value() != ENOENT) return vorn::files::os_error_text(ec.value());
  return std::nullopt;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const auto p = path.lexically_normal();
  const auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<int> remove_command(const cli::CommandOptions& o) {
  const auto home = home::dir();
  const auto state = home::load_state(home);
  const auto& wanted = *o.model;
  const auto& models = state["models"];
  std::string id;
  std::vector<std::string> named;
  if (models.contains(wanted)) {
    id = wanted;
  } else {
    for (auto it = models.begin(); it != models.end(); ++it) {
      const auto name = json::string_member(*it, "name");
      if (name && text::ascii_iequal(*name, wanted)) named.push_back(it.key());
    }
    if (named.size() > 1) return Failure{wanted + " names several models: " + text::join(named, ", "), 1};
    if (named.size() == 1) id = named.front();
  }
  if (id.empty()) {
    std::vector<std::string> ids;
    for (const auto& [mid, record] : home::installed_models(state)) ids.push_back(mid);
    return Failure{wanted + " is not installed (installed: " + text::join(ids, ", ") + ")", 1};
  }
  const auto name = json::string_member(models[id], "name").value_or(id);
  const auto running = service::status(home);
  const bool runs_it = running && json::string_member(*running, "model") == id;
  if (runs_it && service::is_container_main(*running)) return service::container_main_failure();
  auto folder = home::model_dir(home, state, id);
  if (!folder) return folder.failure();
  const auto size = cli::size_text(service::folder_size(*folder));
  cli::print_flush("This removes " + text::printable(name) + " (" + id + "): " + folder->string() + " (" +
                   size + ")\n");
  if (!confirmed("Remove " + text::printable(name) + "?", o.yes)) return 1;
  if (runs_it) {
    service::stop(home);
    cli::print_flush("Stopped " + text::printable(name) + ".\n");
  }
  if (auto error = remove_tree(*folder)) return Failure{folder->string() + ": " + *error, 1};
  auto saved = home::update_state(home, [&](home::HomeState& s) {
    auto& m = s["models"];
    if (!m.is_object() || !m.contains(id)) return false;
    m.erase(id);
    return true;
  });
  if (!saved) return saved.failure();
  cli::print_flush("Removed " + text::printable(name) + "; " + size + " freed.\n");
  return 0;
}

Result<int> uninstall_command(const cli::CommandOptions& o) {
  const auto home = home::dir();
  if (auto refused = service::refuse_if_container_main(home); !refused) return refused.failure();
  const auto state = home::load_state(home);
  std::optional<fs::path> program;
  if (auto exe = update::current_exe()) {
    std::error_code ec;
    auto real = fs::canonical(*exe, ec);
    if (!ec) program = real;
  }
  // Model folders outside the home folder, parents before what they hold.
  std::vector<fs::path> outside;
  for (auto it = state["models"].begin(); it != state["models"].end(); ++it) {
    auto dir = home::model_dir(home, state, it.key());
    if (dir && !inside(*dir, home)) outside.push_back(*dir);
  }
  std::sort(outside.begin(), outside.end());
  std::vector<fs::path> kept;
  for (const auto& d : outside) {
    if (std::none_of(kept.begin(), kept.end(), [&](const fs::path& k) { return inside(d, k); })) {
      kept.push_back(d);
    }
  }
  std::string list = "This removes:\n";
  list += "  " + home.string() + (path_exists(home / "models") ? " (engines, settings, models)\n" : " (engines, settings)\n");
  for (const auto& d : kept) list += "  " + d.string() + " (" + cli::size_text(service::folder_size(d)) + ")\n";
  if (program) list += "  " + program->string() + " (this program)\n";
  if (boot::installed_scope()) list += "  the systemd unit vorn-ai.service\n";
  if (node::agent_state(home).how) list += "  the node agent (vorn-ai-node.service)\n";
  cli::print_flush(list);
  if (!confirmed("Remove Vorn AI?", o.yes)) return 1;

  service::stop(home);
  cluster::tell_cluster_goodbye(home);
  for (const char* f : {"cluster.json", "cluster-open.json", "cluster-run.key", "cluster-follow.key", "follower.json"}) {
    ::unlink((home / f).c_str());
  }
  (void)node::stop_agent(home);
  for (const char* f : {"node-key", "node.json", "node.pid"}) ::unlink((home / f).c_str());
  (void)account::sign_out(home);
  for (const auto& d : kept) {
    if (!remove_tree(d)) ::rmdir(d.parent_path().c_str());
  }
  for (const char* entry : {"state.json", "account.json", "catalog.json", "api-key", "engines", "models", "logs",
                            "compat", "node-key", "node.json", "node.pid", "cluster.json", "cluster-open.json",
                            "cluster-run.key", "cluster-follow.key", "follower.json", "state.json.lock",
                            "cluster.lock"}) {
    const auto path = home / entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec && ec.value() != ENOENT) return Failure{path.string() + ": " + vorn::files::os_error_text(ec.value()), 1};
  }
  ::rmdir(home.c_str());
  if (path_exists(home)) cli::print_flush("  " + home.string() + " keeps files vorn-ai did not make; they stay.\n");
  if (program) ::unlink(program->c_str());
  cli::print_flush("Vorn AI is removed.\n");
  return 0;
}

}  // namespace vorn::ai::commands
