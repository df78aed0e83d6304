#include "engine/release/command.hpp"

#include <iostream>
#include <stdexcept>
#include <string_view>

#include "engine/release/host.hpp"
#include "engine/release/runtime.hpp"

namespace vorn::engine::release {
namespace {

void print(std::ostream& out, const Json& document) {
  out << document.dump() << '\n' << std::flush;
}

}  // namespace

int command(int argc, const char* const* argv, const std::filesystem::path& executable) {
  return command(argc, argv, executable, trusted_keys(), std::cout);
}

int command(int argc, const char* const* argv, const std::filesystem::path& executable,
            const TrustedKeys& keys, std::ostream& out) {
  if (argc < 3) {
    throw std::invalid_argument("usage: vorn-engine release verify|doctor [ROOT] | release trust");
  }
  const std::string_view sub = argv[2];
  if (sub == "trust" && argc == 3) {
    Json table = Json::object();
    for (const auto& [id, key] : keys) table[id] = key;
    // Enforced: this build refuses to run any gated command without a verified release.
    print(out, Json{{"keys", std::move(table)}, {"enforced", !keys.empty()}});
    return 0;
  }
  const auto root = argc == 4 ? std::filesystem::path(argv[3]) : executable.parent_path();
  const Json payload = verify_runtime(root, keys);
  if (sub == "verify") {
    print(out, Json{{"status", "release_verified"},
                    {"root", std::filesystem::canonical(root).string()},
                    {"key_id", payload.at("key_id")}});
    return 0;
  }
  if (sub == "doctor") {
    const Json observed = host(true);
    Json report = compatible(payload.at("compatibility"), observed, true);
    report["observed"] = observed;
    print(out, report);
    return report.at("status") == Json("host_compatible") ? 0 : 2;
  }
  throw std::invalid_argument("unknown release command");
}

}  // namespace vorn::engine::release
