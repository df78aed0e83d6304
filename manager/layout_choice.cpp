#include "manager/layout_choice.hpp"

#include "manager/console.hpp"
#include "manager/layout.hpp"
#include "manager/text.hpp"

#include <cstdlib>

namespace vorn::ai::commands {
namespace {

const char* layout_text(const std::string& layout) {
  if (layout == "tp2") return "TP2: split one model across two GPUs";
  if (layout == "dp2") return "DP2: recommended from 16 concurrent streams";
  return "One GPU";
}

}  // namespace

std::string worker_module(const catalog::Format& format, const catalog::Engine& engine) {
  if (format.worker) return *format.worker;
  if (engine.worker) return *engine.worker;
  return kDefaultWorker;
}

Result<std::optional<std::string>> choose_layout(const hardware::Machine& machine,
                                                 const home::HomeState& state,
                                                 const catalog::RatedFormat& chosen,
                                                 const catalog::EngineEntry& engine,
                                                 const std::optional<std::string>& parallel) {
  std::optional<std::string> visible;
  if (const char* v = std::getenv("CUDA_VISIBLE_DEVICES"); v && text::valid_utf8(v)) visible = v;
  return choose_layout(machine, state, chosen, engine, parallel, visible);
}

Result<std::optional<std::string>> choose_layout(const hardware::Machine& machine,
                                                 const home::HomeState& state,
                                                 const catalog::RatedFormat& chosen,
                                                 const catalog::EngineEntry& engine,
                                                 const std::optional<std::string>& parallel,
                                                 const std::optional<std::string>& visible) {
  const auto& format = *chosen.format;
  const auto& model_id = chosen.model->id;
  const auto worker = worker_module(format, engine.second);
  std::optional<std::string> requested = parallel;
  if (!requested && format.gpus <= 1 && state.is_object()) {
    const auto models = state.find("models");
    if (models != state.end() && models->is_object()) {
      const auto record = models->find(model_id);
      if (record != models->end() && record->is_object()) {
        const auto kept = record->find("parallel");
        if (kept != record->end() && kept->is_string()) requested = kept->get<std::string>();
      }
    }
  }
  const std::vector<uint32_t> ccs =
      engine.second.match.cc ? *engine.second.match.cc : std::vector<uint32_t>{};
  const auto& backend = engine.second.backend;
  const bool combination = model_id == "qwen3.8-27b" && (backend == "cuda" || backend == "a2") &&
                           worker == kDefaultWorker;
  if (!combination) {
    if (parallel) {
      if (auto checked = layout::check(model_id, backend, worker, *parallel); !checked) {
        return checked.failure();
      }
    }
    return std::optional<std::string>{};
  }
  const std::string chosen_layout =
      requested ? *requested : layout::default_layout(machine, ccs, visible, format.gpu_gb);
  if (auto checked = layout::check(model_id, backend, worker, chosen_layout); !checked) {
    return checked.failure();
  }
  if (format.gpus >= 2 && chosen_layout != "tp2") {
    // The format's name is the site's text: it reaches the terminal without control bytes.
    return Failure::usage("the " + text::printable(chosen.format_name) + " format needs two GPUs in tp2, not " +
                          chosen_layout + " (--parallel tp2)");
  }
  if (auto placed = layout::pick_gpus(machine, chosen_layout, ccs, visible, format.gpu_gb);
      !placed) {
    return placed.failure();
  }
  if (chosen_layout != "single") {
    cli::print_flush(std::string("GPUs: ") + layout_text(chosen_layout) + "\n");
  }
  return std::optional<std::string>{chosen_layout};
}

}  // namespace vorn::ai::commands
