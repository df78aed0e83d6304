#include "manager/ecc.hpp"

#include "manager/console.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <limits>

namespace vorn::ai::ecc {
namespace {

EccMode mode_of(std::string_view field) {
  if (field == "Disabled") return EccMode::Off;
  if (field == "Enabled") return EccMode::On;
  return EccMode::Unknown;
}

std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(',', start);
    out.push_back(
        text::trim(line.substr(start, end == std::string_view::npos ? line.npos : end - start)));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The card's whole memory: what the driver reports plus what ECC holds back. A report near
// the top of the range stays there instead of wrapping to a small figure.
uint64_t whole_memory(const GpuEcc& g, uint64_t held) {
  return g.memory_total > std::numeric_limits<uint64_t>::max() - held
             ? std::numeric_limits<uint64_t>::max()
             : g.memory_total + held;
}

bool is_white(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<GpuEcc> parse_ecc_table(std::string_view csv) {
  std::vector<GpuEcc> out;
  size_t start = 0;
  while (start < csv.size()) {
    size_t end = csv.find('\n', start);
    if (end == std::string_view::npos) end = csv.size();
    auto line = csv.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split_fields(line);
    if (fields.size() < 5) continue;
    const auto index = text::parse_unsigned(fields[0], std::numeric_limits<uint32_t>::max());
    if (!index) continue;
    GpuEcc g;
    g.index = static_cast<uint32_t>(*index);
    g.name = fields[1];
    g.memory_total = hardware::mib_field(fields[2]);
    g.current = mode_of(fields[3]);
    g.pending = mode_of(fields[4]);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<GpuEcc> query_gpus() {
  return query_gpus(hardware::current_system());
}

std::vector<GpuEcc> query_gpus(const hardware::System& system) {
  if (!system_tools::find_in_path("nvidia-smi", system.path)) return {};
  system_tools::RunOptions options;
  options.path = system.path;
  return parse_ecc_table(system_tools::run_with_timeout(
      "nvidia-smi",
      {"--query-gpu=index,name,memory.total,ecc.mode.current,ecc.mode.pending",
       "--format=csv,noheader,nounits"},
      system.smi_seconds, options));
}

bool is_hbm_gpu(std::string_view name) {
  static constexpr std::string_view kHbm[] = {"A30",  "H20",  "GH200", "GB200", "GB300",
                                              "P100", "V100", "A100",  "A800",  "H100",
                                              "H800", "H200", "B100",  "B200",  "B300"};
  size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && is_white(name[i])) ++i;
    const size_t begin = i;
    while (i < name.size() && !is_white(name[i])) ++i;
    auto word = name.substr(begin, i - begin);
    if (word.empty()) continue;
    const auto part = ascii_upper(word.substr(0, word.find('-')));
    if (part.size() < 3) continue;
    if (part.rfind("HBM", 0) == 0) return true;
    if (std::find(std::begin(kHbm), std::end(kHbm), part) != std::end(kHbm)) return true;
  }
  return false;
}

uint64_t reserve(const GpuEcc& g) {
  if (g.current != EccMode::On || is_hbm_gpu(g.name)) return 0;
  return g.memory_total / 15;
}

std::string describe_gpu(const GpuEcc& g) {
  std::string line = "GPU " + std::to_string(g.index) + " · " + g.name;
  if (g.current == EccMode::Unknown) return line + ": no ECC";
  const bool on = g.current == EccMode::On;
  if (is_hbm_gpu(g.name)) {
    return line + ": ECC " + (on ? "on" : "off") +
           " (HBM keeps it in bits of its own: no memory to gain)";
  }
  if (on && g.pending == EccMode::Off) {
    return line + ": ECC on until the next reboot, then off (" + cli::size_text(reserve(g)) +
           " more memory)";
  }
  if (!on && g.pending == EccMode::On) return line + ": ECC off until the next reboot, then on";
  if (!on) return line + ": ECC off (" + cli::size_text(g.memory_total) + " for the model)";
  const uint64_t r = reserve(g);
  return line + ": ECC on, it takes " + cli::size_text(r) + " of " +
         cli::size_text(whole_memory(g, r)) + " (`vorn-ai ecc off` gives it back after a reboot)";
}

std::vector<std::reference_wrapper<const GpuEcc>> gddr_with_ecc_on(
    const std::vector<GpuEcc>& gpus) {
  std::vector<std::reference_wrapper<const GpuEcc>> out;
  for (const auto& g : gpus) {
    if (g.current != EccMode::Unknown && !is_hbm_gpu(g.name) && g.pending == EccMode::On) {
      out.emplace_back(g);
    }
  }
  return out;
}

std::string gpu_list_text(const std::vector<std::reference_wrapper<const GpuEcc>>& gpus) {
  std::vector<std::string> indices;
  std::vector<std::string> names;
  for (const GpuEcc& g : gpus) {
    indices.push_back(std::to_string(g.index));
    if (std::find(names.begin(), names.end(), g.name) == names.end()) names.push_back(g.name);
  }
  return "GPU " + text::join(indices, ", ") + " (" + text::join(names, ", ") + ")";
}

std::vector<std::string> off_explanation(
    const std::vector<std::reference_wrapper<const GpuEcc>>& gpus) {
  uint64_t largest_reserve = 0;
  uint64_t largest_whole = 0;
  for (const GpuEcc& g : gpus) {
    const uint64_t r = reserve(g);
    largest_reserve = std::max(largest_reserve, r);
    largest_whole = std::max(largest_whole, whole_memory(g, r));
  }
  return {
      gpu_list_text(gpus) + ": ECC keeps " + cli::size_text(largest_reserve) + " of " +
          cli::size_text(largest_whole) +
          " on each card (on GDDR memory it takes a sixteenth).",
      "Turned off, that memory goes to the model: a longer context and more chats at once.",
      "The cost: bit errors in the GPU memory are no longer corrected or reported. They are "
      "rare; when one happens, an answer can come out wrong or the server can stop.",
      "It applies only after a reboot: until then nothing changes, and `vorn-ai ecc on` undoes "
      "it.",
  };
}

driver::CommandPlan change_plan(const std::vector<std::reference_wrapper<const GpuEcc>>& gpus,
                                bool on) {
  std::vector<std::string> indices;
  for (const GpuEcc& g : gpus) indices.push_back(std::to_string(g.index));
  driver::CommandPlan plan;
  plan.commands = {{"nvidia-smi", "-i", text::join(indices, ","), "-e", on ? "1" : "0"}};
  plan.title = std::string("ECC ") + (on ? "on" : "off") + " on " + gpu_list_text(gpus);
  plan.note = "It applies after a reboot.";
  return plan;
}

void print_applied(bool on) {
  cli::print_flush(std::string("✓ ECC is ") + (on ? "on" : "off") +
                   " from the next reboot. Reboot this machine to apply it (`sudo reboot`): "
                   "until then the GPUs and a running model keep the memory they have" +
                   (on ? "" : "; afterwards the model's next start uses the memory freed") +
                   ".\n");
}

Failure unchanged_error(const std::string& message) {
  return Failure{"ECC unchanged: " + message, 1};
}

}  // namespace vorn::ai::ecc
