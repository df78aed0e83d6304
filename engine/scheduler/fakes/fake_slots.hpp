// Test doubles shared by the scheduler's tests and benchmarks: a virtual clock, a slot
// backend whose next token is a fixed function of each slot's sequence, a cache backend over
// it, and a grammar set whose matchers follow a script.
//
// FakeSlots: 1 to 128 slots; every SlotFeatures flag and the native top-k are switchable, as
// are max_rows, chunk, flights (a real launch/collect queue, computed at launch or at
// collect), step graphs, marks, drafts with multi-token emits (accepted whole or in a seeded
// part) and "mtp" summaries, asynchronous prefill, healthy, transfer ranks and
// paging (pages held follow each slot's length, plus the pages a launched pass took; a pass
// short of pages throws; pages the prefix store keeps come from a hook). Every pass
// takes a + b·rows + c·inputs of virtual time on one device that runs passes in order: a
// synchronous pass returns when it ends; a launched pass returns at once, starts when the
// device is free and is charged when it is collected (the clock moves to its end, if not
// already past it). Any operation can
// be scripted to throw on its k-th call (optionally only when it touches slot s), and every
// call is logged.
//
// The next token after a sequence s (prompt and every token fed since) is `fake_next`:
// h = 1469598103934665603, then for each token t: h = (h xor (t + 1)) · 1099511628211 (mod 2^64);
// with sampling on, h = (h xor (seed + 1)) · 1099511628211 and then xor (offset + 1) the
// same way, offset being the sampling offset plus the tokens generated so far; the token is
// h mod vocab. Decoding feeds each token back as in a real model.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/grammar/hooks.hpp"
#include "engine/step/cache_backend.hpp"
#include "engine/step/slot_backend.hpp"

namespace vorn::engine::test {

class VirtualClock {
 public:
  double seconds() const { return now_.load(std::memory_order_relaxed); }
  // Wall milliseconds since the epoch, moving with the virtual clock.
  double wall_ms() const { return 1.7e12 + seconds() * 1000.0; }
  // Only the test's own thread advances the clock; preparation threads may read it.
  void advance(double seconds) {
    now_.store(now_.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
  }
  std::function<double()> clock() {
    return [this] { return seconds(); };
  }
  std::function<double()> wall() {
    return [this] { return wall_ms(); };
  }

 private:
  std::atomic<double> now_{0.0};
};

std::int64_t fake_next(std::span<const std::int64_t> sequence, std::int64_t vocab,
                       const runtime::Sampling& sampling, std::int64_t generated);

struct FakeOptions {
  std::int32_t slots = 1;
  std::int32_t max_rows = 64;
  std::int32_t chunk = 64;
  std::int32_t flights = 0;
  bool graphs = false;
  std::uint32_t marks = 0;
  SlotFeatures features{true, true, true, true, 64, true};
  bool mtp = false;
  std::int32_t drafts = 0;  // draft tokens offered per step when mtp is on
  bool adaptive = false;
  bool overlap = false;
  std::int32_t async_polls = 1;  // `busy` answers true this many times per asynchronous prefill
  std::int64_t vocab = 1000;
  std::int64_t capacity = 4096;
  bool paged = false;
  std::int32_t page_rows = 16;
  std::int32_t total_pages = 64;
  // Device pages the prefix store keeps (none when unset): the page document reports them as
  // "cached", and they are neither free nor held by a slot.
  std::function<std::int32_t()> cached_pages;
  // Launched passes are computed when collected rather than when launched; their pages are
  // taken at launch all the same, as the slot interface asks.
  bool compute_at_collect = false;
  // Draft tokens a decode step accepts: unset, every offered draft; set, a part drawn from
  // this seed and the slot's sequence (0 to all of them).
  std::optional<std::uint64_t> accept_seed;
  nlohmann::json transfers;  // the cache-transfer document; null without transfer ranks
  VirtualClock* clock = nullptr;
  double pass_s = 0.0;  // a
  double row_s = 0.0;   // b
  double slot_s = 0.0;  // c
  bool log = true;      // keep the call log
};

class FakeSlots : public SlotBackend {
 public:
  struct Slot {
    std::vector<std::int64_t> sequence;  // every token the slot holds
    bool active = false;
    bool finished = false;
    std::int32_t limit = 0;
    std::int32_t generated = 0;
    std::vector<std::int64_t> stops;
    runtime::Sampling sampling;
    std::int64_t last = 0;  // the token the next decode step feeds
    bool logprobs = false;
    std::vector<float> penalties;
    std::vector<std::int64_t> bias_tokens;
    std::int32_t min_tokens = 0;
    std::vector<std::int64_t> suppressed;
    std::vector<std::uint32_t> mask;
    std::int64_t cut = -1;
    std::int32_t busy_polls = 0;
    std::int64_t prompt_token = -1;
    std::vector<std::uint64_t> marked;
    std::vector<std::vector<std::int64_t>> positions;  // of every prompt piece, in order
    std::size_t axes = 1;                              // position axes of the latest piece
    // The running hash of sequence[0, hashed): extended as tokens are appended, recomputed
    // when the sequence is shorter (set `hashed` to 0 after changing tokens in place).
    std::uint64_t hash = 0;
    std::size_t hashed = 0;
    std::int64_t cycles = 0, accepted = 0;
  };

  explicit FakeSlots(FakeOptions options);

  // Throws `what` on the k-th call (from 1) of `op`, counting only calls that touch `slot`
  // when it is not -1. "any" matches every operation.
  void throw_on(std::string op, std::int32_t k, std::int32_t slot = -1,
                std::string what = "scripted failure");
  void set_healthy(bool healthy) { healthy_ = healthy; }
  Slot& state(std::int32_t slot) { return slots_.at(static_cast<std::size_t>(slot)); }
  const std::vector<std::string>& log() const { return log_; }
  FakeOptions& options() { return options_; }
  std::int32_t steps() const { return steps_; }
  // Prompt rows computed by every pass so far.
  std::uint64_t prompt_rows() const { return prompt_rows_; }

  std::int32_t slots() const override { return options_.slots; }
  std::int32_t max_rows() const override { return options_.max_rows; }
  std::int32_t chunk() const override { return options_.chunk; }
  std::int32_t flights() const override { return options_.flights; }
  bool graphs() const override { return options_.graphs; }
  std::int32_t marks() const override { return static_cast<std::int32_t>(options_.marks); }
  void mark(std::int32_t slot, std::vector<std::uint64_t> positions) override;
  SlotFeatures features() const override { return options_.features; }
  bool mtp() const override { return options_.mtp; }
  bool adaptive() const override { return options_.adaptive; }
  bool overlap() const override { return options_.overlap; }
  bool prefill_async(const StepInput& input) override;
  bool busy(std::int32_t slot) override;
  std::int64_t prompt_token(std::int32_t slot) const override;
  bool healthy() const override { return healthy_; }
  std::int64_t length(std::int32_t slot) const override;
  bool decoding(std::int32_t slot) const override;
  std::int32_t drafts_for(std::int32_t count, bool sampled, bool blocked) const override;
  nlohmann::json kv_pages() const override;
  std::int32_t step_pages(std::int32_t drafts, std::int32_t chain) const override;
  std::int32_t write_pages(std::int32_t slot, std::int64_t length) const override;
  void reset(std::int32_t slot) override;
  void begin(std::int32_t slot, const runtime::Decode& decode) override;
  nlohmann::json finish(std::int32_t slot) override;
  nlohmann::json stats(std::int32_t slot) const override;
  nlohmann::json cache_transfers() const override { return options_.transfers; }
  StepOutput step(const std::vector<StepInput>& inputs, std::int32_t drafts,
                  std::int32_t chain) override;
  void launch(const std::vector<StepInput>& inputs, std::int32_t drafts,
              std::int32_t chain) override;
  StepOutput collect() override;
  void set_mask(std::int32_t slot, std::span<const std::uint32_t> words) override;
  void set_cut(std::int32_t slot, std::int64_t token) override;
  void want_logprobs(std::int32_t slot, bool on) override;
  void set_penalties(std::int32_t slot, std::span<const float> values,
                     const std::vector<std::int64_t>& context) override;
  void set_bias(std::int32_t slot, std::vector<std::int64_t> tokens, std::vector<float> values,
                std::int32_t min_tokens, std::vector<std::int64_t> stops) override;

 private:
  struct Script {
    std::string op;
    std::int32_t k = 0;
    std::int32_t slot = -1;
    std::string what;
    std::int32_t seen = 0;
  };

  void call(const std::string& op, std::vector<std::int32_t> touched) const;
  std::int64_t draw(Slot& s, const runtime::Sampling& sampling, std::int64_t generated) const;
  std::int64_t decode_one(Slot& s);
  // Drafts of `drafts` offered that the next cycle of the slot accepts.
  std::int32_t accepted_drafts(const Slot& s, std::int32_t drafts) const;
  // A pass that would need more pages than are free throws, as a paged backend does.
  void check_pages(const std::vector<StepInput>& inputs, std::int32_t drafts,
                   std::int32_t chain) const;
  StepOutput run(const std::vector<StepInput>& inputs, std::int32_t drafts, std::int32_t chain);
  TokenProbability record(std::int64_t token) const;
  // Seconds of one pass over these inputs; counts their prompt rows.
  double cost(const std::vector<StepInput>& inputs) const;
  // Runs a pass synchronously: the clock moves to its end on the device.
  void charge(const std::vector<StepInput>& inputs) const;
  std::int32_t held(std::int32_t slot) const;

  FakeOptions options_;
  std::vector<Slot> slots_;
  bool healthy_ = true;
  // A launched pass: its output, or (computed at collect) its inputs and the pages it took.
  struct Launched {
    StepOutput output;
    std::vector<StepInput> inputs;
    std::int32_t drafts = 0;
    std::int32_t chain = 1;
    std::map<std::int32_t, std::int64_t> taken;  // rows per slot
  };
  std::int32_t kept_pages() const;
  // Rows of launched passes not yet computed, whose pages the slot holds already.
  std::int64_t taken_rows(std::int32_t slot) const;
  // Rows one input of a pass writes at most.
  static std::int64_t pass_rows(const StepInput& input, std::int32_t drafts, std::int32_t chain);
  std::deque<Launched> launched_;
  std::map<std::int32_t, std::int64_t> taken_;
  bool collecting_ = false;  // a pass launched earlier is being computed
  std::deque<double> launched_end_;  // clock seconds at which each launched pass ends
  mutable double device_free_ = 0.0;  // clock seconds at which the device finishes its work
  mutable std::vector<Script> scripts_;
  mutable std::vector<std::string> log_;
  std::int32_t steps_ = 0;
  mutable std::uint64_t prompt_rows_ = 0;
};

// A cache backend over the fake's slots: rows are the slot's tokens, 8 bytes each, so a
// restored row changes what the slot computes next exactly as its token would.
class FakeCache : public CacheBackend {
 public:
  explicit FakeCache(FakeSlots& slots) : slots_(slots) {}

  std::uint64_t row_bytes() const override { return 8; }
  // The state holds the committed length in its first 8 bytes. The prefix cache's pools keep
  // one free-list entry per buffer of a 32 MiB chunk, so a tiny state would mean millions of
  // them for every store the tests build.
  std::uint64_t state_bytes() const override { return 4096; }
  std::uint64_t row_extra() const override { return 0; }
  std::int64_t length(std::int32_t slot) const override { return slots_.length(slot); }
  HostBuffer allocate(std::uint64_t bytes) override;
  void reset(std::int32_t slot) override { slots_.reset(slot); }
  // The slot's rows go, and with them its pages.
  void release_pages(std::int32_t slot) override {
    released.push_back(slot);
    slots_.reset(slot);
  }
  void save_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                 HostBuffer buffer) override;
  void save_state(std::int32_t slot, HostBuffer buffer, std::optional<std::uint64_t> at) override;
  void load_rows(std::int32_t slot, std::uint64_t first, std::uint64_t count,
                 HostBuffer buffer) override;
  void load_state(std::int32_t slot, HostBuffer buffer, std::uint64_t at) override;
  void drain() override {}
  bool room(std::int32_t, std::uint64_t) override { return has_room; }
  // Copying state between slots (when `copies_state` is on): the copy is the other slot's
  // committed length, which a restore without a state buffer then applies.
  bool can_copy_state() const override { return copies_state; }
  // Copying from one slot at one position (`copies_from`, when set, narrows `copies_state`).
  bool can_copy_state(std::int32_t slot, std::uint64_t position) const override {
    return copies_state && (!copies_from || copies_from(slot, position));
  }
  void copy_state_from(std::int32_t slot, std::int32_t other) override;
  // Positions whose state the slot captured into a mark slot since its last unmark.
  std::vector<std::int64_t> marked(std::int32_t slot) const override;
  // Capturing a state into another slot (`marks_state`) and parking the state of the slot's
  // end there (`parks`): the captured state is the length it was taken at.
  bool can_mark() const override { return marks_state; }
  void mark_state(std::int32_t slot, std::uint64_t at, std::int32_t mark) override;
  void unmark(std::int32_t slot) override { marks_.erase(slot); }
  bool can_park() const override { return parks; }
  // Parking one slot's state (`parks_slot`, when set, narrows `parks`).
  bool can_park(std::int32_t slot) const override {
    return parks && (!parks_slot || parks_slot(slot));
  }
  void park_state(std::int32_t park, std::int32_t slot) override;
  void unpark_state(std::int32_t slot, std::int32_t park) override;
  void save_parked(std::int32_t park, HostBuffer buffer, std::uint64_t length) override;
  void release_parked(std::int32_t park) override { captured_.erase(park); }
  // Slots holding a captured or parked state.
  std::size_t captured() const { return captured_.size(); }
  // Cache packets (when `ipc` is on): an exported packet is the prefix's tokens and its
  // state's length, registered under 16 random bytes in a registry all fakes of the process
  // share, so two schedulers exchange packets as two workers would. The registration lasts
  // while the exporter holds the packet; an importer's packet keeps the contents it opened.
  bool cache_ipc() const override { return ipc; }
  std::unique_ptr<IpcPacket> export_packet(const std::vector<CacheRows>& rows, HostBuffer state,
                                           std::uint64_t tokens,
                                           const std::vector<std::int32_t>& pages) override;
  std::unique_ptr<IpcPacket> import_packet(const std::string& handle, std::uint64_t bytes) override;
  void restore_packet(std::int32_t slot, const IpcPacket& packet, std::uint64_t tokens) override;
  // Packets registered by all fakes of the process.
  static std::size_t registered_packets();

  bool has_room = true;
  bool copies_state = false;
  bool marks_state = false;
  bool parks = false;
  bool ipc = false;
  // Added to the size of every imported packet (a peer that lies about a packet's size).
  std::uint64_t import_size_error = 0;
  std::function<bool(std::int32_t, std::uint64_t)> copies_from;
  std::function<bool(std::int32_t)> parks_slot;
  std::uint64_t state_copies = 0;
  std::uint64_t parked_states = 0;
  std::vector<std::int32_t> released;
  // Runs before every row copy to the host; a test makes it throw to fail the copy.
  std::function<void()> before_save_rows;

 private:
  FakeSlots& slots_;
  std::map<std::int32_t, std::uint64_t> copied_;  // slot -> length copied into it
  std::map<std::int32_t, std::uint64_t> captured_;  // mark or park slot -> length it holds
  std::map<std::int32_t, std::vector<std::int64_t>> marks_;
};

// A matcher that follows a script: it refuses the listed tokens, masks with fixed words, and
// waits for an optional reasoning-end token before it constrains.
class ScriptedMatcher : public Matcher {
 public:
  ScriptedMatcher(std::set<std::int64_t> refused, std::vector<std::uint32_t> words,
                  std::optional<std::int64_t> think_end,
                  std::optional<std::size_t> mask_fails_after = std::nullopt)
      : refused_(std::move(refused)),
        words_(std::move(words)),
        think_end_(think_end),
        active_(!think_end),
        mask_fails_after_(mask_fails_after) {}

  std::span<const std::uint32_t> mask() override {
    if (!active_) return {};
    if (mask_fails_after_ && accepted.size() >= *mask_fails_after_) {
      throw GrammarError("grammar: parser step cap of 7 reached at byte offset " +
                         std::to_string(accepted.size()) + " of the text");
    }
    return words_;
  }
  bool accept(std::int64_t token) override {
    accepted.push_back(token);
    if (!active_) {
      if (think_end_ && token == *think_end_) active_ = true;
      return true;
    }
    return refused_.count(token) == 0;
  }
  bool active() const override { return active_; }
  std::optional<std::int64_t> think_end() const override { return think_end_; }

  std::vector<std::int64_t> accepted;

 private:
  std::set<std::int64_t> refused_;
  std::vector<std::uint32_t> words_;
  std::optional<std::int64_t> think_end_;
  bool active_;
  std::optional<std::size_t> mask_fails_after_;
};

// Makes ScriptedMatchers from grammars {"refuse": [ids], "words": [w...], "think_end": id,
// "mask_fails_after": n}; the last makes every mask throw once n tokens were accepted, as a
// matcher over its step cap does.
class ScriptedGrammars : public Grammars {
 public:
  std::unique_ptr<Matcher> matcher(const Json& grammar) override;
  std::vector<ScriptedMatcher*> made;
};

}  // namespace vorn::engine::test
