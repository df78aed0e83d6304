#include "manager/install_check.hpp"

#include "manager/console.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::ai::install {
namespace {

using json::Ordered;

// The doctor checks the host; a generous bound keeps a hung GPU probe from hanging the install.
constexpr std::chrono::minutes kDoctorLimit{10};

std::optional<std::string> string_at(const Ordered& v, const std::string& key) {
  return json::string_member(v, key);
}

std::vector<std::string> strings_of(const Ordered* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string hex_bytes(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  if (hex.size() % 2 != 0) return {};
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]);
    int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// The "compatibility" member of the signed release description, or null.
Ordered compatibility(const std::filesystem::path& folder) {
  auto text = home::read_home_file(folder / "release.json");
  if (!text) return nullptr;
  auto envelope = json::parse_ordered(*text);
  if (!envelope || !envelope->is_object()) return nullptr;
  auto payload = string_at(*envelope, "payload");
  if (!payload || payload->empty()) return nullptr;
  auto document = json::parse_ordered(hex_bytes(*payload));
  if (!document || !document->is_object()) return nullptr;
  const Ordered* compat = json::member(*document, "compatibility");
  return compat != nullptr ? *compat : Ordered(nullptr);
}

// The first line that, trimmed, is a JSON object with a string "status".
std::optional<Ordered> status_line(std::string_view out) {
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    auto value = json::parse_ordered(text::trim(line));
    if (value && value->is_object() && string_at(*value, "status")) return value;
  }
  return std::nullopt;
}

uint64_t min_gpu_count(const Ordered& compat) {
  const Ordered* n = compat.is_object() ? json::member(compat, "min_gpu_count") : nullptr;
  if (n != nullptr && n->is_number_unsigned()) return n->get<uint64_t>();
  return 1;
}

std::optional<std::string> compat_string(const Ordered& compat, const std::string& key) {
  return compat.is_object() ? string_at(compat, key) : std::nullopt;
}

std::optional<std::string> detail_of(const std::string& status, const std::string& reason,
                                     const Ordered& observed, const Ordered& compat) {
  const Ordered* list = compat.is_object() ? json::member(compat, "cpu_features") : nullptr;
  if (reason.find("CPU instruction") != std::string::npos) {
    auto seen = strings_of(json::member(observed, "cpu_features"));
    std::vector<std::string> missing;
    for (const auto& f : strings_of(list)) {
      if (std::find(seen.begin(), seen.end(), f) == seen.end()) missing.push_back(f);
    }
    if (missing.empty()) return std::nullopt;
    return "this CPU lacks " + text::join(missing, ", ");
  }
  if (reason.find("glibc") != std::string::npos) {
    auto need = compat_string(compat, "glibc_min");
    if (!need) return std::nullopt;
    return "it needs glibc " + *need + " or newer, this machine has " +
           string_at(observed, "glibc").value_or("none");
  }
  if (reason.find("macOS") != std::string::npos) {
    auto need = compat_string(compat, "macos_min");
    if (!need) return std::nullopt;
    return macos_need_text(observed, *need);
  }
  if (status == "driver_too_old") {
    auto need = compat_string(compat, "driver_min");
    if (!need) return std::nullopt;
    return driver_need_text(observed, *need);
  }
  std::vector<std::string> devices_cc;
  size_t devices = 0;
  if (const Ordered* gpu = json::member(observed, "gpu"); gpu != nullptr && gpu->is_object()) {
    if (const Ordered* list_of = json::member(*gpu, "devices"); list_of != nullptr && list_of->is_array()) {
      devices = list_of->size();
      for (const auto& d : *list_of) {
        if (d.is_object()) {
          if (auto cc = string_at(d, "compute_capability")) devices_cc.push_back(*cc);
        }
      }
    }
  }
  if (status == "unsupported_gpu") {
    auto built = strings_of(compat.is_object() ? json::member(compat, "gpu_cc") : nullptr);
    return "it is built for compute capability " + text::join(built, ", ") +
           ", this machine's GPUs have " + (devices_cc.empty() ? "none" : text::join(devices_cc, ", "));
  }
  if (status == "no_gpu") {
    const uint64_t n = min_gpu_count(compat);
    return "it needs " + std::to_string(n) + " NVIDIA GPU" + (n == 1 ? "" : "s") + ", " +
           std::to_string(devices) + " visible";
  }
  return std::nullopt;
}

std::string last_lines(const std::string& text, size_t keep) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(text::printable(line));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (lines.size() > keep) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return text::join(lines, "\n");
}

}  // namespace

std::string macos_need_text(const Ordered& observed, const std::string& required) {
  return "it needs macOS " + required + " or newer, this Mac has " +
         string_at(observed, "macos").value_or("an unknown version");
}

std::string driver_need_text(const Ordered& observed, const std::string& required) {
  return "it needs NVIDIA driver " + required + " or newer, this machine has " +
         string_at(observed, "driver").value_or("none");
}

Status check_engine_at(const std::filesystem::path& folder, const std::filesystem::path& executable,
                       const std::string& library_path) {
  cli::print_flush("\u2022 Checking that the engine runs here\n");
  system_tools::RunOptions options;
  options.capture_stderr = true;
  options.env_set = {"LD_LIBRARY_PATH=" + library_path};
  options.cwd = folder.string();
  auto run = system_tools::run_captured(executable.string(), {"release", "doctor"}, kDoctorLimit, options);
  if (!run.started) {
    return Failure{"the engine does not run here (" + executable.string() + "): " +
                   std::generic_category().message(run.start_error)};
  }
  if (!run.timed_out && WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) return done();
  const std::string out = text::lossy_utf8(run.out);
  const std::string err = text::lossy_utf8(run.err);
  const Ordered compat = compatibility(folder);
  auto line = status_line(out);
  if (line) {
    const std::string status = *string_at(*line, "status");
    if (status != "host_compatible") {
      const std::string reason = string_at(*line, "reason").value_or(status);
      const Ordered* seen = json::member(*line, "observed");
      const Ordered observed = seen != nullptr && seen->is_object() ? *seen : Ordered::object();
      auto detail = detail_of(status, reason, observed, compat);
      // What the engine says is shown without its control characters.
      return Failure{"the engine does not run on this machine: " + text::printable(reason) +
                     (detail ? " (" + text::printable(*detail) + ")" : "")};
    }
  }
  const std::string status = run.timed_out ? "timed out" : system_tools::status_text(run.wait_status);
  return Failure{"the engine does not run on this machine (" + status + "):\n" + last_lines(out + err, 15)};
}

}  // namespace vorn::ai::install
