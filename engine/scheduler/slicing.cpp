#include "engine/scheduler/slicing.hpp"

#include <algorithm>
#include <stdexcept>

namespace vorn::engine {

SliceList cut_slices(std::set<std::uint64_t> points, std::uint64_t reused, std::uint64_t end,
                     std::uint64_t slice) {
  points.insert(end);
  SliceList out;
  std::uint64_t current = reused;
  for (const std::uint64_t p : points) {
    if (p > end) break;
    while (p > current && p - current > slice) {
      out.emplace_back(current, current + slice);
      current += slice;
    }
    if (current < p) {
      out.emplace_back(current, p);
      current = p;
    }
  }
  return out;
}

std::vector<std::int64_t> axis_range(const std::vector<std::int64_t>& positions, std::size_t ids,
                                     std::uint64_t begin, std::uint64_t end) {
  const std::size_t axes = ids == 0 ? 0 : positions.size() / ids;
  std::vector<std::int64_t> out;
  out.reserve(axes * (end - begin));
  for (std::size_t a = 0; a < axes; ++a) {
    const auto base = positions.begin() + static_cast<std::ptrdiff_t>(a * ids);
    out.insert(out.end(), base + static_cast<std::ptrdiff_t>(begin),
               base + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

void respelled(PreparedPrompt& prompt, const std::vector<std::int64_t>& ids,
               const std::function<void(PreparedPrompt&, const std::vector<std::int64_t>&)>& respell) {
  const std::vector<std::int64_t>& old = prompt.key_ids();
  if (ids == old) return;
  if (respell) {
    respell(prompt, ids);
  } else {
    if (prompt.media) throw std::runtime_error("media respelling callback is missing");
    const std::size_t n = old.size();
    const std::size_t m = ids.size();
    std::size_t s = 0;
    while (s < std::min(n, m) && old[n - 1 - s] == ids[m - 1 - s]) ++s;
    const auto shift = [&](std::uint64_t& at) {
      if (at != 0 && at >= n - s) at = at + m - n;
    };
    shift(prompt.turn_at);
    shift(prompt.point_at);
    shift(prompt.turn_alt_at);
    const std::size_t axes = prompt.ids.empty() ? 1 : prompt.positions.size() / prompt.ids.size();
    std::vector<std::int64_t> positions;
    positions.reserve(axes * m);
    for (std::size_t a = 0; a < axes; ++a) {
      for (std::size_t i = 0; i < m; ++i) positions.push_back(static_cast<std::int64_t>(i));
    }
    const std::vector<std::int64_t> copy = ids;  // `ids` may be the prompt's own keys
    prompt.ids = copy;
    if (!prompt.keys.empty()) prompt.keys = copy;
    prompt.positions = std::move(positions);
  }
  prompt.memo.reset();
}

}  // namespace vorn::engine
