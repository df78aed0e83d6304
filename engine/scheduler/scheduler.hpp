// The worker's continuous-batching scheduler. The worker hands it every prepared request
// (`submit`) and cancellation (`cancel`), and between input lines calls `tick`, which admits
// waiting requests into free slots, runs one prefill advance of one job or one decode step
// over all decoding slots, and turns the results into events. Everything it reports leaves
// through the `emit` callback as key-ordered JSON objects: "prepared", "delta", "done" and
// "error".
//
// Failures: per-job failures never leave a tick; each becomes one "error" event for its
// request and frees its slot. A CacheFatal, an unhealthy backend ("engine is unhealthy: ...")
// and failures outside a job's guard leave the call; the worker then ends with status 70.
// Bad settings make the constructor throw std::invalid_argument (first failing check wins).
//
// What this build runs: admission through a window of waiting requests (submit order at a
// window of 1; above 1, ordered by the work-cost model with bypass limits, aging and release
// deadlines), one job prefilled at a time in slices or combined prefill passes over several
// jobs (`batch`), optionally mixed with decode rows and pipelined (`pipeline`), synchronous
// decode steps, asynchronous prefills of the backend, paged key/value memory with reclaim,
// suspension and resume, forced continuations, cancellation, token and final events, metrics
// and the stall report, and the prefix cache (`cache_size`): slot choice by reusable state,
// restores at placement, snapshots at chosen prompt positions and at the end of each job, and
// draft requests that prefill a free slot's cache ahead of a session's request.
// With `routing` on, the routing controls probe, export, import and release cache packets
// between workers (`control`).
//
// Single-threaded: every call and every callback runs on the thread that constructed it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cache/lookup_memo.hpp"
#include "engine/cache/slot_cache.hpp"
#include "engine/cache/store.hpp"
#include "engine/json/json.hpp"
#include "engine/scheduler/admission.hpp"
#include "engine/scheduler/cache_pages.hpp"
#include "engine/scheduler/config.hpp"
#include "engine/scheduler/errors.hpp"
#include "engine/scheduler/executor_slots.hpp"
#include "engine/scheduler/pace.hpp"
#include "engine/scheduler/phases.hpp"
#include "engine/scheduler/prefill_slice.hpp"
#include "engine/scheduler/serve_settings.hpp"
#include "engine/scheduler/slicing.hpp"
#include "engine/scheduler/work_cost.hpp"
#include "engine/step/cache_backend.hpp"
#include "engine/step/slot_backend.hpp"
#include "engine/textio/stream_decoder.hpp"

namespace vorn::engine {

class Scheduler {
 public:
  using Emit = std::function<void(const nlohmann::json&)>;

  // A prompt piece or start whose result the backend delivers later.
  struct Async {
    bool starts = false;
    std::uint64_t rows = 0;
    double launched_at = 0.0;
    std::vector<std::uint64_t> marks;
  };

  // One running request in one slot; it begins with the admitted request, moved in whole.
  struct Job : PreparedRequest {
    nlohmann::json id;  // the request's "id", as events carry it
    PreparedPrompt admitted_prompt;
    std::unique_ptr<StreamDecoder> decoder;
    std::vector<std::int64_t> generated;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;  // planned [start, end)
    std::optional<ServeSettings> settings;
    nlohmann::json settings_report = nlohmann::json::object();
    nlohmann::json mtp;
    nlohmann::json prompt_logprobs = nlohmann::json::array();
    std::uint64_t start_at = 0;
    std::uint64_t sequence = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t cached_tokens = 0;
    std::uint64_t reused = 0;
    std::uint64_t thinking_tokens = 0;
    std::uint64_t preemptions = 0;
    std::int32_t output_limit = 0;
    bool decoding = false;
    bool suspended = false;
    bool forced = false;
    bool cancel_collected = false;
    bool placed = true;
    bool draft = false;
    std::optional<Async> async;
    std::uint64_t wait_at = 0;
    std::uint64_t provider_sequence = 0;
    std::optional<std::string> head;
    std::set<std::uint64_t> asked, fork_points, marks;
    std::optional<ServingPhases> phases;
    std::shared_ptr<SlotOccupancy> occupancy;
    std::optional<double> first_token_ms, last_token_ms, first_accepted_ms;
    double admitted_at = 0.0;
    double prefill_s = 0.0;
    double started_at = 0.0;
    double admitted = 0.0;
    double suspend_ms = 0.0, resume_ms = 0.0, vision_ms = 0.0;
    double resumed_at = 0.0;
    bool resume_pending = false;
    std::optional<double> provided_at, prefix_wait_ms, not_before;
    std::optional<SlotMark> mark;
    std::shared_ptr<CacheSnapshot> kept;
    // The chain of the job's keys, with the storage and length it was made for.
    std::optional<CacheChain> key_chain;
    const std::int64_t* key_chain_data = nullptr;
    std::size_t key_chain_length = 0;
  };

  // Prompt pieces of one combined pass, with the prompt position where each ends.
  struct PrefillPlan {
    std::vector<PrefillSlice> slices;
    std::vector<std::uint64_t> ends;
  };

  // A launched pass: its plan (empty for a pure decode step) and how it was launched.
  struct Flight {
    PrefillPlan plan;
    bool mixed = false;
    bool decoded = false;
    double launched_at = 0.0;
    std::int32_t decode_rows = 0;
  };

  // The backend, the executor slots, the cache backend and the page allocator must outlive
  // the scheduler; the cache backend and the allocator may be null.
  Scheduler(SlotBackend& backend, ExecutorSlots& slots, SchedulerConfig config,
            SchedulerModel model, Emit emit, CacheBackend* cache_backend, CachePages* pages,
            std::function<void()> on_admit);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Throws std::invalid_argument "duplicate active request id" for an id that waits, is
  // queued as a draft, or runs; the JSON library's error for a request without a string "id".
  void submit(PreparedRequest request);
  // Marks the request cancelled; it ends at a later tick. Unknown ids change nothing.
  void cancel(const std::string& id);
  // One scheduling cycle; whether the scheduler is still busy afterwards.
  bool tick();
  bool busy() const;
  // A one-line JSON report of the scheduler's counts, for stall reports.
  std::string stall_state() const;
  // Routing controls ("route_probe", "route_export", "route_import", "route_release"); refused
  // with "routing controls are disabled" while routing is off. Bad envelopes throw
  // std::invalid_argument (or the JSON library's error for a missing member); an imported
  // packet of another size than announced throws CacheFatal.
  nlohmann::json control(const Json& envelope);
  // How well this worker could serve one prompt: what it has cached, at what cost, how soon.
  nlohmann::json probe(TokenIds ids, std::string_view ns) const;
  // The longest stored snapshot of the namespace that is a proper prefix of `ids`, the first
  // in the store's order on equal lengths; none without a store.
  std::shared_ptr<CacheSnapshot> exact(TokenIds ids, std::string_view ns) const;

  void release(std::int32_t slot);
  std::uint64_t prefill_left(const Job& job) const;
  std::uint64_t prefill_backlog() const;
  // The metrics of a job's "done" and "error" events, full or reduced.
  nlohmann::json metrics(const Job& job, bool reduced) const;
  // The prefix store's totals for the metrics; needs the store.
  nlohmann::json cache_totals() const;
  // One log-probability entry of a "delta" event.
  nlohmann::json token_probability(std::int64_t id, const nlohmann::json& row, bool prompt) const;

  // Seconds until the job's slot is free (0 for none or a draft; infinity while suspended or
  // waiting for a provider). Needs the work-cost model.
  double busy_release(const Job* job, double now) const;
  const std::optional<WorkCost>& cost() const { return cost_; }

  // The job in a slot, or null.
  const Job* job(std::int32_t slot) const { return jobs_.at(static_cast<std::size_t>(slot)).get(); }

 private:
  struct Rank {
    std::int32_t order = 0;
    std::uint64_t key = 0;
    std::uint64_t tie = 0;
    bool operator<(const Rank& o) const {
      if (order != o.order) return order < o.order;
      if (key != o.key) return key < o.key;
      return tie < o.tie;
    }
  };

  // The prompt's ids as spelled for a slot's cache, and their chain.
  struct SlotPick {
    std::int32_t slot = -1;
    const std::vector<std::int64_t>* ids = nullptr;
    const CacheChain* chain = nullptr;
  };

  double clock() const { return config_.clock(); }
  void build_cache();
  PrefixCache* cache(std::int32_t slot) const {
    return caches_.empty() ? nullptr : caches_.at(static_cast<std::size_t>(slot)).get();
  }
  LookupView lookup_view() const;
  std::int32_t slot_count() const { return static_cast<std::int32_t>(jobs_.size()); }
  Job* at(std::int32_t slot) { return jobs_.at(static_cast<std::size_t>(slot)).get(); }
  bool has_work(std::int32_t slot) const { return slots_.has_work(slot); }
  bool any_decoding() const;

  // Tests reach the inner steps (paging, planning, hooks) through this.
  friend struct SchedulerAccess;

  bool idle(std::int32_t slot) const {
    return slots_.slot(slot).in_flight < 1 && !slots_.pending(slot) && !slots_.prefilling(slot);
  }
  std::int32_t decode_rows() const;

  // Admission.
  void admit();
  AdmissionInput admission_costs(bool pace_admits);
  nlohmann::json admission_info(const AdmissionInput& input, std::size_t chosen, double now);
  void build_job(std::int32_t slot, PreparedRequest request,
                 std::shared_ptr<SlotOccupancy> occupancy, nlohmann::json info);
  void start_job(std::int32_t slot);
  bool open(std::int32_t slot) const;
  // The open slots, in slot order.
  std::vector<std::int32_t> open_slots() const;
  // Routing: packets this worker exported and still holds, and imported ones not yet used.
  struct Import {
    nlohmann::json snapshot;
    std::unique_ptr<IpcPacket> packet;
  };
  nlohmann::json probe_control(const Json& envelope);
  nlohmann::json export_control(const Json& envelope, const std::string& ticket);
  nlohmann::json import_control(const Json& envelope, const std::string& ticket);
  // Throws std::invalid_argument unless a new packet of `bytes` fits the packet budget.
  void packet_room(std::uint64_t bytes) const;
  // Restores the ticket's imported packet into the slot for the prompt: the tokens restored
  // and whether the packet served. The import is used up either way.
  std::pair<std::uint64_t, bool> imported(std::int32_t slot, const PreparedPrompt& prompt,
                                          const std::string& ticket);
  std::map<std::string, std::unique_ptr<IpcPacket>> packets_;
  std::map<std::string, Import> imports_;

  SlotPick pick(const PreparedPrompt& prompt);
  // What the picked slot's cache offers the picked ids: the rows it reuses and the hit that
  // brings them (no hit when the live rows serve).
  struct Offer {
    std::uint64_t matched = 0;
    CacheHit hit;
  };
  Offer offer(const PreparedPrompt& prompt, const SlotPick& picked);
  SlotPick pick_scan(const PreparedPrompt& prompt);
  SlotPick pick_index(const PreparedPrompt& prompt);
  LookupMemo& memo(const PreparedPrompt& prompt);
  const CacheChain& job_chain(std::int32_t slot);
  std::uint64_t common_keys(TokenIds a, const CacheChain* ca, TokenIds b, const CacheChain* cb,
                            const char* name) const;
  std::uint64_t turn_point(const Job& job) const;
  SnapshotKind point_kind(const Job& job, std::uint64_t position) const;
  void take_point(std::int32_t slot, std::optional<std::int32_t> park);
  void place(std::int32_t slot);
  // Placement's steps: room and the reuse of cached state (`c` null: the slot starts afresh),
  // the slot cache's turn settings, the prompt positions to snapshot at, and the slices.
  void restore_into(std::int32_t slot, PrefixCache* c);
  void turn_state(std::int32_t slot, PrefixCache& c, std::uint64_t turn);
  std::set<std::uint64_t> snapshot_points(const Job& job, const PrefixCache& c,
                                          std::uint64_t turn) const;
  void cut_prompt(std::int32_t slot, bool cached, std::set<std::uint64_t> points,
                  std::uint64_t turn);
  void run_drafts();
  void drop_draft(const PreparedRequest& request);
  bool chat_prefilling() const;

  // Hooks of the prefix cache; without a store they give the answers noted in the .cpp.
  void track(std::int32_t slot);
  void untrack(std::int32_t slot);
  std::optional<std::pair<std::int32_t, std::uint64_t>> provider(
      std::int32_t slot, const std::vector<std::int64_t>& keys, const std::string& name_space,
      const CacheChain* chain);
  bool provided(const Job& job) const;
  void ask(std::int32_t slot, std::uint64_t position);
  void stage_waiting(std::int32_t slot, std::uint64_t position);
  void forks(std::int32_t slot);
  void cached(std::int32_t slot, const std::vector<std::uint64_t>& marked);
  bool released(std::int32_t slot);
  bool saveable(std::int32_t slot) const;
  bool unsaved(std::int32_t slot) const;
  std::optional<std::int32_t> parking(std::int32_t slot) const;
  void unmark(std::int32_t slot);
  void take_mark(std::int32_t slot);
  std::optional<std::int32_t> mark_slot(std::int32_t slot) const;
  void end_draft(std::int32_t slot);
  void drafted(std::int32_t slot);

  // Room for paged key/value memory.
  std::int32_t pages_for(std::uint64_t tokens) const;
  // `spare`: the stored prefix about to be restored, whose device pages no reclaim may take.
  bool room(std::int32_t slot, std::int32_t wanted, const CacheHit& spare, std::int32_t extra);
  bool reclaim(std::uint64_t order, std::int32_t spared, std::int32_t pages, const CacheHit& spare);
  bool step_room();
  bool fits(std::int32_t slot, std::uint64_t tokens, std::uint64_t reusable) const;
  std::shared_ptr<CacheSnapshot> drop(std::int32_t slot, bool keep);
  static void unpin(Job& job);
  void suspend(std::int32_t slot);
  void resume();

  // Combined and pipelined passes.
  PrefillPlan plan_many(bool mixed);
  void advance_finished();
  std::optional<nlohmann::json> advance_many();
  double begin_many(const PrefillPlan& plan);
  std::optional<nlohmann::json> done_many(const PrefillPlan& plan, bool mixed,
                                          const nlohmann::json& results, double seconds,
                                          std::int32_t decode_rows);
  void fail_plan(const PrefillPlan& plan, bool mixed, const std::exception& e);
  bool launch_many();
  bool launch_step();
  nlohmann::json collect_many();
  void drain();
  bool pipeline_tick();
  bool needs_serial() const;

  // Prefill and decoding.
  Rank prefill_rank(std::int32_t slot, double now) const;
  std::int64_t run_limit(const Job& job) const;
  ServeSettings chosen(std::int32_t slot);
  void advance(std::int32_t slot);
  void advance_job(std::int32_t slot);
  // A prefill advance's steps: the last piece starts the job; otherwise the front slice is
  // cut to what one pass takes (`scored`: prompt rows with log-probabilities) and the
  // backend marks inside it are set (returned), then that slice is prefilled.
  void start_prompt(std::int32_t slot);
  std::vector<std::uint64_t> front_piece(std::int32_t slot, bool scored);
  void prefill_front(std::int32_t slot, const std::vector<std::uint64_t>& marks, bool scored);
  void started_job(std::int32_t slot, nlohmann::json result);
  nlohmann::json step();
  void consume(const nlohmann::json& output);
  // The prompt becomes the admitted prompt followed by every generated token.
  void extended(std::int32_t slot);
  // Makes a decoding job take `tokens` it did not sample, then places it again.
  void force(std::int32_t slot, const std::vector<std::int64_t>& tokens, nlohmann::json status);
  void fail_decoders(const std::exception& e);

  // Events.
  void feed(std::int32_t slot, const nlohmann::json& output, const char* phase, const char* source);
  nlohmann::json delta(Job& job, const std::vector<std::int64_t>& ids, bool final);
  void record_mtp(Job& job, const nlohmann::json& output);
  void finish(std::int32_t slot, bool cancelled, bool before_decode);
  // The "done" event of a job with these metrics.
  nlohmann::json done_event(const Job& job, bool cancelled, nlohmann::json metrics) const;
  // Waiting requests that were cancelled leave the queue, each with its cancelled "done".
  void end_cancelled_waiting();
  void fail(std::int32_t slot, const std::exception& e, bool request_error);
  // Cleans up a failed job's slot whatever the backend throws; false when a second fault
  // hit the clean-up. A slot that cannot even be reset is set aside as unusable.
  bool clear_failed(std::int32_t slot);
  // Cancels whatever the slot holds and resets it; false when the backend throws.
  bool reset_slot(std::int32_t slot);
  // Gives the slots set aside one more reset each; those that take it are usable again.
  void retry_unusable();
  void send(const nlohmann::json& event);

  SlotBackend& backend_;
  ExecutorSlots& slots_;
  SchedulerConfig config_;
  SchedulerModel model_;
  Emit emit_;
  std::function<void()> on_admit_;
  Pace pace_;
  MixedBudget mixed_;
  AdmissionQueue admission_;
  std::optional<WorkCost> cost_;
  std::map<std::string, std::set<std::int32_t>> providers_;
  std::deque<std::string> arrivals_;
  std::map<std::string, PreparedRequest> pending_;
  std::deque<PreparedRequest> draft_queue_;
  std::deque<PreparedRequest> dropped_drafts_;
  std::vector<std::unique_ptr<Job>> jobs_;
  std::vector<std::uint64_t> released_;
  CacheBackend* cache_backend_;
  CachePages* pages_;
  bool paged_ = false;
  bool has_pages_ = false;
  bool transfers_ = false;
  bool pipelined_ = false;
  bool hold_launch_ = false;
  std::deque<Flight> flights_;
  double collected_at_ = 0.0;
  double step_s_ = 0.0;
  std::int32_t page_rows_ = 0;
  std::int32_t total_pages_ = 0;
  std::uint32_t row_limit_ = 0;
  std::uint64_t mark_capacity_ = 0;
  bool slot_marks_ = false;
  std::set<std::int32_t> marked_;
  std::set<std::int32_t> unusable_;  // slots whose reset failed after a failed job
  std::uint64_t released_count_ = 0;
  std::uint64_t admitted_count_ = 0;
  std::optional<double> hold_until_;
  std::unique_ptr<PrefixStore> store_;
  std::vector<std::unique_ptr<PrefixCache>> caches_;
  std::vector<PrefixCache*> cache_views_;
};

}  // namespace vorn::engine
