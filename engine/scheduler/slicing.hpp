// Prompt cutting shared by placement and the prefill passes: the slicer that cuts a prompt's
// remaining rows into prefill slices, each axis's positions of a row range, and the rewrite of
// a waiting prompt to the keys a slot's cache spells it with.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "engine/scheduler/config.hpp"

namespace vorn::engine {

using SliceList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Slices of [reused, end): at most `slice` rows each, never crossing a point. Points at or
// below `reused` or beyond `end` are ignored; `slice` must be at least 1.
SliceList cut_slices(std::set<std::uint64_t> points, std::uint64_t reused, std::uint64_t end,
                     std::uint64_t slice);

// Each axis's positions of the index range [begin, end), axis after axis, of `positions`
// laid out as whole axes of `ids` entries each (none when `ids` is 0).
std::vector<std::int64_t> axis_range(const std::vector<std::int64_t>& positions, std::size_t ids,
                                     std::uint64_t begin, std::uint64_t end);

// Rewrites `prompt` to `ids` (the keys a slot's cache spells it with). Nothing happens when
// they equal the prompt's keys. With `respell` set, the callback does the rewrite; otherwise a
// prompt with media is refused (std::runtime_error "media respelling callback is missing",
// prompt unchanged), and a text prompt takes the ids, fresh positions 0..m-1 on every axis,
// and its turn, point and alternate turn positions shifted when they lie in the shared tail.
// The prompt's lookup memo is released afterwards.
void respelled(PreparedPrompt& prompt, const std::vector<std::int64_t>& ids,
               const std::function<void(PreparedPrompt&, const std::vector<std::int64_t>&)>& respell);

}  // namespace vorn::engine
