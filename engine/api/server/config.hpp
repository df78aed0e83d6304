// The serve command's settings: the command line and the INFERENCE_* environment turned into
// the server settings, the API keys, the cache isolation mode and the worker's environment;
// and the two functions that make error texts fit for API clients.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The server settings, copied by value into the HTTP server and each request.
struct Config {
  std::string host = "127.0.0.1";
  std::string served_name = "vorn";
  std::string family = "qwen3_5";
  std::string format;
  std::string reasoning_parser;
  std::string tool_call_parser;
  std::string reasoning_field = "both";
  std::string isolation = "auto";
  std::vector<std::string> aliases;
  std::vector<std::string> keys;
  bool thinking_default = true;
  bool thinking_default_set = false;
  bool log_requests = false;
  Json default_reasoning_effort = nullptr;
  Json features = Json::object();
  std::int32_t port = 8000;
  std::int32_t capacity = 131328;
  std::int32_t responses_store = 256;
  std::uint64_t max_request_bytes = 1073741824;
  double event_timeout = 1800;
  double stall_seconds = 180;
  double load_stall_seconds = 1800;
  std::int32_t worker_restarts = 3;
  double restart_backoff = 5;
};

inline constexpr const char* kServeUsage =
    "vorn-engine serve --host ADDRESS --port PORT --served-model-name NAME [ALIAS...] "
    "[--reasoning-parser qwen3|deepseek] [--tool-call-parser qwen3_coder|deepseek_v4|glm47] "
    "[--thinking-default|--no-thinking-default] [--api-key KEY [KEY...]] "
    "[--cache-isolation auto|shared|key|salt] [--worker-env KEY=VALUE]";

// Everything serve knows before it starts anything.
struct ServeSettings {
  Config config;
  // The environment overlay the worker child runs with.
  std::map<std::string, std::string> environment;
  std::string module = "vorn_llm.chat_worker";
  std::int32_t data_parallel = 1;
  double request_mb = 1024;
  std::string tokenizer;  // a model folder holding tokenizer.json
  bool help = false;
  // Set when the keys came from the command line: serve then blanks them in its argv.
  bool keys_on_command_line = false;
  // Positions in argv of the key values given with --api-key.
  std::vector<int> key_arguments;
  // Warnings for standard error (keyless listener on another address, keys on the command
  // line).
  std::vector<std::string> warnings;
};

// Reads the options after "serve" (argv[2] on) with `environment` (the engine's variables)
// as defaults. Throws std::invalid_argument (or the standard conversions' errors) on the
// first bad option or setting.
ServeSettings serve_settings(int argc, const char* const* argv,
                             std::map<std::string, std::string> environment);

// Splits at line feeds and commas, trims tab, line feed, carriage return and space, drops
// empty and repeated keys.
std::vector<std::string> api_keys(std::string_view text);

// "shared", "key" or "salt"; "auto" is "key" with two or more distinct keys, else "shared".
std::string cache_isolation(const Config& config);

// An error text without bracketed tags or source locations in front, cut to 2000
// characters, with every malformed UTF-8 byte replaced by U+FFFD.
std::string public_message(std::string_view text);
// The JSON library's parse message without its "[json.exception...] " tag and "; last read"
// tail, then public_message.
std::string json_parse_message(std::string_view text);

// The text with each byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD
// (headers and paths become valid before they enter JSON).
std::string valid_utf8(std::string_view text);

// The compact JSON text of a log or status line for standard error, which is often a
// terminal: besides the escapes of JSON, DEL and the C1 controls (U+0080 to U+009F, which a
// terminal may take as escape sequences) are written as \u escapes.
std::string log_json(const Json& line);
// Writes `line` (as log_json) and a line feed to standard error in one write, so that lines of
// concurrent threads never interleave. A failed write is dropped: the log must not stop serving.
void log_line(const Json& line);

}  // namespace vorn::engine::api
