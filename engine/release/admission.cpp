#include "engine/release/admission.hpp"

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "engine/entry/exact_integer.hpp"
#include "engine/release/model.hpp"

extern char** environ;

namespace vorn::engine::release {
namespace {

std::string model_mode(const Environment& env, const TrustedKeys& keys) {
  if (auto mode = lookup(env, "VORN_MODEL_MODE")) return *mode;
  if (env.contains("VORN_MODEL_ROOT") || !keys.empty()) return "signed";
  return "site";
}

struct Choice {
  std::filesystem::path folder;
  Json request;  // null: no active request
};

Choice choose_model(const std::filesystem::path& release_root, const Environment& env) {
  if (auto root = lookup(env, "VORN_MODEL_ROOT")) {
    return {std::filesystem::canonical(*root), nullptr};
  }
  const auto site = release_root.parent_path().parent_path();
  const Json active = read(site / "active.json");
  if (active.at("runtime") != Json(release_root.filename().string())) {
    throw std::invalid_argument("model: active runtime/model pair differs");
  }
  const auto& id = active.at("model").get_ref<const std::string&>();
  if (id.size() != 64 || unhex(id).size() != 32) {
    throw std::invalid_argument("model: invalid immutable model ID");
  }
  return {std::filesystem::canonical(site / "models" / id), active.at("request")};
}

// `list` must be an array: a bare value is not a list of one (the JSON library's type error).
bool member_of(const Json& list, const Json& item) {
  for (const auto& element : list.get<std::vector<Json>>()) {
    if (element == item) return true;
  }
  return false;
}

void check_identity(const Json& request, const Json& metadata) {
  bool same =
      request.at("model") == metadata.at("id") && request.at("recipe") == metadata.at("recipe");
  if (request.is_object() && request.contains("revision") && !request.at("revision").is_null()) {
    const Json revision = metadata.contains("revision") ? metadata.at("revision") : Json(nullptr);
    same = same && request.at("revision") == revision;
  }
  if (!same)
    throw std::invalid_argument("model: active request differs from signed model and recipe");
}

void check_limits(const Json& compatibility, int tp, int context, int slots) {
  if (!compatibility.is_object()) return;
  bool within = true;
  if (compatibility.contains("tp")) within = member_of(compatibility.at("tp"), Json(tp));
  if (compatibility.contains("max_context")) {
    within = within && context <= exact_integer<int>(compatibility.at("max_context"));
  }
  if (compatibility.contains("max_slots")) {
    within = within && slots <= exact_integer<int>(compatibility.at("max_slots"));
  }
  if (!within)
    throw std::invalid_argument("model: active placement exceeds compiled provider limits");
}

std::string chosen_devices(const Json& request, const Json& host, int tp) {
  std::set<std::string> visible;
  for (const auto& device : host.at("gpu").at("devices")) {
    visible.insert(device.at("uuid").get<std::string>());
  }
  std::set<std::string> seen;
  std::string joined;
  // An array of strings; a bare string is the JSON library's type error, not a list of one.
  const auto devices = request.at("devices").get<std::vector<std::string>>();
  for (const auto& uuid : devices) {
    if (!visible.contains(uuid) || !seen.insert(uuid).second) {
      throw std::invalid_argument("devices: selected physical GPUs changed before launch");
    }
    joined += (joined.empty() ? "" : ",") + uuid;
  }
  if (devices.size() != static_cast<std::size_t>(tp)) {
    throw std::invalid_argument("devices: rank count differs from active request");
  }
  return joined;
}

void place(const Json& request, const Json& metadata, const Json& release_payload, const Json& host,
           Environment& bound) {
  check_identity(request, metadata);
  const int tp = exact_integer<int>(request.at("tp"));
  const int context = exact_integer<int>(request.at("context"));
  const int slots = exact_integer<int>(request.at("slots"));
  if (tp < 1 || context < 1 || slots < 1)
    throw std::invalid_argument("model: invalid active placement");
  bound["INFERENCE_TP"] = std::to_string(tp);
  bound["INFERENCE_CAPACITY"] = std::to_string(context);
  bound["INFERENCE_SLOTS"] = std::to_string(slots);
  if (release_payload.contains("compatibility")) {
    check_limits(release_payload.at("compatibility"), tp, context, slots);
  }
  const auto devices = request.is_object() ? request.find("devices") : request.end();
  if (devices != request.end() && !devices->is_null() && !devices->empty()) {
    bound["CUDA_VISIBLE_DEVICES"] = chosen_devices(request, host, tp);
  }
}

}  // namespace

Environment environment() {
  Environment out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  return out;
}

void prepare_model(const std::filesystem::path& release_root, const Json& release_payload,
                   const Json& host, const TrustedKeys& keys) {
  const auto env = environment();
  const auto mode = model_mode(env, keys);
  if (mode == "site" || mode == "calibrated") return;
  if (mode != "signed") throw std::invalid_argument("model: unknown admission mode");

  const auto choice = choose_model(release_root, env);
  const Json manifest = model_metadata(choice.folder, keys);
  const auto& metadata = manifest.at("metadata");
  if (metadata.at("provider_id") != release_payload.at("provider_id")) {
    throw std::invalid_argument("model: signed provider differs from the native engine");
  }
  const auto needed = metadata.contains("runtime_capabilities")
                          ? metadata.at("runtime_capabilities")
                          : Json::array();
  for (const auto& capability : needed) {
    if (!member_of(release_payload.at("capabilities"), capability)) {
      throw std::invalid_argument("capability: model requires unavailable compiled capability");
    }
  }
  auto bound =
      model_environment(choice.folder, manifest, provider_contract("dense", "portable"), env);
  if (!choice.request.is_null()) place(choice.request, metadata, release_payload, host, bound);
  for (const auto& [name, value] : bound) {
    const auto set = lookup(env, name);
    if (set && *set != value) {
      throw std::invalid_argument(
          "environment: requested setting differs from signed model profile: " + name);
    }
  }
  verify_model(choice.folder, manifest, keys);
  for (const auto& [name, value] : bound) {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
      throw std::runtime_error("cannot bind model environment");
    }
  }
  if (setenv("VORN_MODEL_ROOT", choice.folder.c_str(), 1) != 0) {
    throw std::runtime_error("cannot bind model environment");
  }
}

void bind_request(Json& request) {
  const auto env = environment();
  if (!env.contains("VORN_MODEL_ROOT")) return;
  const auto mode = lookup(env, "VORN_MODEL_MODE");
  if (mode && *mode != "signed") return;
  for (const auto& [field, variable] :
       {std::pair<const char*, const char*>{"model", "INFERENCE_MODEL"},
        std::pair<const char*, const char*>{"quantized", "INFERENCE_QUANTIZED"}}) {
    const auto bound = lookup(env, variable);
    if (!bound) continue;
    if (request.is_object() && request.contains(field)) {
      const auto& given = request.at(field);
      const bool same =
          given.is_string() && std::filesystem::weakly_canonical(given.get<std::string>()) ==
                                   std::filesystem::weakly_canonical(*bound);
      if (!same)
        throw std::invalid_argument("model: request path differs from signed model binding");
    }
    request[field] = *bound;
  }
}

}  // namespace vorn::engine::release
