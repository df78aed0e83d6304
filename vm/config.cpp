#include "vm/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files/files.hpp"
#include "vm/output.hpp"

namespace vorn::vm {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr off_t kMaxVarsTemplate = 64 << 20;

void require_file(const std::string& what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    fail(2, what + " " + path + " does not exist");
  }
}

// Opens a disk image as what it must be: a regular file or a block device.
int open_disk(const std::string& path, bool writable) {
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail(2, "a disk: " + path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ::close(fd);
    fail(2, "a disk: " + path + " is not a regular file or block device");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A new store is a copy of the firmware's empty template, replaced atomically.
void create_vars(const std::string& path, const std::string& template_path) {
  // A new store replaces a file, never a device, pipe or socket at the path.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    fail(2, "the EFI variable store " + path + ": exists and is not a regular file");
  }
  std::string bytes;
  const int fd = ::open(template_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    fail(2, "the EFI variable store " + path + ": " + template_path + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxVarsTemplate) {
    ::close(fd);
    fail(2,
         "the EFI variable store " + path + ": " + template_path + " is not a firmware template");
  }
  bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != bytes.size())
    fail(2, "the EFI variable store " + path + ": short read of " + template_path);
  try {
    files::write_atomic(path, bytes, 0600);
  } catch (const std::exception& e) {
    fail(2, "the EFI variable store " + path + ": " + e.what());
  }
}

}  // namespace

HostFacts HostFacts::probe() {
  HostFacts h;
  h.qemu = platform::find_qemu();
  h.firmware = platform::find_firmware();
  h.kvm = platform::kvm_usable();
  h.min_cpus = platform::min_cpus();
  h.max_cpus = platform::max_cpus();
  h.min_memory = platform::min_memory_bytes();
  h.total_memory = platform::total_memory_bytes();
  h.max_memory = platform::max_memory_bytes(h.total_memory);
  h.machine = platform::host_machine();
  return h;
}

MachineFiles::~MachineFiles() {
  for (int fd : fds) ::close(fd);
}

void check_host_and_files(const RunOptions& o, const HostFacts& host) {
  if (!host.supported()) {
    fail(3, "QEMU and its EFI firmware are not available on this host (qemu-system-" +
                host.machine + " on PATH and OVMF/AAVMF)");
  }
  require_file("the disk", o.disk);
  if (o.seed) require_file("the seed", *o.seed);
  if (o.cpus < host.min_cpus || o.cpus > host.max_cpus) {
    fail(2, "--cpus must be from " + std::to_string(host.min_cpus) + " to " +
                std::to_string(host.max_cpus));
  }
  const bool overflow = o.memoryMB > UINT64_MAX / kMiB;
  const std::uint64_t bytes = o.memoryMB * kMiB;
  if (overflow || bytes < host.min_memory || bytes > host.max_memory) {
    const std::uint64_t limit_mb = host.max_memory / kMiB;
    const std::uint64_t total_mb = host.total_memory / kMiB;
    fail(2, "--memory-mb must be from " + std::to_string(host.min_memory / kMiB) + " to " +
                std::to_string(limit_mb) + " (the host has " + std::to_string(total_mb) +
                " MiB and keeps " + std::to_string(total_mb > limit_mb ? total_mb - limit_mb : 0) +
                " MiB for itself)");
  }
}

platform::QemuLaunch make_configuration(const RunOptions& o, const HostFacts& host,
                                        const AgentBridge& bridge, MachineFiles& files) {
  platform::QemuLaunch launch;
  launch.program = *host.qemu;
  auto& a = launch.args;
  // A file opened here goes to QEMU as a descriptor set. QEMU's block layer opens a
  // writable image read-only first, so a writable file also gets a read-only descriptor.
  int sets = 0;
  auto pass = [&](int fd) {
    const std::string set = std::to_string(++sets);
    std::vector<int> members{fd};
    if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
      const int ro = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (ro >= 0) members.push_back(ro);
    }
    for (int member : members) {
      files.fds.push_back(member);
      launch.pass_fds.push_back(member);
      const std::size_t index = launch.pass_fds.size() - 1;
      a.insert(a.end(), {"-add-fd", "fd=" + std::to_string(platform::passed_fd_number(index)) +
                                        ",set=" + set});
    }
    return "/dev/fdset/" + set;
  };
  const bool arm = host.machine == "aarch64";

  // Platform, firmware, processors and memory.
  a.insert(a.end(), {"-nodefaults", "-no-user-config", "-display", "none", "-S", "-no-shutdown",
                     "-action", "reboot=shutdown", "-name", "vorn-vm"});
  a.insert(a.end(), {"-machine",
                     std::string(arm ? "virt" : "q35") + ",accel=" + (host.kvm ? "kvm" : "tcg")});
  a.insert(a.end(), {"-cpu", host.kvm ? "host" : "max"});
  if (!host.kvm) logLine("KVM is not available (/dev/kvm): the VM runs on TCG, much slower");

  // EFI variable store: created as a copy of the firmware's template, or used as it is.
  struct stat st {};
  if (o.createEfiVars || ::lstat(o.efiVars.c_str(), &st) != 0) {
    create_vars(o.efiVars, host.firmware->vars);
  }
  const int vars_fd = ::open(o.efiVars.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (vars_fd < 0) {
    fail(3, "the machine's configuration: the EFI variable store " + o.efiVars + ": " +
                errno_text(errno));
  }
  if (::fstat(vars_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(vars_fd);
    fail(3, "the machine's configuration: the EFI variable store " + o.efiVars +
                " is not a regular file");
  }
  ::fcntl(vars_fd, F_SETFL, ::fcntl(vars_fd, F_GETFL) & ~O_NONBLOCK);
  const std::string vars_path = pass(vars_fd);
  a.insert(a.end(),
           {"-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + host.firmware->code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_path});

  a.insert(a.end(), {"-smp", std::to_string(o.cpus), "-m", std::to_string(o.memoryMB) + "M"});

  // Disks: raw, never probed; the root disk cached with flushes passed on, the seed read-only.
  const std::string root = pass(open_disk(o.disk, true));
  a.insert(a.end(), {"-drive", "file=" + root + ",if=none,id=root,format=raw,cache=writeback",
                     "-device", "virtio-blk-pci,drive=root"});
  if (o.seed) {
    const std::string seed = pass(open_disk(*o.seed, false));
    a.insert(a.end(), {"-drive", "file=" + seed + ",if=none,id=seed,format=raw,readonly=on",
                       "-device", "virtio-blk-pci,drive=seed"});
  }

  // Console file: appended to, created 0600, never truncated.
  const int console_fd =
      ::open(o.console.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (console_fd < 0) fail(2, "the console file " + o.console + ": " + errno_text(errno));
  if (::fstat(console_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(console_fd);
    fail(2, "the console file " + o.console + ": not a regular file");
  }
  ::fcntl(console_fd, F_SETFL, ::fcntl(console_fd, F_GETFL) & ~O_NONBLOCK);
  const std::string console = pass(console_fd);
  a.insert(a.end(), {"-device", "virtio-serial-pci,id=vser", "-chardev",
                     "file,id=console,path=" + console + ",append=on", "-device",
                     "virtconsole,chardev=console,bus=vser.0"});

  // The agent port on the bridge's two pipes. QEMU's pipe backend opens "<path>.in" and
  // "<path>.out": links in the run folder to the descriptors QEMU inherits.
  auto pass_pipe = [&](int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    files.fds.push_back(own);
    launch.pass_fds.push_back(own);
    return "/proc/self/fd/" +
           std::to_string(platform::passed_fd_number(launch.pass_fds.size() - 1));
  };
  launch.run_links.emplace_back("agent.in", pass_pipe(bridge.guest_input_fd()));
  launch.run_links.emplace_back("agent.out", pass_pipe(bridge.guest_output_fd()));
  a.insert(a.end(),
           {"-chardev", "pipe,id=agent,path={run}/agent", "-device",
            "virtserialport,chardev=agent,bus=vser.0,name=" + std::string(kAgentPortName)});

  a.insert(a.end(), {"-device", "virtio-rng-pci", "-device", "virtio-balloon-pci"});
  if (o.network && *o.network == "nat") {
    a.insert(a.end(), {"-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0"});
  } else {
    a.insert(a.end(), {"-nic", "none"});
  }
  return launch;
}

}  // namespace vorn::vm
