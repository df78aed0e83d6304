#pragma once
// The command executor: runs the one Command of a vorn-ai process on the main thread and
// gives its exit code or its Failure (cli::run prints the Failure).

#include "manager/cli.hpp"
#include "manager/failure.hpp"
#include "manager/compat.hpp"
#include "manager/driver_check.hpp"
#include "manager/ecc.hpp"
#include "manager/hardware.hpp"
#include "manager/net/inventory.hpp"

#include <functional>
#include <optional>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::ai::commands {

Result<int> execute(const cli::Command& command);

// The last `count` lines of a file, read from at most its last 64 KiB; empty when the file
// cannot be read or is not a regular file.
std::vector<std::string> tail_lines(const std::filesystem::path& path, uint64_t count);

// The machine summary block: "This machine", the description, the disk where models go.
void print_machine(const hardware::Machine& machine, const std::filesystem::path& models_dir);
// The network block of `check` and `cluster`: its heading, then the inventory's summary lines
// indented by two spaces.
std::string network_text(const net::Inventory& inventory);
void print_network(const net::Inventory& inventory);
// The larger of the folder's free space and the roomiest candidate place's.
uint64_t largest_free_space(const std::filesystem::path& folder);

// What `check` needs of the catalog: the engines' needs and the forward-compatibility
// package, if the catalog offers one.
struct CheckCatalog {
  std::vector<hardware::EngineNeeds> engines;
  std::optional<compat::CompatSpec> compat;
};
// `vorn-ai check`, with the catalog read by `load_catalog` (a Failure's message is printed).
Result<int> check_command(const std::function<Result<CheckCatalog>()>& load_catalog);
// Its requirement rows, the GPU memory and ECC section and the verdict; the exit code.
int print_check_rows(const hardware::Machine& machine,
                     const std::vector<hardware::Requirement>& rows,
                     const std::vector<ecc::GpuEcc>& ecc_rows);

// What `driver` needs of the catalog's side: the catalog's engines and package (or the
// Failure of reading it, with the site named by the caller), and the driver check and offer
// that `install` shares, given the machine, the engines, --yes, whether standard input is a
// terminal and what is recorded of the package.
using DriverCheck = std::function<Result<bool>(hardware::Machine&,
                                               const std::vector<hardware::EngineNeeds>&,
                                               bool yes, bool terminal, CompatRecord)>;
Result<int> driver_command(const hardware::Machine& machine, bool yes,
                           const std::function<Result<CheckCatalog>()>& load_catalog,
                           const DriverCheck& check_driver);

// The site's catalog (or the copy kept here when the site cannot be read) as `check` and
// `driver` read it; `site` is set to the origin asked.
Result<CheckCatalog> load_check_catalog(std::string& site);

// `vorn-ai ecc` with its mode and --yes.
Result<int> ecc_command(cli::EccMode mode, bool yes);

}  // namespace vorn::ai::commands
