#include "vm/options.hpp"

#include <string_view>
#include <variant>

#include "common/jsonl/text.hpp"

namespace vorn::vm {

const char* const kUsageText =
    "Usage: vorn-vm run --disk <raw> [--seed <iso>] --efi-vars <file> [--create-efi-vars] "
    "--cpus N --memory-mb N\n"
    "                   --console <log> --agent-socket <unix path> [--network nat] "
    "[--pidfile <file>]\n"
    "                   [--stop-with-parent]\n"
    "       vorn-vm check\n"
    "       vorn-vm --version\n";

namespace {

std::optional<std::int64_t> parse_signed(std::string_view s) {
  auto r = jsonl::parse_int<std::int64_t>(s);
  if (auto* v = std::get_if<std::int64_t>(&r)) return *v;
  return std::nullopt;
}

// Unsigned by the same rule; a leading "-" is accepted only for zero ("-0", "-000").
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (s.size() > 1 && s[0] == '-') {
    if (s.substr(1).find_first_not_of('0') == std::string_view::npos) return 0;
    return std::nullopt;
  }
  auto r = jsonl::parse_int<std::uint64_t>(s);
  if (auto* v = std::get_if<std::uint64_t>(&r)) return *v;
  return std::nullopt;
}

}  // namespace

RunOptions parseRunOptions(const std::vector<std::string>& args) {
  RunOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--create-efi-vars") {
      o.createEfiVars = true;
      continue;
    }
    if (a == "--stop-with-parent") {
      o.stopWithParent = true;
      continue;
    }
    static const char* const kValued[] = {"--disk",         "--seed",      "--efi-vars",
                                          "--cpus",         "--memory-mb", "--console",
                                          "--agent-socket", "--network",   "--pidfile"};
    bool valued = false;
    for (const char* name : kValued) valued = valued || a == name;
    if (!valued) throw OptionsError("unknown argument " + a);
    if (i + 1 >= args.size() || args[i + 1].empty()) throw OptionsError(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--disk") {
      o.disk = v;
    } else if (a == "--seed") {
      o.seed = v;
    } else if (a == "--efi-vars") {
      o.efiVars = v;
    } else if (a == "--cpus") {
      auto n = parse_signed(v);
      if (!n || *n < 1) throw OptionsError("--cpus needs a whole number above 0");
      o.cpus = *n;
    } else if (a == "--memory-mb") {
      auto n = parse_unsigned(v);
      if (!n || *n == 0) throw OptionsError("--memory-mb needs a whole number above 0");
      o.memoryMB = *n;
    } else if (a == "--console") {
      o.console = v;
    } else if (a == "--agent-socket") {
      o.agentSocket = v;
    } else if (a == "--network") {
      if (v != "nat")
        throw OptionsError("--network can only be nat (no network device without it)");
      o.network = v;
    } else {
      o.pidfile = v;
    }
  }
  if (o.disk.empty()) throw OptionsError("--disk is required");
  if (o.efiVars.empty()) throw OptionsError("--efi-vars is required");
  if (o.console.empty()) throw OptionsError("--console is required");
  if (o.agentSocket.empty()) throw OptionsError("--agent-socket is required");
  return o;
}

}  // namespace vorn::vm
