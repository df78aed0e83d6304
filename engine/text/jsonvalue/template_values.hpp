// The bridge between the text library's JSON values and template values: requests become
// template values without losing an integer, and template values become JSON again (for the
// tojson filter) with big integers written as the numbers they were.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/text/jsonvalue/json.hpp"
#include "engine/text/template/value.hpp"

namespace vorn::text::json {

// An integer too large for 128 bits, carried as its decimal text. A plain object: it renders
// as its digits, has no attributes, items or length and is true in tests.
class BigInteger final : public templates::Object {
 public:
  explicit BigInteger(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  std::string_view type_name() const override { return "BigInteger"; }
  void render(std::string& out) const override { out += text_; }
  std::string debug() const override;
  bool equals(const templates::Object& other) const override;
  std::optional<std::string> integer_literal() const override { return text_; }

 private:
  std::string text_;
};

// The BigInteger inside a value, or null.
const BigInteger* big_integer(const templates::Value& value);

// JSON value to template value: null to none, numbers to the first exact form that fits
// (64-bit, then 128-bit integers, a double for fractions and exponents, else BigInteger).
// Throws templates::Error (invalid operation, "non-finite JSON number") for a number whose
// double overflows.
templates::Value from_json(const Value& value);

// Reads a number literal as the nearest double, independent of the process locale.
double literal_double(std::string_view literal);

// A template value seen as JSON: lists and iterables as arrays, maps as objects, BigInteger
// as its number, none and undefined as null, floats that are not finite as null.
class Compatible {
 public:
  explicit Compatible(const templates::Value& value) : value_(value) {}
  // Throws json::Error with the writer's message when a key or value has no JSON form.
  Value to_json() const;

 private:
  const templates::Value& value_;
};

}  // namespace vorn::text::json
