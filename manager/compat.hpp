#pragma once
// NVIDIA's CUDA forward-compatibility package: a Debian package whose data member holds a
// newer user-space libcuda.so.1 under a `compat` folder. It is fetched, taken apart without
// any system package tool (our own ar reader, xz or gzip, then the tar entries written by this
// code into one flat folder), tested with the engine's `cuda-probe` command, and the outcome
// is recorded in HOME/compat/<cuda>/ as "ok.json" or "failed.json".

#include "manager/catalog.hpp"
#include "manager/failure.hpp"
#include "manager/json_util.hpp"
#include "manager/system_tools.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::ai::compat {

// The catalog's description of the package.
using CompatSpec = catalog::CompatSpec;

struct Works {
  bool operator==(const Works&) const = default;
};
struct Fails {
  std::string message;
  bool operator==(const Fails&) const = default;
};
using Outcome = std::variant<Works, Fails>;

// The probe's wait; the engine is given this long before it counts as failed.
inline constexpr std::chrono::seconds kProbeLimit{120};
// The CUDA version (1000 * major + 10 * minor) a working package must report at least.
inline constexpr int64_t kMinimumVersion = 13000;

// HOME/compat/<cuda> ("cuda" when the package names no version); a Failure when the
// catalog's `cuda` is not one plain folder name.
Result<std::filesystem::path> package_folder(const std::filesystem::path& home,
                                             const CompatSpec& spec);

// The outcome recorded for this very package (by its SHA-256), or nothing.
std::optional<Outcome> recorded_result(const std::filesystem::path& home, const CompatSpec& spec);

// Fetches `spec.url` to `deb` with the expected SHA-256 and size, or fails with the
// download's own Failure.
using Fetch = std::function<Status(const CompatSpec& spec, const std::filesystem::path& deb)>;

// The Fetch of a real install: `download_file` over `connections` connections.
Fetch package_download(uint64_t connections);

// Downloads, unpacks, tests and records the package. A package that was fetched and tested
// gives its Outcome; a Failure means it could not be fetched or unpacked.
Result<Outcome> install(const std::filesystem::path& home, const CompatSpec& spec,
                        const std::filesystem::path& engine, const std::string& library_path,
                        const Fetch& fetch);

// ---- the steps, for their own tests ----

struct ArMember {
  std::string name;
  uint64_t offset = 0;  // of the member's data
  uint64_t size = 0;
};
// The members of an ar archive; each lies whole inside the file.
Result<std::vector<ArMember>> read_ar(const std::filesystem::path& deb);

// Writes the data member, decompressed by its name's extension, to `tar`.
Status extract_data(const std::filesystem::path& deb, const ArMember& member,
                    const std::filesystem::path& tar);

// Writes every file and link found under a `compat` folder of the tar into `folder`, flat;
// the number of regular files written.
Result<uint64_t> unpack(const std::filesystem::path& tar, const std::filesystem::path& folder);

// The probe's answer as a JSON object (see install), from the captured run.
json::Ordered probe_answer(const system_tools::Captured& run, const std::filesystem::path& engine);
// Works when rc is 0, version at least kMinimumVersion and library inside the folder; else
// the message of the failure.
Outcome judge(const json::Ordered& answer, const std::filesystem::path& folder);

}  // namespace vorn::ai::compat
