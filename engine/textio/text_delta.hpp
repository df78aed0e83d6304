// What one feed of generated text releases.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::engine {

struct TextDelta {
  std::string text;                   // answer text released by this feed
  std::string thinking;               // reasoning text released by this feed
  std::uint64_t output_tokens = 0;    // ids seen so far, all feeds together
  std::uint64_t thinking_tokens = 0;  // of those, the ids inside reasoning
};

}  // namespace vorn::engine
