#pragma once
// Which model and format an install takes: --model and --format resolved against the rated
// catalog with a precise reason when they cannot be met, or, with neither, the list of what
// fits this machine with a proposed default and (interactive) a numbered question.

#include "manager/catalog.hpp"
#include "manager/console.hpp"
#include "manager/failure.hpp"
#include "manager/home.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::commands {

struct FormatRequest {
  std::optional<std::string> model;
  std::optional<std::string> format;
};

// The chosen rated format, a pointer into `rated`, or the Failure.
Result<const catalog::RatedFormat*> choose_format(const std::vector<catalog::ModelRating>& rated,
                                                  const home::HomeState& state,
                                                  const FormatRequest& request, bool interactive,
                                                  const cli::Console& io = {});

// A row number as the question takes it: digits only after at most one "+", 1 to `rows`.
std::optional<uint64_t> row_number(std::string_view answer, uint64_t rows);

}  // namespace vorn::ai::commands
