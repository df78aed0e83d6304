#include "engine/release/gate.hpp"

#include <array>
#include <stdexcept>

#include "engine/release/admission.hpp"
#include "engine/release/host.hpp"
#include "engine/release/inventory.hpp"
#include "engine/release/runtime.hpp"

namespace vorn::engine::release {
namespace {

constexpr std::string_view kRouterSocket = "INFERENCE_ROUTER_SOCKET=";

enum class Arity { None, One, List };

// The options of `serve`, with what each consumes, so the gate reads the command line exactly
// as `serve` will: a "--help" that serve takes as a value (an API key, a host) must not turn a
// serving process into an unadmitted "help".
struct ServeOption {
  std::string_view name;
  Arity arity;
};
constexpr ServeOption kServeOptions[] = {
    {"--help", Arity::None},
    {"--host", Arity::One},
    {"--port", Arity::One},
    {"--served-model-name", Arity::List},
    {"--reasoning-parser", Arity::One},
    {"--tool-call-parser", Arity::One},
    {"--reasoning-field", Arity::One},
    {"--default-reasoning-effort", Arity::One},
    {"--thinking-default", Arity::None},
    {"--no-thinking-default", Arity::None},
    {"--api-key", Arity::List},
    {"--cache-isolation", Arity::One},
    {"--event-timeout", Arity::One},
    {"--stall-seconds", Arity::One},
    {"--load-stall-seconds", Arity::One},
    {"--worker-restarts", Arity::One},
    {"--worker-restart-backoff", Arity::One},
    {"--responses-store", Arity::One},
    {"--tokenizer", Arity::One},
    {"--max-request-mb", Arity::One},
    {"--worker-module", Arity::One},
    {"--data-parallel", Arity::One},
    {"--format", Arity::One},
    {"--worker-env", Arity::One},
    {"--log-requests", Arity::None},
};

const ServeOption* serve_option(std::string_view word) {
  for (const auto& option : kServeOptions) {
    if (option.name == word) return &option;
  }
  return nullptr;
}

bool is_option_word(std::string_view word) {
  return word.size() > 1 && word.starts_with("--");
}

struct ServeScan {
  bool help = false;
  std::string router_socket;
};

// Walks serve's options in serve's own order. A command line serve would refuse is still
// admitted as serving (serve fails on it afterwards); only a --help that serve itself reaches
// makes it "help".
ServeScan scan_serve(int argc, const char* const* argv, std::string router_socket) {
  ServeScan scan{false, std::move(router_socket)};
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    const auto* option = serve_option(word);
    if (option == nullptr) break;
    if (option->name == "--help") {
      scan.help = true;
      break;
    }
    if (option->arity == Arity::None) continue;
    if (i + 1 >= argc) break;
    const std::string_view value = argv[++i];
    if (option->name == "--worker-env" && value.starts_with(kRouterSocket)) {
      scan.router_socket = std::string(value.substr(kRouterSocket.size()));
    }
    if (option->arity == Arity::List) {
      while (i + 1 < argc && !is_option_word(argv[i + 1])) ++i;
    }
  }
  return scan;
}

void check_executable(const Json& payload, const std::filesystem::path& root,
                      const std::filesystem::path& executable) {
  const auto& signed_path = payload.at("executables").at("engine").get_ref<const std::string&>();
  if (root / relative(signed_path, false) != executable) {
    throw std::invalid_argument("release: selected executable differs from signed artifact");
  }
}

}  // namespace

std::string_view admission_mode(int argc, const char* const* argv,
                                const std::map<std::string, std::string>& environment) {
  const std::string_view word = argc < 2 ? std::string_view() : std::string_view(argv[1]);
  if (word != "serve" && word != "worker") {
    if (word == "router" && argc > 2 && std::string_view(argv[2]) == "connect") return "connect";
    return word;
  }
  const auto found = environment.find("INFERENCE_ROUTER_SOCKET");
  std::string socket = found == environment.end() ? std::string() : found->second;
  if (word == "serve") {
    auto scan = scan_serve(argc, argv, std::move(socket));
    if (scan.help) return "help";
    socket = std::move(scan.router_socket);
  }
  return socket.empty() ? word : std::string_view("connect");
}

bool gpu_command(std::string_view mode) {
  return mode == "serve" || mode == "worker" || mode == "router" || mode == "follow" ||
         mode == "run-ids" || mode == "generate" || mode == "connect";
}

void admit(const std::filesystem::path& executable, std::string_view mode) {
  admit(executable, mode, trusted_keys());
}

void admit(const std::filesystem::path& executable, std::string_view mode,
           const TrustedKeys& keys) {
  const auto canonical = std::filesystem::canonical(executable);
  const auto root = canonical.parent_path();
  if (!std::filesystem::exists(root / "release.json")) {
    // An engine that trusts keys exists to run only signed releases; without the document
    // there is nothing to check it against, so it must not run unchecked.
    if (!keys.empty()) throw std::invalid_argument("release: signed release manifest missing");
    return;
  }
  const Json payload = verify_runtime(root, keys);
  check_executable(payload, root, canonical);
  const bool gpus = gpu_command(mode);
  const Json observed = host(gpus);
  const Json report = compatible(payload.at("compatibility"), observed, gpus);
  if (report.at("status") != Json("host_compatible")) {
    throw std::invalid_argument(report.dump());
  }
  if (gpus) prepare_model(root, payload, observed, keys);
}

}  // namespace vorn::engine::release
