#include "engine/grammar/toolcalls/content_filter.hpp"

#include <algorithm>

#include "engine/api/requests/unicode.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"

namespace vorn::engine::api {
namespace {

constexpr std::size_t kNpos = std::string::npos;

const Json& no_tools() {
  static const Json kNull;
  return kNull;
}

}  // namespace

ContentFilter::ContentFilter(const FilterPlan& plan, bool parse_tools, const std::string& parser, bool watch_stops)
    : opener_(parser == "deepseek_v4" ? "<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" : "<tool_call>"),
      parse_tools_(parse_tools),
      include_stop_(plan.include_stop),
      hold_spaces_(parse_tools && opener_ == "<tool_call>"),
      qwen_style_(parse_tools && parser != "glm47" && parser != "deepseek_v4"),
      tools_(plan.tools) {
  for (const auto& s : plan.stops) {
    if (!s.empty()) request_stops_.push_back(s);
  }
  if (watch_stops) stops_ = request_stops_;
}

std::pair<std::size_t, std::size_t> ContentFilter::call_start(std::size_t limit, bool final) const {
  if (!qwen_style_) {
    const auto o = pending_.find(opener_);
    return o < limit ? std::pair{o, kNpos} : std::pair{kNpos, kNpos};
  }
  const Json& tools = tools_ != nullptr ? *tools_ : no_tools();
  const std::string_view pending = pending_;
  bool parity = in_fence_;
  for (std::size_t b = 0;;) {
    const auto o = pending.find(opener_, b);
    const bool h = fence_runs(pending.substr(b, o == kNpos ? kNpos : o - b)) % 2 == 1;
    if (o == kNpos || o >= limit) return {kNpos, kNpos};
    if (!(parity ^ h)) {
      const int t = qwen_call_opens(pending, o, tools);
      if (t == 1) return {o, kNpos};
      if (t == -1 && !final) return {kNpos, o};
    }
    b = o + opener_.size();
    parity ^= h;
  }
}

std::string ContentFilter::feed(const std::string& text, bool final) {
  if (stopped_) return "";
  if (tail_) {
    *tail_ += text;
    return "";
  }
  pending_ += text;
  std::size_t cut = kNpos;
  const std::string* stop = nullptr;
  for (const auto& s : stops_) {
    const auto i = pending_.find(s);
    if (i != kNpos && (cut == kNpos || i < cut)) {
      cut = i;
      stop = &s;
    }
  }
  std::size_t possible = kNpos;
  bool opener_cut = false;
  if (parse_tools_) {
    const auto [accepted, undecided] = call_start(cut, final);
    if (accepted != kNpos) {
      cut = accepted;
      opener_cut = true;
    } else if (undecided != kNpos) {
      cut = kNpos;
      possible = undecided;
    }
  }
  std::string out;
  if (cut != kNpos) {
    out = pending_.substr(0, cut);
    if (opener_cut) {
      tail_ = pending_.substr(cut);
    } else {
      stopped_ = true;
      stop_hit_ = *stop;
      if (include_stop_) out += *stop;
    }
    pending_.clear();
  } else if (final) {
    out = std::move(pending_);
    pending_.clear();
  } else {
    std::size_t hold = possible != kNpos ? pending_.size() - possible : 0;
    auto hold_prefix_of = [&](const std::string& candidate) {
      for (auto j = std::min(pending_.size(), candidate.size() - 1); j >= 1; --j) {
        if (pending_.compare(pending_.size() - j, j, candidate, 0, j) == 0) {
          hold = std::max(hold, j);
          return;
        }
      }
    };
    for (const auto& s : stops_) hold_prefix_of(s);
    if (parse_tools_) hold_prefix_of(opener_);
    if (qwen_style_) {
      const auto last = pending_.find_last_not_of('`');
      hold = std::max(hold, last == kNpos ? pending_.size() : pending_.size() - last - 1);
    }
    out = pending_.substr(0, pending_.size() - hold);
    pending_.erase(0, pending_.size() - hold);
  }
  if (qwen_style_ && !tail_ && fence_runs(out) % 2 == 1) in_fence_ = !in_fence_;
  if (!hold_spaces_) return out;
  out = spaces_ + out;
  spaces_.clear();
  if (tail_) {
    const auto kept = unicode::rstrip(out).size();
    *tail_ = out.substr(kept) + *tail_;
    out.resize(kept);
    return out;
  }
  if (final || stopped_) return out;
  const auto kept = unicode::rstrip(out).size();
  spaces_ = out.substr(kept);
  out.resize(kept);
  return out;
}

}  // namespace vorn::engine::api
