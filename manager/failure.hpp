#pragma once
// The error value of every vorn-ai command: a message for people and the exit code the
// process ends with (1 failed, 2 usage, 4 NVIDIA driver needed or declined, 130 interrupted).

#include "common/jsonl/error.hpp"

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vorn::ai {

struct Failure {
  std::string message;
  int code = 1;

  static Failure usage(std::string text) { return {std::move(text), 2}; }
  // A system or I/O error: its own text, exit code 1.
  static Failure from_io(std::string text) { return {std::move(text), 1}; }
  // An error of the JSON reader or writer: its text and, when it has one, its position
  // (" at line L column C"), exit code 1.
  static Failure from_json(const jsonl::JsonError& error) {
    return {error.line() == 0 ? error.text() : std::string(error.what()), 1};
  }
};

// A value or the Failure that stopped it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Failure failure) : v_(std::move(failure)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Failure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Failure> v_;
};

struct Done {};
// Nothing on success, or the Failure.
using Status = Result<Done>;
inline Status done() {
  return Done{};
}

}  // namespace vorn::ai
