// The exceptions that cross the scheduler's boundary. Per-job failures become one "error"
// event for that job; CacheFatal, CollectFailure and an unhealthy backend leave the scheduler,
// and the worker wraps whatever leaves a scheduler call into WorkerFatal (exit status 70).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorn::engine {

// Prompt plus output beyond the context. Its text is always "context_too_large".
class ContextTooLarge : public std::invalid_argument {
 public:
  ContextTooLarge(std::uint64_t prompt_tokens, std::uint64_t limit,
                  std::optional<std::int64_t> max_tokens)
      : std::invalid_argument("context_too_large"),
        prompt_tokens(prompt_tokens),
        limit(limit),
        max_tokens(max_tokens) {}

  std::uint64_t prompt_tokens;
  std::uint64_t limit;
  std::optional<std::int64_t> max_tokens;  // the request's "maxTokens"
};

// A request the client must fix; `param` names the request parameter at fault (may be empty).
class RequestInputError : public std::invalid_argument {
 public:
  RequestInputError(const std::string& message, std::string param)
      : std::invalid_argument(message), param(std::move(param)) {}

  std::string param;
};

// A broken prefix-cache transfer: it leaves the scheduler and ends the worker.
class CacheFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A launched pass whose collect failed inside the backend.
class CollectFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scheduler call failed: the worker ends with status 70.
class WorkerFatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn::engine
