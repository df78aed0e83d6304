// The admission queue: a small window of waiting requests compared at once. A later request
// may pass the head only within limits: the head is passed over at most `bypass` times,
// waiting requests age so that old ones win, and, with decode estimates, a pass must not
// delay an earlier request beyond its deadline.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::engine {

// One job's hold of its slot, shared with the waiting requests the job passed.
struct SlotOccupancy {
  double start = 0.0;     // clock seconds
  double estimate = 0.0;  // seconds
  std::optional<double> end;

  double seconds(double now) const;
};

struct AdmissionCost {
  bool fits = false;
  double seconds = 0.0;
  bool known = false;
};

struct AdmissionInput {
  std::vector<AdmissionCost> costs;
  std::vector<AdmissionCost> holds;
  std::vector<bool> cached;
  std::vector<std::optional<double>> work;
  std::vector<double> releases;
  std::vector<double> prompt_sizes;
  double active_tokens = 0.0;
  std::int32_t slots = 0;
};

class AdmissionQueue {
 public:
  struct Entry {
    std::string id;
    double arrival = 0.0;
    std::int32_t bypassed = 0;
    std::vector<std::shared_ptr<SlotOccupancy>> occupancies;
    std::optional<double> deadline;
  };

  // Throws std::invalid_argument "admission requires window >= 1, bypass >= 0 and age > 0".
  AdmissionQueue(std::int32_t window, std::int32_t bypass, double age);

  // False when the queue is full (nothing added).
  bool push(std::string id, double arrival);
  std::optional<std::size_t> choose(const AdmissionInput& input, double now);
  std::string pop(std::size_t index, std::shared_ptr<SlotOccupancy> occupancy);
  void hold();
  // Takes the entry out of the window (a cancelled request); unknown ids change nothing.
  void remove(const std::string& id);
  std::optional<double> head_deadline(std::size_t candidate) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  bool release_rule(const AdmissionInput& input, std::size_t c, double now);

  std::int32_t window_;
  std::int32_t bypass_;
  double age_;
  std::vector<Entry> entries_;
  std::map<std::size_t, std::map<std::size_t, double>> proposals_;
};

}  // namespace vorn::engine
