// Room for paged key/value memory: page counts, reclaiming pages in a fixed order of
// sacrifice, the fit test of admission and resume, suspension and resume.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "engine/scheduler/scheduler.hpp"

namespace vorn::engine {
namespace {

std::int64_t held_of(const nlohmann::json& doc, std::int32_t slot) {
  const auto it = doc.find("held");
  if (it == doc.end() || !it->is_array() || slot < 0 ||
      static_cast<std::size_t>(slot) >= it->size()) {
    return 0;
  }
  return it->at(static_cast<std::size_t>(slot)).get<std::int64_t>();
}

std::int64_t count_of(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it == doc.end() || it->is_null() ? 0 : it->get<std::int64_t>();
}

}  // namespace

std::int32_t Scheduler::pages_for(std::uint64_t tokens) const {
  if (!paged_ || page_rows_ <= 0) return 0;
  const std::uint64_t rows = static_cast<std::uint64_t>(page_rows_);
  return static_cast<std::int32_t>(std::min<std::uint64_t>(
      (tokens + rows - 1) / rows, std::numeric_limits<std::int32_t>::max()));
}

bool Scheduler::room(std::int32_t slot, std::int32_t wanted, const CacheHit& spare,
                     std::int32_t extra) {
  if (!paged_) return true;
  const Job* job = at(slot);
  const std::uint64_t order = job ? job->sequence : std::numeric_limits<std::uint64_t>::max();
  while (true) {
    const nlohmann::json doc = backend_.kv_pages();
    const std::int64_t deficit = static_cast<std::int64_t>(wanted) + extra - held_of(doc, slot) -
                                 count_of(doc, "free");
    if (deficit < 1) return true;
    if (!reclaim(order, slot, static_cast<std::int32_t>(deficit), spare)) return false;
  }
}

bool Scheduler::reclaim(std::uint64_t order, std::int32_t spared, std::int32_t pages,
                        const CacheHit& spare) {
  const nlohmann::json doc = backend_.kv_pages();
  // Stored snapshots go first, in the store's eviction order.
  if (store_ && count_of(doc, "cached") > 0 &&
      store_->evict(static_cast<std::size_t>(std::max(pages, 1)), spare) != 0) {
    return true;
  }
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    const Job* job = at(slot);
    if (slot != spared && idle(slot) && job && job->draft) {
      end_draft(slot);
      return true;
    }
  }
  std::optional<std::int32_t> free_up;
  std::optional<std::int32_t> preempt;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    if (slot == spared || !idle(slot) || held_of(doc, slot) <= 0) continue;
    const Job* job = at(slot);
    if (!job || !job->placed) {
      if (!free_up || released_[static_cast<std::size_t>(slot)] <
                          released_[static_cast<std::size_t>(*free_up)]) {
        free_up = slot;
      }
    } else if (!job->suspended && job->sequence > order) {
      if (!preempt || job->sequence > at(*preempt)->sequence) preempt = slot;
    }
  }
  if (free_up) {
    drop(*free_up, false);
    return true;
  }
  if (preempt) {
    try {
      suspend(*preempt);
    } catch (const std::exception& e) {
      fail(*preempt, e, false);
    }
    return true;
  }
  return false;
}

bool Scheduler::step_room() {
  if (!paged_) return true;
  std::uint64_t order = std::numeric_limits<std::uint64_t>::max();
  for (const auto& job : jobs_) {
    if (job && job->decoding) order = std::min(order, job->sequence);
  }
  while (true) {
    const std::vector<std::int32_t> list = slots_.decoders();
    const std::int32_t drafts = slots_.drafts(list);
    const std::int32_t steps = backend_.graphs() ? slots_.decode_steps() : 1;
    const std::int64_t need = backend_.step_pages(drafts, steps);
    const std::int64_t free = count_of(backend_.kv_pages(), "free");
    if (need - free <= 0) return true;
    if (!reclaim(order, -1, static_cast<std::int32_t>(need - free), CacheHit{})) return false;
  }
}

bool Scheduler::fits(std::int32_t slot, std::uint64_t tokens, std::uint64_t reusable) const {
  if (!paged_) return true;
  const nlohmann::json doc = backend_.kv_pages();
  // Whole blocks of a reusable prefix come as shared pages, which only a store with a page
  // allocator can hand over.
  const auto shared = [this](std::uint64_t length) -> std::int64_t {
    if (!store_ || !has_pages_) return 0;
    return static_cast<std::int64_t>(key_blocks(length, store_->row_extra));
  };
  std::int64_t spare = 0;   // pages of idle slots whose holder can give them up
  std::int64_t active = 0;  // jobs that will keep running
  std::int64_t needs = 0;   // pages those jobs still need for their prompts
  for (std::int32_t i = 0; i < slot_count(); ++i) {
    if (i == slot) continue;
    const Job* job = jobs_[static_cast<std::size_t>(i)].get();
    if ((!job || !job->placed) && idle(i)) spare += held_of(doc, i);
    if (!job || job->suspended) continue;
    active += 1;
    if (job->decoding) continue;
    const std::int64_t prompt_pages = pages_for(job->prompt.ids.size());
    const std::int64_t covered = job->placed ? held_of(doc, i) : shared(job->wait_at);
    needs += std::max<std::int64_t>(0, prompt_pages - covered);
  }
  const std::int64_t wanted = pages_for(tokens);
  const std::int64_t held = held_of(doc, slot);
  return spare + count_of(doc, "free") + count_of(doc, "cached") >=
         needs + std::max<std::int64_t>(0, wanted - shared(reusable) - held) +
             active * config_.page_reserve;
}

std::shared_ptr<CacheSnapshot> Scheduler::drop(std::int32_t slot, bool keep) {
  if (PrefixCache* c = cache(slot)) return c->drop_device({}, keep);
  // Without a slot cache nothing can be kept: the slot's state and pages go.
  slots_.reset(slot);
  if (cache_backend_ != nullptr) cache_backend_->release_pages(slot);
  return nullptr;
}

void Scheduler::unpin(Job& job) {
  // Two suspended jobs may keep one snapshot: each holds its own pin.
  if (job.kept && job.kept->holds > 0) job.kept->holds -= 1;
  job.kept.reset();
}

void Scheduler::suspend(std::int32_t slot) {
  unmark(slot);
  const double t0 = clock();
  Job& job = *at(slot);
  if (job.decoding) {
    const nlohmann::json status = slots_.suspend(slot);
    job.decoding = false;
    record_mtp(job, status);
    extended(slot);
    if (status.at("length").get<std::int64_t>() + 1 !=
        static_cast<std::int64_t>(job.prompt.ids.size())) {
      throw std::runtime_error("suspended slot does not hold every token before its last output");
    }
  }
  // The slot cache learns the output rows too, so that the kept state covers them.
  if (PrefixCache* c = cache(slot)) c->extend(job.prompt.key_ids(), std::nullopt);
  unpin(job);
  job.kept = drop(slot, true);
  if (job.kept) job.kept->holds += 1;
  job.suspended = true;
  job.slices.clear();
  job.preemptions += 1;
  job.suspend_ms += (clock() - t0) * 1000.0;
}

void Scheduler::resume() {
  std::vector<std::int32_t> order;
  for (std::int32_t slot = 0; slot < slot_count(); ++slot) {
    if (at(slot) && at(slot)->suspended) order.push_back(slot);
  }
  std::sort(order.begin(), order.end(),
            [this](std::int32_t a, std::int32_t b) { return at(a)->sequence < at(b)->sequence; });
  for (const std::int32_t slot : order) {
    Job& job = *at(slot);
    if (job.cancelled) {
      finish(slot, true, false);
      continue;
    }
    if (!fits(slot, job.prompt.ids.size(), 0)) return;  // no younger job passes an older one
    job.suspended = false;
    job.resumed_at = clock();
    job.resume_pending = true;
    try {
      place(slot);
    } catch (const std::exception& e) {
      fail(slot, e, false);
      continue;
    }
    unpin(job);
  }
}

}  // namespace vorn::engine
