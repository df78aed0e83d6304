#include "engine/backends/metal/tuner.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/files/files.hpp"
#include "common/files/read.hpp"
#include "engine/json/json.hpp"

namespace vorn::metal {
namespace {

// Tuning files hold a few hundred choices; anything far larger is not one of ours.
constexpr std::uint64_t kMaxTuningFile = std::uint64_t{16} << 20;

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

Tuner::Tuner(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  try {
    const engine::Json root = engine::parse_json(files::read_regular(path_, kMaxTuningFile));
    for (const auto& [key, value] : root.at("choices").items()) {
      if (!value.is_object()) throw std::invalid_argument("choice is not an object");
      Choice c;
      c.variant = value.at("variant").get<std::string>();
      const engine::Json& us = value.at("us");
      if (!us.is_number()) throw std::invalid_argument("us is not a number");
      c.us = us.get<double>();
      if (value.contains("candidates")) {
        const engine::Json& f = value.at("candidates");
        if (!f.is_number_unsigned()) throw std::invalid_argument("candidates");
        c.candidates = f.get<std::uint64_t>();
      }
      choices_[key] = std::move(c);
    }
  } catch (const std::exception&) {
    // A missing, unreadable or malformed file leaves nothing: every problem is timed again.
    choices_.clear();
  }
}

std::string Tuner::default_path(const std::string& key) {
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/Library/Caches/vorn/metal-tuning-" + key +
         ".json";
}

std::uint64_t Tuner::fingerprint(const std::vector<std::string>& names, std::uint64_t preferred,
                                 double margin) {
  std::uint64_t h = 0x14650fb0739d0383ULL;
  auto line = [&](const std::string& text) {
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    h ^= 0x0a;
    h *= 0x100000001b3ULL;
  };
  for (const std::string& name : names) line(name);
  if (preferred < names.size()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", margin);
    line("prefer " + names[preferred] + " margin " + text);
  }
  return h;
}

std::uint64_t Tuner::pick(const std::string& key, const std::vector<std::string>& names,
                          const std::function<double(std::uint64_t)>& run,
                          std::uint64_t preferred, double margin) {
  if (names.empty()) throw std::invalid_argument("metal: tuning needs a candidate");
  const std::uint64_t print = fingerprint(names, preferred, margin);
  const auto known = choices_.find(key);
  if (known != choices_.end() && known->second.candidates == print) {
    const auto it = std::find(names.begin(), names.end(), known->second.variant);
    if (it != names.end()) return static_cast<std::uint64_t>(it - names.begin());
  }
  const bool prefer = preferred < names.size();
  std::vector<std::vector<double>> samples(names.size());
  std::vector<std::uint64_t> order(names.size());
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  run(0);  // warm-up
  const std::pair<std::uint64_t, int> stages[] = {{0, 1}, {3, 3}, {1, 5}};
  for (const auto& [keep_count, repeats] : stages) {
    for (const std::uint64_t i : order) {
      for (int r = 0; r < repeats; ++r) samples[i].push_back(run(i));
    }
    std::vector<double> medians(names.size(), 0.0);
    for (const std::uint64_t i : order) medians[i] = median(samples[i]);
    std::sort(order.begin(), order.end(),
              [&](std::uint64_t a, std::uint64_t b) { return medians[a] < medians[b]; });
    std::uint64_t keep = keep_count;
    if (keep == 0) keep = order.size() > 11 ? order.size() / 3 : 3;
    if (order.size() > keep) order.resize(keep);
    if (prefer && std::find(order.begin(), order.end(), preferred) == order.end()) {
      order.push_back(preferred);
    }
  }
  std::uint64_t chosen = order.front();
  if (prefer && chosen != preferred &&
      !(median(samples[chosen]) <= (1.0 - margin) * median(samples[preferred]))) {
    chosen = preferred;
  }
  choices_[key] = Choice{names[chosen], median(samples[chosen]) * 1e6, print};
  dirty_ = true;
  return chosen;
}

void Tuner::save() const {
  if (path_.empty() || !dirty_) return;
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, c] : choices_) {
    nlohmann::json one = nlohmann::json::object();
    one["candidates"] = c.candidates;
    one["us"] = c.us;
    one["variant"] = c.variant;
    all[key] = std::move(one);
  }
  nlohmann::json root = nlohmann::json::object();
  root["choices"] = std::move(all);
  const std::filesystem::path path(path_);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  files::write_atomic(path, root.dump(1) + "\n", 0644);
}

}  // namespace vorn::metal
