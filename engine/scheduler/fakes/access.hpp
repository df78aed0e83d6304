// Reaches the scheduler's inner steps (paging, planning, prefix-cache hooks) from tests and
// benchmarks.
#pragma once

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {

struct SchedulerAccess {
  static std::int32_t pages_for(Scheduler& s, std::uint64_t n) { return s.pages_for(n); }
  static bool room(Scheduler& s, std::int32_t slot, std::int32_t wanted, std::int32_t extra) {
    return s.room(slot, wanted, CacheHit{}, extra);
  }
  static bool reclaim(Scheduler& s, std::uint64_t order, std::int32_t spared, std::int32_t pages,
                      const CacheHit& spare = {}) {
    return s.reclaim(order, spared, pages, spare);
  }
  static bool step_room(Scheduler& s) { return s.step_room(); }
  static bool fits(Scheduler& s, std::int32_t slot, std::uint64_t tokens,
                   std::uint64_t reusable = 0) {
    return s.fits(slot, tokens, reusable);
  }
  static void suspend(Scheduler& s, std::int32_t slot) { s.suspend(slot); }
  static void resume(Scheduler& s) { s.resume(); }
  static void force(Scheduler& s, std::int32_t slot, const std::vector<std::int64_t>& tokens,
                    nlohmann::json status) {
    s.force(slot, tokens, std::move(status));
  }
  static Scheduler::Job& job(Scheduler& s, std::int32_t slot) { return *s.at(slot); }
  static void admit(Scheduler& s) { s.admit(); }
  // Moves waiting requests into the admission queue, as admission does before choosing.
  static void fill(Scheduler& s) {
    while (!s.arrivals_.empty() &&
           s.admission_.push(s.arrivals_.front(), s.pending_.at(s.arrivals_.front()).arrival.value_or(0.0))) {
      s.arrivals_.pop_front();
    }
  }
  // One admission choice over the queue: costs, the choice and its admission record.
  static std::optional<std::size_t> choose(Scheduler& s) {
    const AdmissionInput input = s.admission_costs(true);
    const double now = s.clock();
    const auto chosen = s.admission_.choose(input, now);
    if (chosen) s.admission_info(input, *chosen, now);
    return chosen;
  }
  static Scheduler::PrefillPlan plan_many(Scheduler& s, bool mixed) { return s.plan_many(mixed); }
  static const MixedBudget& mixed(Scheduler& s) { return s.mixed_; }
  static const std::map<std::string, std::set<std::int32_t>>& providers(Scheduler& s) {
    return s.providers_;
  }
  static bool provided(Scheduler& s, std::int32_t slot) { return s.provided(*s.at(slot)); }
  static bool has_provider(Scheduler& s, std::int32_t slot) {
    const Scheduler::Job& job = *s.at(slot);
    return s.provider(slot, job.prompt.key_ids(), job.prompt.cache_namespace, &s.job_chain(slot))
        .has_value();
  }
  static void ask(Scheduler& s, std::int32_t slot, std::uint64_t p) { s.ask(slot, p); }
  static bool released(Scheduler& s, std::int32_t slot) { return s.released(slot); }
  static bool saveable(Scheduler& s, std::int32_t slot) { return s.saveable(slot); }
  static bool unsaved(Scheduler& s, std::int32_t slot) { return s.unsaved(slot); }
  static std::optional<std::int32_t> parking(Scheduler& s, std::int32_t slot) {
    return s.parking(slot);
  }
  static std::optional<std::int32_t> mark_slot(Scheduler& s, std::int32_t slot) {
    return s.mark_slot(slot);
  }
  static void forks(Scheduler& s, std::int32_t slot) { s.forks(slot); }
  static std::optional<std::pair<std::int32_t, std::uint64_t>> provider(
      Scheduler& s, std::int32_t slot, const PreparedPrompt& prompt) {
    return s.provider(slot, prompt.key_ids(), prompt.cache_namespace, &s.memo(prompt).chain);
  }
  static std::int32_t pick(Scheduler& s, const PreparedPrompt& prompt) { return s.pick(prompt).slot; }
  static void unpin(Scheduler::Job& job) { Scheduler::unpin(job); }
  static PrefixStore* store(Scheduler& s) { return s.store_.get(); }
  static WorkCost* cost(Scheduler& s) { return s.cost_ ? &*s.cost_ : nullptr; }
  static void packet_room(Scheduler& s, std::uint64_t bytes) { s.packet_room(bytes); }
  // Packets held: exported and imported together.
  static std::size_t held_packets(Scheduler& s) { return s.packets_.size() + s.imports_.size(); }
  static PrefixCache* cache(Scheduler& s, std::int32_t slot) { return s.cache(slot); }
  static double busy_release(Scheduler& s, std::int32_t slot, double now) {
    return s.busy_release(s.at(slot), now);
  }
};

}  // namespace vorn::engine
