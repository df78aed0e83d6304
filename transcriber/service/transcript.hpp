#pragma once
// The one text of a dictation, joined from the texts of its segments: one space between
// pieces, and when the text so far does not end a sentence, a capitalised function word
// (an article, preposition, conjunction, pronoun, auxiliary or filler, English or
// Russian) at the start of the next piece is written in lower case. Never fails.

#include <string>
#include <vector>

namespace vorn::transcriber::transcript {

std::string join(const std::vector<std::string>& committed,
                 const std::vector<std::string>& provisional);

}  // namespace vorn::transcriber::transcript
