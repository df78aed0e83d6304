#pragma once
// Helpers for the insertion-ordered JSON objects the manager keeps on disk.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorn::ai::json {

using Ordered = nlohmann::ordered_json;

// Removes `key` the way the state file has always done it: the object's last member moves
// into the removed member's place. Nothing happens when the key is absent.
void swap_remove(Ordered& object, const std::string& key);

// A member of an object, or null when `v` is not an object or lacks it.
const Ordered* member(const Ordered& v, const std::string& key);

// The text of a string member, or nothing.
std::optional<std::string> string_member(const Ordered& v, const std::string& key);

// Two-space indent, ": " between key and value, non-ASCII as it is, no final newline.
std::string pretty(const Ordered& v);

}  // namespace vorn::ai::json
