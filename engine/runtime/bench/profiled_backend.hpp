// A backend that forwards every operation to another one and adds up the wall time each kind
// of operation takes, for the share-of-time profile of a decoding step. CPU backends finish an
// operation before they return, so the time around the call is the operation's. Failures pass
// through unchanged.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "engine/runtime/backend.hpp"
#include "engine/runtime/crew.hpp"

namespace vorn::bench {

class ProfiledBackend : public runtime::Backend {
 public:
  explicit ProfiledBackend(runtime::Backend& inner) : inner_(inner) {}

  struct Entry {
    double seconds = 0;
    long calls = 0;
  };

  void clear() { entries_.clear(); }
  // Starts (or stops) timing; starting clears the totals. While off, calls go straight through,
  // so the same wrapper can sit under runs that are measured whole.
  void enable(bool on) {
    on_ = on;
    if (on) clear();
  }
  const std::map<std::string, Entry>& entries() const { return entries_; }

  // Step traces: while on, every call's time is kept in order, and end_step() closes a step
  // with the process's page faults and context switches during it. print_tail() then names the
  // operations that made the slowest tenth of the steps slow: for each call of a step (steps run
  // the same calls in the same order) its time above that call's median over all steps.
  // With `crew`, each call also counts the times that crew's workers blocked since the call
  // before it ended (the wake-ups the call had to pay for), and the crew's streamed runs are
  // traced rank by rank: for the last one in each call, how long after the run began its last
  // rank started, and how long after the others its last rank finished (a rank held up).
  void trace_steps(bool on, runtime::Crew* crew = nullptr) {
    if (crew_ != nullptr) crew_->trace_streams(false);
    crew_ = on ? crew : nullptr;
    if (crew_ != nullptr) crew_->trace_streams(true);
    blocks_ = crew != nullptr ? crew->blocks() : runtime::Crew::Blocks{};
    tracing_ = on;
    calls_.clear();
    steps_.clear();
    // Growing the record inside a step would fault in fresh pages and show up as a slow step, and
    // so would the first writes to room only reserved: it is written through once here.
    if (on && calls_.capacity() < (1 << 16)) {
      calls_.resize(1 << 16);
      calls_.clear();
    }
    if (on) mark_ = usage();
    step_start_ = std::chrono::steady_clock::now();
  }
  void end_step() {
    if (!tracing_) return;
    const Usage now = usage();
    const auto at = std::chrono::steady_clock::now();
    steps_.push_back({calls_.size(), std::chrono::duration<double>(at - step_start_).count(),
                      now.faults - mark_.faults, now.blocked - mark_.blocked,
                      now.preempted - mark_.preempted});
    mark_ = now;
    step_start_ = at;
  }
  void print_tail() const;

  // The operations by descending time, each with its share of `total` seconds (the wall time of
  // the steps profiled; what the operations leave over is the executor's own work).
  void print(double total, long steps) const {
    std::vector<std::pair<std::string, Entry>> rows(entries_.begin(), entries_.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    double counted = 0;
    for (const auto& [label, e] : rows) {
      counted += e.seconds;
      std::printf("  %-28s %8.3f ms/step %6.1f %%  %5ld calls/step\n", label.c_str(),
                  1e3 * e.seconds / static_cast<double>(steps), 100.0 * e.seconds / total,
                  e.calls / steps);
    }
    std::printf("  %-28s %8.3f ms/step %6.1f %%\n", "(between operations)",
                1e3 * (total - counted) / static_cast<double>(steps),
                100.0 * (total - counted) / total);
  }

  std::string name() const override { return inner_.name(); }
  void begin_pass() override { inner_.begin_pass(); }
  void end_pass() override { inner_.end_pass(); }
  runtime::Buffer alloc(std::int64_t count) override { return inner_.alloc(count); }
  void write(runtime::View dst, const float* src, std::int64_t count) override {
    timed("write", [&] { inner_.write(dst, src, count); });
  }
  void read(runtime::View src, float* dst, std::int64_t count) override {
    timed("read", [&] { inner_.read(src, dst, count); });
  }
  runtime::Matrix prepare(const runtime::StoredMatrix& stored) override {
    return inner_.prepare(stored);
  }
  runtime::Matrix prepare_rows(const runtime::StoredMatrix& stored) override {
    return inner_.prepare_rows(stored);
  }
  void linear(runtime::View out, std::int64_t out_stride, runtime::Matrix w, runtime::View in,
              std::int64_t in_stride, std::int32_t count) override {
    timed(Label("linear", w.rows, w.cols),
          [&] { inner_.linear(out, out_stride, w, in, in_stride, count); });
  }
  void linears(std::span<const runtime::Product> products, runtime::View in,
               std::int64_t in_stride, std::int32_t count) override {
    std::int64_t rows = 0;
    for (const auto& p : products) rows += p.w.rows;
    const std::int64_t cols = products.empty() ? 0 : products.front().w.cols;
    timed(Label("linears", rows, cols), [&] { inner_.linears(products, in, in_stride, count); });
  }
  void gather(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
              const std::int32_t* ids, std::int32_t count, std::int64_t first, std::int64_t width,
              float factor) override {
    timed("gather", [&] { inner_.gather(out, out_stride, table, ids, count, first, width, factor); });
  }
  void gather_at(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
                 runtime::View ids, std::int32_t count, float factor) override {
    timed("gather_at", [&] { inner_.gather_at(out, out_stride, table, ids, count, factor); });
  }
  void argmax(runtime::View out, runtime::View in, std::int64_t count) override {
    timed("argmax", [&] { inner_.argmax(out, in, count); });
  }
  void rmsnorm(runtime::View out, runtime::View in, std::optional<runtime::View> weight,
               std::int64_t rows, std::int32_t width, float eps) override {
    timed("rmsnorm", [&] { inner_.rmsnorm(out, in, weight, rows, width, eps); });
  }
  void rope(runtime::View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
            const std::int32_t* positions, const spec::Rope& rope) override {
    timed("rope", [&] { inner_.rope(x, tokens, heads, head_stride, positions, rope); });
  }
  void gated(runtime::View out, std::int64_t out_stride, runtime::View gate,
             std::int64_t gate_stride, runtime::View up, std::int64_t up_stride,
             std::int32_t rows, std::int32_t width, spec::Activation act) override {
    timed("gated", [&] {
      inner_.gated(out, out_stride, gate, gate_stride, up, up_stride, rows, width, act);
    });
  }
  void norm_add(runtime::View residual, runtime::View x, runtime::View weight, std::int32_t rows,
                std::int32_t width, float eps, float factor) override {
    timed("norm_add", [&] { inner_.norm_add(residual, x, weight, rows, width, eps, factor); });
  }
  void linear_add(runtime::View residual, runtime::View out, std::int64_t out_stride,
                  runtime::Matrix w, runtime::View in, std::int64_t in_stride,
                  std::int32_t count) override {
    timed(Label("linear_add", w.rows, w.cols),
          [&] { inner_.linear_add(residual, out, out_stride, w, in, in_stride, count); });
  }
  void add(runtime::View dst, runtime::View src, std::int64_t count) override {
    timed("add", [&] { inner_.add(dst, src, count); });
  }
  void scale(runtime::View x, std::int64_t count, float factor) override {
    timed("scale", [&] { inner_.scale(x, count, factor); });
  }
  void softcap(runtime::View x, std::int64_t count, float cap) override {
    timed("softcap", [&] { inner_.softcap(x, count, cap); });
  }
  void copy(runtime::View dst, std::int64_t dst_stride, runtime::View src,
            std::int64_t src_stride, std::int32_t rows, std::int64_t width) override {
    timed("copy", [&] { inner_.copy(dst, dst_stride, src, src_stride, rows, width); });
  }
  void store(runtime::View cache, runtime::View src, std::int64_t src_stride, std::int32_t rows,
             std::int64_t width, const std::int32_t* rows_at) override {
    timed("store", [&] { inner_.store(cache, src, src_stride, rows, width, rows_at); });
  }
  void attention(runtime::View out, runtime::View q, runtime::View k, runtime::View v,
                 const runtime::AttentionShape& shape, const std::int32_t* positions,
                 std::int32_t count) override {
    timed("attention", [&] { inner_.attention(out, q, k, v, shape, positions, count); });
  }
  void attention_inputs(const runtime::HeadInputs& in, std::int32_t count) override {
    timed("attention_inputs", [&] { inner_.attention_inputs(in, count); });
  }
  void inputs_attention(const runtime::HeadInputs& in, runtime::View out, runtime::View k,
                        runtime::View v, const runtime::AttentionShape& shape,
                        std::int32_t count) override {
    timed("inputs_attention", [&] { inner_.inputs_attention(in, out, k, v, shape, count); });
  }
  void norm_linears(std::span<const runtime::Product> products, runtime::View normed,
                    runtime::View in, runtime::View weight, std::int32_t width, float eps,
                    std::int32_t count) override {
    std::int64_t rows = 0;
    for (const auto& p : products) rows += p.w.rows;
    timed(Label("norm_linears", rows, width),
          [&] { inner_.norm_linears(products, normed, in, weight, width, eps, count); });
  }
  // Whether the query, key and value products and the attention after them reach the inner
  // backend as one operation (norm_linears_attention, timed as one), so that a backend that
  // attends inside the products' pass does so here too; off, as two operations timed apart.
  void set_whole_attention(bool on) { whole_attention_ = on; }
  void norm_linears_attention(std::span<const runtime::Product> products, runtime::View normed,
                              runtime::View in, runtime::View weight, std::int32_t width, float eps,
                              const runtime::HeadInputs& heads, runtime::View out, runtime::View k,
                              runtime::View v, const runtime::AttentionShape& shape,
                              std::int32_t count) override {
    if (!whole_attention_) {
      Backend::norm_linears_attention(products, normed, in, weight, width, eps, heads, out, k, v,
                                      shape, count);
      return;
    }
    std::int64_t rows = 0;
    for (const auto& p : products) rows += p.w.rows;
    timed(Label("norm_linears_attention", rows, width), [&] {
      inner_.norm_linears_attention(products, normed, in, weight, width, eps, heads, out, k, v,
                                    shape, count);
    });
  }
  void gated_linear(const runtime::Gated& act, std::optional<runtime::View> residual,
                    runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                    std::int32_t count) override {
    timed(Label(residual ? "gated_linear_add" : "gated_linear", w.rows, w.cols),
          [&] { inner_.gated_linear(act, residual, out, out_stride, w, count); });
  }
  void norm_gated_linear(std::span<const runtime::Product> gate_up, runtime::View normed,
                         runtime::View in, runtime::View weight, std::int32_t width, float eps,
                         const runtime::Gated& act, std::optional<runtime::View> residual,
                         runtime::View out, std::int64_t out_stride, runtime::Matrix w,
                         std::int32_t count) override {
    std::int64_t rows = w.rows;
    for (const auto& p : gate_up) rows += p.w.rows;
    timed(Label(residual ? "norm_gated_linear_add" : "norm_gated_linear", rows, width), [&] {
      inner_.norm_gated_linear(gate_up, normed, in, weight, width, eps, act, residual, out,
                               out_stride, w, count);
    });
  }
  const float* host(runtime::View view, std::int64_t count) override {
    return inner_.host(view, count);
  }

 private:
  // An operation's name, with its matrix shape for products; made into text only while timing,
  // so that an untimed step runs as it would without the wrapper.
  struct Label {
    Label(const char* name) : op(name) {}  // NOLINT(google-explicit-constructor)
    Label(const char* name, std::int64_t r, std::int64_t c) : op(name), rows(r), cols(c) {}
    std::string text() const {
      if (rows < 0) return op;
      return std::string(op) + " " + std::to_string(rows) + "x" + std::to_string(cols);
    }
    const char* op;
    std::int64_t rows = -1, cols = 0;
  };

  struct Usage {
    long faults = 0, blocked = 0, preempted = 0;
  };
  static Usage usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_minflt + u.ru_majflt, u.ru_nvcsw, u.ru_nivcsw};
  }
  struct Call {
    const char* op;
    std::int64_t rows, cols;
    double seconds;
    std::uint64_t blocks, caller_blocks;
    double late_start = 0, held_up = 0;  // of its last streamed run, seconds
    // The same run taken apart, seconds: from the call's start to the hand-out, the ranks'
    // mean start after it and mean work, the first to the last rank's end, and the last end to
    // the call's return. All zero when the call ran no streamed run.
    double before = 0, lag = 0, work = 0, spread = 0, after = 0;
    // When it began and returned (steady-clock nanoseconds), and the crew's logged runs up to
    // its end (an index past the last of them in Crew::streams_log).
    std::int64_t start_ns = 0, end_ns = 0;
    std::size_t runs_end = 0;
  };
  struct Step {
    std::size_t end;  // calls_ index past the step's last call
    double seconds;
    long faults, blocked, preempted;
  };

 public:
  using TracedCall = Call;
  // The calls traced so far, in order, and the index past each step's last call.
  const std::vector<Call>& traced_calls() const { return calls_; }
  std::vector<std::size_t> traced_step_ends() const {
    std::vector<std::size_t> ends;
    for (const Step& s : steps_) ends.push_back(s.end);
    return ends;
  }

 private:

  template <typename Fn>
  void timed(const Label& label, Fn&& fn) {
    if (tracing_) {
      const auto start = std::chrono::steady_clock::now();
      fn();
      const auto end = std::chrono::steady_clock::now();
      const runtime::Crew::Blocks blocks =
          crew_ != nullptr ? crew_->blocks() : runtime::Crew::Blocks{};
      calls_.push_back({label.op, label.rows, label.cols,
                        std::chrono::duration<double>(end - start).count(),
                        blocks.workers - blocks_.workers, blocks.caller - blocks_.caller});
      blocks_ = blocks;
      {
        const auto at = [](std::chrono::steady_clock::time_point t) {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
              .count();
        };
        Call& c = calls_.back();
        c.start_ns = at(start);
        c.end_ns = at(end);
        c.runs_end = crew_ != nullptr ? crew_->streams_log().size() : 0;
      }
      if (crew_ != nullptr && crew_->streams_began() != began_) {
        began_ = crew_->streams_began();
        std::int64_t last_start = 0, last = 0, before_last = 0;
        std::int64_t first_end = std::numeric_limits<std::int64_t>::max(), lag = 0, busy = 0;
        std::int64_t ranks = 0;
        for (const runtime::Crew::Span& span : crew_->streams_trace()) {
          if (span.pieces == 0) continue;
          first_end = std::min(first_end, span.last);
          lag += span.first - began_;
          busy += span.last - span.first;
          ++ranks;
          last_start = std::max(last_start, span.first - began_);
          if (span.last > last) {
            before_last = last;
            last = span.last;
          } else {
            before_last = std::max(before_last, span.last);
          }
        }
        calls_.back().late_start = 1e-9 * static_cast<double>(last_start);
        calls_.back().held_up = before_last > 0 ? 1e-9 * static_cast<double>(last - before_last) : 0;
        const auto ns = [](std::chrono::steady_clock::time_point t) {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())
              .count();
        };
        if (ranks > 0 && began_ >= ns(start)) {
          Call& c = calls_.back();
          c.before = 1e-9 * static_cast<double>(began_ - ns(start));
          c.lag = 1e-9 * static_cast<double>(lag) / static_cast<double>(ranks);
          c.work = 1e-9 * static_cast<double>(busy) / static_cast<double>(ranks);
          c.spread = 1e-9 * static_cast<double>(last - first_end);
          c.after = 1e-9 * static_cast<double>(ns(end) - last);
        }
      }
      return;
    }
    if (!on_) return fn();
    const auto start = std::chrono::steady_clock::now();
    fn();
    Entry& e = entries_[label.text()];
    e.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    e.calls += 1;
  }

  runtime::Backend& inner_;
  bool on_ = true;
  bool whole_attention_ = false;
  std::map<std::string, Entry> entries_;
  bool tracing_ = false;
  runtime::Crew* crew_ = nullptr;
  std::int64_t began_ = 0;
  runtime::Crew::Blocks blocks_;
  std::vector<Call> calls_;
  std::vector<Step> steps_;
  Usage mark_;
  std::chrono::steady_clock::time_point step_start_;
};

inline void ProfiledBackend::print_tail() const {
  if (steps_.size() < 2) return;
  // Steps whose calls differ in number from the first step's cannot be compared call by call.
  const std::size_t per = steps_[0].end;
  std::vector<std::size_t> usable;
  for (std::size_t s = 0; s < steps_.size(); ++s) {
    const std::size_t begin = s == 0 ? 0 : steps_[s - 1].end;
    if (steps_[s].end - begin == per) usable.push_back(s);
  }
  if (usable.size() < 2 || per == 0) return;
  const auto begin_of = [&](std::size_t s) { return s == 0 ? 0 : steps_[s - 1].end; };
  std::vector<double> median(per);
  for (std::size_t c = 0; c < per; ++c) {
    std::vector<double> v;
    for (std::size_t s : usable) v.push_back(calls_[begin_of(s) + c].seconds);
    std::sort(v.begin(), v.end());
    median[c] = v[v.size() / 2];
  }
  std::vector<std::size_t> order = usable;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return steps_[a].seconds < steps_[b].seconds; });
  const double step_median = steps_[order[order.size() / 2]].seconds;
  const std::size_t tenth = std::max<std::size_t>(1, order.size() / 10);
  double calls_median = 0;
  for (double m : median) calls_median += m;
  std::vector<double> outside;  // each step's time outside its calls
  for (std::size_t s : usable) {
    double in_calls = 0;
    for (std::size_t c = 0; c < per; ++c) in_calls += calls_[begin_of(s) + c].seconds;
    outside.push_back(steps_[s].seconds - in_calls);
  }
  std::sort(outside.begin(), outside.end());
  std::printf(
      "  step median %.3f ms (its calls' medians add up to %.3f ms; outside the calls "
      "%.3f ms, median)\n",
      1e3 * step_median, 1e3 * calls_median, 1e3 * outside[outside.size() / 2]);
  {
    // Each kind of operation: its calls' medians added up over a step, and its median call.
    std::map<std::string, std::pair<double, std::vector<double>>> kinds;
    for (std::size_t c = 0; c < per; ++c) {
      const Call& call = calls_[c];
      const Label label = call.rows < 0 ? Label(call.op) : Label(call.op, call.rows, call.cols);
      auto& kind = kinds[label.text()];
      kind.first += median[c];
      kind.second.push_back(median[c]);
    }
    for (auto& [label, kind] : kinds) {
      std::sort(kind.second.begin(), kind.second.end());
      std::printf("    %-28s %8.3f ms a step, %4zu calls of %8.1f us (median)\n", label.c_str(),
                  1e3 * kind.first, kind.second.size(), 1e6 * kind.second[kind.second.size() / 2]);
    }
  }
  {
    // Each kind's streamed runs taken apart (medians over its calls in every usable step).
    std::map<std::string, std::vector<const Call*>> runs;
    for (std::size_t s : usable) {
      for (std::size_t c = 0; c < per; ++c) {
        const Call& call = calls_[begin_of(s) + c];
        if (call.work <= 0) continue;
        runs[(call.rows < 0 ? Label(call.op) : Label(call.op, call.rows, call.cols)).text()]
            .push_back(&call);
      }
    }
    const auto mid = [](const std::vector<const Call*>& calls, double Call::*field) {
      std::vector<double> v;
      for (const Call* c : calls) v.push_back(c->*field);
      std::sort(v.begin(), v.end());
      return 1e6 * v[v.size() / 2];
    };
    for (const auto& [label, calls] : runs) {
      std::printf("    %-28s us: %.1f to the hand-out, ranks began %.1f after it, worked %.1f, "
                  "ended %.1f apart, returned %.1f after the last (call %.1f)\n",
                  label.c_str(), mid(calls, &Call::before), mid(calls, &Call::lag),
                  mid(calls, &Call::work), mid(calls, &Call::spread), mid(calls, &Call::after),
                  mid(calls, &Call::seconds));
    }
  }
  for (std::size_t i = order.size() - tenth; i < order.size(); ++i) {
    const std::size_t s = order[i];
    const Step& st = steps_[s];
    std::map<std::string, std::pair<double, int>> excess;  // by operation: time above, calls
    double in_calls = 0;
    for (std::size_t c = 0; c < per; ++c) {
      const Call& call = calls_[begin_of(s) + c];
      in_calls += call.seconds;
      const double above = call.seconds - median[c];
      if (above <= 0) continue;
      const Label label = call.rows < 0 ? Label(call.op) : Label(call.op, call.rows, call.cols);
      auto& e = excess[label.text()];
      e.first += above;
      e.second += above > 0.5 * median[c] ? 1 : 0;
    }
    std::printf("  step %3zu: %.3f ms (+%.3f), between calls %.3f ms; %ld faults, %ld blocked, "
                "%ld preempted switches\n",
                s, 1e3 * st.seconds, 1e3 * (st.seconds - step_median),
                1e3 * (st.seconds - in_calls), st.faults, st.blocked, st.preempted);
    // The call that ran longest above its median, and whether one rank held it up.
    std::size_t worst = 0;
    for (std::size_t c = 1; c < per; ++c) {
      if (calls_[begin_of(s) + c].seconds - median[c] >
          calls_[begin_of(s) + worst].seconds - median[worst]) {
        worst = c;
      }
    }
    {
      const Call& call = calls_[begin_of(s) + worst];
      const Label label = call.rows < 0 ? Label(call.op) : Label(call.op, call.rows, call.cols);
      std::printf("      longest: call %zu, %s, %.3f ms vs its median %.3f", worst,
                  label.text().c_str(), 1e3 * call.seconds, 1e3 * median[worst]);
      if (crew_ != nullptr && (call.late_start > 0 || call.held_up > 0)) {
        std::printf("; its last rank started %.3f ms into the run and ended %.3f ms after the "
                    "others",
                    1e3 * call.late_start, 1e3 * call.held_up);
      }
      std::printf("\n");
    }
    std::vector<std::pair<std::string, std::pair<double, int>>> rows(excess.begin(), excess.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
    for (std::size_t r = 0; r < std::min<std::size_t>(rows.size(), 4); ++r) {
      std::printf("      %-28s +%.3f ms above its calls' medians, %d calls over 1.5x\n",
                  rows[r].first.c_str(), 1e3 * rows[r].second.first, rows[r].second.second);
    }
  }
  if (crew_ != nullptr) {
    std::map<std::string, std::pair<double, double>> blocked;  // workers, caller
    for (std::size_t s : usable) {
      for (std::size_t c = 0; c < per; ++c) {
        const Call& call = calls_[begin_of(s) + c];
        const Label label = call.rows < 0 ? Label(call.op) : Label(call.op, call.rows, call.cols);
        blocked[label.text()].first += static_cast<double>(call.blocks);
        blocked[label.text()].second += static_cast<double>(call.caller_blocks);
      }
    }
    const auto n = static_cast<double>(usable.size());
    std::printf("  workers blocked a step, by the call that woke them:");
    for (const auto& [label, b] : blocked) {
      if (b.first > 0) std::printf(" %s %.1f;", label.c_str(), b.first / n);
    }
    std::printf("\n  the caller blocked a step, waiting for the end of:");
    for (const auto& [label, b] : blocked) {
      if (b.second > 0) std::printf(" %s %.2f;", label.c_str(), b.second / n);
    }
    std::printf("\n");
  }
  if (crew_ != nullptr) {
    std::vector<double> late, held;
    for (std::size_t s : usable) {
      for (std::size_t c = 0; c < per; ++c) {
        const Call& call = calls_[begin_of(s) + c];
        if (call.late_start > 0 || call.held_up > 0) {
          late.push_back(call.late_start);
          held.push_back(call.held_up);
        }
      }
    }
    if (!late.empty()) {
      std::sort(late.begin(), late.end());
      std::sort(held.begin(), held.end());
      const auto at = [](const std::vector<double>& v, double f) {
        return v[std::min(v.size() - 1, static_cast<std::size_t>(f * static_cast<double>(v.size())))];
      };
      std::printf("  streamed runs: last rank started %.3f ms into the run (median), %.3f (9 in "
                  "10), %.3f (99 in 100); ended after the others %.3f ms, %.3f, %.3f\n",
                  1e3 * at(late, 0.5), 1e3 * at(late, 0.9), 1e3 * at(late, 0.99),
                  1e3 * at(held, 0.5), 1e3 * at(held, 0.9), 1e3 * at(held, 0.99));
    }
  }
  // The same counters for the steps in the middle, to compare against.
  long faults = 0, blocked = 0, preempted = 0;
  for (std::size_t i = 0; i + tenth < order.size(); ++i) {
    faults += steps_[order[i]].faults;
    blocked += steps_[order[i]].blocked;
    preempted += steps_[order[i]].preempted;
  }
  const double n = static_cast<double>(order.size() - tenth);
  std::printf("  other steps: %.1f faults, %.1f blocked, %.1f preempted switches a step\n",
              faults / n, blocked / n, preempted / n);
}

}  // namespace vorn::bench
