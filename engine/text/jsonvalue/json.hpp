// The text library's own JSON value: numbers stay the exact text they were written as and
// objects keep their members in the order first seen. Requests reach chat templates through
// it, so no integer of any size is rounded on the way.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::text::json {

class Value;

// A number as its literal text: sign, digits, fraction and exponent as written.
struct Number {
  std::string text;
  bool is_integer() const;  // no ".", "e" or "E"
};

using Array = std::vector<Value>;

// Members in order; keys are unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Value* find(std::string_view key) const;
  // A repeated key keeps its first position and takes the new value.
  void set(std::string key, Value value);

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(Number n) : data_(std::move(n)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const { return std::holds_alternative<Number>(data_); }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  const Data& data() const { return data_; }

 private:
  Data data_;
};

// A reading failure; the message names the place as "at line L column C".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting the reader accepts; deeper text fails with an ordinary error.
inline constexpr std::size_t kMaxDepth = 512;

// Reads exactly one strict JSON value (no comments, no trailing commas, no NaN or Infinity)
// from UTF-8 text; only JSON whitespace may follow it.
Value parse(std::string_view text);

// Separators and number text of a written document.
struct Format {
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  // Writes a number's text; the compact form copies the literal.
  void (*number)(std::string& out, const Number& number) = nullptr;
};

// Appends the JSON text of a value. Strings escape quotation mark, backslash and control
// characters (\b \f \n \r \t, else \u00xx); other characters are written as they are.
void write(std::string& out, const Value& value, const Format& format = {});
std::string write(const Value& value, const Format& format = {});
void write_string(std::string& out, std::string_view text);

}  // namespace vorn::text::json
