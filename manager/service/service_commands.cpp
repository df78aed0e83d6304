#include "manager/service/service_commands.hpp"

#include "common/files/files.hpp"
#include "manager/account.hpp"
#include "manager/boot/boot.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster.hpp"
#include "manager/cluster/members.hpp"
#include "manager/cluster/window.hpp"
#include "manager/console.hpp"
#include "manager/ensure_engine.hpp"
#include "manager/home.hpp"
#include "manager/node/agent.hpp"
#include "manager/node/follower.hpp"
#include "manager/service/endpoints.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/local_http.hpp"
#include "manager/service/plan.hpp"
#include "manager/service/start.hpp"
#include "manager/service/status.hpp"
#include "manager/service/supervisor.hpp"
#include "manager/settings.hpp"
#include "manager/text.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace vorn::ai::commands {
namespace {

using json::Ordered;
namespace fs = std::filesystem;

std::vector<std::string> ids_of(const std::vector<std::pair<std::string, Ordered>>& models) {
  std::vector<std::string> ids;
  for (const auto& [id, record] : models) ids.push_back(id);
  return ids;
}

// A plan is a command line and an environment: far below this. Standard input that goes on
// past it (a device, a runaway writer) is refused instead of read into memory without end.
constexpr size_t kPlanLimit = 16 * 1024 * 1024;

// The whole of standard input, or nothing when it holds more than kPlanLimit bytes.
Result<std::optional<std::string>> read_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    if (data.size() > kPlanLimit) return std::optional<std::string>();
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure::from_io(vorn::files::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

Status container_refusal(const fs::path& home) {
  return service::refuse_if_container_main(home);
}

constexpr int kNodeStopSeconds = 30;

bool unit_file_exists() {
  struct stat st {};
  return ::stat(boot::unit_path(boot::current_scope(), boot::kUnitName).c_str(), &st) == 0;
}

Result<int> serve_prepared(const fs::path& home) {
  auto read = read_stdin();
  if (!read) return read.failure();
  if (!*read) return Failure{"serve --prepared: the plan is larger than 16 MiB", 1};
  const auto& text = **read;
  if (!text::valid_utf8(text)) return Failure::from_io("stream did not contain valid UTF-8");
  auto plan = service::prepared_from_json(text);
  if (!plan) return Failure{"serve --prepared: " + plan.failure().message, 1};
  return service::supervise(home, std::move(*plan), std::nullopt);
}

Result<int> serve_foreground(const fs::path& home, const cli::CommandOptions& o) {
  auto picked = pick_model_format(home, o.model, o.format);
  if (!picked) return picked.failure();
  if (auto engine = ensure_engine(home, picked->first); !engine) return engine.failure();
  const bool is_public = o.public_access == cli::Public::Yes;
  service::PlanRequest request{picked->first, picked->second, o.port, is_public, o.parallel,
                               service::PlanRole::Launch};
  auto plan = service::prepare(home, request);
  if (!plan) return plan.failure();
  const uint16_t port = service::port_of(plan->service, 8000);
  plan->service["supervisor"] = static_cast<int64_t>(::getpid());
  const auto unit = text::env("VORN_UNIT");
  const bool under_unit = unit && !unit->empty();
  if (under_unit) {
    if (service::local_port_open(port, std::chrono::milliseconds(1000))) {
      return Failure{"port " + std::to_string(port) + " is in use by another program", 1};
    }
  } else if (auto freed = service::free_port(home, port); !freed) {
    return freed.failure();
  }
  if (is_public) plan->service["addresses"] = service::places_to_json(service::places(port));
  if (o.log) {
    auto log = service::log_start(home, picked->first, picked->second);
    if (!log) return log.failure();
    if (::dup2(log->get(), 1) < 0 || ::dup2(log->get(), 2) < 0) {
      return Failure::from_io(vorn::files::os_error_text(errno));
    }
  }
  return service::supervise(home, std::move(*plan),
                            under_unit ? std::optional<std::string>(*unit) : std::nullopt);
}

// The node agent's line, then what this server is in a cluster: a node of a main server, a
// main server of its nodes, or a server with an open join window (at most one line).
std::string cluster_status_lines(const fs::path& home) {
  std::string out = node::status_line(node::agent_state(home)) + "\n";
  const auto file = cluster::load(home);
  if (file.main) {
    std::string part = "waiting for the main server to start it";
    if (const auto follower = cluster::load_follower(home)) {
      if (auto text = cluster::follower_text(*follower); !text.empty()) part = std::move(text);
    }
    out += "Cluster: node of " + file.main->name + " (" + cluster::display_address(file.main->address) +
           ") \u00b7 its part: " + part + "\n";
  } else if (!file.nodes.empty()) {
    std::vector<std::string> names;
    for (const auto& n : file.nodes) names.push_back(n.name);
    out += "Cluster: main server of " + std::to_string(names.size()) + " node" + (names.size() == 1 ? "" : "s") +
           " (" + text::join(names, ", ") + ") \u00b7 mode " + file.mode + "\n";
  } else if (const auto window = cluster::load_open(home)) {
    const uint64_t now = cluster::unix_now();
    if (!cluster::open_problem(*window, now)) {
      const uint64_t left = window->expires > now ? window->expires - now : 0;
      out += "Cluster: joining open (" + std::to_string((left + 59) / 60) +
             " min left; `vorn-ai cluster close` stops it)\n";
    }
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> pick_model_format(
    const fs::path& home, const std::optional<std::string>& model,
    const std::optional<std::string>& format) {
  const auto state = home::load_state(home);
  const auto installed = home::installed_models(state);
  if (installed.empty()) return Failure{"no model is installed: `vorn-ai install`", 1};
  const Ordered* record = nullptr;
  std::string id;
  if (model) {
    for (const auto& [mid, r] : installed) {
      if (mid == *model) {
        id = mid;
        record = &r;
        break;
      }
    }
    if (!record) {
      std::vector<std::string> named;
      for (const auto& [mid, r] : installed) {
        const auto name = json::string_member(r, "name");
        if (name && text::ascii_iequal(*name, *model)) {
          if (!record) {
            id = mid;
            record = &r;
          }
          named.push_back(mid);
        }
      }
      if (named.size() > 1) {
        return Failure{*model + " names several models: " + text::join(named, ", "), 1};
      }
    }
    if (!record) {
      return Failure{*model + " is not installed (installed: " + text::join(ids_of(installed), ", ") +
                         ")",
                     1};
    }
  } else {
    const auto running = [&]() -> std::optional<std::string> {
      const auto* svc = json::member(state, "service");
      return svc ? json::string_member(*svc, "model") : std::nullopt;
    }();
    for (const auto& [mid, r] : installed) {
      if (running && mid == *running) {
        id = mid;
        record = &r;
      }
    }
    if (!record && installed.size() == 1) {
      id = installed.front().first;
      record = &installed.front().second;
    }
    if (!record) {
      return Failure{"several models are installed: name one of " + text::join(ids_of(installed), ", "),
                     1};
    }
  }
  const auto& formats = (*record)["formats"];
  std::vector<std::string> names;
  for (auto it = formats.begin(); it != formats.end(); ++it) names.push_back(it.key());
  if (format) {
    if (formats.contains(*format)) return std::make_pair(id, *format);
    return Failure{id + ": format " + *format + " is not installed (installed: " + text::join(names, ", ") +
                       ")",
                   1};
  }
  if (const auto* svc = json::member(state, "service")) {
    if (json::string_member(*svc, "model") == id) {
      if (auto f = json::string_member(*svc, "format"); f && formats.contains(*f)) {
        return std::make_pair(id, *f);
      }
    }
  }
  if (formats.contains("standard")) return std::make_pair(id, std::string("standard"));
  return std::make_pair(id, names.front());
}

Result<int> serve_command(const cli::CommandOptions& o) {
  const auto home = home::dir();
  if (o.prepared) return serve_prepared(home);
  return serve_foreground(home, o);
}

Result<int> status_command() {
  const auto home = home::dir();
  const auto state = home::load_state(home);
  std::string out;
  if (auto running = service::status(home)) {
    auto summary = service::endpoints(home, *running);
    if (!summary) return summary.failure();
    out += "\u25cf " + json::string_member(*running, "model").value_or("") + " \u00b7 " +
           json::string_member(*running, "format").value_or("") + ": " +
           json::string_member(*running, "state").value_or("") + " at " + summary->url + "\n";
    if (summary->parallel) {
      const auto& l = *summary->parallel;
      out += "  GPUs: " + (l == "single" ? std::string("One GPU") : service::layout_label(l)) + "\n";
    }
    for (const auto& [name, value] : settings::service_values(state, *running)) {
      out += "  " + name + ": " + value + "\n";
    }
    if (summary->api_key) {
      out += "  API key: in " + (home / "api-key").string() + " (Authorization: Bearer <key>)\n";
    }
  } else {
    out += "\u25cb No model is running.\n";
  }
  if (unit_file_exists()) {
    out += "  starts at boot: systemd " + boot::current_scope() + " unit vorn-ai.service (" +
           boot::unit_state() + "; `vorn-ai stop` removes it)\n";
  }
  const auto after = home::load_state(home);
  for (const auto& [id, record] : home::installed_models(after)) {
    std::vector<std::string> formats;
    for (auto it = record["formats"].begin(); it != record["formats"].end(); ++it) {
      formats.push_back(it.key());
    }
    const auto folder = home::model_dir(home, after, id);
    out += "  installed: " + text::printable(json::string_member(record, "name").value_or(id)) + " (" + id + ") \u00b7 " +
           text::join(formats, ", ") + " \u00b7 " + (folder ? folder->string() : std::string()) + "\n";
  }
  auto origin = account::api_origin();
  if (!origin) {
    out += "Account: " + origin.failure().message + "\n";
  } else {
    auto account = account::load(home, *origin);
    if (account && *account) {
      out += "Account: " + (*account)->email + "\n";
    } else {
      out += "Account: not signed in (vorn-ai login)\n";
    }
  }
  if (cluster::enabled(home)) out += cluster_status_lines(home);
  cli::print_flush(out);
  return 0;
}

namespace {

// A main server's nodes end their parts of its model: asked one after the other, reported
// once all have been asked.
std::string stop_node_parts(const fs::path& home) {
  const cluster::ClusterFile file = cluster::load(home);
  Ordered request = Ordered::object();
  request["op"] = "stop";
  std::vector<Result<Ordered>> answers;
  for (const auto& node : file.nodes) answers.push_back(cluster::ask_member(home, node, request, kNodeStopSeconds));
  std::string out;
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string& name = file.nodes[i].name;
    if (!answers[i]) {
      out += "  ! node " + name + " did not answer (" + answers[i].failure().message +
             "): its part ends by itself without this server\n";
      continue;
    }
    const Ordered* stopped = json::member(*answers[i], "stopped");
    if (stopped != nullptr && stopped->is_boolean() && stopped->get<bool>()) {
      out += "Node " + name + " stopped its part of the model.\n";
    }
  }
  return out;
}

}  // namespace

Result<int> stop_command() {
  const auto home = home::dir();
  if (auto refused = container_refusal(home); !refused) return refused.failure();
  const bool had_unit = unit_file_exists();
  const bool stopped = service::stop(home);
  std::string out = stopped ? "Stopped; the model is unloaded from memory.\n" : "No model is running.\n";
  if (had_unit) out += "It no longer starts at boot (vorn-ai.service removed).\n";
  cli::print_flush(out);
  cli::print_flush(stop_node_parts(home));
  return 0;
}

Result<int> start_command(const cli::CommandOptions& o) {
  const auto home = home::dir();
  if (auto refused = container_refusal(home); !refused) return refused.failure();
  auto picked = pick_model_format(home, o.model, o.format);
  if (!picked) return picked.failure();
  const auto& [model, format] = *picked;
  const auto state = home::load_state(home);
  const auto specs = settings::installed_specs(state, model, format);
  if (!specs.empty()) {
    const auto& record = state["models"][model]["formats"][format];
    std::optional<uint32_t> usable;
    const bool gpu_spec = std::any_of(specs.begin(), specs.end(), [](const auto& s) {
      return s.kind == settings::SettingKind::Gpus;
    });
    if (gpu_spec) {
      const auto machine = service::quick_machine();
      const auto* gb = json::member(record, "gpu_gb");
      if (!machine.gpus.empty()) {
        usable = settings::gpu_count(machine.gpus, text::env("CUDA_VISIBLE_DEVICES"),
                                     gb && gb->is_number() ? gb->get<double>() : 0.0);
      }
    }
    uint32_t min_gpus = 1;
    if (const auto* g = json::member(record, "gpus");
        g && g->is_number_integer() && (g->is_number_unsigned() || g->get<int64_t>() >= 0)) {
      min_gpus = static_cast<uint32_t>(std::min<uint64_t>(g->get<uint64_t>(), UINT32_MAX));
    }
    auto resolved = settings::resolve(specs, o.set, settings::saved_values(state, model), min_gpus, usable);
    if (!resolved) return resolved.failure();
    for (const auto& note : resolved->notes) cli::print_flush("  ! " + note + "\n");
    if (auto saved = settings::save_values(home, model, resolved->to_save); !saved) return saved.failure();
  } else if (!o.set.empty()) {
    return Failure::usage("--set " + o.set[0].first + "=" + o.set[0].second + ": " + model + " " + format +
                          " has no settings");
  }
  if (auto engine = ensure_engine(home, model); !engine) return engine.failure();
  bool is_public = false;
  if (o.public_access == cli::Public::Yes) {
    is_public = true;
  } else if (o.public_access == cli::Public::Absent) {
    const auto* pub = json::member(state, "public");
    is_public = pub && pub->is_boolean() && pub->get<bool>();
  }
  if (o.boot && std::string(hardware::build_os()) == "darwin") {
    return Failure{"cannot start at boot: starting at boot needs systemd (Linux)", 1};
  }
  return service::start(home, {model, format, o.port, is_public, o.parallel, o.boot});
}

}  // namespace vorn::ai::commands
