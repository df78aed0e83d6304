#include "engine/api/server/config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "engine/text/utf8/utf8.hpp"
#include "engine/worker/format.hpp"
#include "engine/worker/lines.hpp"
#include "engine/worker/values.hpp"

namespace vorn::engine::api {
namespace {

using Env = std::map<std::string, std::string>;

std::invalid_argument settings_error(const std::string& message) {
  return std::invalid_argument(message);
}

std::string env_text(const Env& env, const std::string& key, const std::string& fallback) {
  const auto found = env.find(key);
  return found == env.end() ? fallback : found->second;
}

// The refusal of a numeric option's value, naming both (the value as JSON text, so that any
// bytes in it stay visible).
std::invalid_argument option_error(const std::string& option, const std::string& text, const std::string& rule) {
  return settings_error("invalid " + option + " value " + dump_json(Json(valid_utf8(text))) + ": " + rule);
}

// A decimal integer from `low` to `high`, written whole (an optional sign, then digits).
std::int32_t integer_option(const std::string& option, const std::string& text, std::int64_t low,
                            std::int64_t high) {
  const std::string rule = "expected an integer from " + std::to_string(low) + " to " + std::to_string(high);
  std::size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 11) throw option_error(option, text, rule);
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw option_error(option, text, rule);
    magnitude = magnitude * 10 + (text[i] - '0');
  }
  const std::int64_t value = text[0] == '-' ? -magnitude : magnitude;
  if (value < low || value > high) throw option_error(option, text, rule);
  return static_cast<std::int32_t>(value);
}

double number_option(const std::string& option, const std::string& text) {
  const Env env{{option, text}};
  try {
    return worker::number(env, option, 0, false);
  } catch (const std::exception&) {
    throw option_error(option, text, "expected a number");
  }
}

// A numeric setting from the environment; a refusal names the variable and its value.
std::int32_t env_count(const Env& env, const std::string& key, std::int32_t fallback) {
  try {
    return worker::count(env, key, fallback);
  } catch (const std::exception&) {
    throw option_error(key, env_text(env, key, ""), "expected an integer");
  }
}

double env_number(const Env& env, const std::string& key, double fallback) {
  try {
    return worker::number(env, key, fallback, false);
  } catch (const std::exception&) {
    throw option_error(key, env_text(env, key, ""), "expected a number");
  }
}

// An argument that ends a list of words: longer than one character and beginning "--".
bool is_option(const std::string& word) {
  return word.size() > 1 && word.compare(0, 2, "--") == 0;
}

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

bool loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

void add_key(std::vector<std::string>& keys, std::string key) {
  if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(std::move(key));
}

bool white(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::size_t skip_white(std::string_view text, std::size_t i) {
  while (i < text.size() && white(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// Length of a "[tag] " prefix (digits and ':' only, at most 8), or 0.
std::size_t tag_prefix(std::string_view text) {
  if (text.empty() || text[0] != '[') return 0;
  std::size_t i = 1;
  while (i < text.size() && i <= 9 && (std::isdigit(static_cast<unsigned char>(text[i])) != 0 ||
                                       text[i] == ':')) {
    ++i;
  }
  if (i - 1 > 8 || text.substr(i, 2) != "] ") return 0;
  return i + 2;
}

// Length of a "path/file:LINE: " prefix before the first ": ", or 0.
std::size_t location_prefix(std::string_view text) {
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return 0;
  const std::string_view part = text.substr(0, colon);
  if (part.find(' ') != std::string_view::npos) return 0;
  if (part.find('/') == std::string_view::npos && part.find('\\') == std::string_view::npos) {
    return 0;
  }
  std::size_t digits = part.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(part[digits - 1])) != 0) --digits;
  if (digits == part.size() || digits == 0 || part[digits - 1] != ':') return 0;
  return colon + 2;
}

}  // namespace

std::vector<std::string> api_keys(std::string_view text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    const auto trimmed = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
    while (!piece.empty() && trimmed(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && trimmed(piece.back())) piece.remove_suffix(1);
    add_key(keys, std::string(piece));
    start = end + 1;
  }
  return keys;
}

std::string cache_isolation(const Config& config) {
  const std::string& mode = config.isolation;
  if (mode == "shared" || mode == "key" || mode == "salt") return mode;
  if (mode == "auto") {
    std::vector<std::string> distinct = config.keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    return distinct.size() >= 2 ? "key" : "shared";
  }
  throw settings_error("cache isolation must be auto, shared, key or salt");
}

std::string valid_utf8(std::string_view text) {
  return text::utf8::repair_each_byte(text, text.size());
}

std::string log_json(const Json& line) { return escape_log_controls(dump_json(line)); }

void log_line(const Json& line) {
  const std::string text = log_json(line) + "\n";
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string public_message(std::string_view text) {
  std::size_t i = skip_white(text, 0);
  text.remove_prefix(i);
  for (;;) {
    std::size_t cut = tag_prefix(text);
    if (cut == 0) cut = location_prefix(text);
    if (cut == 0) break;
    text.remove_prefix(cut);
    text.remove_prefix(skip_white(text, 0));
  }
  while (!text.empty() && white(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text::utf8::repair_each_byte(text, 2000);
}

std::string json_parse_message(std::string_view text) {
  if (text.rfind("[json.exception.", 0) == 0) {
    const std::size_t close = text.find("] ");
    text.remove_prefix(close == std::string_view::npos ? text.size() : close + 2);
  }
  const std::size_t tail = text.find("; last read: ");
  if (tail != std::string_view::npos) text = text.substr(0, tail);
  return public_message(text);
}

namespace {

// Settings read before the command line.
void read_environment(ServeSettings& out) {
  Config& config = out.config;
  const Env& env = out.environment;
  out.module = env_text(env, "INFERENCE_MODULE", out.module);
  out.data_parallel = env_count(env, "INFERENCE_DP", 1);
  out.request_mb = env_number(env, "INFERENCE_MAX_REQUEST_MB", 1024);
  config.served_name = env_text(env, "INFERENCE_SERVED_NAME", config.served_name);
  config.reasoning_field = env_text(env, "INFERENCE_REASONING_FIELD", config.reasoning_field);
  const std::string key = env_text(env, "INFERENCE_API_KEY", "");
  if (!key.empty()) config.keys.push_back(key);
  for (auto& k : api_keys(env_text(env, "INFERENCE_API_KEYS", ""))) add_key(config.keys, k);
  config.isolation = env_text(env, "INFERENCE_CACHE_ISOLATION", config.isolation);
  config.stall_seconds = env_number(env, "INFERENCE_STALL_SECONDS", 180);
  config.load_stall_seconds = env_number(env, "INFERENCE_LOAD_STALL_SECONDS", 1800);
  config.worker_restarts = env_count(env, "INFERENCE_WORKER_RESTARTS", 3);
  config.restart_backoff = env_number(env, "INFERENCE_WORKER_RESTART_BACKOFF", 5);
}

// The command line's options after the command's own two words; false at --help, where
// reading stops.
bool read_options(int argc, const char* const* argv, ServeSettings& out) {
  Config& config = out.config;
  Env& env = out.environment;
  bool keys_replaced = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw settings_error("missing HTTP option value");
      return argv[++i];
    };
    if (option == "--help") {
      out.help = true;
      return false;
    }
    if (option == "--host") {
      config.host = value();
    } else if (option == "--port") {
      config.port = integer_option(option, value(), 0, 65535);
    } else if (option == "--served-model-name") {
      config.served_name = value();
      while (i + 1 < argc && !is_option(argv[i + 1])) config.aliases.emplace_back(argv[++i]);
    } else if (option == "--reasoning-parser") {
      config.reasoning_parser = value();
    } else if (option == "--tool-call-parser") {
      config.tool_call_parser = value();
    } else if (option == "--reasoning-field") {
      config.reasoning_field = value();
    } else if (option == "--default-reasoning-effort") {
      config.default_reasoning_effort = value();
    } else if (option == "--thinking-default" || option == "--no-thinking-default") {
      config.thinking_default = option == "--thinking-default";
      config.thinking_default_set = true;
    } else if (option == "--api-key") {
      if (!keys_replaced) config.keys.clear();
      keys_replaced = true;
      out.keys_on_command_line = true;
      add_key(config.keys, value());
      out.key_arguments.push_back(i);
      while (i + 1 < argc && !is_option(argv[i + 1])) {
        add_key(config.keys, argv[++i]);
        out.key_arguments.push_back(i);
      }
    } else if (option == "--cache-isolation") {
      config.isolation = value();
    } else if (option == "--event-timeout") {
      config.event_timeout = number_option(option, value());
    } else if (option == "--stall-seconds") {
      config.stall_seconds = number_option(option, value());
    } else if (option == "--load-stall-seconds") {
      config.load_stall_seconds = number_option(option, value());
    } else if (option == "--worker-restarts") {
      config.worker_restarts = integer_option(option, value(), 0, INT32_MAX);
    } else if (option == "--worker-restart-backoff") {
      config.restart_backoff = number_option(option, value());
    } else if (option == "--responses-store") {
      config.responses_store = integer_option(option, value(), 0, INT32_MAX);
    } else if (option == "--tokenizer") {
      out.tokenizer = value();
    } else if (option == "--max-request-mb") {
      out.request_mb = number_option(option, value());
    } else if (option == "--worker-module") {
      out.module = value();
    } else if (option == "--data-parallel") {
      out.data_parallel = integer_option(option, value(), INT32_MIN, INT32_MAX);
    } else if (option == "--format") {
      env["INFERENCE_FORMAT"] = value();
    } else if (option == "--worker-env") {
      const std::string pair = value();
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) {
        throw settings_error("--worker-env requires KEY=VALUE");
      }
      env[pair.substr(0, equals)] = pair.substr(equals + 1);
    } else if (option == "--log-requests") {
      config.log_requests = true;
    } else {
      throw settings_error("unknown HTTP option: " + option);
    }
  }
  return true;
}

// The settings' checks, in order.
void check_settings(ServeSettings& out) {
  Config& config = out.config;
  const Env& env = out.environment;
  if (config.port < 0 || config.port > 65535 || config.responses_store < 0 ||
      config.event_timeout < 0) {
    throw settings_error("invalid HTTP port, timeout or store size");
  }
  if (config.worker_restarts < 0 || config.restart_backoff < 0) {
    throw settings_error("invalid worker restarts or restart backoff");
  }
  const auto& rp = config.reasoning_parser;
  if (!rp.empty() && rp != "qwen3" && rp != "deepseek") {
    throw settings_error("unknown reasoning parser");
  }
  const auto& tp = config.tool_call_parser;
  if (!tp.empty() && tp != "qwen3_coder" && tp != "deepseek_v4" && tp != "glm47") {
    throw settings_error("unknown tool-call parser");
  }
  const auto& rf = config.reasoning_field;
  if (rf != "both" && rf != "reasoning" && rf != "reasoning_content") {
    throw settings_error("unknown reasoning field");
  }
  if (!(out.request_mb >= 1 && out.request_mb <= 65536)) {
    throw settings_error("--max-request-mb must be 1..65536");
  }
  config.max_request_bytes = static_cast<std::uint64_t>(out.request_mb * 1048576.0);
  if (out.data_parallel != 1 && out.data_parallel != 2) {
    throw settings_error("data parallel must be one or two");
  }
  (void)cache_isolation(config);
  if (out.data_parallel == 2 && env_text(env, "INFERENCE_ROUTER_SOCKET", "").empty()) {
    if (env_text(env, "INFERENCE_TP", "1") != "1") {
      throw settings_error("DP2 requires CUDA Qwen-compatible TP1 workers");
    }
    // The two data-parallel workers are run by a router that this engine does not ship;
    // starting one would only end in the child's usage failure.
    throw settings_error(
        "data parallel 2 needs INFERENCE_ROUTER_SOCKET: this engine has no router command");
  }
}

// The format name a quantized folder stands for: its own name, or its parent's for a
// "container" folder, with the known folder names mapped to the formats' names.
std::string quantized_format(const std::string& quantized) {
  std::filesystem::path path(quantized);
  if (path.filename().empty()) path = path.parent_path();
  std::string name = path.filename().string();
  if (name == "container") name = path.parent_path().filename().string();
  static const std::map<std::string, std::string> kNames = {
      {"int7s2", "standard"}, {"k-gateup", "compact"}, {"e3m3", "throughput"}, {"mx", "native"}};
  const auto found = kNames.find(name);
  return found == kNames.end() ? name : found->second;
}

// Settings that follow from the worker module: the weight format, capacity, family and the
// tokenizer's place.
void apply_module(ServeSettings& out) {
  Config& config = out.config;
  Env& env = out.environment;
  const bool glm = contains(out.module, "glm");
  const bool ro41 = contains(out.module, "ro41");
  env["INFERENCE_MODULE"] = out.module;
  // The chosen weight format becomes the folders the worker loads (and the model root the
  // tokenizer is found in); the worker itself never sees the format's name.
  if (!glm && !ro41) worker::resolve_format(env);
  config.format = env_text(env, "INFERENCE_FORMAT", "");
  config.capacity = env_count(env, "INFERENCE_CAPACITY", glm || ro41 ? 131072 : 131328);
  if (!glm && !ro41) env["INFERENCE_FORMAT"] = "";
  const std::string quantized = env_text(env, "INFERENCE_QUANTIZED", "");
  if (config.format.empty() && !quantized.empty()) config.format = quantized_format(quantized);
  if (ro41) {
    config.family = "deepseek_v4";
  } else if (glm) {
    config.family = "glm53";
  }
  if (out.tokenizer.empty()) {
    if (glm) {
      out.tokenizer = env_text(env, "INFERENCE_GLM_CHECKPOINT", "artifacts/glm53");
    } else if (ro41) {
      out.tokenizer = env_text(env, "INFERENCE_RO41_ROOT", "/srv/ro41/flash-1017");
    } else {
      out.tokenizer = env_text(env, "INFERENCE_MODEL", "artifacts/model");
    }
  }
}

// Warnings about keys: none on a non-loopback address, or keys on the command line.
void add_key_warnings(ServeSettings& out) {
  const Config& config = out.config;
  if (config.keys.empty() && !loopback(config.host)) {
    out.warnings.push_back("listening on " + config.host +
                           " without an API key: anyone who can reach it may use the model; "
                           "set INFERENCE_API_KEY or INFERENCE_API_KEYS");
  }
  if (out.keys_on_command_line) {
    out.warnings.push_back(
        "--api-key shows keys to other users of this machine; set INFERENCE_API_KEY or "
        "INFERENCE_API_KEYS instead");
  }
}

}  // namespace

ServeSettings serve_settings(int argc, const char* const* argv, Env environment) {
  ServeSettings out;
  out.environment = std::move(environment);
  read_environment(out);
  if (!read_options(argc, argv, out)) return out;
  check_settings(out);
  apply_module(out);
  add_key_warnings(out);
  return out;
}

}  // namespace vorn::engine::api
