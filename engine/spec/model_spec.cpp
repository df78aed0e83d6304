#include "engine/spec/model_spec.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/files/read.hpp"
#include "engine/spec/adapters.hpp"
#include "engine/spec/config_reader.hpp"

namespace vorn::spec {

namespace {

// Config files come from downloaded model folders; deeper nesting than this is refused
// before the parser builds (and later tears down) the tree.
constexpr int kMaxNesting = 512;

// Config files are a few kilobytes; a larger one is not a config file.
constexpr std::uint64_t kConfigCap = 16ull << 20;

// True when the first JSON value of `text` nests deeper than `limit` containers. Strings
// are skipped so that brackets inside them do not count.
bool nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      // The first value ends when its outermost container closes.
      if (--depth <= 0) return false;
    }
  }
  return false;
}

}  // namespace

std::string ModelSpec::tensor(const std::string& role, int layer) const {
  if (layer >= 0) {
    const auto main_count = static_cast<std::int64_t>(layers.size());
    const auto total = main_count + static_cast<std::int64_t>(mtp_layers.size());
    if (layer >= total) {
      throw std::invalid_argument("tensor " + role + ": layer " + std::to_string(layer) + " of " +
                                  std::to_string(total));
    }
    if (const auto found = names.layer_roles.find(role); found != names.layer_roles.end()) {
      const bool mtp = layer >= main_count;
      std::string prefix = mtp ? names.mtp_prefix : names.layer_prefix;
      const std::int64_t number = mtp ? layer - main_count + names.mtp_offset : layer;
      if (const auto braces = prefix.find("{}"); braces != std::string::npos) {
        prefix.replace(braces, 2, std::to_string(number));
      }
      if (mtp) {
        if (const auto own = names.mtp_roles.find(role); own != names.mtp_roles.end()) {
          return prefix + own->second;
        }
      }
      return prefix + found->second;
    }
  }
  if (const auto global = names.globals.find(role); global != names.globals.end()) {
    return global->second;
  }
  throw std::invalid_argument("tensor: the " + adapter + " adapter names no role " + role);
}

ModelSpec load(const std::filesystem::path& path) {
  // A folder, a FIFO or a device is no config file: refused at once, never read.
  std::string text;
  try {
    text = files::read_regular(path, kConfigCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::TooLarge) throw std::invalid_argument(e.what());
    throw std::invalid_argument("cannot read " + path.string());
  }
  // An empty file leaves nothing to parse; the parser says so.
  if (nests_deeper_than(text, kMaxNesting)) {
    throw std::invalid_argument(path.string() + ": JSON nests deeper than " +
                                std::to_string(kMaxNesting) + " levels");
  }
  nlohmann::json config;
  try {
    std::istringstream in(text);
    // Reads one value; whatever follows it is ignored.
    in >> config;
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(path.string() + ": " + e.what());
  }
  return from_config(config);
}

ModelSpec from_config(const nlohmann::json& config) {
  const auto type = config::get<std::string>(config, "model_type");
  if (type == "qwen3_5" || type == "qwen3_5_text") return qwen35(config);
  if (type == "qwen4_exp" || type == "qwen4_exp_text") return qwen4_exp(config);
  if (type == "gemma4_text") return gemma4(config);
  if (type == "mimo_v2") return mimo_v2(config);
  if (type == "llava_onevision2") return llava_onevision2(config);
  if (type == "qwen3") return qwen3_text(config, config);
  if (type == "glm_moe_dsa") return glm_moe_dsa(config);
  if (type == "deepseek_v41" || type == "deepseek_v41_text") return deepseek_v41(config);
  config::fail("model_type", "no adapter for " + type);
}

}  // namespace vorn::spec
