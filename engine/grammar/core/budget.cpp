#include "engine/grammar/core/budget.hpp"

#include <string>
#include <utility>

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {
namespace {

thread_local const CompileBudget* tls_budget = nullptr;
// Checks made on this thread since its units were last handed in.
thread_local std::uint32_t tls_ticks = 0;

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CompileBudget::CompileBudget(std::chrono::milliseconds limit, Clock clock, std::uint64_t max_work,
                             std::string_view advice)
    : limit_ms_(limit.count()),
      max_work_(max_work),
      advice_(!advice.empty()         ? advice
              : tls_budget != nullptr ? tls_budget->advice_
                                      : kSimplifyGrammar),
      clock_(clock ? std::move(clock) : Clock(steady_now)),
      previous_((hand_in(), tls_budget)) {
  started_ = clock_();
  tls_budget = this;
}

CompileBudget::~CompileBudget() {
  hand_in();
  tls_budget = previous_;
}

void CompileBudget::hand_in() {
  const auto ticks = std::exchange(tls_ticks, 0);
  for (const auto* b = tls_budget; b != nullptr && ticks != 0; b = b->previous_) {
    if (b->counting_.load(std::memory_order_relaxed))
      b->work_.fetch_add(ticks, std::memory_order_relaxed);
  }
}

void CompileBudget::charge_current(std::uint64_t units) {
  if (tls_budget == nullptr) return;
  hand_in();
  for (const auto* b = tls_budget; b != nullptr; b = b->previous_) {
    if (b->counting_.load(std::memory_order_relaxed)) b->work_.fetch_add(units, std::memory_order_relaxed);
  }
  tls_budget->check(true);
}

void CompileBudget::spent() const {
  spent_.store(true, std::memory_order_relaxed);
  if (by_work_.load(std::memory_order_relaxed)) {
    fail("compile work cap of " + std::to_string(max_work_) + " units reached; " + advice_);
  }
  fail("compile time cap of " + std::to_string(limit_ms_) + " ms reached");
}

void CompileBudget::settle() const {
  if (tls_budget == this) hand_in();
  for (const auto* b = this; b != nullptr; b = b->previous_) {
    if (b->spent_.load(std::memory_order_relaxed)) b->spent();
  }
  check_work();
}

void CompileBudget::check_work() const {
  for (const auto* b = this; b != nullptr; b = b->previous_) {
    if (b->max_work_ != 0 && b->work_.load(std::memory_order_relaxed) > b->max_work_) {
      b->by_work_.store(true, std::memory_order_relaxed);
      b->spent();
    }
  }
}

void CompileBudget::check(bool now) const {
  // A budget installed inside another (a compile within a larger conversion) keeps the
  // outer one too.
  for (const auto* b = this; b != nullptr; b = b->previous_) {
    if (b->spent_.load(std::memory_order_relaxed)) b->spent();
  }
  if (++tls_ticks < kStride && !now) return;
  // The units handed in never pass the exact count, so a budget spent by them is one whose
  // compilation would pass the cap anyway.
  if (tls_budget == this) hand_in();
  check_work();
  for (const auto* b = this; b != nullptr; b = b->previous_) {
    std::int64_t elapsed = 0;
    {
      std::lock_guard lock(b->clock_mutex_);
      elapsed = b->clock_() - b->started_;
    }
    if (elapsed > b->limit_ms_) b->spent();
  }
}

bool CompileBudget::used_more_than(double share) const {
  for (const auto* b = this; b != nullptr; b = b->previous_) {
    std::int64_t elapsed = 0;
    {
      std::lock_guard lock(b->clock_mutex_);
      elapsed = b->clock_() - b->started_;
    }
    if (static_cast<double>(elapsed) > share * static_cast<double>(b->limit_ms_)) return true;
  }
  return false;
}

std::int64_t CompileBudget::elapsed_ms() const {
  std::lock_guard lock(clock_mutex_);
  return clock_() - started_;
}

void CompileBudget::check_current(bool now) {
  if (tls_budget != nullptr) tls_budget->check(now);
}

const CompileBudget* CompileBudget::current() { return tls_budget; }

void append_checked(std::string& out, std::string_view text) {
  constexpr std::size_t kSlice = std::size_t{1} << 20;
  if (out.capacity() - out.size() < text.size()) out.reserve(out.size() + text.size());
  for (std::size_t at = 0; at < text.size(); at += kSlice) {
    CompileBudget::check_current(true);
    out.append(text.substr(at, kSlice));
  }
}

CompileBudget::Share::Share(const CompileBudget* budget)
    : previous_((CompileBudget::hand_in(), tls_budget)) {
  tls_budget = budget;
}

CompileBudget::Share::~Share() {
  CompileBudget::hand_in();
  tls_budget = previous_;
}

CompileBudget::Uncounted::Uncounted(const CompileBudget* budget) {
  CompileBudget::hand_in();
  for (const auto* b = budget; b != nullptr; b = b->previous_) {
    before_.emplace_back(b, b->counting_.exchange(false, std::memory_order_relaxed));
  }
}

CompileBudget::Uncounted::~Uncounted() {
  // What this thread checked inside the scope is dropped with it.
  CompileBudget::hand_in();
  for (const auto& [b, counting] : before_) b->counting_.store(counting, std::memory_order_relaxed);
}

}  // namespace vorn::grammar
