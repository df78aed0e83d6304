#pragma once

// Readers of config.json values shared by the model adapters. Every refusal is a
// std::invalid_argument worded "config.json " + key + ": " + reason.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::spec::config {

using Json = nlohmann::json;

// Largest width (elements of one row, one head group or one projection) a config may ask
// for. The backends and the executor index rows with 32-bit counts and multiply widths by
// chunk and row counts; a cap far below 2^31 keeps all of that exact.
inline constexpr std::int64_t kMaxWidth = std::int64_t{1} << 24;
// Largest weight tensor (rows × columns) a config may describe.
inline constexpr std::int64_t kMaxTable = std::int64_t{1} << 40;
// Largest number of layers (main or MTP) or of tensor shards; these become lists.
inline constexpr std::int64_t kMaxCount = std::int64_t{1} << 16;

[[noreturn]] void fail(const std::string& key, const std::string& reason);

// Outcome of converting one JSON value to a config type.
enum class Conversion { Ok, WrongType, OutOfRange };

// Converts with the JSON library's rules (any number to an integer or float, a fraction cut
// toward zero, true/false as 1/0 for int and float), but reports numbers that the target
// type cannot hold instead of wrapping them.
template <class T>
Conversion convert(const Json& value, T& out);

// A required value: "missing" when absent (or the object is not an object), "wrong type"
// when not convertible (null included), "out of range" when the number does not fit.
template <class T>
T get(const Json& object, const std::string& key);

// An optional value: the fallback when not an object, absent or null.
template <class T>
T get_or(const Json& object, const std::string& key, T fallback);

// A value that, when given and not null, must equal `expected`.
void expect(const Json& object, const std::string& key, const Json& expected);

// One kind word per layer.
std::vector<std::string> layer_kinds(const Json& object, const std::string& key, int count);

// A token-id list: a number, an array of numbers, or absent/null for none. Values of
// another kind end in the JSON library's type error.
std::vector<std::int64_t> ids(const Json& object, const std::string& key);

// A strictly increasing list of layer numbers below `count`.
std::vector<int> layer_ids(const Json& object, const std::string& key, int count);

// How a model adapter reads its counts and numbers: the words of its refusals
// (prefix + key + separator + reason) and which JSON values stand for a count.
struct Voice {
  enum class Counts {
    Converted,  // as `get<int>`: numbers converted, this voice's words for every refusal
    Library,    // the JSON library's conversion and its errors for absent keys and types
    Integers,   // JSON integers only (`not_integer` for anything else)
  };
  std::string prefix;
  std::string separator;
  Counts counts = Counts::Converted;
  std::string not_positive = "must be positive";
  std::string out_of_range = "out of range";
  std::string not_integer;  // Integers: the reason for a value that is not a JSON integer
  // Integers: the reason for an absent key (or a non-object); empty for the library's error.
  std::string missing;
};

// The one reader of counts and numbers, speaking with an adapter's voice.
class Numbers {
 public:
  explicit Numbers(Voice voice) : voice_(std::move(voice)) {}

  [[noreturn]] void fail(const std::string& key, const std::string& reason) const;

  // A count above 0 (`not_positive`) and at most `cap` ("must be at most " + cap). `label`
  // names the value in refusals when it is not the key itself.
  int positive(const Json& object, const std::string& key, std::int64_t cap = kMaxWidth,
               const std::string& label = {}) const;

  // A value converted as the JSON library converts it (its own exceptions for a wrong
  // type), refusing a number the type cannot hold with `out_of_range`.
  template <class T>
  T number(const Json& value, const std::string& key) const;

 private:
  Voice voice_;
};

// The voice of the shared readers above: "config.json " + key + ": " + reason.
const Numbers& config_numbers();

// `get` of an int that must be greater than 0 ("must be positive") and at most `cap`
// ("must be at most " + cap).
int positive(const Json& object, const std::string& key, std::int64_t cap = kMaxWidth);

// Fails with "must be at most " + cap when value exceeds cap.
void at_most(const std::string& key, std::int64_t value, std::int64_t cap);

// The product of sizes, or nothing when it exceeds `cap` (or overflows 64 bits) or a
// factor is not positive.
std::optional<std::int64_t> size_product(std::initializer_list<std::int64_t> factors,
                                         std::int64_t cap);

// Fails with what + " is too large" (or what + " must be positive") unless the product
// of sizes is positive and at most `cap`. Returns the product.
std::int64_t checked_size(const std::string& key, const std::string& what,
                          std::initializer_list<std::int64_t> factors,
                          std::int64_t cap = kMaxWidth);

// Float conversion that saturates to ±infinity beyond the float range instead of leaving
// the result undefined.
float saturate_float(double value);

// Reads a required value the way the JSON library converts it (its own exceptions for an
// absent key or a wrong type), but calls `out_of_range` for a number the type cannot hold.
template <class T, class OnRange>
T library_number(const Json& value, OnRange&& out_of_range) {
  T result{};
  if (value.is_number() && convert(value, result) == Conversion::OutOfRange) {
    out_of_range();
  }
  return value.template get<T>();
}

template <class T>
T Numbers::number(const Json& value, const std::string& key) const {
  return library_number<T>(value, [&] { fail(key, voice_.out_of_range); });
}

}  // namespace vorn::spec::config
