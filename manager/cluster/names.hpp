#pragma once
// Names that a main server's start request gives for a model and a format: they become folder
// names on this server, so only plain ones pass.

#include <string_view>

namespace vorn::ai::cluster {

// ASCII letters, digits, ".", "_" and "-" only, and one plain path component: never empty,
// "." or "..".
bool is_plain_name(std::string_view text);

}  // namespace vorn::ai::cluster
