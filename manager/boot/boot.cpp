#include "manager/boot/boot.hpp"

#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>

namespace vorn::ai::boot {
namespace {

// systemctl may wait for a unit to start or stop; it is never left running forever.
constexpr auto kSystemctlLimit = std::chrono::seconds(300);

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

bool has_control(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string current_scope() {
  return ::geteuid() == 0 ? "system" : "user";
}

std::filesystem::path unit_path(const std::string& scope, const std::string& unit_name) {
  if (scope == "system") return std::filesystem::path("/etc/systemd/system") / unit_name;
  const auto home = text::env("HOME");
  return std::filesystem::path(home ? *home : std::string("/")) / ".config/systemd/user" /
         unit_name;
}

std::string unit_quote(const std::string& word, bool exec) {
  std::string s = replace_all(word, "%", "%%");
  if (exec) s = replace_all(s, "$", "$$");
  if (s.find_first_of(" \t\"';\\") == std::string::npos) return s;
  s = replace_all(s, "\\", "\\\\");
  s = replace_all(s, "\"", "\\\"");
  return "\"" + s + "\"";
}

Result<std::string> unit_text(const UnitSpec& spec) {
  std::vector<std::string> values = {spec.executable, spec.model, spec.format, spec.home};
  if (spec.parallel) values.push_back(*spec.parallel);
  if (spec.visible_devices) values.push_back(*spec.visible_devices);
  for (const auto& v : values) {
    if (has_control(v)) {
      return Failure{"cannot start at boot: " + text::quoted(v) + " holds a control character", 1};
    }
  }
  const bool system = spec.scope == "system";
  std::vector<std::string> words = {spec.executable, "serve", spec.model, "--format", spec.format,
                                    "--port", std::to_string(spec.port), "--log"};
  if (spec.is_public) words.emplace_back("--public");
  if (spec.parallel) {
    words.emplace_back("--parallel");
    words.push_back(*spec.parallel);
  }
  std::string exec;
  for (const auto& w : words) exec += (exec.empty() ? "" : " ") + unit_quote(w, true);
  std::string t;
  t += "[Unit]\n";
  t += "Description=vorn-ai: " + replace_all(spec.model, "%", "%%") + " \u00b7 " +
       replace_all(spec.format, "%", "%%") + " on port " + std::to_string(spec.port) + "\n";
  t += "After=network-online.target\n";
  if (system) t += "Wants=network-online.target\n";
  t += "StartLimitIntervalSec=900\n";
  t += "StartLimitBurst=5\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=exec\n";
  t += "ExecStart=" + exec + "\n";
  t += "Environment=" + unit_quote("VORN_HOME=" + spec.home, false) + "\n";
  t += "Environment=VORN_UNIT=" + spec.scope + "\n";
  if (spec.visible_devices && !spec.visible_devices->empty()) {
    t += "Environment=" + unit_quote("CUDA_VISIBLE_DEVICES=" + *spec.visible_devices, false) + "\n";
  }
  t += "Restart=on-failure\n";
  t += "RestartSec=15\n";
  t += "SuccessExitStatus=143\n";
  t += "KillMode=mixed\n";
  t += "TimeoutStopSec=60\n";
  t += "\n";
  t += "[Install]\n";
  t += std::string("WantedBy=") + (system ? "multi-user.target" : "default.target") + "\n";
  return t;
}

bool CommandRun::success() const {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<CommandRun> systemctl(const std::string& scope, const std::vector<std::string>& words) {
  const auto program = system_tools::find_in_path("systemctl");
  if (!program) return std::nullopt;
  std::vector<std::string> args;
  if (scope == "user") args.emplace_back("--user");
  args.insert(args.end(), words.begin(), words.end());
  system_tools::RunOptions options;
  options.capture_stderr = true;
  const auto run = system_tools::run_captured(*program, args, kSystemctlLimit, options);
  if (!run.started) return std::nullopt;
  CommandRun out;
  out.status = run.timed_out ? SIGKILL : run.wait_status;  // a run cut short failed
  out.out = run.out;
  out.err = run.err;
  return out;
}

std::string output_text(const std::optional<CommandRun>& run) {
  if (!run) return "";
  const auto& raw = text::trim(run->err).empty() ? run->out : run->err;
  return text::trim(text::lossy_utf8(raw));
}

std::optional<std::string> installed_scope() {
  const auto scope = current_scope();
  struct stat st {};
  if (::stat(unit_path(scope, kUnitName).c_str(), &st) != 0) return std::nullopt;
  return scope;
}

std::string unit_state() {
  const auto scope = installed_scope();
  if (!scope) return "";
  const auto run = systemctl(*scope, {"is-active", kUnitName});
  if (!run) return "";
  return text::trim(text::lossy_utf8(run->out));
}

}  // namespace vorn::ai::boot
