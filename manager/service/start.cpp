// `start`: plan, free the port, launch the detached supervisor (or the boot unit), wait for
// the engine and its load, send one test request and print where the endpoint is.

#include "manager/service/start.hpp"

#include "common/files/files.hpp"
#include "common/jsonl/decoder.hpp"
#include "manager/boot/boot.hpp"
#include "manager/console.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/service/endpoints.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/local_http.hpp"
#include "manager/service/spawn.hpp"
#include "manager/service/status.hpp"
#include "manager/service/supervisor.hpp"
#include "manager/settings.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

extern char** environ;

namespace vorn::ai::service {
namespace {

using json::Ordered;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

StartLimits& limits() {
  static StartLimits l;
  return l;
}

void sleep_for(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

std::string with_tail(const std::string& head, const fs::path& home) {
  return head + log_tail(home);
}

// The environment of the supervisor: this process's, with VORN_HOME set.
std::vector<std::string> supervisor_env(const fs::path& home) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    if (std::string_view(*e).rfind("VORN_HOME=", 0) != 0) out.emplace_back(*e);
  }
  out.push_back("VORN_HOME=" + home.string());
  return out;
}

// Writes the whole text into the pipe; errors are left to the supervisor to report.
void write_plan(int fd, const std::string& text) {
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old);
  size_t done_bytes = 0;
  while (done_bytes < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done_bytes, text.size() - done_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done_bytes += static_cast<size_t>(n);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// Every process's children, from the parent process id of each /proc/{}/stat.
std::map<pid_t, std::vector<pid_t>> parents_scan() {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* d = ::opendir("/proc");
  if (!d) return children;
  while (const dirent* e = ::readdir(d)) {
    const auto id = text::parse_unsigned(e->d_name, INT32_MAX);
    if (!id) continue;
    auto stat = home::read_home_file("/proc/" + std::to_string(*id) + "/stat");
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    long long ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %*c %lld", &ppid) == 1) {
      children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(*id));
    }
  }
  ::closedir(d);
  return children;
}

// A supervisor that did not bring up its engine in time: SIGTERM to it (it relays to the
// engine), up to 10 s, then SIGKILL to its group and to the engine's group (from the record,
// else the supervisor's own child), so no engine keeps the port and the GPUs.
void end_supervisor(const fs::path& home, pid_t supervisor) {
  auto engine_group = [&]() -> std::optional<pid_t> {
    const auto state = home::load_state(home);
    const auto* rec = json::member(state, "service");
    if (rec && record_pid(*rec, "pgid") == supervisor) {
      if (auto pid = record_pid(*rec, "pid"); pid && record_engine_runs(*rec)) return pid;
    }
    // The supervisor's child: the process whose parent it is.
    const auto children = parents_scan();
    const auto it = children.find(supervisor);
    if (it == children.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  };
  const auto engine = engine_group();
  ::kill(supervisor, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + limits().supervisor_grace;
  while (Clock::now() < deadline) {
    if (::waitpid(supervisor, &status, WNOHANG) == supervisor) break;
    sleep_for(std::chrono::milliseconds(100));
  }
  ::killpg(supervisor, SIGKILL);
  if (engine) ::killpg(*engine, SIGKILL);
  ::waitpid(supervisor, &status, WNOHANG);
}

struct Launched {
  pid_t supervisor = -1;
};

Result<Launched> launch(const fs::path& home, Prepared& plan) {
  if (const auto* pub = json::member(plan.service, "public"); pub && pub->is_boolean() && pub->get<bool>()) {
    plan.service["addresses"] = places_to_json(places(port_of(plan.service, 8000)));
  }
  auto log = log_start(home, json::string_member(plan.service, "model").value_or(""),
                       json::string_member(plan.service, "format").value_or(""));
  if (!log) return log.failure();
  const auto abs_home = hardware::absolute_path(home.string());
  auto exe = limits().supervisor_program.empty() ? update::current_exe()
                                                 : Result<fs::path>(fs::path(limits().supervisor_program));
  if (!exe) return exe.failure();
  const auto text = prepared_to_json(plan);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Failure{"cannot start the supervisor: " + vorn::files::os_error_text(errno), 1};
  }
  OwnedFd read_end(fds[0]);
  OwnedFd write_end(fds[1]);
  SpawnRequest request;
  request.program = exe->string();
  request.args = {"serve", "--prepared"};
  request.env = supervisor_env(abs_home);
  request.cwd = abs_home.string();
  request.stdin_fd = read_end.get();
  request.stdout_fd = log->get();
  request.stderr_fd = log->get();
  const auto spawned = spawn_detached(request);
  if (spawned.pid < 0) {
    return Failure{"cannot start the supervisor: " + vorn::files::os_error_text(spawned.error), 1};
  }
  read_end = OwnedFd();
  write_plan(write_end.get(), text);
  write_end = OwnedFd();
  return Launched{spawned.pid};
}

Status wait_for_supervisor(const fs::path& home, pid_t supervisor) {
  const auto start = Clock::now();
  for (;;) {
    if (Clock::now() - start >= limits().supervisor) {
      end_supervisor(home, supervisor);
      return Failure{with_tail("the model did not start in 120 s:\n", home), 1};
    }
    const auto state = home::load_state(home);
    if (const auto* rec = json::member(state, "service"); rec && rec->is_object()) {
      if (record_pid(*rec, "pgid") == supervisor && record_engine_runs(*rec)) return done();
    }
    int status = 0;
    if (::waitpid(supervisor, &status, WNOHANG) == supervisor) {
      return Failure{with_tail("the model did not start (" + system_tools::status_text(status) + "):\n",
                               home),
                     1};
    }
    sleep_for(std::chrono::milliseconds(100));
  }
}

// The larger of rchar and read_bytes of /proc/PID/io.
uint64_t bytes_read(pid_t pid) {
  auto io = home::read_home_file("/proc/" + std::to_string(pid) + "/io");
  if (!io) return 0;
  auto value = [&](const std::string& label) -> uint64_t {
    size_t at = 0;
    while (at < io->size()) {
      auto end = io->find('\n', at);
      if (end == std::string::npos) end = io->size();
      const auto line = io->substr(at, end - at);
      at = end + 1;
      if (line.rfind(label, 0) == 0) return text::parse_unsigned(text::trim(line.substr(label.size()))).value_or(0);
    }
    return 0;
  };
  return std::max(value("rchar:"), value("read_bytes:"));
}

bool counts_as_model_file(const std::string& name, const std::string& exe) {
  if (name.empty() || name[0] != '/') return false;
  for (const char* p : {"/dev/", "/sys/", "/proc/", "/memfd:"}) {
    if (name.rfind(p, 0) == 0) return false;
  }
  const std::string deleted = " (deleted)";
  if (name.size() >= deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
    return false;
  }
  const auto last = name.substr(name.rfind('/') + 1);
  if ((last.size() >= 3 && last.compare(last.size() - 3, 3, ".so") == 0) ||
      last.find(".so.") != std::string::npos) {
    return false;
  }
  return name != exe;
}

bool& children_lists() {
  static bool use = true;
  return use;
}


// The children of a process as the kernel lists them for each of its threads (a thread
// that forks is the child's parent); nothing when the kernel keeps no such lists. A process
// that is gone has no children.
std::optional<std::vector<pid_t>> listed_children(pid_t pid) {
  if (!children_lists()) return std::nullopt;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return std::vector<pid_t>{};
  std::vector<pid_t> out;
  while (const dirent* e = ::readdir(d)) {
    const auto tid = text::parse_unsigned(e->d_name, INT32_MAX);
    if (!tid) continue;
    const auto list = tasks + "/" + e->d_name + "/children";
    auto text = home::read_home_file(list);
    if (!text) {
      struct stat st {};
      // A thread that ended meanwhile has no list; a kernel without lists has none at all.
      if (::stat((tasks + "/" + e->d_name).c_str(), &st) == 0 && ::stat(list.c_str(), &st) != 0 &&
          errno == ENOENT) {
        ::closedir(d);
        return std::nullopt;
      }
      continue;
    }
    size_t at = 0;
    while (at < text->size()) {
      const auto end = std::min(text->find_first_of(" \n", at), text->size());
      if (auto child = text::parse_unsigned(std::string_view(*text).substr(at, end - at), INT32_MAX)) {
        out.push_back(static_cast<pid_t>(*child));
      }
      at = end + 1;
    }
  }
  ::closedir(d);
  return out;
}

}  // namespace

void use_children_lists(bool use) {
  children_lists() = use;
}

void set_start_limits(StartLimits l) {
  limits() = l;
}

uint64_t load_limit_seconds(uint64_t model_bytes) {
  return std::max<uint64_t>(1800, 600 + model_bytes / 150000000);
}

LoadProgress load_progress(pid_t engine) {
  LoadProgress out;
  DIR* d = ::opendir("/proc");
  if (!d || engine < 2) {
    if (d) ::closedir(d);
    return out;
  }
  ::closedir(d);
  out.readable = true;
  // Children come from the kernel's lists of each thread's children; only a kernel without
  // those lists costs a read of every process's parent.
  std::optional<std::map<pid_t, std::vector<pid_t>>> scanned;
  auto children_of = [&](pid_t pid) -> std::vector<pid_t> {
    if (!scanned) {
      if (auto listed = listed_children(pid)) return *listed;
      scanned = parents_scan();
    }
    const auto it = scanned->find(pid);
    return it == scanned->end() ? std::vector<pid_t>{} : it->second;
  };
  std::vector<pid_t> todo = {engine};
  std::set<pid_t> seen;
  std::set<std::string> files;
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    if (!seen.insert(pid).second) continue;
    for (pid_t c : children_of(pid)) todo.push_back(c);
    out.read += bytes_read(pid);
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    auto maps = home::read_home_file("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) continue;
    size_t at = 0;
    const auto lines = text::lossy_utf8(*maps);
    while (at < lines.size()) {
      auto end = lines.find('\n', at);
      if (end == std::string::npos) end = lines.size();
      const auto line = lines.substr(at, end - at);
      at = end + 1;
      // The sixth field: everything after the fifth, white space trimmed.
      size_t pos = 0;
      for (int field = 0; field < 5 && pos != std::string::npos; ++field) {
        pos = line.find_first_not_of(' ', pos);
        pos = pos == std::string::npos ? pos : line.find(' ', pos);
      }
      if (pos == std::string::npos) continue;
      const auto name = text::trim(line.substr(pos));
      if (counts_as_model_file(name, exe)) files.insert(name);
    }
  }
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) out.mapped += static_cast<uint64_t>(st.st_size);
  }
  return out;
}

std::string progress_suffix(uint64_t size, std::optional<pid_t> engine, const LoadProgress& p) {
  if (size == 0 || !engine || *engine < 2 || !p.readable || p.read == 0 || p.mapped > size / 10) {
    return "";
  }
  return " \u00b7 about " + cli::size_text(std::min(p.read, size)) + " of " + cli::size_text(size) + " read";
}

Result<int> start(const fs::path& home, const StartRequest& r) {
  // 1. The plan.
  PlanRequest pr{r.model, r.format, r.port, r.is_public, r.parallel,
                 r.boot ? PlanRole::BootUnit : PlanRole::Launch};
  auto plan = prepare(home, pr);
  if (!plan) return plan.failure();
  const uint16_t port = port_of(plan->service, 8000);
  // 2, 3.
  cli::print_flush("\u2022 Starting " + r.model + " \u00b7 " + r.format + " on " +
                   (r.is_public ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(port) +
                   " (loading the model into memory)\n");
  if (auto freed = free_port(home, port); !freed) return freed.failure();
  // 4 to 6.
  if (r.boot) {
    auto up = boot_setup(home, *plan);
    if (!up) return up.failure();
  } else {
    auto launched = launch(home, *plan);
    if (!launched) return launched.failure();
    if (auto up = wait_for_supervisor(home, launched->supervisor); !up) return up.failure();
  }
  // 7 to 9.
  auto answered = load_and_test(home, r.model, r.format);
  if (!answered) {
    Failure f = answered.failure();
    if (service::status(home)) f.message += "\n  The model keeps running: see `vorn-ai logs`, stop it with `vorn-ai stop`.";
    return f;
  }
  // 10, 11.
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", *answered);
  cli::print_flush(std::string("\u2713 It answers (a test request took ") + took + " s)\n");
  auto running = service::status(home);
  if (!running) {
    cli::print_flush("No model is running: `vorn-ai start`.\n");
    return 1;
  }
  auto summary = endpoints(home, *running);
  if (!summary) return summary.failure();
  cli::print_flush(summary_text(home, *running, *summary, ::isatty(1) != 0));
  return 0;
}

Result<double> load_and_test(const fs::path& home, const std::string& model, const std::string& format) {
  // 7. The load wait.
  cli::ModeScope mode(cli::ConsoleMode::WaitForLoad);
  const auto size = model_size(home, home::load_state(home), model, format);
  const auto limit = load_limit_seconds(size);
  const auto begin = Clock::now();
  const bool terminal = ::isatty(1) != 0;
  auto last_line = begin;
  for (;;) {
    const auto seconds = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin).count());
    if (seconds >= limit) {
      return Failure{"not ready after " + std::to_string(limit) + " s (the model is " +
                         cli::size_text(size) + "); see " + home::server_log(home).string(),
                     1};
    }
    auto s = service::status(home);
    if (!s) return Failure{with_tail("the model stopped while loading:\n", home), 1};
    const auto state = json::string_member(*s, "state").value_or("");
    if (state == "ready") {
      if (terminal) cli::print_flush("\n");
      break;
    }
    if (state.rfind("failed: ", 0) == 0) {
      stop(home);
      return Failure{"the model failed to load: " + state.substr(8) + "\n" + log_tail(home), 1};
    }
    const auto engine = record_pid(*s, "pid");
    const auto suffix = progress_suffix(size, engine, engine ? load_progress(*engine) : LoadProgress{});
    if (terminal) {
      cli::redraw_line("  loading\u2026 " + std::to_string(seconds) + " s" + suffix, false);
    } else if (Clock::now() - last_line >= limits().quiet_progress) {
      cli::print_flush("  loading\u2026 " + std::to_string(seconds) + " s" + suffix + "\n");
      last_line = Clock::now();
    }
    sleep_for(std::chrono::milliseconds(500));
  }
  cli::set_console_mode(cli::ConsoleMode::Plain);
  // 8. The test request.
  auto s = service::status(home);
  if (!s) return Failure{with_tail("the model stopped:\n", home), 1};
  auto summary = endpoints(home, *s);
  if (!summary) return summary.failure();
  Ordered body = Ordered::object();
  body["model"] = summary->served;
  Ordered message = Ordered::object();
  message["role"] = "user";
  message["content"] = "Say OK.";
  body["messages"] = Ordered::array({message});
  body["max_tokens"] = 8;
  body["stream"] = false;
  body["chat_template_kwargs"] = Ordered::object({{"enable_thinking", false}});
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (summary->api_key) headers.push_back("Authorization: Bearer " + *summary->api_key);
  const auto sent = Clock::now();
  const auto answer = local_request(summary->url + "/chat/completions",
                                    body.dump(-1, ' ', false, Ordered::error_handler_t::replace), headers,
                                    std::chrono::seconds(300));
  if (!answer.answered) {
    return Failure{"the model loaded, but a test request failed: " + answer.error, 1};
  }
  if (answer.status >= 400) {
    // At most 500 bytes, cut before a character that does not fit; bytes that are not UTF-8
    // show as U+FFFD, and control bytes (escape sequences for the terminal) are left out.
    size_t end = std::min<size_t>(answer.body.size(), 500);
    if (end < answer.body.size()) {
      size_t back = end;
      while (back > 0 && back + 4 > end && (static_cast<unsigned char>(answer.body[back]) & 0xC0) == 0x80) --back;
      if ((static_cast<unsigned char>(answer.body[back]) & 0xC0) != 0x80) end = back;
    }
    const std::string cut = text::printable(answer.body.substr(0, end));
    return Failure{"the model loaded, but a test request failed (" + std::to_string(answer.status) +
                       "): " + cut,
                   1};
  }
  jsonl::Json reply;
  try {
    reply = jsonl::parse(answer.body);
  } catch (const jsonl::JsonError& e) {
    return Failure{std::string("the test request's answer is not JSON: ") + e.what(), 1};
  }
  bool said = false;
  if (reply.is_object() && reply.contains("choices") && reply["choices"].is_array() &&
      !reply["choices"].empty() && reply["choices"][0].is_object()) {
    const auto& msg = reply["choices"][0]["message"];
    for (const char* key : {"content", "reasoning_content", "reasoning"}) {
      if (msg.is_object() && msg.contains(key) && msg[key].is_string() &&
          !msg[key].get_ref<const std::string&>().empty()) {
        said = true;
        break;
      }
    }
  }
  if (!said) return Failure{"the model loaded, but its answer to a test request was empty", 1};
  return std::chrono::duration<double>(Clock::now() - sent).count();
}

std::string summary_text(const fs::path& home, const Ordered& record, const EndpointSummary& e,
                         bool terminal) {
  const auto state = home::load_state(home);
  const auto model = json::string_member(record, "model").value_or("");
  const auto* models = json::member(state, "models");
  const auto* mr = models ? json::member(*models, model) : nullptr;
  const auto name = (mr ? json::string_member(*mr, "name") : std::nullopt).value_or("the model");
  std::string out = "\n";
  out += "Vorn AI is serving " + text::printable(name) + " \u00b7 " + e.format + "\n";
  out += "  OpenAI-compatible endpoint: " + e.places.front().url + "  (" + e.places.front().where + ")\n";
  for (size_t i = 1; i < e.places.size(); ++i) {
    out += "  also: " + e.places[i].url + "  (" + e.places[i].where + ")\n";
  }
  out += "  model: " + e.served + "\n";
  const auto key_path = (home / "api-key").string();
  if (!e.api_key) {
    out += "  API key: none (only this machine can connect)\n";
  } else if (terminal) {
    out += "  API key: " + *e.api_key + "  (kept in " + key_path + ", readable by you only)\n";
  } else {
    out += "  API key: in " + key_path + " (Authorization: Bearer <key>)\n";
  }
  if (e.parallel && *e.parallel != "single") out += "  GPUs: " + layout_label(*e.parallel) + "\n";
  for (const auto& [label, value] : settings::service_values(state, record)) {
    out += "  " + label + ": " + value + "\n";
  }
  if (e.unit) {
    out += "  starts at boot: yes (systemd " + *e.unit + " unit " + boot::kUnitName +
           "; `vorn-ai stop` turns that off)\n";
  }
  if (e.api_key) {
    const auto* p = json::member(record, "port");
    out += "  Other machines reach it when the firewall lets port " + (p ? p->dump() : std::string()) +
           " in.\n";
  }
  const auto [chat, health] = examples(e, terminal);
  out += "\nTry it:\n" + chat + "\n\n" + health + "\n\n";
  out += "vorn-ai (the menu) \u00b7 vorn-ai status \u00b7 vorn-ai logs -f \u00b7 vorn-ai stop \u00b7 vorn-ai start\n";
  return out;
}

}  // namespace vorn::ai::service

namespace vorn::ai::service {

Status boot_setup(const std::filesystem::path& home, const Prepared& plan) {
  // A Linux system without systemd is refused as a Mac is, before any unit is written.
  struct stat st {};
  if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Failure{"cannot start at boot: starting at boot needs systemd (Linux)", 1};
  }
  auto exe = update::current_exe();
  if (!exe) return exe.failure();
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) return Failure::from_io(vorn::files::os_error_text(ec.value()));
  const auto scope = boot::current_scope();
  boot::UnitSpec spec;
  spec.scope = scope;
  spec.executable = canonical.string();
  spec.model = json::string_member(plan.service, "model").value_or("");
  spec.format = json::string_member(plan.service, "format").value_or("");
  spec.port = port_of(plan.service, 8000);
  const auto* pub = json::member(plan.service, "public");
  spec.is_public = pub && pub->is_boolean() && pub->get<bool>();
  spec.parallel = json::string_member(plan.service, "parallel");
  spec.home = hardware::absolute_path(home.string()).string();
  if (auto it = plan.env.find("CUDA_VISIBLE_DEVICES"); it != plan.env.end() && !it->second.empty()) {
    spec.visible_devices = it->second;
  }
  auto text = boot::unit_text(spec);
  if (!text) return text.failure();
  const auto path = boot::unit_path(scope, boot::kUnitName);
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Failure::from_io(path.parent_path().string() + ": " + vorn::files::os_error_text(ec.value()));
  if (auto written = home::write_atomic(path, *text, 0644); !written) return written.failure();
  auto must = [&](const std::vector<std::string>& words) -> Status {
    const auto run = boot::systemctl(scope, words);
    if (run && run->success()) return done();
    return Failure{"systemctl " + text::join(words, " ") + ": " + boot::output_text(run), 1};
  };
  if (auto ok = must({"daemon-reload"}); !ok) return ok;
  (void)boot::systemctl(scope, {"reset-failed", boot::kUnitName});
  if (auto ok = must({"enable", "--now", boot::kUnitName}); !ok) return ok;
  std::vector<std::string> notes;
  if (scope == "user") {
    const auto user = text::env("USER").value_or(text::env("LOGNAME").value_or(""));
    const auto linger = text::trim(
        hardware::run_with_timeout("loginctl", {"show-user", user, "--property=Linger", "--value"}, 10));
    if (linger != "yes") {
      const auto program = system_tools::find_in_path("loginctl");
      bool enabled = false;
      if (program) {
        const auto run = system_tools::run_captured(
            *program, {"--no-ask-password", "enable-linger", user}, std::chrono::seconds(120));
        enabled = run.started && !run.timed_out && WIFEXITED(run.wait_status) &&
                  WEXITSTATUS(run.wait_status) == 0;
      }
      if (!enabled) {
        notes.push_back("it starts when " + user + " logs in; to start it at boot: sudo loginctl enable-linger " +
                        user);
      }
    }
  }
  for (const auto& n : notes) cli::print_flush("  ! " + n + "\n");
  const auto begin = Clock::now();
  for (;;) {
    const auto state = home::load_state(home);
    if (const auto* rec = json::member(state, "service"); rec && rec->is_object()) {
      if (rec->contains("unit") && record_engine_runs(*rec)) return done();
    }
    if (Clock::now() - begin > limits().boot || boot::unit_state() == "failed") break;
    sleep_for(std::chrono::milliseconds(500));
  }
  struct stat unit_st {};
  const bool system_unit = ::geteuid() == 0 &&
                           ::stat(boot::unit_path("system", boot::kUnitName).c_str(), &unit_st) == 0;
  return Failure{"systemd did not start the model:\n" + log_tail(home) + "\nsee also: journalctl " +
                     (system_unit ? "" : "--user ") + "-u vorn-ai.service",
                 1};
}

}  // namespace vorn::ai::service
