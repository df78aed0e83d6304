#include "engine/scheduler/pace.hpp"

#include <algorithm>

namespace vorn::engine {

double Pace::step(std::uint64_t tokens, double now) {
  if (last && now > *last) {
    double r = static_cast<double>(tokens) / (now - *last);
    if (rate) r = *rate + weight * (r - *rate);
    rate = r;
  }
  last = now;
  return now;
}

bool Pace::admits(std::uint64_t running) const {
  if (running == 0 || target <= 0) return true;
  if (!rate) return false;
  return target * static_cast<double>(running + 1) <= *rate;
}

std::int32_t MixedBudget::rows(std::int32_t decode_rows, std::int32_t wanted) const {
  if (floor <= 0 || !row_s || !tokens_per_step) return wanted;
  const double x = *tokens_per_step / floor / *row_s;
  if (x >= static_cast<double>(decode_rows) + wanted) return wanted;
  const auto whole = static_cast<std::int64_t>(x);
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(std::max<std::int64_t>(minimum, whole - decode_rows), wanted));
}

void MixedBudget::passed(std::int32_t rows, double seconds, std::optional<double> per_step) {
  if (rows > 0 && seconds > 0) {
    const double r = seconds / rows;
    row_s = row_s ? *row_s + weight * (r - *row_s) : r;
  }
  if (per_step) {
    tokens_per_step =
        tokens_per_step ? *tokens_per_step + weight * (*per_step - *tokens_per_step) : *per_step;
  }
}

}  // namespace vorn::engine
