#include "transcriber/service/error.hpp"

namespace vorn::transcriber {
namespace {

std::string joined(const std::string& message, const std::vector<std::string>& causes) {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace

Error::Error(std::string message, std::vector<std::string> causes)
    : std::runtime_error(joined(message, causes)),
      message_(std::move(message)),
      causes_(std::move(causes)) {}

Error fail(std::string message) {
  return Error(std::move(message));
}

Error fail(std::string message, const std::exception& cause) {
  std::vector<std::string> causes;
  if (const auto* e = dynamic_cast<const Error*>(&cause)) {
    causes.push_back(e->message());
    causes.insert(causes.end(), e->causes().begin(), e->causes().end());
  } else {
    causes.emplace_back(cause.what());
  }
  return Error(std::move(message), std::move(causes));
}

std::string full_text(const std::exception& e) {
  // what() is a C string and ends at the first NUL; a path may hold one.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return joined(err->message(), err->causes());
  return e.what();
}

}  // namespace vorn::transcriber
