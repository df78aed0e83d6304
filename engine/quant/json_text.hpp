#pragma once
// Parsing of JSON that comes from files the engine does not control (weight headers,
// container manifests). nlohmann keeps no depth limit of its own, and a deeply nested
// document would exhaust the stack when it is later copied or printed.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vorn::quant {

inline constexpr int kJsonDepthLimit = 512;

// Parses `text` strictly (exceptions on, no comments). Syntax errors are the library's own;
// nesting past kJsonDepthLimit throws Error(what + " nests deeper than 512 levels").
template <class Error>
nlohmann::json parse_untrusted_json(std::string_view text, std::string_view what) {
  auto limit = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kJsonDepthLimit) {
      throw Error(std::string(what) + " nests deeper than " + std::to_string(kJsonDepthLimit) +
                  " levels");
    }
    return true;
  };
  return nlohmann::json::parse(text.begin(), text.end(), limit, true, false);
}

}  // namespace vorn::quant
