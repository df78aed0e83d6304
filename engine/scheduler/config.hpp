// The scheduler's settings, the model facts it needs, and the prepared requests it takes.
// Plain records: the scheduler checks the settings when it is built (see scheduler.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/cache/disk_bridge.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {


struct SchedulerConfig {
  std::int32_t capacity = 0;    // tokens one slot holds, prompt plus output
  std::int32_t max_output = 0;  // default output limit
  std::int32_t slice = 0;       // tokens per prefill slice
  std::int32_t page_reserve = 2;
  std::uint64_t cache_size = 0;  // prefix store size; 0 builds no store
  std::uint64_t snapshot_gap = 512;
  std::uint64_t turn_gap = 0;
  double turn_hold = 1000.0;  // ms
  std::string parking = "off";
  bool turn_marks = false;
  double tenant_share = 1.0;
  std::int64_t stride = 0;
  std::string eviction = "lru";
  std::string lookup = "index";
  bool lookup_check = false;
  std::optional<CacheDiskSettings> disk;
  bool point_snapshots = false;
  bool batch_restore = false;
  bool provider_waits = false;
  bool fork_snapshots = false;
  bool drafts = false;
  std::int32_t ahead_gib = 0;
  std::uint64_t ahead_arg = 0;
  std::string prefill_order = "fifo";
  double age_limit = 5000.0;  // ms
  double pace_target = 0.0;
  std::int32_t batch = 0;
  std::int32_t minimum_split = 256;
  bool mixed_prefill = false;
  double mixed_floor = 0.0;
  bool pipeline = false;
  double admission_ms = 20.0;
  double admission_share = 0.5;
  double admission_fill = 8.0;
  bool routing = false;
  std::int32_t window = 1;
  std::int32_t bypass = 8;
  double age = 1000.0;  // ms
  bool decode_estimates = false;
  std::function<double()> clock;                                   // seconds, monotonic
  std::function<double()> wall_clock;                              // ms since the epoch
  std::function<std::optional<std::uint64_t>()> available_memory;  // bytes
};

struct LookupMemo;

// A prompt as preparation made it. Positions are [axes][ids]: one run per axis.
struct PreparedPrompt {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> positions;
  std::uint64_t turn_at = 0;
  std::uint64_t point_at = 0;
  std::uint64_t turn_alt_at = 0;
  bool wants_turn = false;
  bool open_reasoning = false;  // the prompt ends inside an unclosed reasoning block
  std::vector<std::int64_t> keys;  // cache keys; empty means `ids`
  std::string cache_namespace;     // 16 bytes, or empty
  bool private_cache = false;
  std::shared_ptr<void> media;  // null for text prompts
  std::shared_ptr<LookupMemo> memo;

  const std::vector<std::int64_t>& key_ids() const { return keys.empty() ? ids : keys; }
};

struct PreparedRequest {
  Json request;  // "id", "type" and the options
  PreparedPrompt prompt;
  double prepare_ms = 0.0;
  std::optional<double> arrival;  // clock seconds; submit fills it
  std::optional<std::string> error;
  bool cancelled = false;
};

// What the scheduler needs of the model.
struct SchedulerModel {
  using Ids = std::vector<std::int64_t>;
  std::vector<std::int64_t> stop_ids;
  std::function<std::string(const Ids&)> decode;
  // The request's serving settings and a report, before the request's own overrides.
  std::function<std::pair<Json, Json>(const Json& request)> settings_source;
  std::function<std::uint64_t()> seed_source;
  std::optional<std::vector<std::optional<std::string>>> spellings;
  // Tokens to force after a step: (request, admitted prompt, generated, output limit).
  std::function<std::optional<Ids>(const PreparedRequest&, const PreparedPrompt&, const Ids&,
                                   std::int32_t)>
      continuation;
  std::function<void(PreparedPrompt&, const Ids&)> respell;
  std::function<void(std::int32_t, PreparedPrompt&, std::uint64_t)> place_media;
  bool placeholder_runs = false;
  bool run_cap = false;
  std::function<std::optional<std::int64_t>(const PreparedRequest&, const PreparedPrompt&,
                                            const Ids&)>
      run_cap_callback;
  bool no_pipeline = false;
  bool force_thinking = false;
  // Reasoning-marker ids handed to each job's stream decoder.
  std::optional<std::pair<std::int64_t, std::int64_t>> reasoning;
};

}  // namespace vorn::engine
