// The capabilities document `vorn-engine capabilities --json` prints.
#pragma once

#include <nlohmann/json.hpp>

namespace vorn::engine {

// Key-sorted at every level; the compatibility member names the platform this program was
// built for.
nlohmann::json capabilities();

}  // namespace vorn::engine
