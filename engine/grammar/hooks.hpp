// What the executor slots need of structured output: a grammar set that makes one matcher per
// request, and the matcher that masks the next token and follows the tokens produced. The
// grammar library implements these; the slots only call them.
//
// Failures: a grammar that does not compile makes `Grammars::matcher` throw GrammarError with
// "the grammar does not compile: " and the library's text. A job that fails with a
// GrammarError ends with an "inference_failed" error event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "engine/json/json.hpp"

namespace vorn::engine {

class GrammarError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Matcher {
 public:
  virtual ~Matcher() = default;

  // The next-token bitmask (bit t of word t / 32 allows token t); empty while the matcher is
  // not active or after its grammar has terminated. Valid until the next call on the matcher.
  virtual std::span<const std::uint32_t> mask() = 0;
  // While not active: true, and the matcher becomes active when the token is its reasoning-end
  // token. While active: true once the grammar has terminated, false for a token outside the
  // 31-bit range, otherwise the grammar's verdict.
  virtual bool accept(std::int64_t token) = 0;
  // Whether the grammar constrains the next token now.
  virtual bool active() const = 0;
  // The token that ends the reasoning section and activates the grammar, if any.
  virtual std::optional<std::int64_t> think_end() const = 0;
};

class Grammars {
 public:
  virtual ~Grammars() = default;

  // A new matcher for a request's "grammar" value (an object that also holds "thinking").
  // Compiled grammars are cached under a lock, so one set serves several threads.
  virtual std::unique_ptr<Matcher> matcher(const Json& grammar) = 0;
};

}  // namespace vorn::engine
