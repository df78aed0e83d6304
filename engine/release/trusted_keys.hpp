// The trusted key table is fixed when a program is linked: each program that verifies releases
// compiles exactly one key table source (keys_shipped.cpp for the engine as shipped, whose
// table is empty). Nothing read at run time can add a key.
#pragma once

#include "engine/release/document.hpp"
