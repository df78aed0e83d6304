#include "engine/release/contract.hpp"

#include <array>
#include <set>
#include <stdexcept>

#include "engine/release/inventory.hpp"

namespace vorn::engine::release {
namespace {

// Settings the engine owns itself: a model must not be able to change how the engine is
// started, placed or admitted.
constexpr std::array<std::string_view, 13> kReserved = {
    "INFERENCE_EXECUTABLE", "INFERENCE_PYTHONPATH", "INFERENCE_NATIVE_PROVENANCE",
    "INFERENCE_MODULE",     "INFERENCE_SERVICE",    "INFERENCE_SERVICE_CONFIG",
    "INFERENCE_TP",         "INFERENCE_CAPACITY",   "INFERENCE_SLOTS",
    "VORN_RELEASE_ROOT",    "VORN_MODEL_ROOT",      "VORN_MODEL_MODE",
    "VORN_MODEL_ADMISSION"};

bool allowed_name(std::string_view name) {
  const bool family =
      name.starts_with("INFERENCE_") || name.starts_with("VORN_") || name.starts_with("RO41_");
  if (!family) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  for (auto reserved : kReserved) {
    if (name == reserved) return false;
  }
  return true;
}

bool is_path_binding(const Json& value) {
  return value.is_object() && value.size() == 1 && value.contains("path") &&
         value.at("path").is_string();
}

bool declared(const std::string& path, const std::set<std::string>& assets) {
  if (path == "." || assets.contains(path)) return true;
  const auto prefix = path + "/";
  for (const auto& asset : assets) {
    if (asset.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> lookup(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

namespace {

void add_names(std::set<std::string>& into, const Json& names) {
  for (const auto& name : names) into.insert(name.get<std::string>());
}

struct Binding {
  Environment bound;
  std::set<std::string> paths;  // names bound as path bindings
};

Binding bind_signed(const std::filesystem::path& folder, const Json& signed_env,
                    const std::set<std::string>& assets) {
  Binding out;
  for (const auto& [name, value] : signed_env.items()) {
    if (!allowed_name(name)) {
      throw std::invalid_argument("environment: forbidden signed worker setting: " + name);
    }
    if (value.is_string() && value.get_ref<const std::string&>().find('\0') == std::string::npos) {
      out.bound[name] = value.get<std::string>();
      continue;
    }
    if (!is_path_binding(value)) {
      throw std::invalid_argument("environment: expected NUL-free string or relative model path");
    }
    const auto path = value.at("path").get<std::string>();
    relative(path, true);
    if (!declared(path, assets)) {
      throw std::invalid_argument("model: path binding has no declared asset: " + name);
    }
    out.bound[name] = path == "." ? folder.string() : (folder / relative(path, false)).string();
    out.paths.insert(name);
  }
  return out;
}

std::set<std::string> required_names(const Json& contract, const Json& signed_env,
                                     const std::set<std::string>& assets,
                                     const Environment& process) {
  std::set<std::string> required;
  add_names(required, contract.at("required"));
  for (const auto& [asset, names] : contract.at("if_asset").items()) {
    if (assets.contains(asset)) add_names(required, names);
  }
  for (const auto& [variable, cases] : contract.at("when").items()) {
    Json selector = Json(lookup(process, variable).value_or(""));
    if (signed_env.contains(variable)) selector = signed_env.at(variable);
    if (selector.is_string() && cases.contains(selector.get<std::string>())) {
      add_names(required, cases.at(selector.get<std::string>()));
    }
  }
  return required;
}

}  // namespace

Json provider_contract(std::string_view adapter, std::string_view backend) {
  const auto object = Json::object();
  const auto array = Json::array();
  auto row = [&](Json required, Json optional, Json if_asset, Json when, Json one_of) {
    return Json{{"required", std::move(required)},
                {"optional", std::move(optional)},
                {"if_asset", std::move(if_asset)},
                {"when", std::move(when)},
                {"one_of", std::move(one_of)}};
  };
  if (adapter == "ro41") {
    return row({"INFERENCE_RO41_ROOT", "INFERENCE_RO41_ATLAS"}, {"INFERENCE_RO41_WEIGHTS"}, object,
               object, array);
  }
  if (adapter == "glm") {
    return row({"INFERENCE_GLM_CHECKPOINT"}, {"INFERENCE_GLM_MTP_RECIPE"}, object, object,
               Json::array({Json::array({"INFERENCE_GLM_WEIGHTS"}),
                            Json::array({"INFERENCE_GLM_DENSE", "INFERENCE_GLM_RECIPE"})}));
  }
  if (backend == "hybrid") {
    return row({"INFERENCE_MODEL"},
               {"INFERENCE_QUANTIZED", "INFERENCE_HYBRID_WEIGHTS", "INFERENCE_HYBRID_EMBED",
                "INFERENCE_HYBRID_MTP", "INFERENCE_DRAFT_VOCAB"},
               object, object, array);
  }
  Json when = Json::object();
  when["INFERENCE_DRAFTER"] = Json{{"dflash2", Json::array({"INFERENCE_DRAFTER_PATH"})},
                                   {"auto", Json::array({"INFERENCE_DRAFTER_PATH"})}};
  return row({"INFERENCE_MODEL"},
             {"INFERENCE_QUANTIZED", "INFERENCE_DRAFT_VOCAB", "INFERENCE_DRAFTER_PATH",
              "VORN_MTP_WEIGHTS", "VORN_DFLASH2"},
             Json{{"model.catalog.json", Json::array({"INFERENCE_QUANTIZED"})}}, when, array);
}

Environment model_environment(const std::filesystem::path& folder, const Json& payload,
                              const Json& contract, const Environment& process) {
  const auto& metadata = payload.at("metadata");
  const auto found = metadata.find("worker_environment");
  if (found == metadata.end() || !found->is_object() || found->empty()) {
    throw std::invalid_argument("model: signed worker environment missing");
  }
  const Json& signed_env = *found;
  std::set<std::string> assets;
  for (const auto& entry : payload.at("files")) assets.insert(entry.at("path").get<std::string>());

  auto binding = bind_signed(folder, signed_env, assets);
  const auto required = required_names(contract, signed_env, assets, process);
  for (const auto& name : required) {
    if (!binding.paths.contains(name)) {
      throw std::invalid_argument("model: missing signed path binding: " + name);
    }
  }
  std::set<std::string> selectors = required;
  const auto& one_of = contract.at("one_of");
  bool satisfied = one_of.empty();
  for (const auto& alternative : one_of) {
    bool all = true;
    for (const auto& name : alternative) {
      const auto text = name.get<std::string>();
      selectors.insert(text);
      all = all && binding.paths.contains(text);
    }
    satisfied = satisfied || all;
  }
  if (!satisfied) throw std::invalid_argument("model: missing signed alternative weight paths");
  add_names(selectors, contract.at("optional"));
  for (const auto& name : selectors) {
    if (signed_env.contains(name) && !binding.paths.contains(name)) {
      throw std::invalid_argument("model: asset selector requires relative path: " + name);
    }
    if (!lookup(process, name).value_or("").empty() && !signed_env.contains(name)) {
      throw std::invalid_argument("environment: unbound model asset selector: " + name);
    }
  }
  for (const auto& [name, value] : binding.bound) {
    const auto it = process.find(name);
    if (it != process.end() && it->second != value) {
      throw std::invalid_argument("environment: requested setting differs from signed model: " +
                                  name);
    }
  }
  return std::move(binding.bound);
}

}  // namespace vorn::engine::release
