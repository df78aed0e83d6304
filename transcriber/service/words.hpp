#pragma once
// The recognised word and the sentence segment, shared by the recogniser front, the live
// windows, file jobs and the protocol. Times are seconds (of a window, a source's
// timeline or a file, as the holder says).

#include <string>
#include <vector>

namespace vorn::transcriber {

struct Word {
  std::string text;
  double start = 0;
  double end = 0;
};

struct Segment {
  std::string text;  // the words' texts joined with single spaces
  double start = 0;  // start of the first word
  double end = 0;    // end of the last word
  std::vector<Word> words;
};

}  // namespace vorn::transcriber
