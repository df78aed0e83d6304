#pragma once
// The interface between a fuzz target and whoever drives it: libFuzzer when the target is
// built with clang's -fsanitize=fuzzer, or fuzz_driver.cpp (seeded random mutations for a
// bounded number of rounds), which is what the test suite runs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Valid inputs the driver starts its mutations from.
std::vector<std::string> vorn_fuzz_seeds();
