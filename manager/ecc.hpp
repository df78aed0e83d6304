#pragma once
// ECC of NVIDIA GPUs: each card's mode now and after the next reboot, what ECC costs a card
// with GDDR memory, and the nvidia-smi command that switches it. Cards with HBM memory keep
// their ECC bits apart from the data: switching ECC off gains nothing there.

#include "manager/driver.hpp"
#include "manager/failure.hpp"
#include "manager/hardware.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::ecc {

enum class EccMode { Off, On, Unknown };

struct GpuEcc {
  uint32_t index = 0;
  std::string name;
  uint64_t memory_total = 0;  // bytes, as the driver reports it now
  EccMode current = EccMode::Unknown;
  EccMode pending = EccMode::Unknown;
};

// The cards nvidia-smi lists; empty without nvidia-smi or a usable table.
std::vector<GpuEcc> query_gpus();
std::vector<GpuEcc> query_gpus(const hardware::System& system);
// The rows of nvidia-smi's index,name,memory.total,ecc.mode.current,ecc.mode.pending query.
std::vector<GpuEcc> parse_ecc_table(std::string_view csv);

bool is_hbm_gpu(std::string_view name);
// What ECC holds back on a card: a fifteenth of the reported total on a GDDR card with ECC
// on, else 0.
uint64_t reserve(const GpuEcc& gpu);
std::string describe_gpu(const GpuEcc& gpu);
// The cards that would gain memory with ECC off, counting a change already pending.
std::vector<std::reference_wrapper<const GpuEcc>> gddr_with_ecc_on(const std::vector<GpuEcc>& gpus);
std::string gpu_list_text(const std::vector<std::reference_wrapper<const GpuEcc>>& gpus);
std::vector<std::string> off_explanation(
    const std::vector<std::reference_wrapper<const GpuEcc>>& gpus);
driver::CommandPlan change_plan(const std::vector<std::reference_wrapper<const GpuEcc>>& gpus,
                                bool on);
void print_applied(bool on);
Failure unchanged_error(const std::string& text);

}  // namespace vorn::ai::ecc
