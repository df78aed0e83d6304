#pragma once
// A backend that forwards every operation to another one and adds up the wall time each kind of
// operation takes, for the benchmark's profile of a decoding step. Every operation of the CPU
// backends returns when its crew is done, so the time of a call is the time of its work. Matrix
// products are told apart by their shape (the model's head is one line, its projections others).
// Benchmark code only: it fails as the backend behind it does.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/backend.hpp"

namespace vorn::bench {

class ProfiledBackend : public runtime::Backend {
 public:
  explicit ProfiledBackend(runtime::Backend& inner) : inner_(inner) {}

  // Starts (or stops) timing the operations; starting clears the totals. While off, calls go
  // straight through.
  void enable(bool on) {
    on_ = on;
    if (on) totals_.clear();
  }

  // One line per kind of operation, the largest share first, over `steps` steps that took
  // `wall` seconds in all (the rest is the executor's own work between operations).
  void print(const char* label, int steps, double wall) const {
    std::vector<std::pair<std::string, Total>> rows(totals_.begin(), totals_.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.second.seconds > b.second.seconds; });
    double ops = 0;
    for (const auto& [name, t] : rows) ops += t.seconds;
    std::printf("profile of one %s decoding step (%d steps, %.3f ms each):\n", label, steps,
                1e3 * wall / steps);
    for (const auto& [name, t] : rows) {
      std::printf("  %-34s %6.1f %%  %8.1f us  %4.0f calls\n", name.c_str(),
                  100.0 * t.seconds / wall, 1e6 * t.seconds / steps,
                  static_cast<double>(t.calls) / steps);
    }
    std::printf("  %-34s %6.1f %%  %8.1f us\n", "between operations", 100.0 * (wall - ops) / wall,
                1e6 * (wall - ops) / steps);
  }

  std::string name() const override { return inner_.name(); }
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
    const auto run = [&] { inner_.linear(out, out_stride, w, in, in_stride, count); };
    on_ ? timed("linear " + shape(w), run) : run();
  }
  void linears(std::span<const runtime::Product> products, runtime::View in, std::int64_t in_stride,
               std::int32_t count) override {
    const auto run = [&] { inner_.linears(products, in, in_stride, count); };
    if (!on_) return run();
    std::string label = "linears";
    for (const runtime::Product& p : products) label += " " + shape(p.w);
    timed(label, run);
  }
  void gather(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
              const std::int32_t* ids, std::int32_t count, std::int64_t first, std::int64_t width,
              float factor) override {
    timed("gather",
          [&] { inner_.gather(out, out_stride, table, ids, count, first, width, factor); });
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
             std::int64_t gate_stride, runtime::View up, std::int64_t up_stride, std::int32_t rows,
             std::int32_t width, spec::Activation act) override {
    timed("gated", [&] {
      inner_.gated(out, out_stride, gate, gate_stride, up, up_stride, rows, width, act);
    });
  }
  void norm_add(runtime::View residual, runtime::View x, runtime::View weight, std::int32_t rows,
                std::int32_t width, float eps, float factor) override {
    timed("norm_add", [&] { inner_.norm_add(residual, x, weight, rows, width, eps, factor); });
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
  void copy(runtime::View dst, std::int64_t dst_stride, runtime::View src, std::int64_t src_stride,
            std::int32_t rows, std::int64_t width) override {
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

 private:
  struct Total {
    double seconds = 0;
    std::int64_t calls = 0;
  };

  static std::string shape(runtime::Matrix w) {
    return std::to_string(w.rows) + "x" + std::to_string(w.cols);
  }

  template <typename Fn>
  void timed(const std::string& label, Fn&& fn) {
    if (!on_) {
      fn();
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    fn();
    Total& t = totals_[label];
    t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++t.calls;
  }

  runtime::Backend& inner_;
  std::map<std::string, Total> totals_;
  bool on_ = false;
};

}  // namespace vorn::bench
