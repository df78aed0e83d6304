#include "manager/driver.hpp"

#include "manager/console.hpp"
#include "manager/system_tools.hpp"

#include "common/files/files.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace vorn::ai::driver {
namespace {

constexpr const char* kReboot = "Reboot after the driver is installed, then run the same command again.";
constexpr const char* kSecureBoot =
    " With Secure Boot on, enroll the module signing key when the reboot asks.";

bool is_x86(const hardware::Machine& m) {
  return m.arch == "amd64" || m.arch == "x86_64";
}

std::optional<CommandPlan> plan_for(const hardware::Machine& m, uint64_t branch) {
  const std::string b = std::to_string(branch);
  const auto dot = m.distro_version.find('.');
  const std::string major = m.distro_version.substr(0, dot);
  const std::string base = kCudaReposBase;
  CommandPlan plan;
  if (m.distro == "ubuntu" && m.apt_get) {
    plan.commands = {{"apt-get", "update"},
                     {"apt-get", "install", "-y", "nvidia-driver-" + b + "-server-open"}};
    plan.title = "NVIDIA's data-center driver " + b +
                 " (open kernel modules) from Ubuntu's own packages";
    plan.note = kReboot;
    return plan;
  }
  if (m.distro == "debian" && is_x86(m) && m.apt_get && (major == "12" || major == "13")) {
    const std::string folder = kKeyringFolder;
    const std::string keyring = folder + "/cuda-keyring_1.1-1_all.deb";
    plan.commands = {
        {"apt-get", "update"},
        {"apt-get", "install", "-y", "curl", "ca-certificates", "linux-headers-" + m.kernel},
        {"install", "-d", "-m", "0700", folder},
        {"curl", "-fsSL", "-o", keyring,
         base + "/debian" + major + "/x86_64/cuda-keyring_1.1-1_all.deb"},
        {"dpkg", "-i", keyring},
        {"apt-get", "update"},
        {"apt-get", "install", "-y", "nvidia-open"}};
    plan.title = "NVIDIA's current driver (open kernel modules) from NVIDIA's repository for Debian";
    plan.note = std::string(kReboot) + kSecureBoot;
    return plan;
  }
  const bool rhel_like = m.distro == "rhel" || m.distro == "rocky" || m.distro == "almalinux" ||
                         m.distro == "centos" || m.distro == "ol";
  if (rhel_like && is_x86(m) && m.dnf && (major == "8" || major == "9" || major == "10")) {
    const std::string epel = m.distro == "rhel" ? std::string(kEpelBase) +
                                                      "/pub/epel/epel-release-latest-" + major +
                                                      ".noarch.rpm"
                                                : "epel-release";
    plan.commands = {{"dnf", "install", "-y", epel},
                     {"dnf", "config-manager", "--add-repo",
                      base + "/rhel" + major + "/x86_64/cuda-rhel" + major + ".repo"},
                     {"dnf", "install", "-y", "kernel-devel-" + m.kernel, "kernel-headers"}};
    if (major == "10") {
      plan.commands.push_back({"dnf", "install", "-y", "nvidia-open"});
    } else {
      plan.commands.push_back({"dnf", "module", "install", "-y", "nvidia-driver:open-dkms"});
    }
    plan.title =
        "NVIDIA's current driver (open kernel modules, DKMS) from NVIDIA's repository for RHEL " +
        major;
    plan.note = std::string(kReboot) + kSecureBoot;
    return plan;
  }
  return std::nullopt;
}

bool plain_word(const std::string& w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

SudoAccess sudo_access() {
  if (::geteuid() == 0) return SudoAccess::Root;
  return hardware::find_in_path("sudo") ? SudoAccess::Available : SudoAccess::Unavailable;
}

DriverStatus outdated_version(const hardware::Machine& m, const std::string& required) {
  if (m.os == "darwin") return Current{};
  if (m.driver.empty()) return Missing{};
  if (hardware::version_at_least(m.driver, required)) return Current{};
  return Outdated{m.driver};
}

uint64_t driver_branch(const std::string& required) {
  const auto numbers = hardware::parse_version(required);
  const uint64_t first = numbers.empty() ? 580 : numbers.front();
  return first < 580 ? 580 : first;
}

DriverPlan install_plan(const DriverStatus& status, const hardware::Machine& m,
                        const std::string& required, CompatChance compat, SudoAccess sudo,
                        Consent consent) {
  if (std::holds_alternative<Current>(status)) return NothingToDo{};
  const uint64_t branch = driver_branch(required);
  const std::string b = std::to_string(branch);
  const bool missing = std::holds_alternative<Missing>(status);
  if (m.container) {
    if (compat == CompatChance::Untried && !missing) return TryCompat{};
    if (missing) {
      return HostOnly{
          "This container sees no NVIDIA driver: start it with the GPUs (docker run --gpus all "
          "...) on a host with NVIDIA driver " +
          b + " or newer."};
    }
    return HostOnly{"This container uses the host's NVIDIA driver (" +
                    std::get<Outdated>(status).driver + "); the engine needs " + b +
                    " or newer on the host. A driver is never installed inside a container."};
  }
  auto plan = plan_for(m, branch);
  if (!plan) {
    CommandPlan empty;
    empty.title = "NVIDIA driver " + b + " or newer";
    empty.note = "Install NVIDIA driver " + b + " or newer for " + m.name + ": " + kDriverGuide;
    return Blocked{std::move(empty), "vorn-ai has no install commands for this system"};
  }
  if (sudo == SudoAccess::Unavailable) {
    return Blocked{std::move(*plan), "this user cannot run sudo"};
  }
  switch (consent) {
    case Consent::Given:
      return Run{std::move(*plan)};
    case Consent::Withheld:
      return Blocked{std::move(*plan), "not installed without your consent"};
    case Consent::AskFirst:
      break;
  }
  return Ask{std::move(*plan)};
}

std::vector<std::string> with_sudo(const std::vector<std::string>& words, SudoAccess sudo,
                                   bool interactive) {
  if (sudo == SudoAccess::Root) return words;
  std::vector<std::string> out = {"sudo"};
  if (!interactive) out.emplace_back("-n");
  out.insert(out.end(), words.begin(), words.end());
  return out;
}

std::string shell_line(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    const auto& w = words[i];
    if (plain_word(w)) {
      line += w;
      continue;
    }
    line += '\'';
    for (char c : w) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  return line;
}

void print_commands(const std::vector<std::vector<std::string>>& commands, SudoAccess sudo) {
  std::string out;
  for (const auto& c : commands) out += "    $ " + shell_line(with_sudo(c, sudo, true)) + "\n";
  cli::print_flush(out);
}

std::optional<std::string> run_commands(const std::vector<std::vector<std::string>>& commands,
                                        SudoAccess sudo, bool interactive,
                                        const std::optional<std::string>& path) {
  for (const auto& c : commands) {
    const auto words = with_sudo(c, sudo, interactive);
    const auto line = shell_line(words);
    cli::print_flush("$ " + line + "\n");
    const auto finished = system_tools::run_attached(words, path);
    if (!finished.started) {
      return "`" + line + "` did not start: " + files::os_error_text(finished.error);
    }
    if (finished.error != 0) {
      return "`" + line + "` failed (" + files::os_error_text(finished.error) + ")";
    }
    if (!WIFEXITED(finished.wait_status) || WEXITSTATUS(finished.wait_status) != 0) {
      return "`" + line + "` failed (" + system_tools::status_text(finished.wait_status) + ")";
    }
  }
  return std::nullopt;
}

}  // namespace vorn::ai::driver
