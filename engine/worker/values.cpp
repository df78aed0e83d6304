#include "engine/worker/values.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vorn::engine::worker {
namespace {

bool only_space(const std::string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

}  // namespace

std::int32_t count(const Env& env, const std::string& key, std::int32_t fallback) {
  const auto found = env.find(key);
  if (found == env.end()) return fallback;
  const std::string& text = found->second;
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used, 10);
  } catch (const std::logic_error&) {  // no number at all, or one past the range
    throw std::invalid_argument("invalid " + key);
  }
  if (!only_space(text, used) || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("invalid " + key);
  }
  return static_cast<std::int32_t>(value);
}

double number(const Env& env, const std::string& key, double fallback, bool empty_is_zero) {
  const auto found = env.find(key);
  if (found == env.end()) return fallback;
  const std::string& text = found->second;
  if (empty_is_zero && text.empty()) return 0.0;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::logic_error&) {  // no number at all, or one past the range
    throw std::invalid_argument("invalid " + key);
  }
  if (!only_space(text, used) || !std::isfinite(value)) {
    throw std::invalid_argument("invalid " + key);
  }
  return value;
}

bool flag(const Env& env, const std::string& key, bool fallback) {
  const auto found = env.find(key);
  if (found == env.end()) return fallback;
  return found->second == "1";
}

}  // namespace vorn::engine::worker
