#include "manager/node/follower.hpp"

#include "common/files/files.hpp"
#include "manager/boot/boot.hpp"
#include "manager/cluster.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster/manifest.hpp"
#include "manager/cluster/serve.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/node/detached.hpp"
#include "manager/node/discovery.hpp"
#include "manager/service/engines.hpp"
#include "manager/service/plan.hpp"
#include "manager/service/spawn.hpp"
#include "manager/service/status.hpp"
#include "manager/service/supervisor.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxMember = 399;
constexpr auto kStartWait = std::chrono::seconds(2);
constexpr auto kCheckEvery = milliseconds(100);
constexpr uint64_t kLogLines = 8;

// Whole starts and stops, one at a time.
std::mutex& follower_lock() {
  static std::mutex lock;
  return lock;
}

// Every read-change-write of follower.json, the watcher's included.
std::mutex& record_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& clock_lock() {
  static std::mutex lock;
  return lock;
}

FollowerClock& clock_seam() {
  static FollowerClock clock;
  return clock;
}

Clock::time_point clock_now() {
  std::function<Clock::time_point()> now;
  {
    const std::lock_guard<std::mutex> guard(clock_lock());
    now = clock_seam().now;
  }
  return now ? now() : Clock::now();
}

void clock_sleep(milliseconds wait) {
  std::function<void(milliseconds)> sleep;
  {
    const std::lock_guard<std::mutex> guard(clock_lock());
    sleep = clock_seam().sleep;
  }
  if (sleep) {
    sleep(wait);
  } else {
    std::this_thread::sleep_for(wait);
  }
}

fs::path record_path(const fs::path& home) { return home / "follower.json"; }

int64_t unix_seconds() { return static_cast<int64_t>(std::min<uint64_t>(unix_now(), INT64_MAX)); }

std::optional<Ordered> read_record(const fs::path& home) {
  const auto text = home::read_home_file(record_path(home));
  if (!text) return std::nullopt;
  auto parsed = json::parse_ordered(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string record_text(const Ordered& record) {
  return record.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// A signed 64-bit integer member.
std::optional<int64_t> integer_member(const Ordered& record, const char* name) {
  const auto* value = json::member(record, name);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return value->get<int64_t>();
}

// The exit status the watcher records: the code, 128 + the signal, or -1.
int wait_status(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) break;
    if (got < 0 && errno == EINTR) continue;
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// What the watcher tells the starter; a send after the starter stopped listening is dropped.
struct ExitChannel {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<int> status;
};

void watch_follower(pid_t pid, const std::shared_ptr<ExitChannel>& channel, const fs::path& home) {
  const int status = wait_status(pid);
  {
    const std::lock_guard<std::mutex> guard(record_lock());
    if (auto record = read_record(home)) {
      const auto recorded = integer_member(*record, "pid");
      if (recorded && *recorded == pid) {
        (*record)["exit"] = status;
        (*record)["ended"] = unix_seconds();
        (void)home::write_atomic(record_path(home), record_text(*record), 0644);
      }
    }
  }
  const std::lock_guard<std::mutex> guard(channel->lock);
  channel->status = status;
  channel->ready.notify_all();
}

// Signals the part's group (the process alone when it leads none).
void signal_part(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0 && errno == ESRCH) (void)::kill(pid, signal);
}

// Waits while the process is still the follower, at most `limit`; whether it ended.
bool ended_within(pid_t pid, const std::string& exe, Clock::duration limit) {
  const auto end = clock_now() + limit;
  for (;;) {
    if (!is_follower_process(pid, exe)) return true;
    if (clock_now() >= end) return false;
    clock_sleep(kCheckEvery);
  }
}

// A text member of 1 to 399 bytes, or nothing.
std::optional<std::string> request_text(const Ordered& request, const char* name) {
  const auto* value = json::member(request, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxMember) return std::nullopt;
  return text;
}

bool is_hex_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (const char c : key) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

struct StartRequest {
  std::string model;
  std::string format;
  std::string manifest;
  std::string leader;
  std::string key;
  std::string mode;
  std::map<std::string, std::string> settings;
};

// Steps that change nothing: the request's members, in the order they are checked.
Result<StartRequest> read_request(const Ordered& request) {
  StartRequest r;
  for (auto [name, out] : {std::pair{"model", &r.model}, std::pair{"format", &r.format},
                           std::pair{"manifest", &r.manifest}, std::pair{"leader", &r.leader},
                           std::pair{"key", &r.key}, std::pair{"mode", &r.mode}}) {
    auto text = request_text(request, name);
    if (!text) return Failure::from_io(std::string("the start request has no ") + name);
    *out = std::move(*text);
  }
  if (!is_plain_name(r.model) || !is_plain_name(r.format)) {
    return Failure::from_io("the start request names a strange model or format");
  }
  if (!is_socket_address(r.leader)) {
    return Failure::from_io("the start request's leader " + text::quoted(r.leader) + " is not an address");
  }
  if (!is_hex_key(r.key)) return Failure::from_io("the start request's run key is not 32 bytes in hex");
  if (r.mode != "pipeline" && r.mode != "tp") {
    return Failure::from_io("the start request's mode " + text::quoted(r.mode) + " is not pipeline or tp");
  }
  if (const auto* settings = json::member(request, "settings"); settings != nullptr && settings->is_object()) {
    for (auto it = settings->begin(); it != settings->end(); ++it) {
      if (it->is_string() && shareable_env(it.key(), it->get_ref<const std::string&>())) {
        r.settings[it.key()] = it->get<std::string>();
      }
    }
  }
  return r;
}

// Steps 9 to 11: installed here, the same files, not a container's main process.
Status check_installed(const fs::path& home, const StartRequest& r, const std::string& host) {
  const std::string hint = "vorn-ai install --model " + r.model + " --format " + r.format + " --yes";
  const auto state = home::load_state(home);
  const auto* models = json::member(state, "models");
  const auto* record = models != nullptr ? json::member(*models, r.model) : nullptr;
  const auto* formats = record != nullptr ? json::member(*record, "formats") : nullptr;
  if (formats == nullptr || json::member(*formats, r.format) == nullptr) {
    return Failure::from_io(r.model + " " + r.format + " is not installed on " + host + ": run there `" + hint + "`");
  }
  const auto manifest = model_manifest(home, r.model, r.format);
  if (!manifest) return manifest.failure();
  if (*manifest != r.manifest) {
    return Failure::from_io(r.model + " " + r.format + " on " + host +
                            " is not the same files as on the main server (another version): run there `" + hint +
                            "`");
  }
  return service::refuse_if_container_main(home);
}

// Step 13: this server's own model stops for the part; the note says so.
std::optional<std::string> stop_own_model(const fs::path& home, const std::string& host) {
  const auto record = service::status(home);
  if (!record) return std::nullopt;
  const bool at_boot = boot::installed_scope().has_value();
  (void)service::stop(home);
  const auto text_or_mark = [&](const char* name) { return json::string_member(*record, name).value_or("?"); };
  return host + "'s own model (" + text_or_mark("model") + " · " + text_or_mark("format") + ") stopped for it" +
         (at_boot ? " and no longer starts at boot there" : "");
}

Result<vorn::files::Fd> open_log(const fs::path& home, const StartRequest& r) {
  std::error_code error;
  fs::create_directories(follower_log_path(home).parent_path(), error);
  if (error) return Failure::from_io(error.message());
  // Without O_NONBLOCK a FIFO put in the log's place would hold the start (and the follower
  // lock) until someone reads it; only a regular file is the log.
  const auto path = follower_log_path(home);
  auto opened = process::open_log(path);
  if (!opened) return opened.failure();
  vorn::files::Fd log = std::move(*opened);
  const std::string header = "\n--- " + service::now_text() + " follow " + r.model + " " + r.format + " (" + r.mode +
                             ", led from " + r.leader + ")\n";
  std::string_view rest = header;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(log.get(), rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Failure::from_io(vorn::files::os_error_text(wrote < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
  return log;
}

// An engine that does not know a command ends with status 2 and its usage as a JSON error
// line; one without "follow" in it cannot run a part at all, whatever the model.
constexpr int kEngineUsageStatus = 2;

bool lacks_follow(const std::string& last_line) {
  const auto parsed = json::parse_ordered(last_line);
  if (!parsed || !parsed->is_object()) return false;
  const auto error = json::string_member(*parsed, "error");
  return error && error->rfind("usage: vorn-engine ", 0) == 0 && error->find("follow") == std::string::npos;
}

Result<Ordered> start_locked(const fs::path& home, const Ordered& request) {
  auto r = read_request(request);
  if (!r) return r.failure();
  const std::string host = hardware::host_name();
  if (auto checked = check_installed(home, *r, host); !checked) return checked.failure();

  // From here on what is done stays done.
  (void)end_follower(home);
  std::vector<std::string> notes;
  if (auto note = stop_own_model(home, host)) notes.push_back(std::move(*note));
  const fs::path key_file = home / "cluster-follow.key";
  if (auto wrote = home::write_atomic(key_file, r->key, 0600); !wrote) return wrote.failure();

  service::PlanRequest plan_request;
  plan_request.model = r->model;
  plan_request.format = r->format;
  plan_request.role = service::PlanRole::Follower;
  plan_request.follower = {r->leader, key_file.string(), r->mode, r->settings};
  auto plan = service::prepare(home, plan_request);
  if (!plan) return plan.failure();

  auto log = open_log(home, *r);
  if (!log) return log.failure();
  service::SpawnRequest spawn;
  spawn.program = plan->argv.front();
  spawn.args.assign(plan->argv.begin() + 1, plan->argv.end());
  for (const auto& [name, value] : plan->env) spawn.env.push_back(name + "=" + value);
  spawn.cwd = plan->cwd;
  spawn.stdout_fd = log->get();
  spawn.stderr_fd = log->get();
  const auto started = service::spawn_detached(spawn);
  log->reset();
  if (started.pid < 0) return Failure::from_io(spawn.program + ": " + vorn::files::os_error_text(started.error));
  const pid_t pid = started.pid;

  const auto visible = plan->env.find("CUDA_VISIBLE_DEVICES");
  const Ordered gpus = visible != plan->env.end() ? Ordered(visible->second) : Ordered(nullptr);
  Ordered record = Ordered::object();
  record["pid"] = static_cast<int64_t>(pid);
  record["exe"] = spawn.program;
  record["model"] = r->model;
  record["format"] = r->format;
  record["leader"] = r->leader;
  record["mode"] = r->mode;
  record["started"] = unix_seconds();
  record["notes"] = notes;
  record["gpus"] = gpus;
  {
    const std::lock_guard<std::mutex> guard(record_lock());
    if (auto wrote = home::write_atomic(record_path(home), record_text(record), 0644); !wrote) {
      // Unrecorded, no stop could reach the part: it ends here, through the child it still is.
      service::end_unrecorded(pid);
      return wrote.failure();
    }
  }

  auto channel = std::make_shared<ExitChannel>();
  try {
    std::thread(watch_follower, pid, channel, home).detach();
  } catch (const std::system_error& error) {
    service::end_unrecorded(pid);
    const std::lock_guard<std::mutex> guard(record_lock());
    std::error_code ignored;
    fs::remove(record_path(home), ignored);
    return Failure::from_io(std::string("cannot watch the engine's part: ") + error.what());
  }
  std::optional<int> ended;
  {
    // The watcher's word wakes the wait at once; the start's two seconds run on the follower
    // clock, checked at least every kCheckEvery, so a test clock decides when they are over.
    std::unique_lock<std::mutex> lock(channel->lock);
    const auto end = clock_now() + kStartWait;
    for (auto now = clock_now(); !channel->status && now < end; now = clock_now()) {
      channel->ready.wait_for(lock, std::min<Clock::duration>(kCheckEvery, end - now),
                              [&] { return channel->status.has_value(); });
    }
    ended = channel->status;
  }
  if (ended) {
    const auto tail_lines = service::tail_lines(follower_log_path(home), kLogLines);
    if (*ended == kEngineUsageStatus && !tail_lines.empty() && lacks_follow(tail_lines.back())) {
      return Failure::from_io("the engine on " + host +
                              " has no `follow` command: this build cannot split a model across servers");
    }
    return Failure::from_io("the engine's part on " + host + " ended at once (exit code " + std::to_string(*ended) +
                            "):\n" + text::join(tail_lines, "\n"));
  }
  for (const auto& note : notes) {
    const std::string line = service::now_text() + " " + note + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  Ordered answer = ok_answer();
  answer["name"] = host;
  answer["notes"] = notes;
  answer["gpus"] = gpus;
  return answer;
}

}  // namespace

bool is_follower_process(pid_t pid, const std::string& exe) {
  const auto words = service::process_argv(pid);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (exe.empty() ? words[i + 1] == "follow" : (words[i] == exe && words[i + 1] == "follow")) return true;
  }
  return false;
}

Result<Ordered> start_follower(const fs::path& home, const Ordered& request) {
  const std::lock_guard<std::mutex> guard(follower_lock());
  return start_locked(home, request);
}

bool stop_follower(const fs::path& home) {
  const std::lock_guard<std::mutex> guard(follower_lock());
  return end_follower(home);
}

bool end_follower(const fs::path& home) {
  std::optional<Ordered> record;
  {
    const std::lock_guard<std::mutex> guard(record_lock());
    record = read_record(home);
    std::error_code ignored;
    fs::remove(record_path(home), ignored);
  }
  if (!record) return false;
  const auto pid = integer_member(*record, "pid");
  // Only a real process: 0, 1 and negative numbers would name every process or a group.
  if (!pid || *pid < 2 || *pid > INT_MAX) return false;
  const std::string exe = json::string_member(*record, "exe").value_or("");
  const auto part = static_cast<pid_t>(*pid);
  if (!is_follower_process(part, exe)) return false;
  signal_part(part, SIGTERM);
  if (!ended_within(part, exe, kFollowerTermWait)) {
    signal_part(part, SIGKILL);
    (void)ended_within(part, exe, kFollowerKillWait);
  }
  return true;
}

std::optional<Follower> load_follower(const fs::path& home) {
  const auto record = read_record(home);
  if (!record) return std::nullopt;
  const auto pid = integer_member(*record, "pid");
  if (!pid) return std::nullopt;
  Follower f;
  f.pid = *pid;
  f.model = node::text_field(*record, "model", 120);
  f.format = node::text_field(*record, "format", 80);
  f.leader = node::text_field(*record, "leader", 80);
  f.mode = node::text_field(*record, "mode", 20);
  if (const auto started = integer_member(*record, "started"); started && *started >= 0) {
    f.started = static_cast<uint64_t>(*started);
  } else if (const auto* big = json::member(*record, "started"); big != nullptr && big->is_number_unsigned()) {
    f.started = big->get<uint64_t>();
  }
  if (const auto* notes = json::member(*record, "notes"); notes != nullptr && notes->is_array()) {
    for (const auto& note : *notes) {
      if (note.is_string()) f.notes.push_back(node::clean_text(note.get_ref<const std::string&>(), 300));
    }
  }
  const std::string exe = json::string_member(*record, "exe").value_or("");
  f.running = *pid >= 2 && *pid <= INT_MAX && is_follower_process(static_cast<pid_t>(*pid), exe);
  f.exit = integer_member(*record, "exit").value_or(-1);
  return f;
}

std::string follower_text(const Follower& f) {
  if (f.running) {
    return "running part of " + f.model + " · " + f.format + " (" + f.mode + ", led from " + f.leader + ") since " +
           service::utc_text(static_cast<int64_t>(std::min<uint64_t>(f.started, INT64_MAX)));
  }
  return "ended (exit code " + std::to_string(f.exit) +
         "; logs/follower.log says why); the main server starts it again with its model";
}

void set_follower_clock(FollowerClock clock) {
  const std::lock_guard<std::mutex> guard(clock_lock());
  clock_seam() = std::move(clock);
}

}  // namespace vorn::ai::cluster
