#pragma once
// The budget of one compilation. A budget is installed on the thread that compiles for the
// scope of a CompileBudget object; the loops of schema conversion, regex reading, the
// grammar builder, flattening and the compiler's token passes call check(), so that no step
// can run past the cap however the input is shaped. Helper threads of the same compilation
// install it with CompileBudget::Share. A budget made while another is installed on the
// thread checks both. Once spent, every later check of the budget fails too, so a step that
// catches the error cannot carry on past it.
//
// Two caps: a count of work, which decides what is refused, and the time of a clock, an
// outer guard set far above what the count lets through, reached only by a machine too busy
// to spend it. Every check() is one unit of work, counted over all the threads that share
// the budget; phases whose work depends on timing (mask cache builds stopped by a time
// slice, entries built by whichever thread comes first) run inside Uncounted and are held by
// counts of their own. A budget is spent by work only when the units counted pass the cap,
// whatever the threads did when, so an idle and a loaded machine refuse the same grammars.
//
// Errors: FatalError "grammar: compile time cap of N ms reached",
//         FatalError "grammar: compile work cap of N units reached; " + what the user can
//         simplify (kSimplifyGrammar, or the budget's own advice: kSimplifySchema).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::grammar {

// What the work cap's error tells the user to change: in a grammar or tool list, and in a
// JSON schema, whose costly parts are its length-bounded patterns and formats.
inline constexpr std::string_view kSimplifyGrammar =
    "simplify the grammar: fewer tools, rules or alternatives";
inline constexpr std::string_view kSimplifySchema =
    "simplify the schema: fewer length bounds beside patterns and formats, or fewer properties, "
    "alternatives or "
    "enum values";

class CompileBudget {
 public:
  // Milliseconds of a monotonic clock; tests jump it. Empty: the steady clock.
  using Clock = std::function<std::int64_t()>;
  // `max_work`: most units of work (checks); 0 for no count. `advice`: what the work cap's
  // error tells the user to simplify; empty: that of the budget this one is installed
  // inside (a schema's conversion wraps the compile of its grammar), else kSimplifyGrammar.
  CompileBudget(std::chrono::milliseconds limit, Clock clock = {}, std::uint64_t max_work = 0,
                std::string_view advice = {});
  ~CompileBudget();
  CompileBudget(const CompileBudget&) = delete;
  CompileBudget& operator=(const CompileBudget&) = delete;

  // Throws the cap's error once the budget is spent. The clock is read on every
  // kStride-th call of a thread, or now when `now` is set.
  void check(bool now = false) const;
  // Checks the budget of this thread, if one is installed.
  static void check_current(bool now = false);
  // Counts `units` of work at once on the budgets of this thread that count (work known in
  // advance, such as entries a later phase will build), then checks as check(true) does.
  static void charge_current(std::uint64_t units);
  static const CompileBudget* current();
  // Whether this budget, or one it is installed inside, has used more than `share` of its
  // cap (reads the clock): optional work stops there, so that it never spends the cap.
  bool used_more_than(double share) const;
  // Milliseconds since the budget started, by its clock.
  std::int64_t elapsed_ms() const;
  // Adds the units this thread has not handed in yet and throws the work cap's error when
  // the count passes it: called at the end of a compilation, once its helpers have joined,
  // it decides on the exact count.
  void settle() const;
  // Units of work counted so far (exact after settle()).
  std::uint64_t work() const { return work_.load(std::memory_order_relaxed); }

  // For the scope of the object, checks of this budget (and those it is installed inside)
  // count no work, on any thread: phases whose work depends on timing. Made and ended on
  // the thread that installed the budget, with no helper running.
  class Uncounted {
   public:
    explicit Uncounted(const CompileBudget* budget);
    ~Uncounted();
    Uncounted(const Uncounted&) = delete;
    Uncounted& operator=(const Uncounted&) = delete;

   private:
    std::vector<std::pair<const CompileBudget*, bool>> before_;
  };

  // Installs a budget on a helper thread for the scope of the object (null: none).
  class Share {
   public:
    explicit Share(const CompileBudget* budget);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    const CompileBudget* previous_;
  };

  static constexpr std::uint32_t kStride = 1024;

 private:
  [[noreturn]] void spent() const;
  // Throws the work cap's error once the units handed in pass the cap.
  void check_work() const;
  // Hands this thread's units in to the budgets installed on it (those that count).
  static void hand_in();
  std::int64_t limit_ms_;
  std::uint64_t max_work_;
  std::string advice_;
  mutable std::atomic<std::uint64_t> work_{0};
  mutable std::atomic<bool> counting_{true};
  mutable std::atomic<bool> by_work_{false};  // what spent it
  Clock clock_;
  std::int64_t started_ = 0;
  mutable std::mutex clock_mutex_;  // test clocks are not thread-safe
  mutable std::atomic<bool> spent_{false};
  const CompileBudget* previous_;
};

// Appends `text` to `out` a slice at a time, checking the budget of this thread between
// slices: copying a text of hundreds of megabytes (the JSON of a long tool list) takes a
// good part of a second. Room for the whole is made first, so `out` is not moved again.
void append_checked(std::string& out, std::string_view text);

// Runs `work` on up to `threads` threads (this one included), each under the caller's
// budget. `work(next)` is called once per thread and takes indices from `next()` until it
// returns `count` or more. The first error stops the others at their next index and is
// thrown here once all have joined.
template <class Work>
void share_work(std::size_t count, int threads, Work work) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  const auto* budget = CompileBudget::current();
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto run = [&] {
    CompileBudget::Share share(budget);
    try {
      work([&next] { return next.fetch_add(1); });
    } catch (...) {
      next.store(count);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  const auto extra = std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), count);
  for (std::size_t t = 1; t < extra; ++t) pool.emplace_back(run);
  run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::grammar
