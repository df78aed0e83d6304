#pragma once
// A JSON reader that fails the way the protocols' peers expect: each error carries the
// fixed texts of error.hpp and the line and column where the reader stopped. It reads
// either a whole value (into nlohmann::json; numbers stay unsigned, signed or float as
// written) or, field by field, the typed records of a protocol ("missing field `op`",
// "invalid type: string \"x\", expected u32").

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/jsonl/error.hpp"

namespace vorn::jsonl {

using Json = nlohmann::json;

// Untrusted JSON of the small programs: arrays and objects nested this deep are refused
// (one level less passes).
inline constexpr std::size_t kDepthLimit = 128;

// A number as written: a whole number that fits 64 bits stays whole.
struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Decoder {
 public:
  explicit Decoder(std::string_view text, std::size_t depth_limit = kDepthLimit);

  // Any value. Objects that name a member twice keep the last value.
  Json value();
  // Only white space (space, tab, newline, carriage return) may follow.
  void end();

  // Typed reads. `expected` is the description shown in "invalid type: ..., expected {}".
  std::string string(std::string_view expected = "a string");
  bool boolean(std::string_view expected = "a boolean");
  double f64(std::string_view expected = "f64");
  template <class T>
  T integer();
  // An optional value: true (and the null consumed) when the next value is null.
  bool null();
  // Skips one value of any kind.
  void ignore();
  // A unit variant written as a string; anything else than `names` is
  // "unknown variant `x`, expected one of `a`, `b`".
  std::string variant(std::initializer_list<std::string_view> names,
                      std::string_view expected = "a string");

  // A record: calls on_key(key) for every member, before the colon, so that a
  // duplicate can be refused right after its key. on_key reads the value itself and
  // returns true, or returns false to have it skipped. `expected` names the record
  // ("struct Request").
  template <class F>
  void object(std::string_view expected, F&& on_key);
  // A sequence: calls on_element() while elements follow; it reads one value each time.
  template <class F>
  void array(std::string_view expected, F&& on_element);

  // Fails at the current position with a message of the caller's.
  [[noreturn]] void fail(std::string message) const;

  // Building blocks of object() and array().
  void begin_object(std::string_view expected);
  bool next_key(std::string& key);
  void end_object();
  void begin_array(std::string_view expected);
  bool next_element();
  void end_array();

  std::size_t offset() const { return index_; }

 private:
  [[noreturn]] void error(ErrorCode code) const;
  [[noreturn]] void peek_error(ErrorCode code) const;
  [[noreturn]] void custom(std::string message) const;
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void invalid_integer(const Number& n, std::string_view expected, bool wrong_type);

  int peek() const {
    return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
  }
  int peek_or_null() const { return index_ < text_.size() ? peek() : 0; }
  void eat() { ++index_; }
  int next() { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_++]) : -1; }
  int skip_white();
  // Whether the last byte before the current position that is not white space is c.
  bool follows(char c) const;
  void take_colon();
  void enter();
  void leave() { ++remaining_depth_; }

  void ident(std::string_view rest);
  Number number(bool positive);
  Number parse_number(bool positive, std::uint64_t significand);
  double parse_long_integer(bool positive, std::uint64_t significand);
  double parse_decimal(bool positive, std::uint64_t significand, int exponent_before);
  double parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent);
  double parse_exponent(bool positive, std::uint64_t significand, int starting_exp);
  double parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  double f64_from_parts(bool positive, std::uint64_t significand, int exponent);
  std::string parse_str();  // after the opening quote
  void parse_escape(std::string& out);
  std::uint16_t hex_escape();
  Number any_number();
  std::int64_t signed_value(std::int64_t min, std::int64_t max, std::string_view expected);
  std::uint64_t unsigned_value(std::uint64_t max, std::string_view expected);

  std::string_view text_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  bool colon_pending_ = false;
};

// Reads a whole text as one value (white space may surround it).
Json parse(std::string_view text, std::size_t depth_limit = kDepthLimit);

// The type names the typed reads show after "expected".
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool kS = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kS ? "i8" : "u8";
    case 2:
      return kS ? "i16" : "u16";
    case 4:
      return kS ? "i32" : "u32";
    default:
      return kS ? "i64" : "u64";
  }
}

template <class T>
T Decoder::integer() {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T>) {
    return static_cast<T>(signed_value(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       integer_name<T>()));
  } else {
    return static_cast<T>(unsigned_value(std::numeric_limits<T>::max(), integer_name<T>()));
  }
}

template <class F>
void Decoder::object(std::string_view expected, F&& on_key) {
  begin_object(expected);
  std::string key;
  while (next_key(key)) {
    if (!on_key(static_cast<const std::string&>(key))) ignore();
  }
  end_object();
}

template <class F>
void Decoder::array(std::string_view expected, F&& on_element) {
  begin_array(expected);
  while (next_element()) on_element();
  end_array();
}

// serde's wording of the typed errors, for callers that check records themselves.
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
std::string unknown_variant(std::string_view variant,
                            std::initializer_list<std::string_view> expected);
std::string unknown_field(std::string_view field, std::initializer_list<std::string_view> expected);

}  // namespace vorn::jsonl
