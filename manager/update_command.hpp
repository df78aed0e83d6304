#pragma once
// `update`: the program itself first (a signed manifest names the new file), then the engines
// of the installed models whose installed build differs from the catalog's. A running model
// on a replaced engine is started again.

#include "manager/failure.hpp"

namespace vorn::ai::commands {

Result<int> update_command(bool yes, bool check);

}  // namespace vorn::ai::commands
