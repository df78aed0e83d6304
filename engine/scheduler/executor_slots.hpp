// The per-slot decoding state between the scheduler and a model's slot backend. For each
// backend slot it applies a request's serving settings (penalties, logit bias and min_tokens,
// grammar, log-probabilities), prefills prompts (in pieces of at most the backend's max_rows
// on the calling thread, or handed to the backend to run asynchronously), starts decoding,
// runs one decode step over every decoding slot, runs combined and launched passes, turns a
// step's output into JSON entries, and ends slots by finish, cancel, suspend or reset. While
// a launched pass is in flight for a slot, endings of that slot are deferred to `settle`.
//
// All JSON results are the JSON library's key-ordered objects. Failures propagate as
// exceptions (texts in the .cpp), with one exception: a failure of one slot's own request
// is kept for that slot alone, in a pass's decode entries (a token its grammar refuses, a
// backend `finish` or `set_bias` that throws, a missing log-probability row) and wherever a
// grammar makes a mask or follows a piece's first token (the slot then stays out of the
// pass): its entry or piece result gets "failed": true and "error", and `take_failure`
// hands the exception to the caller.
// Single-threaded: everything runs on the scheduler's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/grammar/hooks.hpp"
#include "engine/scheduler/errors.hpp"
#include "engine/scheduler/prefill_slice.hpp"
#include "engine/scheduler/serve_settings.hpp"
#include "engine/step/slot_backend.hpp"

namespace vorn::engine {

class ExecutorSlots {
 public:
  using Clock = std::function<double()>;  // seconds

  struct Slot {
    std::optional<ServeSettings> settings;
    std::optional<std::vector<std::int64_t>> context;
    std::optional<std::int32_t> prompt_logprobs;
    std::optional<std::int32_t> logprobs;
    std::unique_ptr<Matcher> matcher;
    nlohmann::json prompt_log = nlohmann::json::array();
    bool sampled = false;
    bool biased = false;
    bool penalized = false;
    std::int32_t drafts_wanted = 0;
    std::int32_t produced_count = 0;
    std::int32_t in_flight = 0;
    std::uint64_t draft_steps = 0;
    std::uint64_t drafted_tokens = 0;
  };

  enum class Ending : std::int32_t { Finish = 0, Reset = 1 };

  struct Flight {
    std::vector<PrefillSlice> slices;
    std::vector<std::int32_t> decoders;
    std::vector<std::int32_t> slots;
    bool decode = false;
    double launched = 0.0;
  };

  struct Launched {
    std::vector<std::int32_t> slots;
    bool decodes = false;
  };

  // `decode_steps` at least 1 and `time_budget_ms` at least 0 (else "invalid decode step
  // budget"). The backend and the grammar set must outlive the slots; `clock` defaults to the
  // steady clock.
  ExecutorSlots(SlotBackend& backend, std::int32_t decode_steps, double time_budget_ms,
                Grammars* grammars, Clock clock = {});

  // One slot's operations.
  void context(std::int32_t slot, std::vector<std::int64_t> ids);
  void want(std::int32_t slot, const ServeSettings& settings, const std::vector<std::int64_t>& ids);
  // Starts decoding after the piece's prefill. When the backend does not report the slot
  // decoding right after its `begin` (the first token ended the request), the slot is ended
  // at once and the backend's summary is returned.
  std::optional<nlohmann::json> begin(std::int32_t slot, const PrefillSlice& piece,
                                      std::int64_t token);
  nlohmann::json start(std::int32_t slot, const std::vector<std::int64_t>& ids,
                       const std::vector<std::int64_t>& positions, std::int32_t limit,
                       const ServeSettings& settings);
  bool prefill(std::int32_t slot, const std::vector<std::int64_t>& ids,
               const std::vector<std::int64_t>& positions);
  nlohmann::json started(std::int32_t slot);
  void drop(std::int32_t slot);
  void reset(std::int32_t slot);
  nlohmann::json cancel(std::int32_t slot);
  nlohmann::json suspend(std::int32_t slot);
  void settle();

  // Decode steps.
  nlohmann::json step(bool prefill_waiting);
  std::vector<std::int32_t> decoders() const;
  std::int32_t drafts(const std::vector<std::int32_t>& list) const;
  void offered(const std::vector<std::int32_t>& list, std::int32_t count);
  std::int32_t tokens(const std::vector<std::int32_t>& list) const;
  void timed(const nlohmann::json& entries, double seconds);

  // Combined and launched passes.
  // Applies the settings of the batch's final pieces and makes their first masks; returns the
  // slots whose grammar failed to mask (their failures kept, see `take_failure`).
  std::set<std::int32_t> pieces(const std::vector<PrefillSlice>& batch);
  std::int32_t mixed_capacity() const;
  nlohmann::json prefill_many(const std::vector<PrefillSlice>& batch, bool mixed);
  Launched launch(const std::vector<PrefillSlice>& batch, bool decode);
  nlohmann::json collect();
  nlohmann::json started(const std::vector<PrefillSlice>& batch, const StepOutput& output,
                         std::size_t offset);

  // Step outputs.
  nlohmann::json entries(const std::vector<std::int32_t>& list, const StepOutput& output,
                         std::uint64_t offset, bool defer);
  nlohmann::json probabilities(std::int32_t slot, const std::vector<TokenProbability>& records,
                               bool prompt) const;
  void produced(std::int32_t slot, std::int32_t count);
  void set_mtp(std::int32_t slot, nlohmann::json& summary) const;

  // Grammar hooks.
  void grammar(std::int32_t slot, const ServeSettings& settings);
  void clear_grammar(std::int32_t slot);
  // False when the slot's grammar failed to make its mask: the failure is kept for the slot.
  bool mask(std::int32_t slot);
  void follow(std::int32_t slot, const std::vector<std::int64_t>& tokens);

  // What the scheduler reads.
  const Slot& slot(std::int32_t index) const { return slots_.at(static_cast<std::size_t>(index)); }
  std::int32_t size() const { return static_cast<std::int32_t>(slots_.size()); }
  bool prefilling(std::int32_t slot) const { return prefilling_.count(slot) != 0; }
  bool pending(std::int32_t slot) const { return pending_.count(slot) != 0; }
  // A launched pass or an asynchronous prefill holds the slot.
  bool has_work(std::int32_t slot) const {
    return this->slot(slot).in_flight > 0 || prefilling(slot);
  }
  // The slot's asynchronous middle piece is done: it leaves the prefilling set.
  void prefilled(std::int32_t slot) { prefilling_.erase(slot); }
  std::size_t flights() const { return flights_.size(); }
  std::int32_t decode_steps() const { return decode_steps_; }
  bool has_ending(std::int32_t slot) const { return endings_.count(slot) != 0; }
  // The failure kept for a slot by the latest `entries`, or null; taking it clears it.
  std::exception_ptr take_failure(std::int32_t slot);

 private:
  Slot& at(std::int32_t index) { return slots_.at(static_cast<std::size_t>(index)); }
  double now() const;
  void record_ending(std::int32_t slot, Ending ending);
  void leave_prefill(std::int32_t slot);
  nlohmann::json kv_report() const;
  bool stays_mixed(const std::vector<PrefillSlice>& batch, const nlohmann::json& report,
                   std::int32_t drafts) const;
  void check_mixed_fit(const std::vector<PrefillSlice>& batch, std::size_t decoders,
                       std::int32_t drafts) const;
  void check_prefill_pages(const std::vector<PrefillSlice>& batch,
                           const nlohmann::json& report) const;
  std::int32_t piece_pages(const std::vector<PrefillSlice>& batch) const;
  std::vector<StepInput> pass_inputs(const std::vector<std::int32_t>& decoders,
                                     const std::vector<PrefillSlice>& batch);
  // Masks each decoder of `list`, keeps in it those masked and returns a failed entry for
  // each of the others.
  nlohmann::json masked(std::vector<std::int32_t>& list);
  // Called inside a catch block: keeps the failure for the slot and marks its entry.
  void keep_failure(std::int32_t slot, const std::exception& e, nlohmann::json& entry);
  nlohmann::json failed_entry(std::int32_t slot) const;

  SlotBackend& backend_;
  Grammars* grammars_;
  std::vector<Slot> slots_;
  std::deque<Flight> flights_;
  std::map<std::int32_t, Ending> endings_;
  std::map<std::int32_t, PrefillSlice> pending_;
  std::set<std::int32_t> prefilling_;
  std::int32_t decode_steps_;
  double time_budget_ms_;
  double last_collect_ = 0.0;
  std::optional<double> pass_ms_;
  double last_end_ = 0.0;
  std::optional<double> gap_ms_;
  Clock clock_;
  std::map<std::int32_t, std::exception_ptr> failures_;
};

// Sizes the way step entries count tokens: an array's or object's elements, 0 for null, 1
// for any other value.
std::size_t json_count(const nlohmann::json& value);

}  // namespace vorn::engine
