#pragma once
// Errors of the speech bundle reader: values with a kind, shown with the kind's prefix.

#include <string>
#include <utility>
#include <variant>

namespace vorn::bundle {

struct Error {
  enum class Kind { Format, Integrity, Request };
  Kind kind = Kind::Format;
  std::string message;

  // "format: missing tensor x"
  std::string text() const;
  static Error format(std::string m) { return {Kind::Format, std::move(m)}; }
  static Error integrity(std::string m) { return {Kind::Integrity, std::move(m)}; }
};

// A value or the error that stopped it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

}  // namespace vorn::bundle
