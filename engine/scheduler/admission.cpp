#include "engine/scheduler/admission.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <stdexcept>
#include <utility>

namespace vorn::engine {

double SlotOccupancy::seconds(double now) const {
  if (end) return *end - start;
  return std::max(estimate, now - start);
}

AdmissionQueue::AdmissionQueue(std::int32_t window, std::int32_t bypass, double age)
    : window_(window), bypass_(bypass), age_(age) {
  if (window < 1 || bypass < 0 || !(age > 0)) {
    throw std::invalid_argument("admission requires window >= 1, bypass >= 0 and age > 0");
  }
}

bool AdmissionQueue::push(std::string id, double arrival) {
  if (static_cast<std::int64_t>(entries_.size()) >= window_) return false;
  entries_.push_back(Entry{std::move(id), arrival, 0, {}, std::nullopt});
  return true;
}

void AdmissionQueue::hold() {
  if (!entries_.empty() && entries_.front().bypassed < bypass_) proposals_.clear();
}

void AdmissionQueue::remove(const std::string& id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  // Proposed deadlines name entries by position, which the removal shifts.
  proposals_.clear();
}

std::optional<double> AdmissionQueue::head_deadline(std::size_t candidate) const {
  const Entry& head = entries_.at(0);
  if (head.deadline) return head.deadline;
  const auto it = proposals_.find(candidate);
  if (it != proposals_.end()) {
    const auto at = it->second.find(0);
    if (at != it->second.end()) return at->second;
  }
  return std::nullopt;
}

std::string AdmissionQueue::pop(std::size_t v, std::shared_ptr<SlotOccupancy> occupancy) {
  if (v >= entries_.size()) throw std::out_of_range("admission: no queue entry at that index");
  const auto proposed = proposals_.find(v);
  for (std::size_t i = 0; i < v; ++i) {
    Entry& e = entries_[i];
    e.bypassed += 1;
    if (proposed != proposals_.end()) {
      const auto d = proposed->second.find(i);
      if (d != proposed->second.end()) e.deadline = d->second;
    }
    if (occupancy) e.occupancies.push_back(occupancy);
  }
  std::string id = std::move(entries_[v].id);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(v));
  return id;
}

namespace {

// Start times of the entries of `order` when they take slots as the slots free up; nothing
// when an entry's cost is unknown or does not fit.
std::optional<std::map<std::size_t, double>> starts(const std::vector<AdmissionCost>& costs,
                                                    const std::vector<double>& releases,
                                                    const std::vector<std::size_t>& order) {
  std::priority_queue<double, std::vector<double>, std::greater<>> heap(releases.begin(),
                                                                        releases.end());
  std::map<std::size_t, double> out;
  for (const std::size_t index : order) {
    const AdmissionCost& cost = costs.at(index);
    if (!cost.fits || !cost.known || heap.empty()) return std::nullopt;
    const double start = heap.top();
    heap.pop();
    out[index] = start;
    heap.push(start + cost.seconds);
  }
  return out;
}

}  // namespace

bool AdmissionQueue::release_rule(const AdmissionInput& input, std::size_t c, double now) {
  if (c == 0) return true;
  const double head_context = input.active_tokens + input.prompt_sizes.at(0);
  if (input.prompt_sizes.at(c) + input.active_tokens > head_context * 1.01) return false;
  std::vector<std::size_t> earlier;
  for (std::size_t i = 0; i < c; ++i) {
    if (!input.cached.at(i)) earlier.push_back(i);
  }
  if (earlier.empty()) return true;
  const std::vector<AdmissionCost>& costs = input.holds.empty() ? input.costs : input.holds;
  std::vector<std::size_t> order_a;
  for (std::size_t i = 0; i < c; ++i) order_a.push_back(i);
  std::vector<std::size_t> order_b{c};
  order_b.insert(order_b.end(), order_a.begin(), order_a.end());
  const auto a = starts(costs, input.releases, order_a);
  const auto b = starts(costs, input.releases, order_b);
  if (!a || !b) return false;
  for (const std::size_t i : earlier) {
    const auto& work = input.work.at(i);
    if (!work) return false;
    const Entry& e = entries_[i];
    const double deadline =
        e.deadline ? *e.deadline : now + a->at(i) + (*work + (now - e.arrival) + a->at(i)) / 21.0;
    proposals_[c][i] = deadline;
    if (now + b->at(i) > deadline) return false;
  }
  return true;
}

std::optional<std::size_t> AdmissionQueue::choose(const AdmissionInput& input, double now) {
  if (entries_.empty()) return std::nullopt;
  if (input.costs.size() != entries_.size() || input.cached.size() != entries_.size()) {
    throw std::invalid_argument("admission cost and cache arrays must match the pending queue");
  }
  if (entries_.front().bypassed >= bypass_) {
    if (input.costs[0].fits) return std::size_t{0};
    return std::nullopt;
  }
  std::vector<std::size_t> candidates;
  bool uncached_taken = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!input.costs[i].fits) continue;
    if (input.cached[i]) {
      candidates.push_back(i);
    } else if (!uncached_taken) {
      candidates.push_back(i);
      uncached_taken = true;
    }
  }
  proposals_.clear();
  if (!input.releases.empty()) {
    std::vector<std::size_t> kept;
    for (const std::size_t c : candidates) {
      if (release_rule(input, c, now)) kept.push_back(c);
    }
    candidates = std::move(kept);
  }
  if (candidates.empty()) return std::nullopt;
  for (const std::size_t c : candidates) {
    if (!input.costs[c].known) return candidates.front();
  }
  std::size_t best = candidates.front();
  double best_value = 0.0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::size_t c = candidates[k];
    const double value = input.costs[c].seconds / ((now - entries_[c].arrival) / age_ + 1.0);
    if (k == 0 || value < best_value) {
      best = c;
      best_value = value;
    }
  }
  return best;
}

}  // namespace vorn::engine
