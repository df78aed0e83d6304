#include "engine/worker/format.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vorn::engine::worker {
namespace {

namespace fs = std::filesystem;

// Format name to its folder under the shared "quant" folder; "exact" has none.
const std::map<std::string, std::string>& formats() {
  static const std::map<std::string, std::string> kFormats = {
      {"exact", ""},           {"standard", "int7s2"},   {"large", "int7s2"},
      {"compact", "k-gateup"}, {"throughput", "e3m3"},   {"native", "mx"},
      {"calibrated", "calibrated"}};
  return kFormats;
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::string get(const std::map<std::string, std::string>& env, const std::string& key) {
  const auto found = env.find(key);
  return found == env.end() ? std::string() : found->second;
}

// The path rebuilt from its elements without empty and "." elements.
fs::path normalised(const std::string& text) {
  fs::path out;
  if (!text.empty() && text.front() == '/') out = "/";
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) end = text.size();
    const std::string element = text.substr(at, end - at);
    if (!element.empty() && element != ".") out /= element;
    at = end + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

void resolve_format(std::map<std::string, std::string>& env) {
  const std::string format = get(env, "INFERENCE_FORMAT");
  if (format.empty()) return;
  const auto known = formats().find(format);
  if (known == formats().end()) throw std::invalid_argument("unknown INFERENCE_FORMAT");
  if (!get(env, "INFERENCE_QUANTIZED").empty()) {
    throw std::invalid_argument("INFERENCE_FORMAT and INFERENCE_QUANTIZED both set: keep one");
  }
  const std::string given = get(env, "INFERENCE_MODEL");
  const fs::path model = normalised(given.empty() ? "artifacts/model" : given);
  const fs::path chosen = model / format;
  const fs::path base = model / "base";
  const bool exact = format == "exact";

  if (!is_folder(base) && !is_folder(chosen)) {
    env["INFERENCE_MODEL"] = model.string();
    if (exact) {
      env["INFERENCE_QUANTIZED"] = "";
      return;
    }
    const fs::path quant = model.parent_path() / "quant" / known->second;
    if (!is_folder(quant)) throw std::invalid_argument("requested weight format is not installed");
    env["INFERENCE_QUANTIZED"] = quant.string();
    return;
  }
  if (!is_folder(chosen)) throw std::invalid_argument("requested weight format is not installed");

  fs::path drafts;
  if (exact) {
    env["INFERENCE_MODEL"] = chosen.string();
    env["INFERENCE_QUANTIZED"] = "";
    drafts = is_folder(base) ? base : chosen;
  } else {
    const fs::path checkpoint = chosen / "checkpoint";
    const fs::path container = chosen / "container";
    env["INFERENCE_MODEL"] = (is_folder(checkpoint) ? checkpoint : base).string();
    env["INFERENCE_QUANTIZED"] = (is_folder(container) ? container : chosen).string();
    drafts = env["INFERENCE_MODEL"];
  }
  if (env.find("INFERENCE_DRAFT_VOCAB") == env.end() && is_file(drafts / "draft-vocab.i32")) {
    env["INFERENCE_DRAFT_VOCAB"] = (drafts / "draft-vocab.i32").string();
    if (env.find("VORN_MTP_WEIGHTS") == env.end() && is_file(drafts / "draft-mtp.safetensors")) {
      env["VORN_MTP_WEIGHTS"] = (drafts / "draft-mtp.safetensors").string();
    }
  }
  if (env.find("INFERENCE_DRAFTER_PATH") == env.end() && is_folder(model / "dflash2")) {
    env["INFERENCE_DRAFTER_PATH"] = (model / "dflash2").string();
  }
}

}  // namespace vorn::engine::worker
