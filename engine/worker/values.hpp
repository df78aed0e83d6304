#pragma once
// Parsers of numeric settings read from an environment map, shared by the dense model and the
// HTTP server's start-up. An absent key gives the default.

#include <cstdint>
#include <map>
#include <string>

namespace vorn::engine::worker {

using Env = std::map<std::string, std::string>;

// A base-10 integer as std::stoll reads it (leading white space and a sign allowed) that fits
// 32 bits and is followed only by white space, else std::invalid_argument "invalid " + key. A
// value without digits fails with std::stoll's own exception.
std::int32_t count(const Env& env, const std::string& key, std::int32_t fallback);

// A finite number as std::stod reads it, followed only by white space, else "invalid " + key.
// With `empty_is_zero` an empty value is 0.
double number(const Env& env, const std::string& key, double fallback, bool empty_is_zero);

// True exactly when the value is "1".
bool flag(const Env& env, const std::string& key, bool fallback);

}  // namespace vorn::engine::worker
