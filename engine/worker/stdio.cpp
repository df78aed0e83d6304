#include "engine/worker/stdio.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "engine/dense/cache.hpp"
#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/scheduler/executor_slots.hpp"
#include "engine/worker/loop.hpp"
#include "engine/worker/placement.hpp"
#include "engine/worker/process.hpp"
#include "engine/worker/session.hpp"
#include "engine/worker/settings.hpp"
#include "engine/worker/signals.hpp"
#include "engine/worker/transport.hpp"

namespace vorn::engine {
namespace {

constexpr std::uint64_t kInputLineLimit = 2147483648ULL;
constexpr std::uint64_t kOutputBudget = 67108864ULL;

// Two 32-bit draws joined into a 63-bit seed.
std::uint64_t draw_seed(std::random_device& random) {
  const std::uint64_t a = random();
  const std::uint64_t b = random();
  return ((a & 0x7FFFFFFFULL) << 32) | (b & 0xFFFFFFFFULL);
}

Json ready_event(const Json& metadata, const dense::Options& options, bool reasoning) {
  return Json{{"type", "ready"},
              {"family", metadata.at("family")},
              {"slots", 1},
              {"capacity", options.capacity},
              {"promptIds", metadata.at("vocab_size")},
              {"options", {"maxTokens", "sampling", "ignoreEos", "stopTokenIds", "promptIds",
                           "tokenize", "penalties"}},
              {"features",
               {{"logprobs", false}, {"prompt_logprobs", false}, {"min_p", true},
                {"penalties", true}}},
              {"topK", 64},
              {"thinking", reasoning && options.thinking},
              {"grammar", false},
              {"images", false},
              {"videos", false},
              {"drafts", false}};
}

std::unique_ptr<dense::Slots> dense_slots(runtime::Executor& executor, Progress& progress,
                                          std::int64_t capacity, std::int32_t chunk) {
  return std::make_unique<dense::Slots>(executor, progress, capacity, chunk);
}

}  // namespace


int worker_stdio() { return worker_stdio(dense_slots); }

int worker_stdio(const SlotFactory& make_slots) {
  worker_signals();
  Progress progress;
  const auto placement = startup::native_process();
  // Under serve this names the serving process: a worker never outlives it, also when it is
  // killed outright. After the placement, which must come before any thread.
  exit_with_parent();
  std::optional<WorkerIO> io_store(std::in_place, kInputLineLimit, kOutputBudget);
  WorkerIO& io = *io_store;
  const dense::Options options = dense::options(worker_environment());
  const Text text(options.model);
  progress.tick("processor");
  const Json metadata = text.metadata();
  dense::Model model(options);
  progress.tick("engine");
  std::unique_ptr<dense::Slots> slots =
      make_slots(model.executor(), progress, options.capacity, options.chunk);
  std::vector<std::int64_t> special;
  for (const std::string& token : text.special_tokens()) {
    if (const auto id = text.token_id(token)) special.push_back(*id);
  }
  slots->exempt(special);
  dense::Cache cache(*slots);
  ExecutorSlots executor(*slots, 1, 0.0, nullptr);
  const SchedulerConfig config = worker::scheduler_settings(
      static_cast<std::int32_t>(options.capacity), options.max_output, options.chunk);
  const std::vector<std::int64_t> stops = worker::stop_ids(text, metadata);
  auto random = std::make_shared<std::random_device>("/dev/urandom");
  const Json defaults{{"temperature", options.temperature}, {"top_k", options.top_k},
                      {"top_p", options.top_p},             {"min_p", options.min_p},
                      {"stop_token_ids", stops}};
  const Json default_penalties =
      options.repetition_penalty == 1.0
          ? Json(nullptr)
          : Json::array({0.0, 0.0, options.repetition_penalty});

  SchedulerModel scheduler_model;
  scheduler_model.stop_ids = stops;
  scheduler_model.decode = [&text](const std::vector<std::int64_t>& ids) {
    return text.decode(ids, false);
  };
  scheduler_model.settings_source = [defaults, default_penalties, random](const Json& request) {
    Json settings = defaults;
    Json extra = Json::object();
    const auto penalties = request.find("penalties");
    if (!default_penalties.is_null() && (penalties == request.end() || penalties->is_null())) {
      settings["penalties"] = default_penalties;
    }
    if (truthy(settings["temperature"])) {
      const std::uint64_t seed = draw_seed(*random);
      settings["seed"] = seed;
      extra["seed"] = std::to_string(seed);
    }
    return std::pair<Json, Json>{settings, extra};
  };
  scheduler_model.seed_source = [random] { return draw_seed(*random); };

  const worker::PromptFacts facts = worker::prompt_facts(text, metadata);
  WorkerSession session(
      *slots, executor, config, std::move(scheduler_model),
      [&text, facts](const Json& request, bool, const std::atomic<bool>&) {
        return worker::prepare_prompt(text, facts, request);
      },
      [&io](const Json& event) {
        const WorkerIO::Sent sent = io.offer(event);
        if (sent == WorkerIO::Sent::TooLong) throw EventTooLong();
        return sent == WorkerIO::Sent::Queued;
      },
      write_diagnostic, &cache, nullptr);
  Json loaded{{"event", "loaded"},
              {"family", metadata.at("family")},
              {"backend", model.description()},
              {"weights_gb", static_cast<double>(model.executor().weight_bytes()) / 1e9},
              {"context", options.capacity}};
  // Weights copied into huge pages cost load time and resident memory: say how much.
  if (const runtime::WeightSet& weights = model.weights(); weights.copied_bytes() > 0) {
    loaded["huge_pages_gb"] = static_cast<double>(weights.copied_bytes()) / 1e9;
    loaded["copy_seconds"] = weights.copy_seconds();
    if (weights.tiled_bytes() > 0) {
      loaded["tiled_bf16_gb"] = static_cast<double>(weights.tiled_bytes()) / 1e9;
    }
  }
  write_diagnostic(loaded);
  progress.tick("ready");
  const Json ready = ready_event(metadata, options, facts.reasoning());
  const int status = worker_loop(session, io, ready, LoopHooks{});
  // Every event is out and nothing is persisted: give the descriptors their flags back and
  // end here, instead of taking apart the model, the vocabulary and the threads piece by piece.
  io_store.reset();
  std::_Exit(status);
}

}  // namespace vorn::engine
