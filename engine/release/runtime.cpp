#include "engine/release/runtime.hpp"

#include <stdexcept>
#include <string>

#include "engine/entry/exact_integer.hpp"
#include "engine/release/inventory.hpp"

namespace vorn::engine::release {
namespace {

bool is_version_two(const Json& document) {
  const auto& version = document.at("version");
  return document.at("schema") == Json("vorn.release") && version.is_number_integer() &&
         exact_integer<int>(version) == 2;
}

Json refusal(const char* status, const char* reason) {
  return Json{{"status", status}, {"reason", reason}};
}

bool contains(const Json& list, const Json& item) {
  for (const auto& element : list) {
    if (element == item) return true;
  }
  return false;
}

// Empty or below the floor both refuse: an unknown C library version cannot prove the ABI.
bool version_below(const Json& host, const char* member, const Json& floor) {
  const auto it = host.find(member);
  const std::string have = it == host.end() ? std::string() : it->get<std::string>();
  return have.empty() || read_version(Json(have)) < read_version(floor);
}

Json gpu_rules(const Json& profile, const Json& host) {
  const auto min_count = profile.contains("min_gpu_count")
                             ? exact_integer<unsigned long>(profile.at("min_gpu_count"))
                             : 1ul;
  const auto& gpu = host.at("gpu");
  const bool observed = gpu.contains("status") && gpu.at("status") == Json("observed");
  if (!observed || gpu.at("devices").size() < min_count) {
    return refusal("no_gpu", "required NVIDIA devices or driver unavailable");
  }
  if (read_version(gpu.at("driver")) < read_version(profile.at("driver_min"))) {
    return refusal("driver_too_old", "update the NVIDIA driver to the declared minimum");
  }
  const auto& cc = profile.at("gpu_cc");
  for (unsigned long i = 0; i < min_count; ++i) {
    if (!contains(cc, gpu.at("devices").at(i).at("compute_capability"))) {
      return refusal("unsupported_gpu", "GPU compute capability differs from the signed profile");
    }
  }
  return Json{{"status", "host_compatible"}};
}

}  // namespace

std::array<std::uint32_t, 4> read_version(const Json& value) {
  const auto& text = value.get_ref<const std::string&>();
  std::array<std::uint32_t, 4> out{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    if (index == 4 || part.empty() || part.size() > 10 ||
        part.find_first_not_of("0123456789") != std::string::npos) {
      throw std::invalid_argument("capability: invalid numeric runtime version");
    }
    const auto number = std::stoull(part);
    if (number > 4294967295ull) {
      throw std::invalid_argument("capability: runtime version exceeds uint32");
    }
    out[index++] = static_cast<std::uint32_t>(number);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

Json verify_runtime(const std::filesystem::path& folder, const TrustedKeys& keys) {
  const auto root = std::filesystem::canonical(folder);
  ordinary(root / "release.json", false);
  const Json document = signed_value(read(root / "release.json"), keys);
  if (!is_version_two(document))
    throw std::invalid_argument("release: unsupported native manifest");
  if (!document.is_object() || !document.contains("key_id")) {
    throw std::invalid_argument("release: signed key identifier missing");
  }
  const auto listed = verify_files(root, document.at("files"), {"release.json"});
  for (const auto& [role, path] : document.at("executables").items()) {
    if (!listed.contains(path.get<std::string>())) {
      throw std::invalid_argument("release: executable absent from inventory");
    }
  }
  if (!listed.contains("engine.json")) {
    throw std::invalid_argument("release: engine descriptor absent from inventory");
  }
  const Json descriptor = read(root / "engine.json");
  const auto& version = descriptor.at("version");
  const bool matches = descriptor.at("schema") == Json("vorn.engine") &&
                       version.is_number_integer() && exact_integer<int>(version) == 2 &&
                       descriptor.at("executable") == document.at("executables").at("engine");
  if (!matches) {
    throw std::invalid_argument("release: engine descriptor differs from signed executable");
  }
  return document;
}

Json compatible(const Json& profile, const Json& host, bool model) {
  if (profile.at("os") != host.at("os")) return refusal("unsupported_abi", "unsupported os");
  if (profile.at("arch") != host.at("arch")) return refusal("unsupported_abi", "unsupported arch");
  if (profile.contains("cpu_features")) {
    for (const auto& feature : profile.at("cpu_features")) {
      if (!contains(host.at("cpu_features"), feature)) {
        return refusal("unsupported_abi", "required CPU instruction unavailable");
      }
    }
  }
  const auto& os = profile.at("os");
  if (os == Json("linux") && profile.contains("glibc_min") &&
      version_below(host, "glibc", profile.at("glibc_min"))) {
    return refusal("unsupported_abi", "host glibc is below the signed ELF ABI floor");
  }
  if (os == Json("darwin") && profile.contains("macos_min") &&
      version_below(host, "macos", profile.at("macos_min"))) {
    return refusal("unsupported_abi", "macOS is older than the signed minimum");
  }
  if (model && profile.contains("gpu_cc") && !profile.at("gpu_cc").empty()) {
    return gpu_rules(profile, host);
  }
  return Json{{"status", "host_compatible"}};
}

}  // namespace vorn::engine::release
