#include "guest/agent.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "guest/cgroup.hpp"
#include "common/files/files.hpp"
#include "common/jsonl/lines.hpp"
#include "common/jsonl/text.hpp"
#include "guest/events.hpp"
#include "guest/proto.hpp"
#include "guest/sys.hpp"

namespace vorn::guest {
namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

std::string current_folder() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.data();
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions p;
  const auto refuse = [&](std::string message) {
    p.action = ParsedOptions::Action::Refuse;
    p.text = std::move(message);
    return p;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--port") {
      if (!has_value) return refuse("--port needs a device path");
      p.options.port = args[++i];
    } else if (a == "--stdio") {
      p.options.stdio = true;
    } else if (a == "--root") {
      if (!has_value) return refuse("--root needs a folder");
      p.options.root = args[++i];
    } else if (a == "--user") {
      if (!has_value || !jsonl::is_utf8(args[i + 1])) return refuse("--user needs a user name");
      p.options.user = args[++i];
    } else if (a == "--max-procs") {
      if (!has_value) return refuse("--max-procs needs a number of processes");
      auto n = jsonl::parse_nonzero<std::uint64_t>(args[++i]);
      if (!std::holds_alternative<std::uint64_t>(n))
        return refuse("--max-procs needs a number of processes");
      p.options.max_procs = std::get<std::uint64_t>(n);
    } else if (a == "--version") {
      p.action = ParsedOptions::Action::Print;
      p.text = "vorn-guest " + std::string(kVersion) + "\n";
      return p;
    } else if (a == "--help" || a == "-h") {
      p.action = ParsedOptions::Action::Print;
      p.text = std::string(kUsage);
      return p;
    } else {
      return refuse("unknown argument " + jsonl::quoted(a));
    }
  }
  if (p.options.stdio && p.options.port) return refuse("--port and --stdio do not go together");
  return p;
}

Identity lookup_user(std::uint32_t euid, const std::string& user, const std::string& passwd_path) {
  if (euid != 0) return IdentityUnchanged{};
  const std::string text = read_text_or_empty(passwd_path);
  for (const auto line : lines_of(text)) {
    const auto f = split_fields(line, ':');
    if (f.size() < 7 || f[0] != user) continue;
    const auto uid = jsonl::parse_int_opt<std::uint32_t>(f[2]);
    const auto gid = jsonl::parse_int_opt<std::uint32_t>(f[3]);
    if (!uid || !gid) continue;
    if (*uid == 0 || *gid == 0)
      return IdentityRefused{"the " + user +
                             " user is root's equal (uid or gid 0); reset the computer"};
    return IdentityUser{user, *uid, *gid};
  }
  return IdentityRefused{"the " + user + " user is missing; reset the computer"};
}

std::string identity_text(const Identity& identity) {
  if (const auto* u = std::get_if<IdentityUser>(&identity)) return "commands run as " + u->name;
  if (const auto* r = std::get_if<IdentityRefused>(&identity))
    return "commands and files are refused: " + r->text;
  return "commands run as this process's user";
}

std::string choose_shell(const std::string& root) {
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/bin/sh"}) {
    struct stat st {};
    if (::stat((root + candidate).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "/bin/sh";
}

std::vector<std::string> port_candidates(const std::optional<std::string>& port,
                                         const std::string& root) {
  if (port) return {*port};
  std::vector<std::string> out = {root + "/dev/virtio-ports/vorn.agent"};
  DIR* dir = ::opendir((root + "/sys/class/virtio-ports").c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string text = read_text_or_empty(root + "/sys/class/virtio-ports/" + name + "/name");
    if (jsonl::trim_unicode(text) == "vorn.agent") out.push_back(root + "/dev/" + name);
  }
  ::closedir(dir);
  return out;
}

namespace {

int find_port(const Options& o) {
  bool told = false;
  for (;;) {
    std::string last;
    for (const auto& path : port_candidates(o.port)) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
      if (fd >= 0) {
        say("vorn-guest: port " + path + "\n");
        return fd;
      }
      last = path + ": " + files::os_error_text(errno);
    }
    if (!told) {
      say("vorn-guest: waiting for the port (" + last + ")\n");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void read_loop(Dispatcher& d, int reader, bool stdio) {
  std::vector<char> buf(65536, 0);
  jsonl::LineReader lines(kLineCap);
  bool read_error_reported = false;
  const auto on_line = [&](std::string_view line) { dispatch(d, line); };
  const auto on_too_long = [&] {
    d.events->send_error(
        std::nullopt, std::nullopt,
        "a request line is longer than " + std::to_string(kLineCap) + " bytes: dropped");
  };
  for (;;) {
    const ssize_t n = ::read(reader, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = files::os_error_text(errno);
      if (stdio) {
        say("vorn-guest: reading stdin: " + err + "\n");
        break;
      }
      if (!read_error_reported) say("vorn-guest: reading the port: " + err + "\n");
      read_error_reported = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      continue;
    }
    if (n == 0) {
      if (stdio) break;
      lines.reset();  // the host side went away: a partial line is lost
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    read_error_reported = false;
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), on_line, on_too_long);
  }
  if (auto rest = lines.finish()) dispatch(d, *rest);
}

}  // namespace

int run_agent(const std::vector<std::string>& args) {
  const ParsedOptions parsed = parse_options(args);
  if (parsed.action == ParsedOptions::Action::Print) {
    std::fputs(parsed.text.c_str(), stdout);
    return 0;
  }
  if (parsed.action == ParsedOptions::Action::Refuse) {
    say("vorn-guest: " + parsed.text + "\n");
    return 2;
  }
  const Options& o = parsed.options;
  // A client that goes away must not end the agent with a signal: writes then fail.
  ::signal(SIGPIPE, SIG_IGN);

  auto state = std::make_shared<AgentState>();
  state->identity = lookup_user(static_cast<std::uint32_t>(::geteuid()), o.user);
  CgroupSetup cg = setup_command_cgroups();
  if (!cg.cgroups)
    say("vorn-guest: no cgroup for commands (" + cg.reason +
        "): a command's processes are tracked by its group\n");
  state->cgroups = cg.cgroups;
  state->area = make_file_area(current_folder(), o.root.value_or("/home/agent"));
  state->shell = choose_shell();
  state->max_procs = o.max_procs;
  state->restricted = o.stdio || o.root.has_value();

  int reader = 0, writer = 1;
  if (!o.stdio) {
    reader = find_port(o);
    writer = ::fcntl(reader, F_DUPFD_CLOEXEC, 3);
    if (writer < 0) {
      say("vorn-guest: cannot duplicate the port: " + files::os_error_text(errno) + "\n");
      return 1;
    }
  }

  Dispatcher d;
  d.state = state;
  d.events = std::make_shared<EventQueue>();
  d.jobs = std::make_shared<JobChannel>();
  d.commands = std::make_shared<CommandTable>();
  d.in_flight = std::make_shared<InFlight>(0);
  d.power = std::make_shared<PowerControl>(system_power_control());
  auto events = d.events;
  if (!spawn_thread(0, [events, writer] { events->writer_loop(writer); }) ||
      !start_file_worker(d)) {
    say("vorn-guest: cannot start the agent's threads\n");
    std::abort();
  }

  say("vorn-guest " + std::string(kVersion) + ": ready (" + (o.stdio ? "stdio" : "port") + "; " +
      identity_text(state->identity) + ")\n");
  if (!o.stdio) d.events->send_event(hello_event(*state, std::nullopt));

  read_loop(d, reader, o.stdio);
  if (reader != 0) {
    ::close(reader);
  } else {
    // Let go of standard input at its end, so that the writer sees it closed, while the
    // requests still running finish; /dev/null keeps descriptor 0 taken.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::close(null);
    } else {
      ::close(0);
    }
  }
  while (d.in_flight->load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.events->wait_drained();
  return 0;
}

}  // namespace vorn::guest
