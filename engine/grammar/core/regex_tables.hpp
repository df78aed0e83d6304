#pragma once
// Python's re meanings of \d and \w over all of Unicode (regex_tables.cpp is generated),
// for the side of a schema pattern's classes that Python's validators read.

#include <vector>

#include "engine/grammar/core/grammar.hpp"

namespace vorn::grammar {

extern const std::vector<CharRange> kPythonDigit;
extern const std::vector<CharRange> kPythonWord;

}  // namespace vorn::grammar
