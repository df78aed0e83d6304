// vorn-vm: checks the host, runs one Linux virtual machine on QEMU and bridges the agent
// socket to the guest's agent port. Status events go to standard output, one JSON line
// each; diagnostics to standard error.

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vm/bridge.hpp"
#include "vm/config.hpp"
#include "vm/options.hpp"
#include "vm/output.hpp"
#include "vm/platform/host.hpp"
#include "vm/platform/power.hpp"
#include "vm/platform/qemu.hpp"
#include "vm/queue.hpp"
#include "vm/runner.hpp"

namespace vorn::vm {
namespace {

constexpr std::uint64_t kMiB = 1048576;

platform::QemuMachine* live_machine = nullptr;

void reap_machine() {
  if (live_machine) live_machine->terminate();
}

int check_report() {
  const HostFacts host = HostFacts::probe();
  nlohmann::json report{{"arch", platform::report_arch()},       {"maxCPUs", host.max_cpus},
                        {"maxMemoryMB", host.max_memory / kMiB}, {"minCPUs", host.min_cpus},
                        {"minMemoryMB", host.min_memory / kMiB}, {"os", platform::os_text()},
                        {"supported", host.supported()},         {"version", kVersion}};
  if (!host.supported()) {
    report["why"] = "QEMU is not available here (install qemu-system-" + host.machine +
                    " with its EFI firmware, OVMF or AAVMF, and put it on PATH)";
  }
  return emit(report) ? 0 : 1;
}

// Milliseconds from the environment variable `name`, when it holds a whole number above 0.
std::optional<std::chrono::milliseconds> env_ms(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (*end != '\0' || v <= 0) return std::nullopt;
  return std::chrono::milliseconds(v);
}

// While QEMU has not opened or answered QMP, a "starting" line at every interval tells the
// desktop app that the start goes on. The limits can be shortened for tests through
// VORN_VM_QMP_WAIT_MS and VORN_VM_QMP_PROGRESS_MS.
void set_qmp_wait(platform::QemuLaunch& launch) {
  if (auto limit = env_ms("VORN_VM_QMP_WAIT_MS")) launch.qmp_limit = *limit;
  if (auto every = env_ms("VORN_VM_QMP_PROGRESS_MS")) launch.progress_every = *every;
  launch.waiting = [](std::chrono::milliseconds waited) {
    emit({{"event", "starting"},
          {"waitedSeconds", std::chrono::duration_cast<std::chrono::seconds>(waited).count()}});
  };
}

struct ParentWatch {
  int pidfd = -1;
  pid_t pid = 0;
};

[[noreturn]] void run_machine(const RunOptions& options, ParentWatch parent) {
  // Stop signals arrive through a signalfd on the queue; they are blocked before any
  // thread starts, and QEMU gets a clean mask back.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const HostFacts host = HostFacts::probe();
  check_host_and_files(options, host);

  std::unique_ptr<AgentBridge> bridge;
  try {
    bridge = std::make_unique<AgentBridge>(options.agentSocket,
                                           [](const nlohmann::json& e) { emit(e); });
  } catch (const ConfigError& e) {
    fail(2, "the agent socket: " + e.description());
  }

  SteadyClock clock;
  SerialQueue queue(clock);
  std::unique_ptr<platform::QemuMachine> machine;
  {
    MachineFiles files;
    platform::QemuLaunch launch = make_configuration(options, host, *bridge, files);
    set_qmp_wait(launch);
    try {
      machine = std::make_unique<platform::QemuMachine>(queue, launch);
    } catch (const platform::LaunchError& e) {
      // Nobody will serve the agent socket: it goes, so that no client waits on it.
      bridge->close();
      fail(3, std::string("the machine's configuration: ") + e.what());
    } catch (const platform::LaunchInterrupted& e) {
      // Until the machine runs, a stop signal keeps its default action: end at once,
      // without an event. QEMU has already been ended.
      bridge->close();
      ::signal(e.signo, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
      std::_Exit(128 + e.signo);
    }
  }
  bridge->release_guest_side();
  live_machine = machine.get();
  set_fail_hook(reap_machine);

  std::optional<PidFile> pidfile;
  if (options.pidfile) {
    try {
      pidfile = PidFile::write(*options.pidfile, ::getpid());
    } catch (const std::exception& e) {
      bridge->close();
      fail(2, "the pid file " + *options.pidfile + ": " + e.what());
    }
  }

  RunnerHooks hooks;
  hooks.events = [](const nlohmann::json& e) { emit(e); };
  hooks.start_bridge = [&bridge] { bridge->start(); };
  hooks.close_bridge = [&bridge] { bridge->close(); };
  hooks.exit = [](int status) {
    reap_machine();
    std::_Exit(status);
  };
  hooks.pid = ::getpid();
  Runner runner(*machine, queue, std::move(hooks), std::move(pidfile));
  machine->set_delegate(&runner);

  const int sfd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  queue.watch(sfd, [sfd, &runner] {
    signalfd_siginfo info{};
    while (::read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) runner.stop();
  });

  if (options.stopWithParent) {
    if (parent.pidfd >= 0 && parent.pid > 1) {
      const int pfd = parent.pidfd;
      queue.watch(pfd, [pfd, &queue, &runner] {
        queue.unwatch(pfd);
        emit({{"event", "parent-exited"}});
        queue.post([&runner] { runner.stop(); });
      });
    } else {
      queue.post([&runner] { runner.stop(); });
    }
  }

  platform::PowerWatch power(
      [&queue, &runner](platform::PowerWatch::Allow allow) {
        queue.post([&runner, allow] { runner.pause_for_sleep(allow); });
      },
      [&queue, &runner] { queue.post([&runner] { runner.resume_after_wake(); }); });
  power.start();

  queue.post([&runner] { runner.start(); });
  queue.run();
  std::_Exit(0);  // the loop never ends; finish ends the process
}

}  // namespace
}  // namespace vorn::vm

int main(int argc, char** argv) {
  using namespace vorn::vm;
  // A reader that went away makes writes fail with EPIPE, reported like any refused write,
  // instead of ending the process without a word. QEMU gets the default action back.
  ::signal(SIGPIPE, SIG_IGN);
  // The parent is read first, before anything can make this process outlive it.
  ParentWatch parent;
  parent.pid = ::getppid();
  parent.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent.pid, 0));
  if (parent.pidfd >= 0 && ::getppid() != parent.pid) parent.pid = 1;

  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "run") {
    std::vector<std::string> args(argv + 2, argv + argc);
    RunOptions options;
    try {
      options = parseRunOptions(args);
    } catch (const OptionsError& e) {
      fail(2, e.what());
    }
    run_machine(options, parent);
  }
  if (command == "check") return check_report();
  if (command == "--version" || command == "version") {
    return write_output("vorn-vm " + std::string(kVersion) + "\n") ? 0 : 1;
  }
  std::fputs(kUsageText, stderr);
  return 2;
}
