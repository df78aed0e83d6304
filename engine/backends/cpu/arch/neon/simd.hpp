#pragma once
// The NEON intrinsics of the engine's kernels (see the shared header). Include this header
// from kernel sources only: the native aliases are macros.

#include "common/neon/intrinsics.hpp"
