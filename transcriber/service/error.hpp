#pragma once
// Failures of the transcriber service: a message and the chain of causes below it. Every
// place that shows a failure (an "error" event, "file-error", the "fatal" line) shows
// the message followed by each cause after ": ", which is what what() returns.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::transcriber {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::vector<std::string> causes = {});

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The service's one error helper: a failure with no cause, or one whose cause is
// another failure (its whole text, causes included, becomes the causes' tail).
Error fail(std::string message);
Error fail(std::string message, const std::exception& cause);

// The full text of any exception: the message and its causes.
std::string full_text(const std::exception& e);

}  // namespace vorn::transcriber
