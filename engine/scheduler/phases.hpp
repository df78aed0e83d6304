// A request's timing record: milestones in milliseconds since it reached the scheduler, one
// record per placement in a slot, and the admission record. Its summary is the "serving"
// member of the request's metrics. Missing placement records and malformed counter documents
// raise the JSON library's errors; a missing clock the standard bad-function-call error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vorn::engine {

class ServingPhases {
 public:
  ServingPhases(double origin, std::function<double()> clock);

  // Records a milestone once (the first recording wins), at `at` or the clock's reading.
  void mark(const std::string& name, std::optional<double> at = std::nullopt);
  // Opens a placement record.
  void place(std::uint64_t output_tokens);
  // Completes the last placement record; the counter documents are null without a store.
  void restored(std::uint64_t cached, std::uint64_t prompt, const nlohmann::json& before,
                const nlohmann::json& after);
  // Stamps the first prefill call after the latest placement.
  void prefill_call();
  nlohmann::json summary() const;

  nlohmann::json& placements() { return placements_; }
  const nlohmann::json& placements() const { return placements_; }
  nlohmann::json& admission() { return admission_; }
  const nlohmann::json& marks() const { return marks_; }

 private:
  double elapsed_ms() const { return (clock_() - origin_) * 1000.0; }

  double origin_;
  std::function<double()> clock_;
  nlohmann::json marks_;
  nlohmann::json placements_ = nlohmann::json::array();
  nlohmann::json admission_;
};

// Per-rank differences of two cache-transfer documents of the slot backend. Throws
// std::invalid_argument "cache transfer rank count changed" and std::overflow_error "negative
// cache transfer delta is out of range".
nlohmann::json transfer_delta(const nlohmann::json& before, const nlohmann::json& after);

// The system clock in milliseconds since the Unix epoch.
double wall_time_ms();

}  // namespace vorn::engine
